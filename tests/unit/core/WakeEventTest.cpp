#include "core/WakeEvent.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <thread>

TEST(WakeEvent, ARaiseIsKeptUntilTakenAndShowsOnItsDescriptor)
{
    WakeEvent wake;
    EXPECT_FALSE(wake.take());
    EXPECT_FALSE(wake.waitMillis(0));
    // Raised twice before anyone looks: one take clears both.
    wake.raise();
    wake.raise();
    struct pollfd p { wake.fd(), POLLIN, 0 };
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    EXPECT_TRUE(wake.take());
    EXPECT_FALSE(wake.take());
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    // A raise from another thread ends a wait that would last a minute.
    std::thread raiser([&] { wake.raise(); });
    EXPECT_TRUE(wake.waitMillis(60000));
    raiser.join();
    EXPECT_FALSE(wake.take());
}
