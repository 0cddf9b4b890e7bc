#include "events/field_decoder.h"

#include <cstring>

#include "common/always_assert.h"
#include "events/decoder_steps.h"
#include "events/record_arena.h"

namespace tovrin {

namespace {

// The decoder's per-field steps.  They are file-local so that the calls from
// the parser stay direct: calls to public members of a position-independent
// build may be interposed and are then never inlined.  The public members
// delegate to them.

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
        case FieldKind::kColCount:
            takeColumnCount(pe);
            return;
        case FieldKind::kColName:
            appendPiece(*elemAt(ev->col_names_, static_cast<uint32_t>(pe.sql_pos_) - 5), pe.str_,
                        pe.arena_);
            return;
        case FieldKind::kColState:
            elemAt(ev->col_states_, static_cast<uint32_t>(pe.sql_pos_) - pe.col_num_ - 5) =
                pe.str_len_;
            return;
        case FieldKind::kRowCount:
            takeRowCount(pe);
            return;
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

// One payload through the state machine, for a caller that feeds an event a
// payload at a time; the parser keeps its place in between.
void parsePayload(ParseEvent& pe, const char* block, uint32_t len) {
    pe.left_len_ = len;
    pe.block_pos_ = 0;
    while (pe.left_len_ > 0 && !stepField(pe, block)) {
    }
}

}  // namespace

void takeColumnCount(ParseEvent& pe) {
    SqlEvent* ev = pe.sql_ev_;
    TOVRIN_ASSERT(pe.str_len_ != 0);
    const uint32_t n = pe.str_len_;
    reserveTexts(ev->col_names_, n, pe.arena_);
    reserveWords(ev->col_states_, n);
    pe.col_num_ = n;
    pe.row_step1_ = n + 4;
    pe.row_step2_ = 2 * n + 4;
}

void takeRowCount(ParseEvent& pe) {
    SqlEvent* ev = pe.sql_ev_;
    const uint32_t r = pe.str_len_;
    pe.row_num_ = r;
    reserveRows(ev->datas_, r, pe.col_num_, pe.arena_);
    pe.row_step3_ = (r + 2) * pe.col_num_ + 5;
    if (ev->type_ == EventType::T_UPDATE) {
        reserveRows(ev->olds_, r, pe.col_num_, pe.arena_);
        pe.row_step3_ = 2 * (r + 1) * pe.col_num_ + 5;
        pe.rpos_.double_step_ = true;
    }
}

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

}  // namespace tovrin
