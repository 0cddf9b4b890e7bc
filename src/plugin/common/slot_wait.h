// How a sink's Execute waits for the parse workers: the next run of decoded
// result slots of the handle's current list.
//
//   size_t run = WaitForReadySlots(parse_ev, next, ev_num);  // >= 1 while next < ev_num
//
// A host calls Execute right after Parse, while the workers are still on the
// first events, so nearly every list meets a slot that is not ready.  A fixed
// pause would then cost every list its full length however soon the slot
// fills; instead the pause starts short and doubles, up to the longest pause
// between two looks.  Only the slots' ready flags are read (the handle may be
// the host's own), and a slot's record is read only after its flag was seen.
// Called on the host's thread that runs Execute; takes no lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

#include "block_util.h"

// The first pause; a build that sets it to the longest pause waits in fixed
// steps (benchmarks build such a variant as their baseline).
#ifndef TOVRIN_SLOT_WAIT_FIRST_PAUSE_US
#define TOVRIN_SLOT_WAIT_FIRST_PAUSE_US 25
#endif

namespace tovrin {

// Pause before the second look at a slot that was not ready.
constexpr std::chrono::microseconds kSlotWaitFirstPause{TOVRIN_SLOT_WAIT_FIRST_PAUSE_US};
// Longest pause between two looks, the parse workers' own idle poll.
constexpr std::chrono::microseconds kSlotWaitLongestPause{20000};

// The pause after `pause`: twice as long, at most the longest one.
constexpr std::chrono::microseconds NextSlotWaitPause(std::chrono::microseconds pause) {
    return std::min(pause * 2, kSlotWaitLongestPause);
}

// Number of ready slots from position `from` on, stopping at `end` or at the
// first slot not ready.  When `from` is below `end` and its slot is not
// ready, waits (pausing as above) until it is, so the result is at least 1;
// it is 0 only when `from` is not below `end`.
inline size_t WaitForReadySlots(ParallelParseEvent* parse_ev, size_t from, size_t end) {
    MemSqlBuf* slots = parse_ev->sql_buf_;
    std::chrono::microseconds pause = std::min(kSlotWaitFirstPause, kSlotWaitLongestPause);
    while (true) {
        size_t n = 0;
        while (from + n < end && slots->GetElemByPos(from + n)->GetState()) ++n;
        if (n > 0 || from >= end) return n;
        std::this_thread::sleep_for(pause);
        pause = NextSlotWaitPause(pause);
    }
}

}  // namespace tovrin
