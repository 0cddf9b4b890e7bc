#include "events/block_reader.h"

#include <cstring>

#include "common/always_assert.h"
#include "events/decoder_steps.h"
#include "events/record_arena.h"

namespace tovrin {

namespace {

// Chunk header: uint16 id (bit 15: another chunk follows), uint32 total
// length, and in the first chunk only the event type byte.
const uint16_t kChunkContinued = 0x8000;
const uint32_t kFirstPayloadOffset = 7;
const uint32_t kNextPayloadOffset = 6;

// The whole-event walk of the reader.  It follows the event's chunk chain
// itself and keeps its cursor in locals, so a field that lies wholly in a
// payload costs a bounds check and a store, and only a field that crosses a
// chunk's end takes the slower step across.  It decodes what the field
// decoder's state machine decodes, piece for piece: a text keeps one piece
// per payload that holds at least one of its bytes, and an empty text its one
// empty piece in the first payload that has a byte left after its length
// prefix.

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
    takeColumnCount(pe);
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
    takeRowCount(pe);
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

}  // namespace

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

}  // namespace tovrin
