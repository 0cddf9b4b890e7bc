// Decoded change events, the reader of chunked event blocks and the parallel
// parse handle.
//
// The CDC host writes each change event as a chain of chunks in its own
// memory; the plug-ins decode them in place.  Records copy no text: every text
// value is a list of pieces pointing into the host's chunks, so a record is
// readable only while the blocks it came from stay alive and unchanged.
//
// Everything here is a plain structure with public members: the host creates
// the parse handle and the plug-ins read its slots and records in place, so
// the layout below is shared by both sides of the library boundary and must
// not change without rebuilding both.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cdc_error.h"
#include "json_event_type.h"

namespace tovrin {

class DynamicStr;
class RecordArena;

// Width of the signed distance that ends every chunk that has a successor.
static const int CHUNK_ADDR = 8;

// A borrowed byte range; copied by value, owns nothing.
struct StrWithLen {
    static constexpr uint32_t str_npos = 0xFFFFFFFF;

    StrWithLen() : str_(nullptr), len_(0) {}

    // Points at the characters of `str`; valid while `str` lives unchanged.
    void InitStr(const std::string& str);
    // True when `len` equals len_ and the bytes compare equal as C strings
    // (the comparison stops at a NUL byte).
    bool Match(const char* str, size_t len);
    bool Match(const std::string& str) { return Match(str.data(), str.size()); }
    // Position of the first occurrence of the needle, or str_npos.
    uint32_t FindStr(const char* str);
    uint32_t FindStr(const char* str, uint32_t len);

    const char* str_;
    uint32_t len_;
};

// One text value as an ordered list of borrowed pieces (one per chunk that
// holds some of its bytes).  The piece objects form a grow-only pool.
class BufStr {
public:
    BufStr() : used_num_(0) {}
    virtual ~BufStr();
    BufStr(const BufStr&) = delete;
    BufStr& operator=(const BufStr&) = delete;

    // Adds one piece, reusing a pooled piece object when there is one.  A
    // failed allocation ends in the host's cdc_assert(false).
    void Append(StrWithLen& str);
    void Reset() { used_num_ = 0; }
    // Appends the pieces in order to `str` (not cleared first).  A failed
    // append is not reported.
    void GetStr(DynamicStr* str);
    // Has no effect; nothing copies texts.
    void Set(BufStr& str);
    // True when the used pieces hold no byte.
    bool Empty() const;

    std::vector<StrWithLen*> elems_;
    size_t used_num_;
};

// A list of texts: the column names of an event, or the values of one row.
class NameStrList {
public:
    NameStrList() : used_num_(0) {}
    virtual ~NameStrList();
    NameStrList(const NameStrList&) = delete;
    NameStrList& operator=(const NameStrList&) = delete;

    // Grows the pool to at least `num` texts (never shrinks), then makes
    // `num` of them used.  The texts themselves are not reset here.
    void Reserve(size_t num);
    // Resets every pooled text, used or not.
    void Reset();
    BufStr* GetElemByPos(size_t pos);  // requires pos < used_num_
    void Append(size_t pos, BufStr& elem);  // requires pos < elems_.size(); no effect

    std::vector<BufStr*> elems_;
    size_t used_num_;
};

// Column state words, one per column.  Bits 0-15: the MySQL column type code
// (enum_field_types numbering); bit 30: TIMESTAMP/DATETIME column with the
// current-timestamp flag; bit 31: generated column.
class ConstIntList {
public:
    ConstIntList() : used_num_(0) {}
    virtual ~ConstIntList() {}

    // Appends zero words until the vector holds `num`; words already there
    // keep their values.
    void Reserve(size_t num);
    void Append(size_t pos, uint32_t elem);  // requires pos < used_num_
    void Reset() { used_num_ = 0; }
    uint32_t GetElemByPos(size_t pos);  // requires pos < used_num_

    bool IsGenerateColumn(size_t pos);
    bool IsFloatType(size_t pos);  // MYSQL_TYPE_FLOAT only, not DOUBLE
    bool IsJsonType(size_t pos);
    bool IsCurrentTimestampColumn(size_t pos);

    std::vector<uint32_t> elems_;
    size_t used_num_;
};

// A list of rows, each a NameStrList of column values.
class RowStrList {
public:
    RowStrList() : used_num_(0) {}
    virtual ~RowStrList();
    RowStrList(const RowStrList&) = delete;
    RowStrList& operator=(const RowStrList&) = delete;

    // Makes `num` rows used, each with `col_num` used texts; grows the pool as
    // needed and never shrinks it.
    void Reserve(size_t num, size_t col_num);
    NameStrList* GetElemByPos(size_t pos);  // requires pos < used_num_
    // Resets every pooled row, used or not.
    void Reset();

