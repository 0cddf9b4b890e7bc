// Where a record's pools grow from: the record arena of the slot records,
// the slot record itself, and the pool upkeep that the containers, the field
// decoder and the block reader share (from the arena or, for any other
// record, the heap).  Internal to the event records: neither the host nor
// the plug-ins see it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <typeinfo>
#include <vector>

#include "cdc_config.h"
#include "common/always_assert.h"
#include "events/event_record.h"

namespace tovrin {

// Text objects and pieces are small and made by the thousand per million
// events; taken one by one from the heap each costs its allocator overhead,
// and a piece of 16 bytes takes 32.  Here they are carved from chunks the
// record owns: a text and its first piece are made together, in one bulk
// chunk sized exactly for the texts a count asks for; further pieces (texts
// split across chunks, the header texts) come from a piece chunk, the first
// of which lies in the arena itself.  Nothing is freed before the record is
// destroyed, as the pools only grow.  Used by one thread at a time, like the
// record it belongs to.
class RecordArena {
public:
    RecordArena() : piece_cur_(inline_) {}
    ~RecordArena() {
        freeChunks(bulk_chunks_);
        freeChunks(piece_chunks_);
    }
    RecordArena(const RecordArena&) = delete;
    RecordArena& operator=(const RecordArena&) = delete;

    // Makes sure the next `bytes` of bulk allocations come from one chunk.
    bool reserveBulk(size_t bytes) {
        if (static_cast<size_t>(bulk_end_ - bulk_cur_) >= bytes) {
            return true;
        }
        char* mem = newChunk(bytes, bulk_chunks_);
        if (mem == nullptr) {
            return false;
        }
        bulk_cur_ = mem;
        bulk_end_ = mem + bytes;
        return true;
    }
    // Requires reserveBulk to have made room.
    void* bulk(size_t bytes) {
        void* p = bulk_cur_;
        bulk_cur_ += bytes;
        return p;
    }
    // One piece from the piece chunks; null when no memory is left.
    StrWithLen* newPiece() {
        // The room left is the newest piece chunk's, or the inline room's
        // before there is any chunk.
        StrWithLen* end = piece_chunks_ != nullptr ? piecesOf(piece_chunks_) + kChunkPieces
                                                   : inline_ + kInlinePieces;
        if (piece_cur_ == end) {
            char* mem = newChunk(kChunkPieces * sizeof(StrWithLen), piece_chunks_);
            if (mem == nullptr) {
                return nullptr;
            }
            piece_cur_ = reinterpret_cast<StrWithLen*>(mem);
        }
        return new (piece_cur_++) StrWithLen;
    }

    // For tearing a record down: overwrites every piece the piece chunks
    // hold or have room for with a mark no other piece can bear (it points at
    // an object of this arena's code that nothing hands out), so that
    // isMarkedPiece then tells them from pieces of the heap in one look.
    // Each chunk is visited once.  The pieces lose their values.
    void markPieces() {
        markRun(inline_, kInlinePieces);
        for (Chunk* k = piece_chunks_; k != nullptr; k = k->next) {
            countChunkVisit();
            markRun(piecesOf(k), kChunkPieces);
        }
    }
    static bool isMarkedPiece(const StrWithLen* piece) { return piece->str_ == &kMark; }

    // Chunks looked at by every arena of the process while being torn down,
    // so far: tests check with it that teardown stays linear in what a
    // record holds.
    static uint64_t chunkVisits();

private:
    struct alignas(16) Chunk {
        Chunk* next;
    };
    static const size_t kInlinePieces = 6;
    static const size_t kChunkPieces = 8;
    static const char kMark;

    static void countChunkVisit();
    static StrWithLen* piecesOf(Chunk* k) { return reinterpret_cast<StrWithLen*>(k + 1); }

    static char* newChunk(size_t bytes, Chunk*& list) {
        void* raw = ::operator new(sizeof(Chunk) + bytes, std::nothrow);
        if (raw == nullptr) {
            return nullptr;
        }
        Chunk* k = static_cast<Chunk*>(raw);
        k->next = list;
        list = k;
        return reinterpret_cast<char*>(k + 1);
    }
    static void freeChunks(Chunk* list) {
        while (list != nullptr) {
            countChunkVisit();
            Chunk* next = list->next;
            ::operator delete(list);
            list = next;
        }
    }
    static void markRun(StrWithLen* pieces, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            pieces[i].str_ = &kMark;
            pieces[i].len_ = 0;
        }
    }

    Chunk* bulk_chunks_ = nullptr;
    Chunk* piece_chunks_ = nullptr;
    char* bulk_cur_ = nullptr;
    char* bulk_end_ = nullptr;
    StrWithLen* piece_cur_;
    StrWithLen inline_[kInlinePieces];
};

// A text made in a slot record's arena, with its first piece beside it: every
// text gets one, and made here it is pooled at once.  Its type tells it from
// a text of the heap (one a caller added through the public operations) when
// the record is torn down.
class ArenaText final : public BufStr {
public:
    ArenaText() { elems_.push_back(&first_); }
    ~ArenaText() override;

    StrWithLen first_;
};

