#pragma once
// The checksum manifest of a burnt directory session, made from the checksums the session took
// while the files were uploaded: the SHA256SUMS file for the disc root (with manifestOnDisc),
// the copy kept in the log directory's "manifests" beside the sessions history, and the
// "manifest <sha256> <path>" INFO lines for a client that asked with setManifest.

#include "core/String.h"

#include <ctime>

class JobContext;
struct BurnSettings;
struct BurnSource;

class BurnManifest {
public:
    static constexpr const char* discFileName = "SHA256SUMS";

    // The directory whose one file SHA256SUMS goes to the disc root, written for this burn;
    // "" when manifestOnDisc is off, the session is no directory or has no checksums, or its
    // root already holds a SHA256SUMS of its own. Throws when the file cannot be written.
    static String prepareDiscFile(const BurnSettings& settings, const BurnSource& source);
    // After a successful burn: keeps the manifest as manifests/<date>-<job>.sha256 in logDir
    // (a later one of the same day and job gets "-2", "-3", ...) and sends the INFO lines when
    // the client asked for them. A manifest that cannot be kept is logged; the burn stays done.
    static void finish(JobContext& context, const BurnSettings& settings, const BurnSource& source, time_t burnStart, int job);
    // The name of the kept file for the date and job, before any suffix.
    static String keptName(time_t burnStart, int job);
};
