#include "block_util.h"

#include <chrono>
#include <cstring>
#include <new>
#include <typeinfo>

#include "cdc_config.h"
#include "common/always_assert.h"
#include "common/dynamic_str.h"
#include "events/record_arena.h"

namespace tovrin {

namespace {

std::atomic<uint64_t> arena_chunk_visits{0};

}  // namespace

const char RecordArena::kMark = 0;

uint64_t RecordArena::chunkVisits() { return arena_chunk_visits.load(std::memory_order_relaxed); }

void RecordArena::countChunkVisit() { arena_chunk_visits.fetch_add(1, std::memory_order_relaxed); }

namespace {

// Column state word.
const uint32_t kColTypeMask = 0xFFFF;
const uint32_t kColCurrentTimestamp = 1u << 30;
const uint32_t kColGenerated = 1u << 31;
// MySQL column type codes (enum_field_types numbering) the tests look for.
const uint32_t kMysqlTypeFloat = 4;
const uint32_t kMysqlTypeTimestamp = 7;
const uint32_t kMysqlTypeDatetime = 12;
const uint32_t kMysqlTypeTimestamp2 = 17;
const uint32_t kMysqlTypeDatetime2 = 18;
const uint32_t kMysqlTypeJson = 245;

// Chunk header: uint16 id (bit 15: another chunk follows), uint32 total
// length, and in the first chunk only the event type byte.
const uint16_t kChunkContinued = 0x8000;
const uint32_t kFirstPayloadOffset = 7;
const uint32_t kNextPayloadOffset = 6;

// The host writes native-order integers at any alignment.
template <typename T>
T loadUnaligned(const char* p) {
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

const std::chrono::milliseconds kIdlePoll(20);

// The length of a block list for Parse.  The old string ABI's list keeps no
// count and size() walks it; that walk is then made here, once, and notes a
// mark every kMarkStride positions so that no worker walks the list again
// from its head.  Otherwise the stored count is read and no mark is taken.
size_t countList(const std::list<char*>& list,
                 std::vector<std::list<char*>::const_iterator>& marks) {
    marks.clear();
#if _GLIBCXX_USE_CXX11_ABI
    return list.size();
#else
    size_t n = 0;
    const size_t stride = ParallelParseEvent::kMarkStride;
    for (auto it = list.begin(); it != list.end(); ++it, ++n) {
        if (n % stride == 0) {
            marks.push_back(it);
        }
    }
    return n;
#endif
}

// IsDdlType, for the parser's per-field decisions: row kinds are 13 to 16.
inline bool isDdlKind(EventType type) {
    return static_cast<uint32_t>(static_cast<int32_t>(type) - 13) > 3;
}

// The parser's per-field steps.  They are file-local so that the calls from
// the parser stay direct: calls to public members of a position-independent
// build may be interposed and are then never inlined.  The public members
// delegate to them.

// A new piece object, from `arena` or (null) the heap; null when no memory
// is left.
StrWithLen* newPiece(RecordArena* arena) {
    return arena == nullptr ? new (std::nothrow) StrWithLen : arena->newPiece();
}

inline void appendPiece(BufStr& text, const StrWithLen& str, RecordArena* arena) {
    if (text.used_num_ < text.elems_.size()) {
        *text.elems_[text.used_num_] = str;
    } else {
        StrWithLen* piece = newPiece(arena);
        if (piece == nullptr) {
            cdc_assert(false);
            return;
        }
        *piece = str;
        text.elems_.push_back(piece);
    }
    ++text.used_num_;
}

// Element `pos` of a list; requires pos below the list's used count.
template <typename List>
auto elemAt(List& list, size_t pos) -> decltype(list.elems_[pos]) {
    const size_t used_num_ = list.used_num_;
    TOVRIN_ASSERT(pos < used_num_);
    return list.elems_[pos];
}

// Pool upkeep that runs for every event.  It is file-local for the same
// reason as the steps below: the reader inlines it in every build, where a
// call to a public member of a position-independent build would stay a call.
// The public members delegate to it.

void resetTexts(NameStrList& list) {
    for (BufStr* text : list.elems_) {
        text->Reset();
    }
    list.used_num_ = 0;
}

void resetRows(RowStrList& rows) {
    for (NameStrList* row : rows.elems_) {
        resetTexts(*row);
    }
    rows.used_num_ = 0;
}

void resetRecord(SqlEvent& ev) {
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

// A text made in a slot record's arena, with its first piece beside it: every
// text gets one, and made here it is pooled at once.  Its type tells it from
// a text of the heap (one a caller added through the public operations) when
// the record is torn down.
class ArenaText final : public BufStr {
public:
    ArenaText() { elems_.push_back(&first_); }

    StrWithLen first_;
};

// A row made in a slot record's arena; known by its type like ArenaText.
class ArenaRow final : public NameStrList {};

// `obj` as the arena-made type `Made`, or null when it came from the heap.
// The types are local to this file, so each type_info is one object and the
// addresses tell.
template <typename Made, typename T>
Made* arenaMade(T* obj) {
    return &typeid(*obj) == &typeid(Made) ? static_cast<Made*>(obj) : nullptr;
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

// Makes `num` texts used, growing the pool only when it is short (the usual
// case, a record decoding events of one table again, returns at once).
inline void reserveTexts(NameStrList& list, size_t num, RecordArena* arena) {
    if (num <= list.elems_.size()) {
        list.used_num_ = num;
        return;
    }
    growTexts(list, num, arena);
}

void reserveWords(ConstIntList& list, size_t num) {
    if (list.elems_.size() < num) {
        list.elems_.resize(num, 0);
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
    ~PooledRecord() override {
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

    RecordArena arena_;

private:
    // Keeps the heap pieces of `text`; `first` is its arena-made first piece
    // or null.
    static void releaseText(BufStr& text, const StrWithLen* first) {
        std::vector<StrWithLen*>& pieces = text.elems_;
        size_t kept = 0;
        for (StrWithLen* piece : pieces) {
            if (piece != first && !RecordArena::isMarkedPiece(piece)) {
                pieces[kept++] = piece;
            }
        }
        pieces.resize(kept);
    }
    static void releaseTexts(NameStrList& list) {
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
    static void releaseRows(RowStrList& rows) {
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
};

RecordArena* arenaOf(SqlEvent* ev) {
    // By address, as arenaMade: operator== would compare the names with
    // strcmp for every record of another type.
    PooledRecord* pooled = arenaMade<PooledRecord>(ev);
    return pooled != nullptr ? &pooled->arena_ : nullptr;
}

void clearHeld(ParseEvent::BufWithLen& held) {
    memset(held.buf_, 0, sizeof(held.buf_));
    held.len_ = 0;
}

// Collects bytes of a length prefix or integer that crosses a payload's end;
// the callers never let the total pass the integer's width.  One to seven
// bytes: a plain loop, not a call to memcpy.
void holdBytes(ParseEvent::BufWithLen& held, const char* p, size_t n) {
    char* to = held.buf_ + held.len_;
    for (size_t i = 0; i < n; ++i) {
        to[i] = p[i];
    }
    held.len_ = static_cast<uint8_t>(held.len_ + n);
}

// The collected integer; its width must be complete.
template <typename T>
T heldInt(const ParseEvent::BufWithLen& held) {
    TOVRIN_ASSERT(held.len_ == sizeof(T));
    return loadUnaligned<T>(held.buf_);
}

// What the field at the parser's position is, and so where it goes.  The
// state machine classifies a position once per field (the encoding follows
// from the kind) and hands the kind to the store.
enum class FieldKind : uint8_t {
    kDbName,
    kTbName,
    kGtid,
    kSql,
    kXid,
    kColCount,
    kColName,
    kColState,
    kRowCount,
    kRowValue,
    kOrigTs,
    kImmTs,
    kOrigVer,
    kImmVer,
    kNone,  // past the layout: read with the last encoding, stored nowhere
};

FieldKind classify(const ParseEvent& pe) {
    const uint32_t p = static_cast<uint32_t>(pe.sql_pos_);
    switch (p) {
        case 0:
            return FieldKind::kDbName;
        case 1:
            return FieldKind::kTbName;
        case 2:
            return FieldKind::kGtid;
        case 3:
            return FieldKind::kSql;
        default:
            break;
    }
    const bool ddl = isDdlKind(pe.sql_ev_->type_);
    if (p == 4) {
        return ddl ? FieldKind::kXid : FieldKind::kColCount;
    }
    if (ddl) {
        switch (p) {
            case 5:
                return FieldKind::kOrigTs;
            case 6:
                return FieldKind::kImmTs;
            case 7:
                return FieldKind::kOrigVer;
            case 8:
                return FieldKind::kImmVer;
            default:
                return FieldKind::kNone;
        }
    }
    if (p <= pe.row_step1_) {
        return FieldKind::kColName;
    }
    if (p <= pe.row_step2_) {
        return FieldKind::kColState;
    }
    if (p == pe.row_step2_ + 1) {
        return FieldKind::kRowCount;
    }
    if (p <= pe.row_step3_) {
        return FieldKind::kRowValue;
    }
    const uint32_t after = p - pe.row_step3_;
    switch (after) {
        case 1:
            return FieldKind::kXid;
        case 2:
            return FieldKind::kOrigTs;
        case 3:
            return FieldKind::kImmTs;
        case 4:
            return FieldKind::kOrigVer;
        case 5:
            return FieldKind::kImmVer;
        default:
            return FieldKind::kNone;
    }
}

// Sets ev_type_ for a field of kind `kind`; past the layout it keeps its
// value (the last field's E_Int4), so trailing bytes are read as 4-byte
// integers.
void chooseFieldType(ParseEvent& pe, FieldKind kind) {
    switch (kind) {
        case FieldKind::kColCount:
        case FieldKind::kColState:
        case FieldKind::kRowCount:
        case FieldKind::kOrigVer:
        case FieldKind::kImmVer:
            pe.ev_type_ = EvType::E_Int4;
            return;
        case FieldKind::kOrigTs:
        case FieldKind::kImmTs:
            pe.ev_type_ = EvType::E_Int8;
            return;
        case FieldKind::kNone:
            return;
        default:
            pe.ev_type_ = EvType::E_Str;
            return;
    }
}

void storeField(ParseEvent& pe, FieldKind kind, bool partial) {
    SqlEvent* ev = pe.sql_ev_;
    switch (kind) {
        case FieldKind::kDbName:
            appendPiece(ev->db_name_, pe.str_, pe.arena_);
            return;
        case FieldKind::kTbName:
            appendPiece(ev->tb_name_, pe.str_, pe.arena_);
            return;
        case FieldKind::kGtid:
            appendPiece(ev->gtid_, pe.str_, pe.arena_);
            return;
        case FieldKind::kSql:
            appendPiece(ev->sql_, pe.str_, pe.arena_);
            return;
        case FieldKind::kXid:
            appendPiece(ev->xid_, pe.str_, pe.arena_);
            return;
        case FieldKind::kColCount: {
            TOVRIN_ASSERT(pe.str_len_ != 0);
            const uint32_t n = pe.str_len_;
            reserveTexts(ev->col_names_, n, pe.arena_);
            reserveWords(ev->col_states_, n);
            pe.col_num_ = n;
            pe.row_step1_ = n + 4;
            pe.row_step2_ = 2 * n + 4;
            return;
        }
        case FieldKind::kColName:
            appendPiece(*elemAt(ev->col_names_, static_cast<uint32_t>(pe.sql_pos_) - 5), pe.str_,
                        pe.arena_);
            return;
        case FieldKind::kColState:
            elemAt(ev->col_states_, static_cast<uint32_t>(pe.sql_pos_) - pe.col_num_ - 5) =
                pe.str_len_;
            return;
        case FieldKind::kRowCount: {
            const uint32_t r = pe.str_len_;
            pe.row_num_ = r;
            reserveRows(ev->datas_, r, pe.col_num_, pe.arena_);
            pe.row_step3_ = (r + 2) * pe.col_num_ + 5;
            if (ev->type_ == EventType::T_UPDATE) {
                reserveRows(ev->olds_, r, pe.col_num_, pe.arena_);
                pe.row_step3_ = 2 * (r + 1) * pe.col_num_ + 5;
                pe.rpos_.double_step_ = true;
            }
            return;
        }
        case FieldKind::kRowValue: {
            const uint32_t c = static_cast<uint32_t>(pe.sql_pos_) - pe.row_step2_ -
                               pe.rpos_.pos_ * pe.col_num_ - 2;
            const bool last_col_done = c >= pe.col_num_ - 1 && !partial;
            if (pe.rpos_.double_step_) {
                // Update rows come as before-image, after-image, image by image.
                RowStrList& rows = pe.rpos_.is_data_ ? ev->datas_ : ev->olds_;
                appendPiece(*elemAt(*elemAt(rows, pe.rpos_.pos_ / 2), c), pe.str_, pe.arena_);
                if (last_col_done) {
                    pe.rpos_.pos_ += 1;
                    pe.rpos_.is_data_ = !pe.rpos_.is_data_;
                }
            } else {
                appendPiece(*elemAt(*elemAt(ev->datas_, pe.rpos_.pos_), c), pe.str_, pe.arena_);
                if (last_col_done) {
                    pe.rpos_.pos_ += 1;
                }
            }
            return;
        }
        case FieldKind::kOrigTs:
            ev->original_commit_ts_ = pe.int8_len_;
            return;
        case FieldKind::kImmTs:
            ev->immediate_commit_ts_ = pe.int8_len_;
            return;
        case FieldKind::kOrigVer:
            ev->original_server_version_ = pe.str_len_;
            return;
        case FieldKind::kImmVer:
            ev->immediate_server_version_ = pe.str_len_;
            return;
        case FieldKind::kNone:
            return;
    }
}

bool takeText(ParseEvent& pe, const char* block, FieldKind kind) {
    if (pe.left_len_ == 0) {
        return true;
    }
    pe.str_.str_ = block + pe.block_pos_;
    if (pe.left_len_ < pe.str_len_) {
        // The text goes on in the next chunk: store what this one holds.
        pe.str_.len_ = pe.left_len_;
        pe.str_len_ -= pe.left_len_;
        storeField(pe, kind, true);
        return true;
    }
    pe.str_.len_ = pe.str_len_;
    storeField(pe, kind, false);
    pe.left_len_ -= pe.str_len_;
    pe.block_pos_ += pe.str_len_;
    pe.state_ = ParseEvent::State::S_Init;
    pe.str_len_ = 0;
    pe.sql_pos_ += 1;
    return false;
}

// The resumable state machine, one field at a time: takes the current field,
// or what this payload holds of it.  True when the payload ran out before the
// field was complete (the parser keeps its place for the next payload);
// false when the field is complete and the position has moved on.
bool stepField(ParseEvent& pe, const char* block) {
    const FieldKind kind = classify(pe);
    auto consume = [&pe](uint32_t n) {
        pe.left_len_ -= n;
        pe.block_pos_ += n;
    };
    switch (pe.state_) {
        case ParseEvent::State::S_Init:
            chooseFieldType(pe, kind);
            pe.req_len_ = pe.ev_type_ == EvType::E_Int8 ? 8 : 4;
            pe.state_ = ParseEvent::State::S_Len;
            if (pe.left_len_ < pe.req_len_) {
                // The prefix or integer continues in the next chunk.
                clearHeld(pe.lbuf_);
                holdBytes(pe.lbuf_, block + pe.block_pos_, pe.left_len_);
                return true;
            }
            if (pe.ev_type_ == EvType::E_Str) {
                pe.str_len_ = loadUnaligned<uint32_t>(block + pe.block_pos_);
                pe.state_ = ParseEvent::State::S_Str;
                consume(4);
                return takeText(pe, block, kind);
            }
            if (pe.ev_type_ == EvType::E_Int8) {
                pe.int8_len_ = loadUnaligned<uint64_t>(block + pe.block_pos_);
            } else {
                pe.str_len_ = loadUnaligned<uint32_t>(block + pe.block_pos_);
            }
            storeField(pe, kind, false);
            pe.state_ = ParseEvent::State::S_Init;
            consume(pe.req_len_);
            pe.sql_pos_ += 1;
            return false;
        case ParseEvent::State::S_Len: {
            if (pe.lbuf_.len_ > pe.req_len_) {
                TOVRIN_ASSERT(0);
            }
            const uint32_t need = pe.req_len_ - pe.lbuf_.len_;
            if (pe.left_len_ < need) {
                holdBytes(pe.lbuf_, block + pe.block_pos_, pe.left_len_);
                return true;
            }
            holdBytes(pe.lbuf_, block + pe.block_pos_, need);
            if (pe.ev_type_ == EvType::E_Int8) {
                pe.int8_len_ = heldInt<uint64_t>(pe.lbuf_);
            } else {
                pe.str_len_ = heldInt<uint32_t>(pe.lbuf_);
            }
            consume(need);
            if (pe.ev_type_ == EvType::E_Str) {
                pe.state_ = ParseEvent::State::S_Str;
                return takeText(pe, block, kind);
            }
            storeField(pe, kind, false);
            pe.state_ = ParseEvent::State::S_Init;
            pe.sql_pos_ += 1;
            return false;
        }
        case ParseEvent::State::S_Str:
            return takeText(pe, block, kind);
    }
    return true;
}

// The whole-event walk of the reader.  It follows the event's chunk chain
// itself and keeps its cursor in locals, so a field that lies wholly in a
// payload costs a bounds check and a store, and only a field that crosses a
// chunk's end takes the slower step across.  It decodes what the state
// machine above decodes, piece for piece: a text keeps one piece per payload
// that holds at least one of its bytes, and an empty text its one empty piece
// in the first payload that has a byte left after its length prefix.

// The payload being read, [cur, end); a null cur once the event has ended.
struct Cursor {
    const char* cur;
    const char* end;
};

// Where the walk is in the event's chain: touched only at a chunk's end, so
// it may live in memory while the cursor stays in registers.
struct Chain {
    const char* chunk;  // the chunk the cursor's payload lies in
    uint16_t id;
    uint32_t len;
    uint32_t ev_len;  // type byte plus the payload bytes met so far
    RecordArena* arena;
};

// The next chunk's payload, checking the chain as the reader always has
// (broken chunks stop the process); a null cursor when the current chunk is
// the event's last.
Cursor nextPayload(Chain& ch) {
    if ((ch.id & kChunkContinued) == 0) {
        return {nullptr, nullptr};
    }
    int64_t p_delta = loadUnaligned<int64_t>(ch.chunk + ch.len - CHUNK_ADDR);
    TOVRIN_ASSERT(p_delta != 0);
    ch.chunk += p_delta;
    ch.id = loadUnaligned<uint16_t>(ch.chunk);
    TOVRIN_ASSERT(ch.id != 0);
    ch.len = loadUnaligned<uint32_t>(ch.chunk + 2);
    TOVRIN_ASSERT(ch.len != 0);
    Cursor c;
    c.cur = ch.chunk + kNextPayloadOffset;
    if ((ch.id & kChunkContinued) != 0) {
        TOVRIN_ASSERT(ch.len >= 14);
        c.end = ch.chunk + ch.len - CHUNK_ADDR;
    } else {
        TOVRIN_ASSERT(ch.len >= 6);
        c.end = ch.chunk + ch.len;
    }
    ch.ev_len += static_cast<uint32_t>(c.end - c.cur);
    return c;
}

// `n` bytes (a length prefix or an integer) from `c` on, across chunks; a
// null cursor when the event ends first.  Byte by byte: there are at most
// eight.
Cursor gatherAcross(Chain& ch, Cursor c, char* to, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        while (c.cur == c.end) {
            c = nextPayload(ch);
            if (c.cur == nullptr) {
                return c;
            }
        }
        to[i] = *c.cur++;
    }
    return c;
}

// A text that crosses a chunk's end, from its length prefix on; a null
// cursor when the event ends first (the pieces met so far stay).
Cursor textAcross(Chain& ch, Cursor c, BufStr& t) {
    char prefix[4];
    c = gatherAcross(ch, c, prefix, sizeof(prefix));
    if (c.cur == nullptr) {
        return c;
    }
    uint32_t left = loadUnaligned<uint32_t>(prefix);
    for (;;) {
        const size_t here = static_cast<size_t>(c.end - c.cur);
        if (here > 0) {
            StrWithLen piece;
            piece.str_ = c.cur;
            if (here >= left) {
                piece.len_ = left;
                appendPiece(t, piece, ch.arena);
                c.cur += left;
                return c;
            }
            piece.len_ = static_cast<uint32_t>(here);
            appendPiece(t, piece, ch.arena);
            left -= static_cast<uint32_t>(here);
        }
        c = nextPayload(ch);
        if (c.cur == nullptr) {
            return c;
        }
    }
}

struct Walk {
    Cursor c;
    Chain* chain;

    // A text; false when the event ends inside it.  A prefix that ends the
    // payload goes the slow way even for an empty text: its empty piece
    // belongs to the next payload that has a byte.
    bool text(BufStr& t) {
        const size_t avail = static_cast<size_t>(c.end - c.cur);
        if (avail > 4) {
            const uint32_t n = loadUnaligned<uint32_t>(c.cur);
            if (avail - 4 >= n) {
                StrWithLen piece;
                piece.str_ = c.cur + 4;
                piece.len_ = n;
                appendPiece(t, piece, chain->arena);
                c.cur += 4 + static_cast<size_t>(n);
                return true;
            }
        }
        c = textAcross(*chain, c, t);
        return c.cur != nullptr;
    }

    // An integer; false when the event ends inside it.
    template <typename T>
    bool integer(T& v) {
        if (static_cast<size_t>(c.end - c.cur) >= sizeof(T)) {
            v = loadUnaligned<T>(c.cur);
            c.cur += sizeof(T);
            return true;
        }
        char bytes[sizeof(T)];
        c = gatherAcross(*chain, c, bytes, sizeof(T));
        if (c.cur == nullptr) {
            return false;
        }
        v = loadUnaligned<T>(bytes);
        return true;
    }
};

// The trailer every layout ends with: the xid, the two commit times and the
// two server versions.
void walkTrailer(SqlEvent& ev, Walk& w) {
    if (w.text(ev.xid_) && w.integer(ev.original_commit_ts_) &&
        w.integer(ev.immediate_commit_ts_) && w.integer(ev.original_server_version_)) {
        w.integer(ev.immediate_server_version_);
    }
}

// Decodes the event phase by phase: the header texts, then for a row event
// the column count, the names, the state words (as many at once as a payload
// holds), the row count, the row images (each image's column texts fetched
// once), and the trailer.  Each phase knows where its fields go, so no
// position is classified.  Stops where the event's bytes end; bytes past the
// layout are not read.
void walkEvent(ParseEvent& pe, Walk& w) {
    SqlEvent* const ev = pe.sql_ev_;
    if (!w.text(ev->db_name_) || !w.text(ev->tb_name_) || !w.text(ev->gtid_) ||
        !w.text(ev->sql_)) {
        return;
    }
    if (isDdlKind(ev->type_)) {
        walkTrailer(*ev, w);
        return;
    }

    if (!w.integer(pe.str_len_)) {
        return;
    }
    storeField(pe, FieldKind::kColCount, false);
    const uint32_t n = pe.col_num_;
    BufStr* const* names = ev->col_names_.elems_.data();
    for (uint32_t c = 0; c < n; ++c) {
        if (!w.text(*names[c])) {
            return;
        }
    }
    // The state words are fixed-width: copy every whole one a payload holds.
    uint32_t* const states = ev->col_states_.elems_.data();
    for (uint32_t c = 0; c < n;) {
        const size_t fit = static_cast<size_t>(w.c.end - w.c.cur) / 4;
        const uint32_t k = fit < n - c ? static_cast<uint32_t>(fit) : n - c;
        memcpy(states + c, w.c.cur, static_cast<size_t>(k) * 4);
        w.c.cur += static_cast<size_t>(k) * 4;
        c += k;
        if (c < n) {
            if (!w.integer(states[c])) {
                return;
            }
            ++c;
        }
    }
    if (!w.integer(pe.str_len_)) {
        return;
    }
    storeField(pe, FieldKind::kRowCount, false);
    // Update rows come as before-image, after-image, image by image.
    const bool update = pe.rpos_.double_step_;
    const uint32_t images = update ? 2 * pe.row_num_ : pe.row_num_;
    for (uint32_t i = 0; i < images; ++i) {
        NameStrList* row = update ? elemAt(i % 2 == 0 ? ev->olds_ : ev->datas_, i / 2)
                                  : elemAt(ev->datas_, i);
        BufStr* const* cols = row->elems_.data();
        for (uint32_t c = 0; c < n; ++c) {
            if (!w.text(*cols[c])) {
                return;
            }
        }
    }
    walkTrailer(*ev, w);
}

// ParseEvent::Init and ParseEvent::Parser.
void bindParser(ParseEvent& pe, SqlEvent* sql_ev) {
    pe.sql_ev_ = sql_ev;
    pe.arena_ = arenaOf(sql_ev);
    pe.rpos_.Reset();
    clearHeld(pe.lbuf_);
    pe.sql_pos_ = 0;
    pe.state_ = ParseEvent::State::S_Init;
}

// One payload through the state machine, for a caller that feeds an event a
// payload at a time; the parser keeps its place in between.
void parsePayload(ParseEvent& pe, const char* block, uint32_t len) {
    pe.left_len_ = len;
    pe.block_pos_ = 0;
    while (pe.left_len_ > 0 && !stepField(pe, block)) {
    }
}

}  // namespace

// ---------------------------------------------------------------- StrWithLen

void StrWithLen::InitStr(const std::string& str) {
    str_ = str.data();
    len_ = static_cast<uint32_t>(str.size());
}

bool StrWithLen::Match(const char* str, size_t len) {
    // An empty range may have no pointer at all; strncmp must not see it.
    return len == len_ && (len == 0 || strncmp(str_, str, len) == 0);
}

uint32_t StrWithLen::FindStr(const char* str) {
    return FindStr(str, static_cast<uint32_t>(strlen(str)));
}

uint32_t StrWithLen::FindStr(const char* str, uint32_t len) {
    if (len == 0 || len > len_) {
        return str_npos;
    }
    if (len == len_) {
        return strncmp(str_, str, len) == 0 ? 0 : str_npos;
    }
    for (uint32_t i = 0; i < len_; ++i) {
        if (str_[i] != str[0]) {
            continue;
        }
        if (len_ - i < len) {
            return str_npos;
        }
        if (strncmp(str_ + i, str, len) == 0) {
            return i;
        }
    }
    return str_npos;
}

// ---------------------------------------------------------------- BufStr

BufStr::~BufStr() {
    for (StrWithLen* piece : elems_) {
        delete piece;
    }
}

void BufStr::Append(StrWithLen& str) { appendPiece(*this, str, nullptr); }

void BufStr::GetStr(DynamicStr* str) {
    for (size_t i = 0; i < used_num_; ++i) {
        str->appendMem(static_cast<const void*>(elems_[i]->str_), elems_[i]->len_);
    }
}

void BufStr::Set(BufStr& /*str*/) {}

bool BufStr::Empty() const {
    for (size_t i = 0; i < used_num_; ++i) {
        if (elems_[i]->len_ != 0) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- NameStrList

NameStrList::~NameStrList() {
    for (BufStr* text : elems_) {
        delete text;
    }
}

void NameStrList::Reserve(size_t num) { reserveTexts(*this, num, nullptr); }

void NameStrList::Reset() { resetTexts(*this); }

BufStr* NameStrList::GetElemByPos(size_t pos) {
    TOVRIN_ASSERT(pos < used_num_);
    return elems_[pos];
}

void NameStrList::Append(size_t pos, BufStr& elem) {
    TOVRIN_ASSERT(pos < elems_.size());
    elems_[pos]->Set(elem);
}

// ---------------------------------------------------------------- ConstIntList

void ConstIntList::Reserve(size_t num) { reserveWords(*this, num); }

void ConstIntList::Append(size_t pos, uint32_t elem) {
    TOVRIN_ASSERT(pos < used_num_);
    elems_[pos] = elem;
}

uint32_t ConstIntList::GetElemByPos(size_t pos) {
    TOVRIN_ASSERT(pos < used_num_);
    return elems_[pos];
}

bool ConstIntList::IsGenerateColumn(size_t pos) {
    TOVRIN_ASSERT(pos < used_num_);
    return (elems_[pos] & kColGenerated) != 0;
}

bool ConstIntList::IsFloatType(size_t pos) {
    TOVRIN_ASSERT(pos < used_num_);
    return (elems_[pos] & kColTypeMask) == kMysqlTypeFloat;
}

bool ConstIntList::IsJsonType(size_t pos) {
    TOVRIN_ASSERT(pos < used_num_);
    return (elems_[pos] & kColTypeMask) == kMysqlTypeJson;
}

bool ConstIntList::IsCurrentTimestampColumn(size_t pos) {
    TOVRIN_ASSERT(pos < used_num_);
    uint32_t type = elems_[pos] & kColTypeMask;
    bool time_type = type == kMysqlTypeTimestamp || type == kMysqlTypeDatetime ||
                     type == kMysqlTypeTimestamp2 || type == kMysqlTypeDatetime2;
    return time_type && (elems_[pos] & kColCurrentTimestamp) != 0;
}

// ---------------------------------------------------------------- RowStrList

RowStrList::~RowStrList() {
    for (NameStrList* row : elems_) {
        delete row;
    }
}

void RowStrList::Reserve(size_t num, size_t col_num) {
    reserveRows(*this, num, col_num, nullptr);
}

NameStrList* RowStrList::GetElemByPos(size_t pos) {
    TOVRIN_ASSERT(pos < used_num_);
    return elems_[pos];
}

void RowStrList::Reset() { resetRows(*this); }

// ---------------------------------------------------------------- SqlEvent

void SqlEvent::Reset() { resetRecord(*this); }

// ---------------------------------------------------------------- ParseEvent

void ParseEvent::BufWithLen::Reset() { clearHeld(*this); }

void ParseEvent::BufWithLen::Append(const char* block, size_t len) { holdBytes(*this, block, len); }

void ParseEvent::BufWithLen::GetInt4(uint32_t& val) {
    TOVRIN_ASSERT(len_ == 4);
    memcpy(&val, buf_, 4);
}

void ParseEvent::BufWithLen::GetInt8(uint64_t& val) {
    TOVRIN_ASSERT(len_ == 8);
    memcpy(&val, buf_, 8);
}

ParseEvent::ParseEvent()
    : sql_ev_(nullptr),
      sql_pos_(0),
      block_pos_(0),
      left_len_(0),
      ev_type_(EvType::E_Unknown),
      str_len_(0),
      int8_len_(0),
      req_len_(0),
      state_(State::S_Init),
      col_num_(0),
      row_num_(0),
      row_step1_(0),
      row_step2_(0),
      row_step3_(0),
      arena_(nullptr) {}

void ParseEvent::Init(SqlEvent* sql_ev) { bindParser(*this, sql_ev); }

void ParseEvent::Parser(const char* block, uint32_t len) { parsePayload(*this, block, len); }

bool ParseEvent::parseSqlStr(const char* block) { return takeText(*this, block, classify(*this)); }

void ParseEvent::getNeedParseType() { chooseFieldType(*this, classify(*this)); }

void ParseEvent::updateSqlEvent(bool partial) { storeField(*this, classify(*this), partial); }

// ---------------------------------------------------------------- block reader

void GetEventFromBlock(ParseEvent* parse_ev, const char* block, SqlEvent* sql_ev) {
    resetRecord(*sql_ev);
    bindParser(*parse_ev, sql_ev);

    const uint16_t id = loadUnaligned<uint16_t>(block);
    TOVRIN_ASSERT(id != 0);
    const uint32_t len = loadUnaligned<uint32_t>(block + 2);
    TOVRIN_ASSERT(len != 0);
    TOVRIN_ASSERT(len > 7);
    // The walk consults the kind, so it is set before any field.
    sql_ev->type_ = static_cast<EventType>(static_cast<uint8_t>(block[6]));

    // Each length is checked against the smallest one its place allows
    // (header, and the trailing distance when another chunk follows), so a
    // short chunk can never make a payload length wrap around and the reader
    // run outside the chunk.
    Chain chain;
    chain.chunk = block;
    chain.id = id;
    chain.len = len;
    chain.arena = parse_ev->arena_;
    Walk w;
    w.chain = &chain;
    w.c.cur = block + kFirstPayloadOffset;
    if ((id & kChunkContinued) != 0) {
        TOVRIN_ASSERT(len >= 15);
        w.c.end = block + len - CHUNK_ADDR;
    } else {
        w.c.end = block + len;
    }
    chain.ev_len = static_cast<uint32_t>(w.c.end - w.c.cur) + 1;
    walkEvent(*parse_ev, w);
    // Chunks past the layout (or past a field the event ends inside) are not
    // read, but their chain is still checked and their bytes counted.
    while (nextPayload(chain).cur != nullptr) {
    }
    sql_ev->ev_len_ = chain.ev_len;
}

bool GetGtidSetEventFromBlock(ParseEvent* parse_ev, const char* block, SqlEvent* sql_ev) {
    if (static_cast<uint8_t>(block[6]) != static_cast<uint8_t>(EventType::T_GTIDSET)) {
        return true;
    }
    GetEventFromBlock(parse_ev, block, sql_ev);
    return false;
}

// ---------------------------------------------------------------- result slots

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

// ---------------------------------------------------------------- workers

ParserEvWork::ParserEvWork(int id)
    : id_(id),
      wrk_thd_(nullptr),
      is_quit_(false),
      stop_parse_(false),
      ev_list_(nullptr),
      parallel_parse_ev_(nullptr),
      parse_ev_(nullptr),
      bpos_(-1),
      epos_(-1) {}

ParserEvWork::~ParserEvWork() {
    {
        std::lock_guard<std::mutex> lock(mtx_);
        is_quit_ = true;
    }
    cv_.notify_all();
    if (wrk_thd_ != nullptr) {
        wrk_thd_->join();
        delete wrk_thd_;
    }
    delete parse_ev_;
}

bool ParserEvWork::init(ParallelParseEvent* parallel_parse_ev) {
    parallel_parse_ev_ = parallel_parse_ev;
    parse_ev_ = new ParseEvent;
    wrk_thd_ = new std::thread(&ParserEvWork::run, this);
    return false;
}

void ParserEvWork::work_step(const std::list<char*>* ev_list, int bpos, int epos) {
    {
        std::lock_guard<std::mutex> lock(mtx_);
        stop_parse_ = false;
        ev_list_ = ev_list;
        bpos_ = bpos;
        epos_ = epos;
    }
    cv_.notify_all();
}

void ParserEvWork::SetStopParse() {
    std::lock_guard<std::mutex> lock(mtx_);
    stop_parse_ = true;
}

void ParserEvWork::waitIdle() {
    std::unique_lock<std::mutex> lock(mtx_);
    cv_.wait(lock, [this] { return bpos_ == -1; });
}

void ParserEvWork::run() {
    std::unique_lock<std::mutex> lock(mtx_);
    while (!is_quit_) {
        if (bpos_ == -1) {
            // Idle: poll every 20 ms; a hand-over or a quit wakes us early.
            cv_.wait_for(lock, kIdlePoll);
            continue;
        }
        lock.unlock();
        work();
        lock.lock();
        bpos_ = -1;
        cv_.notify_all();
    }
}

void ParserEvWork::work() {
    const std::list<char*>* ev_list;
    int bpos;
    int epos;
    {
        std::lock_guard<std::mutex> lock(mtx_);
        ev_list = ev_list_;
        bpos = bpos_;
        epos = epos_;
    }
    // Start from the last mark at or before the range, if the list was
    // marked; the marks were written before the range was handed over.
    int pos = 0;
    auto it = ev_list->begin();
    const auto& marks = parallel_parse_ev_->marks_;
    const size_t mark = static_cast<size_t>(bpos / ParallelParseEvent::kMarkStride);
    if (mark < marks.size()) {
        it = marks[mark];
        pos = static_cast<int>(mark) * ParallelParseEvent::kMarkStride;
    }
    // Positions before the range are only stepped over: a stop that comes in
    // meanwhile is seen at the range's first element, before any decoding,
    // and the lock is not taken once per skipped element.
    for (; it != ev_list->end() && pos < bpos; ++it, ++pos) {
    }
    for (; it != ev_list->end(); ++it, ++pos) {
        {
            std::lock_guard<std::mutex> lock(mtx_);
            if (stop_parse_) {
                return;
            }
        }
        if (pos >= epos) {
            return;
        }
        parseEv(*it, pos);
        if (pos == epos - 1) {
            // Done: the list may be released as soon as the last slot is
            // flagged, so it is not touched again.
            return;
        }
    }
}

void ParserEvWork::parseEv(const char* ev, const int& pos) {
    MemSqlEv* slot = parallel_parse_ev_->sql_buf_->GetElemByPos(static_cast<size_t>(pos));
    GetEventFromBlock(parse_ev_, ev, slot->sql_ev_);
    slot->UpdateState(true);
}

// ---------------------------------------------------------------- parse handle

ParallelParseEvent::ParallelParseEvent(int thread_num)
    : sql_buf_(nullptr), thread_num_(thread_num < 1 ? 1 : thread_num) {}

ParallelParseEvent::~ParallelParseEvent() {
    // Deleting a worker joins its thread, which first runs the range it is
    // decoding to its end (or to a stop); a range handed over but not begun
    // is dropped.  Either way nothing writes into the pool after the last
    // join, so the pool goes last.
    for (ParserEvWork* work : ev_works_) {
        delete work;
    }
    delete sql_buf_;
}

bool ParallelParseEvent::Init() {
    for (int i = 0; i < thread_num_; ++i) {
        ParserEvWork* work = new ParserEvWork(i);
        ev_works_.push_back(work);
        work->init(this);
    }
    sql_buf_ = new MemSqlBuf;
    return false;
}

bool ParallelParseEvent::Parse(const std::list<char*>& ev_list) {
    // Slots of the previous list may still be written by a worker that holds
    // a range of it.
    for (ParserEvWork* work : ev_works_) {
        work->waitIdle();
    }
    const size_t n = countList(ev_list, marks_);
    if (sql_buf_->Reserve(n)) {
        setErr("%s", sql_buf_->getErr());
        return true;
    }
    const int32_t num = static_cast<int32_t>(n);
    const int32_t step = num / thread_num_;
    const int32_t left = num % thread_num_;
    if (num == 0) {
        return false;
    }
    ev_works_[0]->work_step(&ev_list, 0, step + left);
    int32_t begin = step + left;
    for (int i = 1; i < thread_num_ && begin < num; ++i) {
        ev_works_[i]->work_step(&ev_list, begin, begin + step);
        begin += step;
    }
    return false;
}

void ParallelParseEvent::StopParse() {
    for (ParserEvWork* work : ev_works_) {
        work->SetStopParse();
    }
}

}  // namespace tovrin
