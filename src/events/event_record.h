// The decoded change event: borrowed text pieces, the grow-only containers
// of texts, column state words and rows, and the record SqlEvent.
//
// Part of the block_util.h interface, which is the header to include: the
// host and the plug-ins share these layouts (see there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "json_event_type.h"

namespace tovrin {

class DynamicStr;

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
    // failed allocation writes out this module's log queue and ends in the
    // host's cdc_assert(false).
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

}  // namespace tovrin
