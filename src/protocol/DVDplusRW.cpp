#include "protocol/DVDplusRW.h"

#include "config/Config.h"
#include "core/Exception.h"
#include "daemon/Log.h"

String getSupportedMedia(const Config& config)
{
    struct Type {
        const char* name;
        int WriterInfo::*speed;
    };
    static const Type types[] = {
        { "DVD-R", &WriterInfo::speedDVDR },
        { "DVD-RW", &WriterInfo::speedDVDRW },
        { "DVD+R", &WriterInfo::speedDVDplusR },
        { "DVD+RW", &WriterInfo::speedDVDplusRW },
        { "DVD-RAM", &WriterInfo::speedDVDRAM },
        { "DVD+R_DL", &WriterInfo::speedDVDplusRDL },
    };
    String text;
    for (int i = 0; i < config.getWriterCount(); i++) {
        const WriterInfo& writer = config.writer(i);
        for (const Type& type : types) {
            if (writer.*type.speed == 0)
                continue;
            String entry = String(type.name) + ", ";
            if (text.indexOf(entry.view()) < 0)
                text += entry;
        }
    }
    if (text.length() > 2)
        text = text.substring(0, text.length() - 2);
    logMessage(5, String("getSupportedMedia(): <") + text + ">");
    return text;
}

void DVDplusRW::checkMediumType(const String& mediumType)
{
    Config& config = Config::instance();
    if (!config.getActiveBoolean("DVDSupport"))
        throw Exception(mediumType + " support disabled!");
    String list = getSupportedMedia(config) + ",";
    if (list.indexOf((mediumType + ",").view()) < 0)
        throw Exception(String("No ") + mediumType + " writer available!");
}
