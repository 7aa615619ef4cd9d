/*
 * Calls checkMediumType() with a fixed list of supported types and compares the message it throws,
 * an empty string standing for no exception. DVD support is a condition of its own: with it off,
 * even a type on the list is refused.
 */
#include "burn/MediumType.h"

#include "core/Exception.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The configuration's form is tested with the other medium type tests (DvdTextTest.cpp).
TEST(MediumTypeCheckTest, ARequestedTypeNeedsDvdSupportAndAWriterForIt)
{
    struct Case {
        bool dvdSupport;
        const char* requested;
        std::string thrown;
    };
    const std::vector<MediumType> supported { MediumType::DVDR, MediumType::DVDplusRW };
    // A request has to match a listed type as a whole: DVD+RWX does not pass for DVD+RW, nor does
    // plain DVD stand for DVD-R.
    const Case cases[] = {
        { true, "DVD+RW", "" },
        { true, "DVD-R", "" },
        { true, "DVD+R", "No DVD+R writer available!" },
        { true, "DVD", "No DVD writer available!" },
        { true, "DVD+RWX", "No DVD+RWX writer available!" },
        { false, "DVD+RW", "DVD+RW support disabled!" },
    };
    for (const Case& c : cases) {
        std::string thrown;
        try {
            checkMediumType(c.dvdSupport, supported, String(c.requested));
        } catch (const Exception& e) {
            thrown = e.getMessage().str();
        }
        EXPECT_EQ(thrown, c.thrown) << c.requested;
    }
}

} // namespace
