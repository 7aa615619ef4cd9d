/*
 * Keeps the medium types in one table that pairs a type with its protocol text, the writer's speed
 * field for it and its blank capacity. Lookups between type, text and capacity scan that table.
 * The list of writable types is worked out from the speeds of the configured writers, and the
 * check of a requested type is built on that list.
 */
#include "burn/MediumType.h"

#include "config/Config.h"
#include "core/Exception.h"
#include "log/Log.h"

#include <algorithm>

namespace {

struct TypeEntry {
    MediumType type;
    const char* text;
    // The speed field of WriterInfo that belongs to this type, read as writer.*entry.speed; a
    // speed of 0 there means the writer cannot write the type.
    int WriterInfo::*speed;
    long long capacity; // sectors of 2048 bytes of a blank medium
};

// In the order the writers' DVD types are listed.
const TypeEntry entries[] = {
    { MediumType::CDR, "CD-R", &WriterInfo::speedCDR, 359849 },
    { MediumType::CDRW, "CD-RW", &WriterInfo::speedCDRW, 359849 },
    { MediumType::DVDR, "DVD-R", &WriterInfo::speedDVDR, 2298496 },
    { MediumType::DVDRW, "DVD-RW", &WriterInfo::speedDVDRW, 2297888 },
    { MediumType::DVDplusR, "DVD+R", &WriterInfo::speedDVDplusR, 2295104 },
    { MediumType::DVDplusRW, "DVD+RW", &WriterInfo::speedDVDplusRW, 2295104 },
    { MediumType::DVDRAM, "DVD-RAM", &WriterInfo::speedDVDRAM, 2236704 },
    { MediumType::DVDplusRDL, "DVD+R_DL", &WriterInfo::speedDVDplusRDL, 4173824 },
    { MediumType::DVDRDL, "DVD-R_DL", &WriterInfo::speedDVDRDL, 4173824 },
    // 25,025,314,816 and 50,050,629,632 bytes; a BD-RE holds what a BD-R does.
    { MediumType::BDR, "BD-R", &WriterInfo::speedBDR, 12219392 },
    { MediumType::BDRDL, "BD-R_DL", &WriterInfo::speedBDRDL, 24438784 },
    { MediumType::BDRE, "BD-RE", &WriterInfo::speedBDRE, 12219392 },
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

bool isBluray(MediumType type)
{
    return type == MediumType::BDR || type == MediumType::BDRDL || type == MediumType::BDRE;
}

bool isGrowisofsMedium(const String& text)
{
    // A prefix test, so the bare "DVD" passes here although parseMediumType and mediumCapacity
    // find no row for it.
    return text.startsWith("DVD") || text.startsWith("BD");
}

bool isBlurayMedium(const String& text)
{
    return text.startsWith("BD");
}

long long mediumCapacity(const String& text)
{
    for (const TypeEntry& entry : entries)
        if (text.equals(std::string_view(entry.text)))
            return entry.capacity;
    return 0;
}

String mediumTypeFromRequest(const String& text)
{
    // "DVD+R DL" loses its last 3 characters and becomes "DVD+R_DL"; text other than these three
    // comes back as it was.
    if (text.equals(std::string_view("DVD+R DL")) || text.equals(std::string_view("DVD-R DL")) || text.equals(std::string_view("BD-R DL")))
        return text.substring(0, text.length() - 3) + "_DL";
    return text;
}

std::vector<MediumType> supportedDVDTypes(const Config& config)
{
    std::vector<MediumType> types;
    for (int i = 0; i < config.getWriterCount(); i++) {
        const WriterInfo& writer = config.writer(i);
        for (const TypeEntry& entry : entries) {
            if (!isDVD(entry.type) || writer.*entry.speed == 0)
                continue;
            // The outer loop runs over the writers, so a type of writer 0 comes before one that
            // writer 1 adds, even if the table lists it later.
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

void checkMediumType(const Config& config, bool dvdSupport, const String& mediumType)
{
    if (!dvdSupport)
        throw Exception(mediumType + " support disabled!");
    std::optional<MediumType> type = parseMediumType(mediumType);
    std::vector<MediumType> supported = supportedDVDTypes(config);
    // The empty result must be tested first, because *type is not valid for it. CD types are
    // refused too, as supportedDVDTypes leaves them out.
    if (!type || std::find(supported.begin(), supported.end(), *type) == supported.end())
        throw Exception(String("No ") + mediumType + " writer available!");
}
