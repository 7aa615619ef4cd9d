#pragma once
// What readcd's (or readom's) message lines mean: the last sector it will read and how far it
// got. A plain function of one line; it never throws.

#include "core/String.h"

#include <variant>

// "end:  %8ld": the sector the read ends before.
struct ReadcdEnd {
    long long sector = 0;
};
// "addr: %8ld cnt: %ld": the sector being read (-1 when the number is unreadable); such lines
// come many a second.
struct ReadcdAddress {
    long long sector = -1;
};
using ReadcdEvent = std::variant<std::monostate, ReadcdEnd, ReadcdAddress>;
ReadcdEvent interpretReadcdLine(const String& line);
