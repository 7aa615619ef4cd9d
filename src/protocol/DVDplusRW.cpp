/*
 * Hands the medium type check to the free function of the same name, with the current
 * configuration.
 */
#include "protocol/DVDplusRW.h"

#include "config/Config.h"

void DVDplusRW::checkMediumType(const String& mediumType)
{
    ::checkMediumType(Config::instance(), mediumType);
}
