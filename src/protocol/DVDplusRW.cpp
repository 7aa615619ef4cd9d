#include "protocol/DVDplusRW.h"

#include "config/Config.h"

void DVDplusRW::checkMediumType(const String& mediumType)
{
    Config& config = Config::instance();
    ::checkMediumType(config, config.getActiveBoolean("DVDSupport"), mediumType);
}
