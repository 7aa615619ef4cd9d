/*
 * Repeats the medium check between waits; after a cancel or a passed deadline it checks once more,
 * so a usable medium still wins.
 */
#include "burn/MediumWait.h"

#include "core/Clock.h"

MediumWaitEnd waitForUsableMedium(const MediumWaitSteps& steps, Clock& clock)
{
    bool cancelled = false;
    bool expired = false;
    for (;;) {
        if (steps.mediumAccepted())
            return MediumWaitEnd::ready;
        if (cancelled)
            return MediumWaitEnd::cancelled;
        if (expired)
            return MediumWaitEnd::expired;
        cancelled = steps.waitCancelled(5);
        expired = clock.now() > steps.deadline();
    }
}
