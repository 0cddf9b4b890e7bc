#include "common/dynamic_str.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Under the sanitizers an impossible allocation must return null like the
// plain allocator does, so that the failure paths below can run.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace tovrin {
namespace {

// Builds a string of capacity `capacity` holding `length` bytes of 'a'.
void fill(DynamicStr& s, size_t capacity, size_t length) {
    ASSERT_FALSE(s.initStr("", capacity));
    ASSERT_FALSE(s.appendMem(std::string(length, 'a').data(), length));
    ASSERT_EQ(s.max_length(), capacity);
    ASSERT_EQ(s.length(), length);
}

TEST(DynamicStrTest, FreshStringHasNoBlockAndEmptyAppendAllocatesTerminator) {
    DynamicStr s;
    EXPECT_EQ(s.str(), nullptr);
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(s.max_length(), 0u);
    EXPECT_EQ(s.toString(), "");
    EXPECT_TRUE(s.matchWithLen("", 0));

    EXPECT_FALSE(s.appendMem(nullptr, 0));
    ASSERT_NE(s.str(), nullptr);
    EXPECT_EQ(s.max_length(), 1u);
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(s.str()[0], '\0');
}

TEST(DynamicStrTest, InitStrSizesTheBlock) {
    struct Case {
        const char* text;
        size_t alloc;
        size_t capacity;
        const char* content;
    };
    const Case cases[] = {
        {"", 256, 256, ""},
        {"hello", 2, 6, "hello"},
        {"hello", 6, 6, "hello"},
        {nullptr, 64, 64, ""},
        {"", 0, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        DynamicStr s;
        ASSERT_FALSE(s.initStr(c.text, c.alloc));
        EXPECT_EQ(s.max_length(), c.capacity);
        EXPECT_EQ(s.length(), strlen(c.content));
        EXPECT_STREQ(s.str(), c.content);
    }
}

TEST(DynamicStrTest, InitStrReplacesAnEarlierBlock) {
    DynamicStr s;
    ASSERT_FALSE(s.initStr("first text", 1024));
    ASSERT_FALSE(s.initStr("x", 4));
    EXPECT_EQ(s.max_length(), 4u);
    EXPECT_EQ(s.toString(), "x");
}

// The append rule: grow when length + n >= capacity, to
// max(capacity * 3 / 2, length + n + 1).
TEST(DynamicStrTest, AppendGrowthRule) {
    struct Case {
        size_t capacity, length, append, new_capacity;
    };
    const Case cases[] = {
        {256, 250, 5, 256},  // 255 < 256: content, bytes and terminator fit
        {256, 250, 6, 384},  // one and a half times
        {1, 0, 1, 2},        // 1 * 3 / 2 stays 1: exact need wins
        {3, 0, 3, 4},        // 3 * 3 / 2 rounds down to 4 = need
        {64, 10, 200, 211},  // need above one and a half times
        {10, 9, 0, 10},      // zero bytes still fit with the terminator
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.length << "+" << c.append);
        DynamicStr s;
        fill(s, c.capacity, c.length);
        std::string more(c.append, 'b');
        ASSERT_FALSE(s.appendMem(more.data(), more.size()));
        EXPECT_EQ(s.max_length(), c.new_capacity);
        EXPECT_EQ(s.toString(), std::string(c.length, 'a') + more);
        EXPECT_EQ(s.str()[s.length()], '\0');
    }
}

TEST(DynamicStrTest, AppendFormsAndZeroBytes) {
    DynamicStr s;
    ASSERT_FALSE(s.appendMem("ab"));
    ASSERT_FALSE(s.appendByte('\0'));
    ASSERT_FALSE(s.appendByte('c'));
    EXPECT_EQ(s.length(), 4u);
    EXPECT_EQ(s.toString(), std::string("ab\0c", 4));
    std::string out = "old";
    s.fillStr(out);
    EXPECT_EQ(out, std::string("ab\0c", 4));
}

// Appending a piece of the string's own content, with and without growing:
// the source must still be readable after the block is replaced.
TEST(DynamicStrTest, AppendsItsOwnBytes) {
    struct Case {
        size_t capacity;
        size_t offset;
        size_t length;
    };
    const Case cases[] = {
        {64, 0, 40},  // fits: no growth
        {41, 0, 40},  // whole content, grows
        {41, 3, 30},  // a middle piece, grows
        {41, 39, 1},  // the last byte, grows
    };
    const std::string content = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << " " << c.offset << " " << c.length);
        DynamicStr s;
        ASSERT_FALSE(s.initStr(content.c_str(), c.capacity));
        ASSERT_FALSE(s.appendMem(s.str() + c.offset, c.length));
        EXPECT_EQ(s.toString(), content + content.substr(c.offset, c.length));
        EXPECT_EQ(s.str()[s.length()], '\0');
    }
}

