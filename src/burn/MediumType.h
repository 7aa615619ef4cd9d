#pragma once
// The medium types a client can ask for and a writer can hold, with their texts of the protocol
// ("CD-R", "DVD+R_DL", ...). A request is matched against the whole text, never a part of it.

#include "core/String.h"

#include <optional>
#include <vector>

class Config;

enum class MediumType { CDR, CDRW, DVDR, DVDRW, DVDplusR, DVDplusRW, DVDRAM, DVDplusRDL, DVDRDL, BDR, BDRDL, BDRE };

// The protocol text of a type.
const char* mediumTypeText(MediumType type);
// The type whose text is exactly the given one; nothing for any other text.
std::optional<MediumType> parseMediumType(const String& text);
// Written by growisofs: every type but the CD ones, Blu-ray included.
bool isDVD(MediumType type);
bool isBluray(MediumType type);
// Whether a medium type text names a type growisofs writes (a DVD or a BD), "DVD" included.
bool isGrowisofsMedium(const String& text);
bool isBlurayMedium(const String& text);
// The capacity of a blank medium of the type in 2048-byte sectors; 0 for a text that names none.
long long mediumCapacity(const String& text);
// A type as the protocol writes it after decoding ("BD-R DL") in the form of the tables ("BD-R_DL").
String mediumTypeFromRequest(const String& text);

// The DVD and BD types some configured writer can write, in writer-table order without repeats.
std::vector<MediumType> supportedDVDTypes(const Config& config);
// The same joined by ", " (for example "DVD-R, DVD+RW"); "" when there is none. Logged at level 5.
String getSupportedMedia(const Config& config);

// Throws "<type> support disabled!" when DVD support is off, "No <type> writer available!"
// when no writer can write the type (a text that names no type included).
void checkMediumType(const Config& config, bool dvdSupport, const String& mediumType);
