// The parallel parse handle: range hand-out, ordered result slots, stopping
// and tear-down.  Runs under the thread sanitizer in CI.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "block_util.h"
#include "host/event_encoder.h"
#include "host/record_view.h"

using namespace tovrin;
using namespace tovrin::testhost;

namespace {

// Event i of a list: kinds and shapes vary with i, and every event names its
// own position so that a record in the wrong slot shows.
EventDesc NthEvent(size_t i, const std::string& tag = "") {
    const std::string n = std::to_string(i);
    switch (i % 4) {
        case 0:
            return Insert("db" + tag, "t" + n, {{"id", 3}, {"v", 15}}, {{n, "v" + n}});
        case 1:
            return Update("db" + tag, "t" + n, {{"id", 3}}, {{n}}, {{n + "'"}});
        case 2:
            return Delete("db" + tag, "t" + n, {{"id", 3}, {"a", 3}, {"b", 3}},
                          {{n, "1", "2"}, {n, "3", "4"}});
        default:
            return Ddl(EventType::T_CREATE_TABLE, "db" + tag, "t" + n, "create table t" + n);
    }
}

std::unique_ptr<BlockList> MakeList(size_t n, const std::string& tag = "",
                                    uint32_t chunk = 13) {
    auto blocks = std::make_unique<BlockList>(ChunkLayout{{chunk}});
    for (size_t i = 0; i < n; ++i) {
        blocks->Add(NthEvent(i, tag));
    }
    return blocks;
}

// Waits for one slot the way a sink does: poll its flag, sleeping between
// looks.  Generous limit: sanitizer builds under load are slow.
bool WaitReady(MemSqlEv* slot) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!slot->GetState()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Consumes the handle's current list in order and checks every record.
void ConsumeAndCheck(ParallelParseEvent& handle, size_t n, const std::string& tag = "") {
    ASSERT_EQ(handle.sql_buf_->used_num_, n);
    for (size_t i = 0; i < n; ++i) {
        MemSqlEv* slot = handle.sql_buf_->GetElemByPos(i);
        ASSERT_TRUE(WaitReady(slot)) << "slot " << i << " never became ready";
        ASSERT_EQ(ToDesc(*slot->sql_ev_), NthEvent(i, tag)) << "slot " << i;
    }
}

struct Range {
    int b, e;
    bool operator==(const Range& o) const { return b == o.b && e == o.e; }
};

std::ostream& operator<<(std::ostream& os, const Range& r) {
    return os << "[" << r.b << ", " << r.e << ")";
}

// A handle whose workers have no threads: Parse hands out ranges that stay
// put, so the test can read them and then run each worker's range itself.
struct ManualHandle {
    explicit ManualHandle(int workers) : handle(workers) {
        for (int i = 0; i < handle.thread_num_; ++i) {
            ParserEvWork* w = new ParserEvWork(i);
            w->parallel_parse_ev_ = &handle;
            w->parse_ev_ = new ParseEvent;
            handle.ev_works_.push_back(w);
        }
        handle.sql_buf_ = new MemSqlBuf;
    }
    std::vector<Range> Ranges() {
        std::vector<Range> out;
        for (ParserEvWork* w : handle.ev_works_) {
            out.push_back({w->bpos_, w->bpos_ == -1 ? -1 : w->epos_});
        }
        return out;
    }
    // Runs every worker's range on this thread, as its own thread would.
    void RunAll() {
        for (ParserEvWork* w : handle.ev_works_) {
            if (w->bpos_ != -1) {
                w->work();
                w->bpos_ = -1;
            }
        }
    }
    ParallelParseEvent handle;
};

}  // namespace

TEST(ParseHandle, RangesGoToWorkersInOrderWorkerZeroTakesTheRemainder) {
    struct Case {
        size_t n;
        std::vector<Range> want;
    } cases[] = {
        {10, {{0, 4}, {4, 6}, {6, 8}, {8, 10}}},
        {8, {{0, 2}, {2, 4}, {4, 6}, {6, 8}}},
        {3, {{0, 3}, {-1, -1}, {-1, -1}, {-1, -1}}},  // worker 0 alone
        {0, {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}}},
        {1, {{0, 1}, {-1, -1}, {-1, -1}, {-1, -1}}},
        {4, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        ManualHandle m(4);
        auto blocks = MakeList(c.n);
        ASSERT_FALSE(m.handle.Parse(blocks->list()));
        EXPECT_EQ(m.Ranges(), c.want);
        EXPECT_EQ(m.handle.sql_buf_->used_num_, c.n);
        m.RunAll();
        for (size_t i = 0; i < c.n; ++i) {
            MemSqlEv* slot = m.handle.sql_buf_->GetElemByPos(i);
            ASSERT_TRUE(slot->GetState());
            EXPECT_EQ(ToDesc(*slot->sql_ev_), NthEvent(i));
        }
    }
}

TEST(ParseHandle, StoppedWorkerLeavesTheRestOfItsRange) {
    ManualHandle m(2);
    auto blocks = MakeList(6);
    ASSERT_FALSE(m.handle.Parse(blocks->list()));
    m.handle.StopParse();
    m.RunAll();
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_FALSE(m.handle.sql_buf_->GetElemByPos(i)->GetState()) << i;
    }
    // The next Parse clears the stop.
    ASSERT_FALSE(m.handle.Parse(blocks->list()));
    m.RunAll();
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_TRUE(m.handle.sql_buf_->GetElemByPos(i)->GetState()) << i;
    }
}

