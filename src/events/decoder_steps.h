// The field decoder's steps that the block reader shares with it: reading the
// host's integers, telling row kinds from DDL kinds, binding a parser to a
// record, and taking the two counts a row event's layout hangs on.  Internal
// to the event records.
#pragma once

#include <cstdint>
#include <cstring>

#include "events/field_decoder.h"
#include "events/record_arena.h"

namespace tovrin {

// The host writes native-order integers at any alignment.
template <typename T>
inline T loadUnaligned(const char* p) {
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// IsDdlType, for the parser's per-field decisions: row kinds are 13 to 16.
inline bool isDdlKind(EventType type) {
    return static_cast<uint32_t>(static_cast<int32_t>(type) - 13) > 3;
}

inline void clearHeld(ParseEvent::BufWithLen& held) {
    memset(held.buf_, 0, sizeof(held.buf_));
    held.len_ = 0;
}

// ParseEvent::Init: binds the parser to `sql_ev` (and the arena its pools
// grow from) and rewinds it to the first field.
inline void bindParser(ParseEvent& pe, SqlEvent* sql_ev) {
    pe.sql_ev_ = sql_ev;
    pe.arena_ = arenaOf(sql_ev);
    pe.rpos_.Reset();
    clearHeld(pe.lbuf_);
    pe.sql_pos_ = 0;
    pe.state_ = ParseEvent::State::S_Init;
}

// The column count of a row event, read into str_len_: sizes the names and
// the state words, and places the fields that follow.  Out of line, as they
// run once per event: the walks that call them stay small enough to inline
// their per-field steps.
void takeColumnCount(ParseEvent& pe);

// The row count of a row event, read into str_len_: sizes the rows (both
// images for an update) and places the fields that follow.
void takeRowCount(ParseEvent& pe);

}  // namespace tovrin
