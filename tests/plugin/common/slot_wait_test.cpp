// The sinks' wait for decoded result slots.
#include "plugin/common/slot_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace tovrin {
namespace {

// A handle whose slots are set by the test instead of by parse workers.
class Slots {
public:
    explicit Slots(const std::string& flags) : handle_(1) {
        handle_.Init();
        EXPECT_FALSE(handle_.sql_buf_->Reserve(flags.size()));
        for (size_t i = 0; i < flags.size(); ++i) set(i, flags[i] == 'R');
    }
    void set(size_t i, bool ready) { handle_.sql_buf_->GetElemByPos(i)->UpdateState(ready); }
    ParallelParseEvent* handle() { return &handle_; }

private:
    ParallelParseEvent handle_;
};

TEST(SlotWait, CountsTheRunOfReadySlots) {
    struct Case {
        const char* flags;  // R ready, - not ready
        size_t from, end, run;
    } cases[] = {
        {"RRRR", 0, 4, 4},
        {"RR-R", 0, 4, 2},  // stops at the first slot not ready
        {"-RRR", 1, 4, 3},
        {"RRRR", 0, 2, 2},  // never looks past the end
        {"RR", 2, 2, 0},    // nothing left: no wait
        {"", 0, 0, 0},
    };
    for (const Case& c : cases) {
        Slots slots(c.flags);
        EXPECT_EQ(WaitForReadySlots(slots.handle(), c.from, c.end), c.run)
            << c.flags << " from " << c.from;
    }
}

// The next slot becomes ready while the sink waits: it is seen soon, not
// after the longest pause, and the run is counted from there.
TEST(SlotWait, WaitsUntilTheNextSlotIsReady) {
    Slots slots("--R");
    std::thread worker([&slots] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        slots.set(1, true);
        slots.set(0, true);
    });
    EXPECT_EQ(WaitForReadySlots(slots.handle(), 0, 3), 3u);
    worker.join();
}

TEST(SlotWait, PauseGrowsToTheLongestAndStaysThere) {
    std::chrono::microseconds p = kSlotWaitFirstPause;
    EXPECT_LE(p.count(), 50);
    int looks = 0;
    while (p < kSlotWaitLongestPause && looks < 100) {
        std::chrono::microseconds next = NextSlotWaitPause(p);
        EXPECT_GT(next, p);
        p = next;
        ++looks;
    }
    EXPECT_EQ(p.count(), 20000);
    EXPECT_EQ(NextSlotWaitPause(p).count(), 20000);
}

}  // namespace
}  // namespace tovrin