TEST(ParseHandle, DecodesEveryListInOrder) {
    ParallelParseEvent handle(4);
    ASSERT_FALSE(handle.Init());
    ASSERT_EQ(handle.ev_works_.size(), 4u);
    // Lists longer than a few thousand start ranges away from the head: 2049
    // puts one just past a multiple of 1024, 5000 all three off one.
    for (size_t n : {1000u, 0u, 3u, 8u, 10u, 257u, 2049u, 5000u}) {
        SCOPED_TRACE(n);
        auto blocks = MakeList(n, "n" + std::to_string(n), 1 + n % 17);
        ASSERT_FALSE(handle.Parse(blocks->list()));
        ConsumeAndCheck(handle, n, "n" + std::to_string(n));
    }
}

TEST(ParseHandle, ShortListAfterLongOne) {
    ParallelParseEvent handle(3);
    ASSERT_FALSE(handle.Init());
    auto long_list = MakeList(20, "long");
    ASSERT_FALSE(handle.Parse(long_list->list()));
    ConsumeAndCheck(handle, 20, "long");

    auto short_list = MakeList(5, "short");
    ASSERT_FALSE(handle.Parse(short_list->list()));
    EXPECT_EQ(handle.sql_buf_->elems_.size(), 20u);  // the pool keeps its slots
    ConsumeAndCheck(handle, 5, "short");
    // Slots past the list were not reset: they still hold the long list.
    EXPECT_TRUE(handle.sql_buf_->elems_[12]->GetState());
    EXPECT_EQ(ToDesc(*handle.sql_buf_->elems_[12]->sql_ev_), NthEvent(12, "long"));
}

TEST(ParseHandle, ParseWaitsForRangesOfTheEarlierList) {
    ParallelParseEvent handle(4);
    ASSERT_FALSE(handle.Init());
    auto first = MakeList(20000, "a", 7);
    ASSERT_FALSE(handle.Parse(first->list()));
    // Without consuming or stopping: the workers must be done with the first
    // list before its slots are reused.
    auto second = MakeList(50, "b", 3);
    ASSERT_FALSE(handle.Parse(second->list()));
    first.reset();  // released once the next Parse has returned
    ConsumeAndCheck(handle, 50, "b");
}

TEST(ParseHandle, StopParseMidListThenParseAgain) {
    ParallelParseEvent handle(4);
    ASSERT_FALSE(handle.Init());
    const size_t n = 40000;
    auto big = MakeList(n, "big", 5);
    ASSERT_FALSE(handle.Parse(big->list()));
    handle.StopParse();
    for (ParserEvWork* w : handle.ev_works_) {
        w->waitIdle();
    }
    // Each worker stops between events: the ready slots of its range form a
    // prefix of the range, and every ready slot holds a whole event.
    const int step = static_cast<int>(n) / 4, left = static_cast<int>(n) % 4;
    std::vector<Range> ranges = {{0, step + left}};
    for (int b = step + left; b < static_cast<int>(n); b += step) {
        ranges.push_back({b, b + step});
    }
    for (const Range& r : ranges) {
        bool stopped = false;
        for (int i = r.b; i < r.e; ++i) {
            MemSqlEv* slot = handle.sql_buf_->GetElemByPos(i);
            if (!slot->GetState()) {
                stopped = true;
                continue;
            }
            ASSERT_FALSE(stopped) << "slot " << i << " ready after a gap in " << r;
            ASSERT_EQ(ToDesc(*slot->sql_ev_), NthEvent(i, "big")) << i;
        }
    }
    auto next = MakeList(100, "next", 11);
    ASSERT_FALSE(handle.Parse(next->list()));
    big.reset();
    ConsumeAndCheck(handle, 100, "next");
}

TEST(ParseHandle, DestroyWhileWorkersDecode) {
    auto blocks = MakeList(30000, "", 9);
    for (int round = 0; round < 3; ++round) {
        auto handle = std::make_unique<ParallelParseEvent>(4);
        ASSERT_FALSE(handle->Init());
        ASSERT_FALSE(handle->Parse(blocks->list()));
        if (round == 1) {
            handle->StopParse();
        }
        handle.reset();  // joins the workers; a range being decoded runs to its end
    }
    SUCCEED();
}

TEST(ParseHandle, WorkerCountBelowOneIsRaisedToOne) {
    for (int count : {0, -3}) {
        ParallelParseEvent handle(count);
        EXPECT_EQ(handle.thread_num_, 1);
        ASSERT_FALSE(handle.Init());
        ASSERT_EQ(handle.ev_works_.size(), 1u);
        auto blocks = MakeList(7);
        ASSERT_FALSE(handle.Parse(blocks->list()));
        ConsumeAndCheck(handle, 7);
    }
}

TEST(ParseHandle, DestroyIdleAndNeverStartedHandles) {
    { ParallelParseEvent never_started(3); }
    ParallelParseEvent idle(2);
    ASSERT_FALSE(idle.Init());
    EXPECT_EQ(idle.sql_buf_->used_num_, 0u);
}