TEST(DynamicStrTest, NullSetStrClearsWithoutTouchingTheBlock) {
    DynamicStr s;
    ASSERT_FALSE(s.initStr("abc", 16));
    char* block = s.str();
    ASSERT_FALSE(s.setStr(nullptr));
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(s.str(), block);
    EXPECT_EQ(s.max_length(), 16u);
    EXPECT_STREQ(s.str(), "abc");  // no terminator written
    ASSERT_FALSE(s.appendByte('x'));
    EXPECT_STREQ(s.str(), "x");
    EXPECT_EQ(s.toString(), "x");
}

// The replace rule: grow when s + 1 > capacity, to
// max(capacity * 3 / 2, current length + s + 2).
TEST(DynamicStrTest, ReplaceGrowthRule) {
    struct Case {
        size_t capacity, length, text, new_capacity;
    };
    const Case cases[] = {
        {8, 3, 7, 8},       // s + 1 equal to the capacity fits exactly
        {8, 3, 8, 13},      // max(12, 3 + 8 + 2)
        {8, 0, 9, 12},      // max(12, 0 + 9 + 2)
        {100, 50, 120, 172},
        {0, 0, 0, 2},       // no block yet: the empty text gets max(0, 2)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.length << " <- " << c.text);
        DynamicStr s;
        if (c.capacity > 0) fill(s, c.capacity, c.length);
        std::string text(c.text, 'z');
        ASSERT_FALSE(s.setStr(text.c_str()));
        EXPECT_EQ(s.max_length(), c.new_capacity);
        EXPECT_EQ(s.length(), c.text);
        EXPECT_STREQ(s.str(), text.c_str());
    }
}

// The reserve rule: grow when n > capacity, to max(capacity * 3 / 2, n + 1).
TEST(DynamicStrTest, ReserveGrowthRuleKeepsContent) {
    struct Case {
        size_t capacity, reserve, new_capacity;
    };
    const Case cases[] = {
        {16, 0, 16}, {16, 16, 16}, {16, 17, 24}, {16, 100, 101}, {0, 5, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << " reserve " << c.reserve);
        DynamicStr s;
        if (c.capacity > 0) fill(s, c.capacity, 4);
        ASSERT_FALSE(s.realloc(c.reserve));
        EXPECT_EQ(s.max_length(), c.new_capacity);
        if (c.capacity > 0) {
            EXPECT_EQ(std::string(s.str(), 4), "aaaa");
        }
    }
}

TEST(DynamicStrTest, TruncDropsBytesFromTheEnd) {
    DynamicStr s;
    ASSERT_FALSE(s.appendMem("'x'"));
    EXPECT_FALSE(s.trunc(1));
    EXPECT_EQ(s.length(), 2u);
    EXPECT_STREQ(s.str(), "'x");
    EXPECT_FALSE(s.trunc(0));
    EXPECT_EQ(s.toString(), "'x");
    EXPECT_FALSE(s.trunc(2));
    EXPECT_STREQ(s.str(), "");
}

