// The resumable field decoder: takes an event body one chunk payload at a
// time and keeps its place where a field is split between chunks.
//
// Part of the block_util.h interface, which is the header to include: the
// host and the plug-ins share these layouts (see there).
#pragma once

#include <cstddef>
#include <cstdint>

#include "events/event_record.h"

namespace tovrin {

class RecordArena;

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

}  // namespace tovrin
