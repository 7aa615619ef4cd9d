#pragma once
// The plain functions of the burn flows: what a line of mkisofs or cdrecord means for the
// progress shown, the estimates of fixation and blanking, the argument lists of mkisofs and
// cdrecord, and the texts the flows build. None of them runs a program or touches shared state,
// so each is tested from a table of real lines and cases.

#include "core/String.h"
#include "process/MkisofsOutput.h"
#include "process/VerifyOutput.h"
#include "process/MediumInfo.h"

#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

// The blank- or tab-separated words of a configured argument text, each one argument.
std::vector<String> argumentWords(const String& text);

// ---- mkisofs output ----

// "can't make CD-image", followed by mkisofs's own error line when it printed one.
String mkisofsFailure(const String& errorLine);

// ---- file names on the disc ----

// How the image holds names: read as UTF-8 (else Latin-1), with a Joliet tree of names up to
// jolietLength characters.
struct NameRules {
    bool utf8 = false;
    bool joliet = true;
    int jolietLength = 103;
};
// The rules of an image built with these configured words, Joliet switch and probe result: the
// configured -input-charset, else UTF-8 when the mkisofs in use keeps it; "-joliet-long" holds
// 103 characters, "-joliet" 64.
NameRules nameRules(const String& mkisofsArgs, bool joliet, bool mkisofsUTF8);
// Why the disc cannot hold one name (a path component) as it is, with what to do; nothing when
// it can. mkisofs would otherwise cut it, replace characters or give up.
std::optional<String> nameProblem(std::string_view name, const NameRules& rules);
// A name for a message: valid UTF-8 kept, every other byte and control character as \xNN.
String printableName(std::string_view name);

// ---- cdrecord output ----

// The three numbers of the HINT "capacity" line in kilobytes: total, current, free (the free
// space leaves room for the lead-in and lead-out of a first (11250 blocks) or later session
// (6750 blocks)).
struct Capacity {
    long long total = 0;
    long long current = 0;
    long long free = 0;
};
Capacity capacityOf(const MediumInfo& medium);
// The hints of a CD write: "capacity TOTAL CURRENT FREE" of the medium, and the MB of the track
// written ("Track 01: 5 of 10").
String capacityHint(const MediumInfo& medium);
String trackHint(int writtenMB, int totalMB);

// Percentage shown while fixating after `ticks` silent seconds; fixationSeconds below 1 counts
// as 240. At most 100.
int fixationPercent(int ticks, int fixationSeconds);

// Estimated blanking time in seconds: (240 / speed + 9) for a "fast" mode, (blocks / 75) / speed
// + 9 when the block count is known, else 4800; each × 12 / 10. A speed of 0 or less counts as 1.
int blankEstimateSeconds(const String& mode, long long blocksTotal, int speed);
// elapsed × 100 / estimate, at most 99.
double blankPercent(long long elapsedSeconds, int estimateSeconds);

// The blank mode of a "blank" command line: "all", "fast", "session", else "help".
String blankModeOf(const String& commandLine);

// ---- medium user id ----

// The key of a preparer text "Key: <key>, ...", compared without regard to case of "Key: ";
// "" when there is no ", " after it; nothing when the text does not start so.
std::optional<String> preparerKey(const String& preparer);

// ---- image download ----

// A placeholder sector: "///... " + N + " " + name + " *"; the text from N to before " *".
struct Placeholder {
    long long size = 0;
    String text;
};
std::optional<Placeholder> parsePlaceholderSector(const char* sector, int length);

// ---- argument lists ----

// Everything the mkisofs argument list depends on.
struct MkisofsArgsInput {
    String mkisofsArgs; // the configuration's extra words
    std::vector<String> largeFileArgs; // the form of files of 4 GiB or more, when the tree has one
    bool printSize = false; // measure only (on the fly)
    bool HFS = false;
    bool joliet = true;
    bool rockRidge = true;
    String outputFile; // "-o" target; "" for standard output
    String volumeID; // "" for the date form
    time_t now = 0; // for the date form of the volume ID
    String preparer; // already with the key prefix
    time_t burnStart = 0;
    String userId;
    String organization;
    long long sessionStart = -1; // multisession pair; both above/at 0 to use
    long long nextWritableAddress = -1;
    bool multisession = false; // medium type begins with "CD-R"
    bool importPrevious = true; // "-M" wanted (not with blank TOC or hide contents)
    String device; // for "-M"
    std::vector<String> bootArgs; // from bootOptions / isolinux detection
    bool utf8 = false; // names read as UTF-8 (else Latin-1) unless mkisofsArgs names a charset
    String defaultFilesDir; // "" when it does not exist
    String manifestDir; // holds the disc's SHA256SUMS; "" for none
};
// The arguments after the program, in emission order.
std::vector<String> buildMkisofsArgs(const MkisofsArgsInput& input);
// The volume ID when the client set none: local "YYYY-MM-DD hh:mm", with HFS ":" as "_".
String dateVolumeID(time_t now, bool HFS);
// Publisher: "YYYYMMDD hh:mm:ss, User: <id>, Org: <organization>", cut to 128.
String publisherText(time_t burnStart, const String& userId, const String& organization);
// The boot options of a boot image path (relative to the image root) of the given size in bytes
// (-1 when missing).
std::vector<String> bootImageArgs(const String& bootImage, long long size);

// Everything the cdrecord write argument list depends on (after "dev=").
struct CdrecordArgsInput {
    String cdrecordArgs;
    bool overburn = false;
    String overburnSupportArgs;
    bool DAO = false;
    bool wantsTAO = false;
    bool burnFree = false; // useBurnFree and the writer supports it
    bool dummy = false; // laser off requested, or laser off in the configuration
    int gracetime = -1; // -1: the default, not passed
    bool multi = true; // not closing the CD and not retrying without multi
    int speed = 0;
    bool onTheFly = false;
    long long totalExtents = 0;
    // Data: a directory session ("data" with imageFile or on the fly), else the track files.
    bool directory = true;
    String imageFile;
    std::vector<String> tracks;
    bool hasTrackInfo = false; // CD-TEXT information present
};
std::vector<String> buildCdrecordArgs(const CdrecordArgsInput& input);
