#include "events/record_arena.h"

#include <atomic>

namespace tovrin {

namespace {

std::atomic<uint64_t> arena_chunk_visits{0};

// Keeps the heap pieces of `text`; `first` is its arena-made first piece or
// null.
void releaseText(BufStr& text, const StrWithLen* first) {
    std::vector<StrWithLen*>& pieces = text.elems_;
    size_t kept = 0;
    for (StrWithLen* piece : pieces) {
        if (piece != first && !RecordArena::isMarkedPiece(piece)) {
            pieces[kept++] = piece;
        }
    }
    pieces.resize(kept);
}

void releaseTexts(NameStrList& list) {
    for (BufStr* text : list.elems_) {
        if (ArenaText* made = arenaMade<ArenaText>(text)) {
            releaseText(*made, &made->first_);
            made->~ArenaText();
        } else {
            releaseText(*text, nullptr);
            delete text;
        }
    }
    list.elems_.clear();
}

void releaseRows(RowStrList& rows) {
    for (NameStrList* row : rows.elems_) {
        releaseTexts(*row);
        if (ArenaRow* made = arenaMade<ArenaRow>(row)) {
            made->~ArenaRow();
        } else {
            delete row;
        }
    }
    rows.elems_.clear();
}

// A new pool object: a `Made` from the arena's bulk room (made beforehand by
// reserveBulk), or a plain T from the heap when there is no arena.
template <typename T, typename Made>
T* newPooled(RecordArena* arena) {
    if (arena != nullptr) {
        return new (arena->bulk(sizeof(Made))) Made;
    }
    T* obj = new (std::nothrow) T;
    if (obj == nullptr) {
        TOVRIN_ASSERT(0);
    }
    return obj;
}

}  // namespace

const char RecordArena::kMark = 0;

uint64_t RecordArena::chunkVisits() { return arena_chunk_visits.load(std::memory_order_relaxed); }

void RecordArena::countChunkVisit() { arena_chunk_visits.fetch_add(1, std::memory_order_relaxed); }

ArenaText::~ArenaText() = default;

ArenaRow::~ArenaRow() = default;

PooledRecord::~PooledRecord() {
    arena_.markPieces();
    releaseText(db_name_, nullptr);
    releaseText(tb_name_, nullptr);
    releaseText(gtid_, nullptr);
    releaseText(sql_, nullptr);
    releaseTexts(col_names_);
    releaseRows(datas_);
    releaseRows(olds_);
    releaseText(xid_, nullptr);
}

StrWithLen* newPiece(RecordArena* arena) {
    return arena == nullptr ? new (std::nothrow) StrWithLen : arena->newPiece();
}

void growTexts(NameStrList& list, size_t num, RecordArena* arena) {
    // Index exactly what is asked for: growing it by doubling would leave
    // up to half of it unused in every record's every list.
    if (list.elems_.size() < num) {
        list.elems_.reserve(num);
        if (arena != nullptr &&
            !arena->reserveBulk((num - list.elems_.size()) * sizeof(ArenaText))) {
            TOVRIN_ASSERT(0);
        }
    }
    while (list.elems_.size() < num) {
        list.elems_.push_back(newPooled<BufStr, ArenaText>(arena));
    }
    list.used_num_ = num;
}

void growRows(RowStrList& rows, size_t num, size_t col_num, RecordArena* arena) {
    for (NameStrList* row : rows.elems_) {
        reserveTexts(*row, col_num, arena);
    }
    rows.elems_.reserve(num);
    // The new rows and their texts in one chunk.
    if (arena != nullptr && !arena->reserveBulk((num - rows.elems_.size()) *
                                                (sizeof(ArenaRow) + col_num * sizeof(ArenaText)))) {
        TOVRIN_ASSERT(0);
    }
    while (rows.elems_.size() < num) {
        NameStrList* row = newPooled<NameStrList, ArenaRow>(arena);
        reserveTexts(*row, col_num, arena);
        rows.elems_.push_back(row);
    }
    rows.used_num_ = num;
}

}  // namespace tovrin
