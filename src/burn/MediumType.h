#pragma once
// The medium types a client can ask for and a writer can hold, with their texts of the protocol
// ("CD-R", "DVD+R_DL", ...). A request is matched against the whole text, never a part of it.

#include "core/String.h"

#include <optional>
#include <vector>

class Config;

enum class MediumType { CDR, CDRW, DVDR, DVDRW, DVDplusR, DVDplusRW, DVDRAM, DVDplusRDL };

// The protocol text of a type.
const char* mediumTypeText(MediumType type);
// The type whose text is exactly the given one; nothing for any other text.
std::optional<MediumType> parseMediumType(const String& text);
bool isDVD(MediumType type);

// The DVD types some configured writer can write, in writer-table order without repeats.
std::vector<MediumType> supportedDVDTypes(const Config& config);
// The same joined by ", " (for example "DVD-R, DVD+RW"); "" when there is none. Logged at level 5.
String getSupportedMedia(const Config& config);

// Throws "<type> support disabled!" when DVD support is off, "No <type> writer available!"
// when no writer can write the type (a text that names no type included).
void checkMediumType(const Config& config, const String& mediumType);
