// The parse handle: its workers decode the events of one block list at a
// time into the slot pool, in parallel.
//
// Part of the block_util.h interface, which is the header to include: the
// host and the plug-ins share these layouts (see there).
#pragma once

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "cdc_error.h"
#include "events/field_decoder.h"
#include "events/slot_pool.h"

namespace tovrin {

class ParallelParseEvent;

// One parse worker: a thread that decodes the range of list positions it is
// given into the matching slots.  Its lock guards ev_list_, bpos_, epos_,
// stop_parse_ and is_quit_.  Cache-line aligned: a worker takes its lock for
// every event, and the workers' locks must not share a line.
class alignas(64) ParserEvWork {
public:
    explicit ParserEvWork(int id);
    // Sets is_quit_ and joins the thread.  The thread looks at is_quit_ only
    // between ranges: a range it is decoding runs to its end (or to the next
    // element after a stop), but a range that was handed over and not yet
    // begun is dropped undecoded, its slots left not ready.
    virtual ~ParserEvWork();
    ParserEvWork(const ParserEvWork&) = delete;
    ParserEvWork& operator=(const ParserEvWork&) = delete;

    bool init(ParallelParseEvent* parallel_parse_ev);
    // Hands over [bpos, epos) of `ev_list`; only while the worker holds no range.
    void work_step(const std::list<char*>* ev_list, int bpos, int epos);
    void SetStopParse();
    void run();
    void work();
    void parseEv(const char* ev, const int& pos);

    // Blocks until the worker holds no range.
    void waitIdle();

    int id_;
    std::thread* wrk_thd_;
    bool is_quit_;
    bool stop_parse_;
    const std::list<char*>* ev_list_;
    ParallelParseEvent* parallel_parse_ev_;
    ParseEvent* parse_ev_;
    int bpos_;  // -1 while the worker holds no range
    int epos_;

    std::mutex mtx_;
    // Signalled when a range is handed over, when the worker gives one up and
    // when it is told to quit; an idle worker still wakes every 20 ms.
    std::condition_variable cv_;
};

// The parse handle.  The host constructs it with a worker count, starts it
// with Init, and gives it one block list at a time with Parse; the workers
// decode in parallel while the sink consumes sql_buf_'s slots in order.
// Init, Parse, StopParse and the destructor are called from one thread.
class ParallelParseEvent : public ErrorBase {
public:
    // A count below 1 is raised to 1: with no worker no slot would ever be
    // decoded.
    explicit ParallelParseEvent(int thread_num);
    ~ParallelParseEvent() override;
    ParallelParseEvent(const ParallelParseEvent&) = delete;
    ParallelParseEvent& operator=(const ParallelParseEvent&) = delete;

    // Starts the workers and creates the slot pool.
    bool Init();
    // Waits until no worker holds a range of an earlier list, sizes the pool
    // to the list and hands out contiguous ranges (worker 0 takes the
    // remainder); returns without waiting for the decoding.  True when the
    // pool cannot grow, with the reason in the error text.  The list and its
    // blocks must stay alive and unchanged until every slot is ready, or until
    // the next Parse has returned or the handle is destroyed.
    bool Parse(const std::list<char*>& ev_list);
    // Asks every worker to abandon its range after the event in hand.
    void StopParse();

    MemSqlBuf* sql_buf_;
    int thread_num_;
    std::vector<ParserEvWork*> ev_works_;

    // Where the current list's positions 0, kMarkStride, 2 * kMarkStride, ...
    // lie, taken while Parse counts a list whose size() would walk it anyway
    // (the old string ABI's list keeps no count).  A worker starts from the
    // mark at or before its range instead of from the head.  Empty when the
    // list's size was read without a walk; written only by Parse, while no
    // worker holds a range.
    static const int kMarkStride = 1024;
    std::vector<std::list<char*>::const_iterator> marks_;
};

}  // namespace tovrin
