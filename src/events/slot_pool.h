// The result slots of a parse handle: one record and one ready flag per event
// of the current list.
//
// Part of the block_util.h interface, which is the header to include: the
// host and the plug-ins share these layouts (see there).
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "cdc_error.h"
#include "events/event_record.h"

namespace tovrin {

// One result slot: a record and its ready flag.  A worker fills the record
// while the flag is false and then sets it; the sink reads the record only
// after it has seen the flag set.
class MemSqlEv {
public:
    MemSqlEv();
    // A slot over a record the caller owns (the pool keeps its records in
    // blocks beside the slots).  The caller sets sql_ev_ to null before the
    // slot is destroyed and then destroys the record itself.
    explicit MemSqlEv(SqlEvent* record) : sql_ev_(record), state_(false) {}
    virtual ~MemSqlEv();
    MemSqlEv(const MemSqlEv&) = delete;
    MemSqlEv& operator=(const MemSqlEv&) = delete;

    void UpdateState(bool state) { state_.store(state, std::memory_order_seq_cst); }
    bool GetState() { return state_.load(std::memory_order_seq_cst); }

    SqlEvent* sql_ev_;
    std::atomic<bool> state_;
};

// The ordered slot pool of a parse handle: one slot per event of the current
// list.  Grows, never shrinks.  Slots and their records are made in blocks
// (blocks_, owned): the slots of a block lie side by side, so clearing the
// ready flags of a million-event list sweeps a few megabytes instead of
// touching a million scattered objects, and growing the pool takes one
// allocation per block.  The records made here grow their pools from memory
// of their own rather than object by object from the heap.  elems_ indexes
// every slot in list order.
class MemSqlBuf : public ErrorBase {
public:
    MemSqlBuf() : used_num_(0) {}
    ~MemSqlBuf() override;
    MemSqlBuf(const MemSqlBuf&) = delete;
    MemSqlBuf& operator=(const MemSqlBuf&) = delete;

    // Makes `num` slots used and clears their ready flags.  True when a slot
    // cannot be allocated ("mem sql buf add elem alloc failed"); the count
    // and the flags are then left as they were.
    bool Reserve(size_t num);
    MemSqlEv* GetElemByPos(size_t pos);  // requires pos < used_num_
    // Forgets the current list (used_num_ 0); the slots stay pooled.
    void Clear() { used_num_ = 0; }

    std::vector<MemSqlEv*> elems_;
    size_t used_num_;

    struct SlotBlock;
    std::vector<SlotBlock*> blocks_;  // filled in order; only the last may be partly built
};

}  // namespace tovrin
