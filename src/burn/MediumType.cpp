/*
 * Maps medium types to their protocol texts and to the writer field that holds the speed for each
 * type. One table drives both directions of the mapping and the search for writable DVD types, so
 * a new type needs an entry there; checkMediumType builds on that search.
 */
#include "burn/MediumType.h"

#include "config/Config.h"
#include "core/Exception.h"
#include "daemon/Log.h"

#include <algorithm>

namespace {

struct TypeEntry {
    MediumType type;
    const char* text;
    int WriterInfo::*speed; // null for CD types
};

// In the order the writers' DVD types are listed.
const TypeEntry entries[] = {
    { MediumType::CDR, "CD-R", &WriterInfo::speedCDR },
    { MediumType::CDRW, "CD-RW", &WriterInfo::speedCDRW },
    { MediumType::DVDR, "DVD-R", &WriterInfo::speedDVDR },
    { MediumType::DVDRW, "DVD-RW", &WriterInfo::speedDVDRW },
    { MediumType::DVDplusR, "DVD+R", &WriterInfo::speedDVDplusR },
    { MediumType::DVDplusRW, "DVD+RW", &WriterInfo::speedDVDplusRW },
    { MediumType::DVDRAM, "DVD-RAM", &WriterInfo::speedDVDRAM },
    { MediumType::DVDplusRDL, "DVD+R_DL", &WriterInfo::speedDVDplusRDL },
};

} // namespace

const char* mediumTypeText(MediumType type)
{
    for (const TypeEntry& entry : entries)
        if (entry.type == type)
            return entry.text;
    return "";
}

std::optional<MediumType> parseMediumType(const String& text)
{
    for (const TypeEntry& entry : entries)
        if (text.equals(std::string_view(entry.text)))
            return entry.type;
    return std::nullopt;
}

bool isDVD(MediumType type)
{
    return type != MediumType::CDR && type != MediumType::CDRW;
}

std::vector<MediumType> supportedDVDTypes(const Config& config)
{
    std::vector<MediumType> types;
    for (int i = 0; i < config.getWriterCount(); i++) {
        const WriterInfo& writer = config.writer(i);
        for (const TypeEntry& entry : entries) {
            // A speed of 0 means that the writer cannot write the type.
            if (!isDVD(entry.type) || writer.*entry.speed == 0)
                continue;
            // Keeps the first occurrence: a writer with DVD-R and DVD+RW followed by one with
            // DVD-R and DVD-RW gives "DVD-R, DVD+RW, DVD-RW".
            if (std::find(types.begin(), types.end(), entry.type) == types.end())
                types.push_back(entry.type);
        }
    }
    return types;
}

String getSupportedMedia(const Config& config)
{
    String text;
    for (MediumType type : supportedDVDTypes(config)) {
        if (!text.isEmpty())
            text += ", ";
        text += mediumTypeText(type);
    }
    logMessage(5, String("getSupportedMedia(): <") + text + ">");
    return text;
}

// The support switch is tested first, so its message wins even for an unknown text. A bare "DVD"
// matches no entry and ends in "No DVD writer available!".
void checkMediumType(const Config& config, const String& mediumType)
{
    if (!config.getActiveBoolean("DVDSupport"))
        throw Exception(mediumType + " support disabled!");
    std::optional<MediumType> type = parseMediumType(mediumType);
    std::vector<MediumType> supported = supportedDVDTypes(config);
    if (!type || std::find(supported.begin(), supported.end(), *type) == supported.end())
        throw Exception(String("No ") + mediumType + " writer available!");
}
