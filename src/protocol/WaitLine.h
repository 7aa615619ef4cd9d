#pragma once
// A line the client sends while one of its jobs waits or runs, as a value: what it asks for and
// the writer it is marked for. Reading the line and acting on it are the connection's
// (Server::wasCancelled); this only reads the words.

#include "core/String.h"

#include <optional>

struct WaitLine {
    enum class Command {
        unknown, // no line a wait knows (or none at all): it stays for the command loop
        cancel, // ends the wait as cancelled
        noop, // ends the wait, but stops no running tool
        setBurnOffline,
        setAcceptEmptyCD,
        setAcceptNonEmptyCD,
        setAcceptWithoutUserID,
        setAcceptKey, // setAcceptKey and setAcceptKey2
        setAcceptMedium,
    };

    Command command = Command::unknown;
    // The writer index (counted from 0) a leading "W<n>" names, which may be one that does not
    // exist; the command is the one after the mark.
    std::optional<int> writer;
    String mark; // the mark as written ("W2"), "" when there is none
    // The line is "cancel" exactly: it cancels the whole command, not only the wait.
    bool wholeCommandCancel = false;
    // setAcceptKey: the key, "default" when none is given, cut to 32 bytes.
    String key;
};

// The line's words split at blanks and tabs. From protocol version 6 on a "W<n>" mark counts
// writers from 1, before from 0; a mark is "W" and one to three digits.
WaitLine parseWaitLine(const String& line, int protocolVersion);
