/*
 * Only protocol version 1 resets to closeCD, joliet and rockRidge switched on.
 */
#include "burn/BurnOptions.h"

void BurnOptions::reset()
{
    int version = protocolVersion;
    *this = BurnOptions();
    protocolVersion = version;
    closeCD = version == 1;
    joliet = version == 1;
    rockRidge = version == 1;
}
