#include "block_util.h"

#include <chrono>
#include <cstring>
#include <new>

#include "cdc_config.h"
#include "common/always_assert.h"
#include "common/dynamic_str.h"

namespace tovrin {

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

// IsDdlType, for the parser's per-field decisions: row kinds are 13 to 16.
inline bool isDdlKind(EventType type) {
    return static_cast<uint32_t>(static_cast<int32_t>(type) - 13) > 3;
}

// The parser's per-field steps run for every field of every event.  They are
// file-local functions so that the parser's loop inlines them in every build:
// calls to public members of a position-independent build may be interposed
// and are then never inlined.  The public members delegate to them.

inline __attribute__((always_inline)) void appendPiece(BufStr& text, const StrWithLen& str) {
    if (text.used_num_ < text.elems_.size()) {
        *text.elems_[text.used_num_] = str;
    } else {
        StrWithLen* piece = new (std::nothrow) StrWithLen;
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

// Where the field at the parser's position goes.  The position is classified
// once per field (the encoding follows from the class) and the class is
// handed to the store, instead of running the position tests twice.
enum class Slot : uint8_t {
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

inline __attribute__((always_inline)) Slot classify(const ParseEvent& pe) {
    const uint32_t p = static_cast<uint32_t>(pe.sql_pos_);
    switch (p) {
        case 0:
            return Slot::kDbName;
        case 1:
            return Slot::kTbName;
        case 2:
            return Slot::kGtid;
        case 3:
            return Slot::kSql;
        default:
            break;
    }
    const bool ddl = isDdlKind(pe.sql_ev_->type_);
    if (p == 4) {
        return ddl ? Slot::kXid : Slot::kColCount;
    }
    if (ddl) {
        switch (p) {
            case 5:
                return Slot::kOrigTs;
            case 6:
                return Slot::kImmTs;
            case 7:
                return Slot::kOrigVer;
            case 8:
                return Slot::kImmVer;
            default:
                return Slot::kNone;
        }
    }
    if (p <= pe.row_step1_) {
        return Slot::kColName;
    }
    if (p <= pe.row_step2_) {
        return Slot::kColState;
    }
    if (p == pe.row_step2_ + 1) {
        return Slot::kRowCount;
    }
    if (p <= pe.row_step3_) {
        return Slot::kRowValue;
    }
    const uint32_t after = p - pe.row_step3_;
    switch (after) {
        case 1:
            return Slot::kXid;
        case 2:
            return Slot::kOrigTs;
        case 3:
            return Slot::kImmTs;
        case 4:
            return Slot::kOrigVer;
        case 5:
            return Slot::kImmVer;
        default:
            return Slot::kNone;
    }
}

// Sets ev_type_ for a field of class `slot`; past the layout it keeps its
// value (the last field's E_Int4), so trailing bytes are read as 4-byte
// integers.
inline __attribute__((always_inline)) void chooseFieldType(ParseEvent& pe, Slot slot) {
    switch (slot) {
        case Slot::kColCount:
        case Slot::kColState:
        case Slot::kRowCount:
        case Slot::kOrigVer:
        case Slot::kImmVer:
            pe.ev_type_ = EvType::E_Int4;
            return;
        case Slot::kOrigTs:
        case Slot::kImmTs:
            pe.ev_type_ = EvType::E_Int8;
            return;
        case Slot::kNone:
            return;
        default:
            pe.ev_type_ = EvType::E_Str;
            return;
    }
}

inline __attribute__((always_inline)) void storeSlot(ParseEvent& pe, Slot slot, bool partial) {
    SqlEvent* ev = pe.sql_ev_;
    switch (slot) {
        case Slot::kDbName:
            appendPiece(ev->db_name_, pe.str_);
            return;
        case Slot::kTbName:
            appendPiece(ev->tb_name_, pe.str_);
            return;
        case Slot::kGtid:
            appendPiece(ev->gtid_, pe.str_);
            return;
        case Slot::kSql:
            appendPiece(ev->sql_, pe.str_);
            return;
        case Slot::kXid:
            appendPiece(ev->xid_, pe.str_);
            return;
        case Slot::kColCount: {
            TOVRIN_ASSERT(pe.str_len_ != 0);
            const uint32_t n = pe.str_len_;
            ev->col_names_.Reserve(n);
            ev->col_states_.Reserve(n);
            pe.col_num_ = n;
            pe.row_step1_ = n + 4;
            pe.row_step2_ = 2 * n + 4;
            return;
        }
        case Slot::kColName:
            appendPiece(*elemAt(ev->col_names_, static_cast<uint32_t>(pe.sql_pos_) - 5), pe.str_);
            return;
        case Slot::kColState:
            elemAt(ev->col_states_, static_cast<uint32_t>(pe.sql_pos_) - pe.col_num_ - 5) =
                pe.str_len_;
            return;
        case Slot::kRowCount: {
            const uint32_t r = pe.str_len_;
            pe.row_num_ = r;
            ev->datas_.Reserve(r, pe.col_num_);
            pe.row_step3_ = (r + 2) * pe.col_num_ + 5;
            if (ev->type_ == EventType::T_UPDATE) {
                ev->olds_.Reserve(r, pe.col_num_);
                pe.row_step3_ = 2 * (r + 1) * pe.col_num_ + 5;
                pe.rpos_.double_step_ = true;
            }
            return;
        }
        case Slot::kRowValue: {
            const uint32_t c = static_cast<uint32_t>(pe.sql_pos_) - pe.row_step2_ -
                               pe.rpos_.pos_ * pe.col_num_ - 2;
            const bool last_col_done = c >= pe.col_num_ - 1 && !partial;
            if (pe.rpos_.double_step_) {
                // Update rows come as before-image, after-image, image by image.
                RowStrList& rows = pe.rpos_.is_data_ ? ev->datas_ : ev->olds_;
                appendPiece(*elemAt(*elemAt(rows, pe.rpos_.pos_ / 2), c), pe.str_);
                if (last_col_done) {
                    pe.rpos_.pos_ += 1;
                    pe.rpos_.is_data_ = !pe.rpos_.is_data_;
                }
            } else {
                appendPiece(*elemAt(*elemAt(ev->datas_, pe.rpos_.pos_), c), pe.str_);
                if (last_col_done) {
                    pe.rpos_.pos_ += 1;
                }
            }
            return;
        }
        case Slot::kOrigTs:
            ev->original_commit_ts_ = pe.int8_len_;
            return;
        case Slot::kImmTs:
            ev->immediate_commit_ts_ = pe.int8_len_;
            return;
        case Slot::kOrigVer:
            ev->original_server_version_ = pe.str_len_;
            return;
        case Slot::kImmVer:
            ev->immediate_server_version_ = pe.str_len_;
            return;
        case Slot::kNone:
            return;
    }
}

inline __attribute__((always_inline)) bool takeText(ParseEvent& pe, const char* block, Slot slot) {
    if (pe.left_len_ == 0) {
        return true;
    }
    pe.str_.str_ = block + pe.block_pos_;
    if (pe.left_len_ < pe.str_len_) {
        // The text goes on in the next chunk: store what this one holds.
        pe.str_.len_ = pe.left_len_;
        pe.str_len_ -= pe.left_len_;
        storeSlot(pe, slot, true);
        return true;
    }
    pe.str_.len_ = pe.str_len_;
    storeSlot(pe, slot, false);
    pe.left_len_ -= pe.str_len_;
    pe.block_pos_ += pe.str_len_;
    pe.state_ = ParseEvent::State::S_Init;
    pe.str_len_ = 0;
    pe.sql_pos_ += 1;
    return false;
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

void BufStr::Append(StrWithLen& str) { appendPiece(*this, str); }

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

void NameStrList::Reserve(size_t num) {
    while (elems_.size() < num) {
        BufStr* text = new (std::nothrow) BufStr;
        if (text == nullptr) {
            TOVRIN_ASSERT(0);
        }
        elems_.push_back(text);
    }
    used_num_ = num;
}

void NameStrList::Reset() {
    for (BufStr* text : elems_) {
        text->Reset();
    }
    used_num_ = 0;
}

BufStr* NameStrList::GetElemByPos(size_t pos) {
    TOVRIN_ASSERT(pos < used_num_);
    return elems_[pos];
}

void NameStrList::Append(size_t pos, BufStr& elem) {
    TOVRIN_ASSERT(pos < elems_.size());
    elems_[pos]->Set(elem);
}

// ---------------------------------------------------------------- ConstIntList

void ConstIntList::Reserve(size_t num) {
    if (elems_.size() < num) {
        elems_.resize(num, 0);
    }
    used_num_ = num;
}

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
    if (num <= elems_.size()) {
        used_num_ = num;
        for (size_t i = 0; i < num; ++i) {
            elems_[i]->Reserve(col_num);
        }
        return;
    }
    for (NameStrList* row : elems_) {
        row->Reserve(col_num);
    }
    while (elems_.size() < num) {
        NameStrList* row = new (std::nothrow) NameStrList;
        if (row == nullptr) {
            TOVRIN_ASSERT(0);
        }
        row->Reserve(col_num);
        elems_.push_back(row);
    }
    used_num_ = num;
}

NameStrList* RowStrList::GetElemByPos(size_t pos) {
    TOVRIN_ASSERT(pos < used_num_);
    return elems_[pos];
}

void RowStrList::Reset() {
    for (NameStrList* row : elems_) {
        row->Reset();
    }
    used_num_ = 0;
}

// ---------------------------------------------------------------- SqlEvent

void SqlEvent::Reset() {
    db_name_.Reset();
    tb_name_.Reset();
    gtid_.Reset();
    sql_.Reset();
    col_names_.Reset();
    col_states_.Reset();
    xid_.Reset();
    original_commit_ts_ = 0;
    immediate_commit_ts_ = 0;
    original_server_version_ = 0;
    immediate_server_version_ = 0;
    ev_len_ = 0;
    datas_.Reset();
    olds_.Reset();
}

// ---------------------------------------------------------------- ParseEvent

void ParseEvent::BufWithLen::Reset() {
    memset(buf_, 0, sizeof(buf_));
    len_ = 0;
}

void ParseEvent::BufWithLen::Append(const char* block, size_t len) {
    memcpy(buf_ + len_, block, len);
    len_ = static_cast<uint8_t>(len_ + len);
}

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
      row_step3_(0) {}

void ParseEvent::Init(SqlEvent* sql_ev) {
    sql_ev_ = sql_ev;
    rpos_.Reset();
    lbuf_.Reset();
    sql_pos_ = 0;
    state_ = State::S_Init;
}

void ParseEvent::Parser(const char* block, uint32_t len) {
    left_len_ = len;
    block_pos_ = 0;
    auto consume = [this](uint32_t n) {
        left_len_ -= n;
        block_pos_ += n;
    };
    // A field resumed from the previous payload is classified again here;
    // every other field once, when it starts.
    Slot slot = classify(*this);
    for (;;) {
        switch (state_) {
            case State::S_Init: {
                chooseFieldType(*this, slot);
                req_len_ = ev_type_ == EvType::E_Int8 ? 8 : 4;
                state_ = State::S_Len;
                if (left_len_ < req_len_) {
                    // The prefix or integer continues in the next chunk.
                    lbuf_.Reset();
                    lbuf_.Append(block + block_pos_, left_len_);
                    return;
                }
                if (ev_type_ == EvType::E_Str) {
                    str_len_ = loadUnaligned<uint32_t>(block + block_pos_);
                    state_ = State::S_Str;
                    consume(4);
                    if (takeText(*this, block, slot)) {
                        return;
                    }
                } else {
                    if (ev_type_ == EvType::E_Int8) {
                        int8_len_ = loadUnaligned<uint64_t>(block + block_pos_);
                    } else {
                        str_len_ = loadUnaligned<uint32_t>(block + block_pos_);
                    }
                    storeSlot(*this, slot, false);
                    state_ = State::S_Init;
                    consume(req_len_);
                    sql_pos_ += 1;
                }
                break;
            }
            case State::S_Len: {
                if (lbuf_.len_ > req_len_) {
                    TOVRIN_ASSERT(0);
                }
                uint32_t need = req_len_ - lbuf_.len_;
                if (left_len_ < need) {
                    lbuf_.Append(block + block_pos_, left_len_);
                    return;
                }
                lbuf_.Append(block + block_pos_, need);
                if (ev_type_ == EvType::E_Int8) {
                    lbuf_.GetInt8(int8_len_);
                } else {
                    lbuf_.GetInt4(str_len_);
                }
                consume(need);
                if (ev_type_ == EvType::E_Str) {
                    state_ = State::S_Str;
                    if (takeText(*this, block, slot)) {
                        return;
                    }
                } else {
                    storeSlot(*this, slot, false);
                    state_ = State::S_Init;
                    sql_pos_ += 1;
                }
                break;
            }
            case State::S_Str:
                if (takeText(*this, block, slot)) {
                    return;
                }
                break;
        }
        // The field is complete (every path that does not return moved to
        // the next position): classify the next one.
        slot = classify(*this);
    }
}

bool ParseEvent::parseSqlStr(const char* block) { return takeText(*this, block, classify(*this)); }

void ParseEvent::getNeedParseType() { chooseFieldType(*this, classify(*this)); }

void ParseEvent::updateSqlEvent(bool partial) { storeSlot(*this, classify(*this), partial); }

// ---------------------------------------------------------------- block reader

void GetEventFromBlock(ParseEvent* parse_ev, const char* block, SqlEvent* sql_ev) {
    sql_ev->Reset();
    parse_ev->Init(sql_ev);

    uint16_t id = loadUnaligned<uint16_t>(block);
    TOVRIN_ASSERT(id != 0);
    uint32_t len = loadUnaligned<uint32_t>(block + 2);
    TOVRIN_ASSERT(len != 0);
    TOVRIN_ASSERT(len > 7);
    // The parser consults the kind, so it is set before any payload.
    sql_ev->type_ = static_cast<EventType>(static_cast<uint8_t>(block[6]));

    if ((id & kChunkContinued) == 0) {
        parse_ev->Parser(block + kFirstPayloadOffset, len - kFirstPayloadOffset);
        sql_ev->ev_len_ = len - 6;
        return;
    }

    // A chain.  Each length is checked against the smallest one its place
    // allows (header, and the trailing delta when another chunk follows), so
    // a short chunk can never make the payload length wrap around and the
    // reader run outside the chunk.
    uint32_t ev_len = 0;
    const char* chunk = block;
    bool first = true;
    while ((id & kChunkContinued) != 0) {
        if (first) {
            TOVRIN_ASSERT(len >= 15);
            parse_ev->Parser(chunk + kFirstPayloadOffset, len - kFirstPayloadOffset - CHUNK_ADDR);
            ev_len += len - 14;
            first = false;
        } else {
            TOVRIN_ASSERT(len >= 14);
            parse_ev->Parser(chunk + kNextPayloadOffset, len - kNextPayloadOffset - CHUNK_ADDR);
            ev_len += len - 14;
        }
        int64_t p_delta = loadUnaligned<int64_t>(chunk + len - CHUNK_ADDR);
        TOVRIN_ASSERT(p_delta != 0);
        chunk += p_delta;
        id = loadUnaligned<uint16_t>(chunk);
        TOVRIN_ASSERT(id != 0);
        len = loadUnaligned<uint32_t>(chunk + 2);
        TOVRIN_ASSERT(len != 0);
    }
    TOVRIN_ASSERT(len >= 6);
    parse_ev->Parser(chunk + kNextPayloadOffset, len - kNextPayloadOffset);
    ev_len += len - 6;
    sql_ev->ev_len_ = ev_len;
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

MemSqlBuf::~MemSqlBuf() {
    for (MemSqlEv* slot : elems_) {
        delete slot;
    }
}

bool MemSqlBuf::Reserve(size_t num) {
    while (elems_.size() < num) {
        MemSqlEv* slot = new (std::nothrow) MemSqlEv;
        if (slot == nullptr) {
            setErr("mem sql buf add elem alloc failed");
            return true;
        }
        elems_.push_back(slot);
    }
    used_num_ = num;
    // A plain (relaxed) store is enough to clear: the workers get their
    // ranges through their locks after this, and the sink loads the flags on
    // the thread that called Parse, so neither can see an older true.  The
    // worker's store of true stays sequentially consistent.
    for (size_t i = 0; i < num; ++i) {
        elems_[i]->state_.store(false, std::memory_order_relaxed);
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
    int pos = 0;
    auto it = ev_list->begin();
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
    // Each worker finishes the range in hand before its thread is joined, so
    // the pool outlives every write into it.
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
    const size_t n = ev_list.size();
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