TEST(DynamicStrTest, MatchWithLen) {
    struct Case {
        const char* content;
        const char* needle;
        size_t len;
        bool match;
    };
    const Case cases[] = {
        {"doc", "doc", 3, true},  {"docs", "doc", 3, false}, {"doc", "docs", 4, false},
        {"dog", "doc", 3, false}, {"", "", 0, true},          {"a", "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.content << " vs " << c.needle);
        DynamicStr s;
        ASSERT_FALSE(s.initStr(c.content, 8));
        EXPECT_EQ(s.matchWithLen(c.needle, c.len), c.match);
    }
}

TEST(DynamicStrTest, ForwardAndBackwardSearch) {
    const size_t npos = DynamicStr::str_npos;
    EXPECT_EQ(npos, 18446744073709551615ull);
    struct Case {
        const char* content;
        const char* needle;
        size_t len;
        size_t first, last;
    };
    const Case cases[] = {
        {"a_$$_b", "_$$_", 4, 1, 1},
        {"_$$_", "_$$_", 4, 0, 0},
        {"ab", "_$$_", 4, npos, npos},
        {"_$$", "_$$_", 4, npos, npos},
        {"a_$$_b", "_$$_", 0, npos, npos},
        {"", "x", 0, npos, npos},
        {"xx_ab", "_abc", 4, npos, npos},  // first byte at 2 with only 3 bytes left
        {"abxab", "ab", 2, 0, 3},
        {"abx", "ab", 2, 0, 0},
        {"xyz", "ab", 2, npos, npos},
        {"ab", "ab", 2, 0, 0},
        {"ab", "ba", 2, npos, npos},
        {"aaa", "aa", 2, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.content << " / " << c.needle << " / " << c.len);
        DynamicStr s;
        ASSERT_FALSE(s.initStr(c.content, 16));
        EXPECT_EQ(s.findStrWithLen(c.needle, c.len), c.first);
        EXPECT_EQ(s.rfindStrWithLen(c.needle, c.len), c.last);
    }
}

TEST(DynamicStrTest, SearchOnAFreshStringFindsNothing) {
    DynamicStr s;
    EXPECT_EQ(s.findStrWithLen("a", 1), DynamicStr::str_npos);
    EXPECT_EQ(s.rfindStrWithLen("a", 1), DynamicStr::str_npos);
}

TEST(DynamicStrTest, PrintfReservesThenRetriesWhenTheTextDoesNotFit) {
    DynamicStr s;
    ASSERT_FALSE(s.printf("%d-%s", 42, "x"));
    EXPECT_EQ(s.max_length(), 65u);  // 64 free bytes reserved first
    EXPECT_EQ(s.toString(), "42-x");

    // Exactly `room` (64) characters: the terminator would not fit.
    DynamicStr t;
    std::string room(64, 'r');
    ASSERT_FALSE(t.printf("%s", room.c_str()));
    EXPECT_EQ(t.toString(), room);
    EXPECT_EQ(t.max_length(), 129u);  // reserve 0 + 2 * 64: max(97, 129)
    EXPECT_EQ(t.str()[t.length()], '\0');

    // Appends after existing content, growing as needed.
    std::string big(1000, 'b');
    ASSERT_FALSE(t.printf("[%s]", big.c_str()));
    EXPECT_EQ(t.toString(), room + "[" + big + "]");
    EXPECT_EQ(t.str()[t.length()], '\0');
}

TEST(DynamicStrTest, ReusedBufferIsNotReallocated) {
    DynamicStr s;
    ASSERT_FALSE(s.initStr("", 64));
    for (int round = 0; round < 3; ++round) {
        ASSERT_FALSE(s.setStr(nullptr));
        for (int i = 0; i < 30; ++i) ASSERT_FALSE(s.appendMem("abc", 3));
    }
    char* block = s.str();
    size_t capacity = s.max_length();
    ASSERT_FALSE(s.setStr(nullptr));
    for (int i = 0; i < 30; ++i) ASSERT_FALSE(s.appendMem("abc", 3));
    EXPECT_EQ(s.str(), block);
    EXPECT_EQ(s.max_length(), capacity);
    EXPECT_EQ(s.length(), 90u);
}

TEST(DynamicStrTest, HugeAppendFailsAndKeepsTheString) {
    DynamicStr s;
    ASSERT_FALSE(s.initStr("keep", 16));
    // A length that cannot be sized reports failure, nothing changes.
    EXPECT_TRUE(s.appendMem("x", static_cast<size_t>(-1)));
    EXPECT_TRUE(s.realloc(static_cast<size_t>(-1)));
    EXPECT_EQ(s.toString(), "keep");
    EXPECT_EQ(s.max_length(), 16u);
}

TEST(DynamicStrTest, FailedAllocationKeepsTheString) {
    // Sizes that fit a size_t but no allocator can supply.
    const size_t huge = static_cast<size_t>(-1) / 2;
    DynamicStr s;
    ASSERT_FALSE(s.initStr("keep", 16));
    char* block = s.str();

    EXPECT_TRUE(s.initStr("other", huge));
    EXPECT_TRUE(s.appendMem("x", huge));
    EXPECT_TRUE(s.realloc(huge));

    EXPECT_EQ(s.str(), block);
    EXPECT_EQ(s.max_length(), 16u);
    EXPECT_EQ(s.toString(), "keep");
    EXPECT_STREQ(s.str(), "keep");
    // Still usable afterwards.
    ASSERT_FALSE(s.appendByte('!'));
    EXPECT_EQ(s.toString(), "keep!");
}

}  // namespace
}  // namespace tovrin
