// Once the pools have grown, decoding allocates nothing.  This program counts
// every operator new, so it stays separate from the other tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "block_util.h"
#include "host/event_encoder.h"

namespace {
std::atomic<long> g_allocs{0};
// When set, non-throwing allocations fail: the pools' allocation failures.
std::atomic<bool> g_fail_nothrow{false};
}

// The replacements below pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (g_fail_nothrow.load()) {
        return nullptr;
    }
    return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
    return operator new(n, t);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace tovrin;
using namespace tovrin::testhost;

namespace {

// Same shape, different values: 3 columns, 2 rows, texts split over chunks
// at the same places (every value keeps its width, so every text has the
// same number of pieces).
EventDesc Shaped(int i) {
    char buf[8];
    snprintf(buf, sizeof(buf), "%04d", i);
    const std::string n = buf;
    return Insert("db", "t" + n, {{"a", 3}, {"b", 15}, {"c", 245}},
                  {{n, "x" + n, "{}"}, {n + n, "y", "[" + n + "]"}});
}

std::unique_ptr<BlockList> ShapedList(int n, int base) {
    auto blocks = std::make_unique<BlockList>(ChunkLayout{{6}});
    for (int i = 0; i < n; ++i) {
        blocks->Add(Shaped(base + i));
    }
    return blocks;
}

void WaitAll(ParallelParseEvent& handle) {
    for (size_t i = 0; i < handle.sql_buf_->used_num_; ++i) {
        MemSqlEv* slot = handle.sql_buf_->GetElemByPos(i);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!slot->GetState() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(slot->GetState()) << i;
    }
}

}  // namespace

TEST(NoAllocation, BlockReaderAfterFirstEventOfAShape) {
    BlockList blocks(ChunkLayout{{5}});
    const char* first = blocks.Add(Shaped(1));
    const char* second = blocks.Add(Shaped(2222));
    const char* update = blocks.Add(Update("db", "t", {{"a", 3}}, {{"1"}, {"2"}}, {{"3"}, {"4"}}));
    ParseEvent parser;
    SqlEvent ev;
    GetEventFromBlock(&parser, first, &ev);
    GetEventFromBlock(&parser, update, &ev);

    const long before = g_allocs.load();
    for (int i = 0; i < 100; ++i) {
        GetEventFromBlock(&parser, i % 3 == 0 ? update : (i % 2 ? first : second), &ev);
    }
    EXPECT_EQ(g_allocs.load() - before, 0);
}

TEST(NoAllocation, ParseHandleOnSecondListOfTheSameShape) {
    ParallelParseEvent handle(4);
    ASSERT_FALSE(handle.Init());
    auto warm = ShapedList(300, 0);
    ASSERT_FALSE(handle.Parse(warm->list()));
    WaitAll(handle);
    auto same_shape = ShapedList(300, 1000);  // built before counting

    const long before = g_allocs.load();
    ASSERT_FALSE(handle.Parse(same_shape->list()));
    WaitAll(handle);
    const long during = g_allocs.load() - before;
    EXPECT_EQ(during, 0);
}

// Restores allocation when a test ends, whatever its outcome.
struct FailNothrowAllocations {
    FailNothrowAllocations() { g_fail_nothrow = true; }
    ~FailNothrowAllocations() { g_fail_nothrow = false; }
};

TEST(AllocationFailure, SlotPoolThatCannotGrowFailsParse) {
    ParallelParseEvent handle(2);
    ASSERT_FALSE(handle.Init());
    auto first = ShapedList(3, 0);
    ASSERT_FALSE(handle.Parse(first->list()));
    WaitAll(handle);

    // Long enough that the pool needs new memory, however many slots it
    // makes per allocation.
    auto longer = ShapedList(1000, 10);
    {
        FailNothrowAllocations failing;
        EXPECT_TRUE(handle.Parse(longer->list()));
    }
    EXPECT_STREQ(handle.getErr(), "mem sql buf add elem alloc failed");
    EXPECT_STREQ(handle.sql_buf_->getErr(), "mem sql buf add elem alloc failed");
    // The previous list's count and ready flags are left as they were.
    EXPECT_EQ(handle.sql_buf_->used_num_, 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(handle.sql_buf_->GetElemByPos(i)->GetState());
    }
    // Once memory is back the same list goes through.
    ASSERT_FALSE(handle.Parse(longer->list()));
    WaitAll(handle);
    EXPECT_EQ(handle.sql_buf_->used_num_, 1000u);
}

TEST(AllocationFailureDeath, TextPieceCallsTheHostAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BlockList blocks;
    const char* block = blocks.Add(Shaped(1));
    EXPECT_DEATH(
        {
            ParseEvent parser;
            SqlEvent ev;  // fresh: its first text piece must be allocated
            FailNothrowAllocations failing;
            GetEventFromBlock(&parser, block, &ev);
        },
        "cdc_assert");
    EXPECT_DEATH(
        {
            NameStrList names;
            FailNothrowAllocations failing;
            names.Reserve(2);
        },
        "Assertion failed: \"0\"");
}