    std::vector<NameStrList*> elems_;
    size_t used_num_;
};

// One decoded change event.  Which members a kind fills is fixed by the block
// layout: DDL kinds fill the five texts and the four numbers; row kinds also
// fill the column names and states and the rows.  For T_UPDATE, datas_ holds
// the after-images and olds_ the before-images.
class SqlEvent {
public:
    SqlEvent()
        : original_commit_ts_(0),
          immediate_commit_ts_(0),
          original_server_version_(0),
          immediate_server_version_(0) {}
    virtual ~SqlEvent() {}
    SqlEvent(const SqlEvent&) = delete;
    SqlEvent& operator=(const SqlEvent&) = delete;

    // Sets every count to zero (pools are kept); type_ keeps its value.
    void Reset();

    EventType type_;
    BufStr db_name_;
    BufStr tb_name_;
    BufStr gtid_;
    BufStr sql_;
    NameStrList col_names_;
    ConstIntList col_states_;
    RowStrList datas_;
    RowStrList olds_;
    BufStr xid_;
    uint64_t original_commit_ts_;
    uint64_t immediate_commit_ts_;
    uint32_t original_server_version_;
    uint32_t immediate_server_version_;
    size_t ev_len_;  // type byte plus every payload byte of the event's chunks
};

// Encoding of one field of an event body.
enum class EvType : uint8_t {
    E_Str = 0,   // uint32 byte count, then that many bytes
    E_Int8 = 1,  // uint64
    E_Int4 = 2,  // uint32
    E_Unknown = 3,
};

// Resumable field parser: fed one chunk payload at a time (Parser), it keeps
// its place when a text, a length prefix or an integer is split between
// chunks.  GetEventFromBlock, which has the whole chain, does not need that
// place: it follows the chain itself with its cursor in locals and uses the
// parser only for the record, its arena and the counts.  One instance per
// parse worker, reused for every event; used by one thread.
// Cache-line aligned: the parsers of several workers are written for every
// chunk, and must not share a line.
class alignas(64) ParseEvent {
public:
    // Bytes of a length prefix or integer collected across chunks.
    struct BufWithLen {
        BufWithLen() { Reset(); }
        void Reset();
        void Append(const char* block, size_t len);
        void GetInt4(uint32_t& val);  // requires len_ == 4
        void GetInt8(uint64_t& val);  // requires len_ == 8

        char buf_[8];
        uint8_t len_;
    };

    // Where the next row image goes.
    struct RowPos {
        RowPos() { Reset(); }
        void Reset() {
            is_data_ = false;
            pos_ = 0;
            double_step_ = false;
        }

        bool is_data_;      // next image goes to datas_ (else olds_)
        uint32_t pos_;      // row images completed
        bool double_step_;  // two images per row (T_UPDATE)
    };

    enum class State : uint8_t {
        S_Init = 0,  // between fields
        S_Len = 1,   // collecting a length prefix or an integer
        S_Str = 2,   // inside a text
    };

    ParseEvent();
    virtual ~ParseEvent() {}

    // Binds the parser to `sql_ev` and rewinds it to the first field.
    void Init(SqlEvent* sql_ev);
    // Consumes one chunk payload of `len` bytes.
    void Parser(const char* block, uint32_t len);
    void getNeedParseType();
    bool parseSqlStr(const char* block);
    void updateSqlEvent(bool partial);

    SqlEvent* sql_ev_;
    int32_t sql_pos_;
    uint32_t block_pos_;
    uint32_t left_len_;
    EvType ev_type_;
    BufWithLen lbuf_;
    uint32_t str_len_;
    uint64_t int8_len_;
    uint32_t req_len_;
    State state_;
    StrWithLen str_;
    uint32_t col_num_;
    uint32_t row_num_;
    uint32_t row_step1_;
    uint32_t row_step2_;
    uint32_t row_step3_;
    RowPos rpos_;
    // Where the bound record's pools grow from: the arena of a record made by
    // the slot pool, or null (the heap) for any other record.
    RecordArena* arena_;
};

// Decodes the event whose first chunk starts at `block` into `sql_ev`.
// Broken chunk chains stop the process with an assertion naming the check.
void GetEventFromBlock(ParseEvent* parse_ev, const char* block, SqlEvent* sql_ev);

// Decodes like GetEventFromBlock and returns false when the event is a
// T_GTIDSET; otherwise returns true and touches neither argument.
bool GetGtidSetEventFromBlock(ParseEvent* parse_ev, const char* block, SqlEvent* sql_ev);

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
