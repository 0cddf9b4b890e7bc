// The resumable field decoder.  The block reader's tests feed it payloads
// one at a time beside the reader (block_reader_test.cpp).
#include "block_util.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace tovrin;

TEST(ParseEventDeath, HeldBytesMustMatchTheWidth) {
    ParseEvent::BufWithLen buf;
    buf.Append("abc", 3);
    uint32_t v4 = 0;
    uint64_t v8 = 0;
    EXPECT_DEATH(buf.GetInt4(v4), "len_ == 4");
    EXPECT_DEATH(buf.GetInt8(v8), "len_ == 8");
    buf.Append("d", 1);
    buf.GetInt4(v4);
    EXPECT_EQ(v4, 0x64636261u);
}