// A row made in a slot record's arena; known by its type like ArenaText.
class ArenaRow final : public NameStrList {
public:
    ~ArenaRow() override;
};

// `obj` as the arena-made type `Made`, or null when it came from the heap.
// Each of these types has its type_info in record_arena.cpp alone, so the
// addresses tell; operator== would compare the names with strcmp for every
// object of another type.
template <typename Made, typename T>
Made* arenaMade(T* obj) {
    return &typeid(*obj) == &typeid(Made) ? static_cast<Made*>(obj) : nullptr;
}

// A record made by the slot pool: its pools grow from its own arena.  Before
// the record's own destructor runs, every object that lies in the arena is
// taken out of the pools (destroyed in place, not deleted); anything a caller
// added through the public operations came from the heap and is left for
// the usual destructors.  One look tells which is which: texts and rows made
// in the arena by their type, a text's first piece by its place, and the
// arena's other pieces by the mark it gives them first.  So a teardown, like
// every reuse of the record, costs in proportion to what the record holds.
class PooledRecord final : public SqlEvent {
public:
    PooledRecord() = default;
    ~PooledRecord() override;

    RecordArena arena_;
};

// The arena a record's pools grow from: its own for a slot record, none (the
// heap) for any other.
inline RecordArena* arenaOf(SqlEvent* ev) {
    PooledRecord* pooled = arenaMade<PooledRecord>(ev);
    return pooled != nullptr ? &pooled->arena_ : nullptr;
}

// The pool upkeep below runs for every event.  It is inline here, not in
// public members, so that the decoder and the reader inline it in every
// build: a call to a public member of a position-independent build may be
// interposed and then stays a call.  The public members delegate to it.

// A new piece object, from `arena` or (null) the heap; null when no memory
// is left.  Out of line: only a growing pool takes this path, and the
// appends stay small enough to inline.
StrWithLen* newPiece(RecordArena* arena);

// A condition of this module failed that the host's assertion routine
// reports: this module's queued log lines are written out first (the
// before-abort hook, with its bound; the host's routine knows nothing of
// them), then cdc_assert(false) stops the process.
inline void hostAssertFailed() {
    runBeforeAbort();
    cdc_assert(false);
}

inline void appendPiece(BufStr& text, const StrWithLen& str, RecordArena* arena) {
    if (text.used_num_ < text.elems_.size()) {
        *text.elems_[text.used_num_] = str;
    } else {
        StrWithLen* piece = newPiece(arena);
        if (piece == nullptr) {
            hostAssertFailed();
            return;
        }
        *piece = str;
        text.elems_.push_back(piece);
    }
    ++text.used_num_;
}

// Element `pos` of a list; requires pos below the list's used count.
template <typename List>
inline auto elemAt(List& list, size_t pos) -> decltype(list.elems_[pos]) {
    const size_t used_num_ = list.used_num_;
    TOVRIN_ASSERT(pos < used_num_);
    return list.elems_[pos];
}

inline void resetTexts(NameStrList& list) {
    for (BufStr* text : list.elems_) {
        text->Reset();
    }
    list.used_num_ = 0;
}

inline void resetRows(RowStrList& rows) {
    for (NameStrList* row : rows.elems_) {
        resetTexts(*row);
    }
    rows.used_num_ = 0;
}

inline void resetRecord(SqlEvent& ev) {
    ev.db_name_.Reset();
    ev.tb_name_.Reset();
    ev.gtid_.Reset();
    ev.sql_.Reset();
    resetTexts(ev.col_names_);
    ev.col_states_.Reset();
    ev.xid_.Reset();
    ev.original_commit_ts_ = 0;
    ev.immediate_commit_ts_ = 0;
    ev.original_server_version_ = 0;
    ev.immediate_server_version_ = 0;
    ev.ev_len_ = 0;
    resetRows(ev.datas_);
    resetRows(ev.olds_);
}

// Grows `list` to `num` texts (the pool is short) and makes them used.
void growTexts(NameStrList& list, size_t num, RecordArena* arena);

// Makes `num` texts used, growing the pool only when it is short (the usual
// case, a record decoding events of one table again, returns at once).
inline void reserveTexts(NameStrList& list, size_t num, RecordArena* arena) {
    if (num <= list.elems_.size()) {
        list.used_num_ = num;
        return;
    }
    growTexts(list, num, arena);
}

inline void reserveWords(ConstIntList& list, size_t num) {
    if (list.elems_.size() < num) {
        list.elems_.resize(num, 0);
    }
    list.used_num_ = num;
}

// Grows `rows` to `num` rows (the pool is short), each with `col_num` used
// texts, and makes them used.
void growRows(RowStrList& rows, size_t num, size_t col_num, RecordArena* arena);

inline void reserveRows(RowStrList& rows, size_t num, size_t col_num, RecordArena* arena) {
    if (num <= rows.elems_.size()) {
        rows.used_num_ = num;
        for (size_t i = 0; i < num; ++i) {
            reserveTexts(*rows.elems_[i], col_num, arena);
        }
        return;
    }
    growRows(rows, num, col_num, arena);
}

}  // namespace tovrin
