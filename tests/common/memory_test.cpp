#include "common/memory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// The advice never changes what memory holds, whatever the buffer: too
// small, unaligned, or spanning several huge pages.
TEST(PreferHugePages, LeavesEveryBufferAsItWas) {
    common::memory::prefer_huge_pages(nullptr, size_t{64} << 20);
    for (const size_t bytes : {size_t{0}, size_t{100}, common::memory::HUGE_PAGE_MIN_BYTES - 1,
                               common::memory::HUGE_PAGE_MIN_BYTES, size_t{9} << 20}) {
        std::unique_ptr<char[]> buf(new char[bytes + 3]);
        std::memset(buf.get(), 'x', bytes + 3);
        common::memory::prefer_huge_pages(buf.get() + 3, bytes);
        for (size_t i = 0; i < bytes + 3; i += 4093) ASSERT_EQ(buf[i], 'x') << bytes;
        EXPECT_EQ(buf[bytes + 2], 'x');
    }
}

}  // namespace
