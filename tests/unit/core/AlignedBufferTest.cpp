#include "core/AlignedBuffer.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <utility>

// Sizes the heap would place 16 bytes past a page (large ones), or anywhere (small ones).
TEST(AlignedBufferTest, StartsOnAPageAndHoldsZeroBytes)
{
    for (size_t size : { size_t(1), size_t(4095), size_t(16384), size_t(256 * 1024), size_t(4 << 20) }) {
        AlignedBuffer buffer(size);
        ASSERT_NE(buffer.data(), nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % AlignedBuffer::alignment, 0u) << size;
        EXPECT_EQ(buffer.size(), size);
        EXPECT_EQ(buffer.data()[0], 0);
        EXPECT_EQ(buffer.data()[size - 1], 0);
        buffer.data()[size - 1] = 'x'; // the whole size is the buffer's own
    }
}

TEST(AlignedBufferTest, MovesItsBytesAndStartsEmpty)
{
    AlignedBuffer empty;
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.size(), 0u);

    AlignedBuffer first(8192);
    first.data()[100] = 'a';
    const char* bytes = first.data();
    AlignedBuffer second = std::move(first);
    EXPECT_EQ(second.data(), bytes);
    EXPECT_EQ(second.data()[100], 'a');
    EXPECT_EQ(second.size(), 8192u);
    EXPECT_EQ(first.size(), 0u);
}
