#include "core/Exception.h"
#include "core/String.h"

#include <gtest/gtest.h>

TEST(String, NullTextBecomesMarker)
{
    EXPECT_EQ(String(static_cast<const char*>(nullptr)), "<null>");
    EXPECT_EQ(String("x").append(static_cast<const char*>(nullptr)), "x<null>");
}
