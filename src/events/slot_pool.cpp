#include "events/slot_pool.h"

#include <new>

#include "common/always_assert.h"
#include "events/record_arena.h"

namespace tovrin {

MemSqlEv::MemSqlEv() : sql_ev_(nullptr), state_(false) {
    sql_ev_ = new (std::nothrow) SqlEvent;
    if (sql_ev_ == nullptr) {
        TOVRIN_ASSERT(0);
    }
}

MemSqlEv::~MemSqlEv() { delete sql_ev_; }

// A block of slots and of the records they point at.  Both are constructed
// one at a time as the pool grows (built counts them), so the last block of a
// short pool holds no unused records.  The slots come first and lie side by
// side: Reserve sweeps their flags without touching the records.
struct MemSqlBuf::SlotBlock {
    static const size_t kSlots = 64;

    MemSqlEv* slot(size_t i) {
        return std::launder(reinterpret_cast<MemSqlEv*>(slot_mem)) + i;
    }
    PooledRecord* record(size_t i) {
        return std::launder(reinterpret_cast<PooledRecord*>(record_mem)) + i;
    }
    // Constructs slot `built` over record `built`.
    MemSqlEv* add() {
        PooledRecord* rec = new (record_mem + built * sizeof(PooledRecord)) PooledRecord;
        MemSqlEv* s = new (slot_mem + built * sizeof(MemSqlEv)) MemSqlEv(rec);
        ++built;
        return s;
    }
    ~SlotBlock() {
        for (size_t i = 0; i < built; ++i) {
            MemSqlEv* s = slot(i);
            s->sql_ev_ = nullptr;  // the record is the block's, not the slot's
            s->~MemSqlEv();
            record(i)->~PooledRecord();
        }
    }

    alignas(MemSqlEv) unsigned char slot_mem[kSlots * sizeof(MemSqlEv)];
    alignas(PooledRecord) unsigned char record_mem[kSlots * sizeof(PooledRecord)];
    size_t built = 0;
};

MemSqlBuf::~MemSqlBuf() {
    for (SlotBlock* block : blocks_) {
        delete block;
    }
}

bool MemSqlBuf::Reserve(size_t num) {
    if (elems_.size() < num) {
        elems_.reserve(num);
        blocks_.reserve((num + SlotBlock::kSlots - 1) / SlotBlock::kSlots);
    }
    while (elems_.size() < num) {
        if (blocks_.empty() || blocks_.back()->built == SlotBlock::kSlots) {
            SlotBlock* block = new (std::nothrow) SlotBlock;
            if (block == nullptr) {
                setErr("mem sql buf add elem alloc failed");
                return true;
            }
            blocks_.push_back(block);
        }
        elems_.push_back(blocks_.back()->add());
    }
    used_num_ = num;
    // A plain (relaxed) store is enough to clear: the workers get their
    // ranges through their locks after this, and the sink loads the flags on
    // the thread that called Parse, so neither can see an older true.  The
    // worker's store of true stays sequentially consistent.  Block by block:
    // elems_ in list order names the same slots.
    size_t left = num;
    for (size_t b = 0; left > 0; ++b) {
        SlotBlock* block = blocks_[b];
        const size_t k = left < block->built ? left : block->built;
        for (size_t i = 0; i < k; ++i) {
            block->slot(i)->state_.store(false, std::memory_order_relaxed);
        }
        left -= k;
    }
    return false;
}

MemSqlEv* MemSqlBuf::GetElemByPos(size_t pos) {
    TOVRIN_ASSERT(pos < used_num_);
    return elems_[pos];
}

}  // namespace tovrin
