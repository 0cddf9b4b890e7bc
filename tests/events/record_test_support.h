// Helpers shared by the tests of the event records, the field decoder and
// the block reader.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "block_util.h"
#include "host/event_encoder.h"
#include "host/record_view.h"

namespace tovrin {
namespace testhost {

inline StrWithLen Piece(const char* s, uint32_t len) {
    StrWithLen p;
    p.str_ = s;
    p.len_ = len;
    return p;
}

inline StrWithLen Piece(const char* s) { return Piece(s, static_cast<uint32_t>(strlen(s))); }

// Decodes events with a fresh parser into one record: a record of its own,
// or the record of a parse handle's result slot (whose pools grow from
// memory of its own).
struct Decoder {
    explicit Decoder(bool slot_record = false)
        : ev(slot_record ? *slotRecord(pool) : own) {}
    EventDesc Decode(const char* block) {
        GetEventFromBlock(&parser, block, &ev);
        return ToDesc(ev);
    }
    static SqlEvent* slotRecord(MemSqlBuf& pool) {
        EXPECT_FALSE(pool.Reserve(1));
        return pool.GetElemByPos(0)->sql_ev_;
    }

    ParseEvent parser;
    SqlEvent own;
    MemSqlBuf pool;
    SqlEvent& ev;
};

inline const char* RecordKind(bool slot_record) {
    return slot_record ? "slot record" : "own record";
}

const std::vector<Column> kCols = {{"id", 3}, {"name", 15}, {"ts", 7 | (1u << 30)}};

// A mix of kinds and shapes; every text, count and number differs from its
// neighbours so that a field landing in the wrong place shows.
inline std::vector<EventDesc> SampleEvents() {
    std::vector<EventDesc> out;
    EventDesc ins = Insert("shop", "orders", kCols,
                           {{"1", "alpha", "2024-01-01 00:00:00"}, {"2", "", "x"}});
    ins.gtid = "3E11FA47-71CA-11E1-9E33-C80AA9429562:23";
    ins.sql = "insert into orders values (1,'alpha'),(2,'')";
    ins.xid = "9001";
    ins.original_commit_ts = 0x0102030405060708ull;
    ins.immediate_commit_ts = 0x1112131415161718ull;
    ins.original_server_version = 80031;
    ins.immediate_server_version = 80032;
    out.push_back(ins);

    EventDesc upd = Update("shop", "orders", {{"id", 3}, {"v", 245}},
                           {{"1", "{\"a\":1}"}, {"2", std::string("\0\x01z", 3)}},
                           {{"1", "{\"a\":2}"}, {"2", "long value long value long value"}});
    upd.xid = "77";
    out.push_back(upd);

    out.push_back(Delete("d", "t", {{"k", 8}}, {{"-5"}, {"6"}, {"7"}}));
    out.push_back(Insert("d", "empty", {{"a", 3}, {"b", 3}}, {}));  // R = 0
    out.push_back(GtidSet("uuid:1-100"));

    EventDesc ddl = Ddl(EventType::T_ALTER_TABLE, "shop", "orders",
                        "ALTER TABLE orders ADD COLUMN note VARCHAR(20)");
    ddl.xid = "12";
    ddl.original_commit_ts = 42;
    ddl.immediate_commit_ts = 43;
    ddl.original_server_version = 5;
    ddl.immediate_server_version = 6;
    out.push_back(ddl);

    EventDesc odd = Ddl(static_cast<EventType>(200), "x", "y", "z");  // undefined kind
    odd.original_commit_ts = 9;
    out.push_back(odd);
    return out;
}

}  // namespace testhost
}  // namespace tovrin
