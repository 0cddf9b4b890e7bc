// Event record containers and the chunked block reader.
#include "block_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include "common/dynamic_str.h"
#include "events/record_arena.h"
#include "host/event_encoder.h"
#include "host/record_view.h"

using namespace tovrin;
using namespace tovrin::testhost;

namespace {

StrWithLen Piece(const char* s, uint32_t len) {
    StrWithLen p;
    p.str_ = s;
    p.len_ = len;
    return p;
}

StrWithLen Piece(const char* s) { return Piece(s, static_cast<uint32_t>(strlen(s))); }

std::string Hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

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

const char* RecordKind(bool slot_record) { return slot_record ? "slot record" : "own record"; }

const std::vector<Column> kCols = {{"id", 3}, {"name", 15}, {"ts", 7 | (1u << 30)}};

}  // namespace

// ----------------------------------------------------------------- containers

TEST(StrWithLen, FindStr) {
    struct Case {
        const char* hay;
        const char* needle;
        uint32_t want;
    } cases[] = {
        {"abc", "", StrWithLen::str_npos},      // empty needle
        {"abc", "abcd", StrWithLen::str_npos},  // longer than the range
        {"abc", "abc", 0},                      // as long, equal
        {"abc", "abd", StrWithLen::str_npos},   // as long, different
        {"abc", "bc", 1},
        {"abc", "cd", StrWithLen::str_npos},  // first byte matches at 2, too few left
        {"xx_ab", "_ab", 2},
        {"a_$$_b", "_$$_", 1},
    };
    for (const Case& c : cases) {
        std::string hay = c.hay;
        StrWithLen s;
        s.InitStr(hay);
        EXPECT_EQ(s.FindStr(c.needle), c.want) << c.hay << " / " << c.needle;
    }
    StrWithLen empty;
    EXPECT_EQ(empty.str_, nullptr);
    EXPECT_EQ(empty.len_, 0u);
}

// Callers compare against str_npos through references (EXPECT_EQ takes its
// arguments by const reference) and may take its address: both must link.
TEST(StrWithLen, NposBindsToReferences) {
    StrWithLen empty;
    EXPECT_EQ(empty.FindStr("a"), StrWithLen::str_npos);
    const uint32_t* npos = &StrWithLen::str_npos;
    EXPECT_EQ(*npos, 0xFFFFFFFFu);
}

TEST(StrWithLen, MatchStopsAtNul) {
    std::string with_nul("ab\0x", 4);
    StrWithLen s;
    s.InitStr(with_nul);
    EXPECT_TRUE(s.Match("ab\0y", 4));  // C-string comparison ends at the NUL
    EXPECT_FALSE(s.Match("ab", 2));
}

TEST(StrWithLen, MatchOnEmptyRanges) {
    StrWithLen none;  // no pointer at all
    EXPECT_TRUE(none.Match("", 0));
    EXPECT_TRUE(none.Match(std::string()));
    EXPECT_FALSE(none.Match("a", 1));
    std::string abc = "abc";
    StrWithLen s;
    s.InitStr(abc);
    EXPECT_TRUE(s.Match(std::string("abc")));
    EXPECT_FALSE(s.Match(std::string("abd")));
}

TEST(BufStr, EmptyLooksAtUsedPiecesOnly) {
    BufStr text;
    EXPECT_TRUE(text.Empty());
    StrWithLen e = Piece("", 0), a = Piece("a");
    text.Append(e);
    EXPECT_TRUE(text.Empty());
    text.Append(a);
    EXPECT_FALSE(text.Empty());
    text.Reset();
    EXPECT_TRUE(text.Empty());
}

TEST(BufStr, GetStrAppendsPiecesInOrder) {
    BufStr text;
    StrWithLen a = Piece("ab"), e = Piece("", 0), c = Piece("c");
    text.Append(a);
    text.Append(e);
    text.Append(c);
    DynamicStr out;
    text.GetStr(&out);
    EXPECT_EQ(out.toString(), "abc");

    DynamicStr prefixed;
    prefixed.appendMem("x");
    text.GetStr(&prefixed);  // not cleared first
    EXPECT_EQ(prefixed.toString(), "xabc");

    BufStr none;
    DynamicStr untouched;
    untouched.appendMem("q");
    none.GetStr(&untouched);
    EXPECT_EQ(untouched.toString(), "q");
}

TEST(BufStr, ResetReusesPieces) {
    BufStr text;
    StrWithLen a = Piece("a"), b = Piece("b");
    text.Append(a);
    text.Append(b);
    StrWithLen* first = text.elems_[0];
    text.Reset();
    EXPECT_EQ(text.used_num_, 0u);
    StrWithLen z = Piece("zz");
    text.Append(z);
    EXPECT_EQ(text.elems_.size(), 2u);
    EXPECT_EQ(text.elems_[0], first);
    EXPECT_EQ(Text(text), "zz");
}

TEST(NameStrList, ReserveNeverShrinksPool) {
    NameStrList list;
    list.Reserve(5);
    list.Reserve(2);
    EXPECT_EQ(list.elems_.size(), 5u);
    EXPECT_EQ(list.used_num_, 2u);
    EXPECT_NE(list.GetElemByPos(1), nullptr);
    EXPECT_DEATH(list.GetElemByPos(2), "pos < used_num_");
}

TEST(NameStrList, AppendChecksThePoolNotTheCount) {
    NameStrList list;
    list.Reserve(3);
    list.Reserve(1);
    BufStr other;
    list.Append(2, other);  // inside the pool: no effect, no stop
    EXPECT_EQ(list.elems_[2]->used_num_, 0u);
    EXPECT_DEATH(list.Append(3, other), "pos < elems_.size\\(\\)");
}

TEST(ParseEventDeath, HeldBytesMustMatchTheWidth) {
    ParseEvent::BufWithLen buf;
    buf.Append("abc", 3);
    uint32_t v4 = 0;
    uint64_t v8 = 0;
    EXPECT_DEATH(buf.GetInt4(v4), "len_ == 4");
    EXPECT_DEATH(buf.GetInt8(v8), "len_ == 8");
    buf.Append("d", 1);
    buf.GetInt4(v4);
    EXPECT_EQ(v4, 0x64636261u);
}

TEST(NameStrList, ResetClearsEveryPooledText) {
    NameStrList list;
    list.Reserve(3);
    StrWithLen a = Piece("a");
    list.GetElemByPos(2)->Append(a);
    list.Reserve(1);  // text 2 is outside the used count but still reset
    list.Reset();
    EXPECT_EQ(list.elems_[2]->used_num_, 0u);
    EXPECT_EQ(list.used_num_, 0u);
}

TEST(ConstIntList, ReserveKeepsOldWords) {
    ConstIntList words;
    words.Reserve(5);
    for (size_t i = 0; i < 5; ++i) {
        words.Append(i, static_cast<uint32_t>(10 + i));
    }
    words.Reset();
    words.Reserve(3);
    EXPECT_EQ(words.GetElemByPos(2), 12u);
    words.Reserve(7);
    EXPECT_EQ(words.GetElemByPos(4), 14u);
    EXPECT_EQ(words.GetElemByPos(6), 0u);  // appended by this call
    EXPECT_DEATH(words.Append(7, 1), "pos < used_num_");
}

TEST(ConstIntList, ColumnTests) {
    const uint32_t cur = 1u << 30, gen = 1u << 31;
    struct Case {
        uint32_t word;
        bool generated, is_float, json, cur_ts;
    } cases[] = {
        {4, false, true, false, false},
        {5, false, false, false, false},  // DOUBLE is not counted as float
        {245, false, false, true, false},
        {7 | cur, false, false, false, true},
        {12 | cur, false, false, false, true},
        {17 | cur, false, false, false, true},
        {18 | cur | gen, true, false, false, true},
        {7, false, false, false, false},
        {3 | cur, false, false, false, false},  // flag counts for time types only
        {3 | gen, true, false, false, false},
        {4 | 0x10000, false, true, false, false},  // bits above 15 are not the type
    };
    ConstIntList words;
    words.Reserve(sizeof(cases) / sizeof(cases[0]));
    size_t i = 0;
    for (const Case& c : cases) {
        words.Append(i++, c.word);
    }
    i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(words.IsGenerateColumn(i), c.generated);
        EXPECT_EQ(words.IsFloatType(i), c.is_float);
        EXPECT_EQ(words.IsJsonType(i), c.json);
        EXPECT_EQ(words.IsCurrentTimestampColumn(i), c.cur_ts);
        ++i;
    }
}

TEST(RowStrList, Reserve) {
    RowStrList rows;
    rows.Reserve(0, 4);
    EXPECT_EQ(rows.used_num_, 0u);
    EXPECT_TRUE(rows.elems_.empty());

    rows.Reserve(3, 2);
    ASSERT_EQ(rows.elems_.size(), 3u);
    rows.Reserve(2, 5);  // shrinks the count only
    EXPECT_EQ(rows.elems_.size(), 3u);
    EXPECT_EQ(rows.used_num_, 2u);
    EXPECT_EQ(rows.GetElemByPos(1)->used_num_, 5u);
    EXPECT_EQ(rows.elems_[2]->used_num_, 2u);  // rows past the count are left alone
    EXPECT_DEATH(rows.GetElemByPos(2), "pos < used_num_");
}

// ----------------------------------------------------------------- block reader

TEST(BlockReader, SingleChunkByteExample) {
    const std::string chunk = Hex(
        "01 00 4B 00 00 00 0D"
        "01 00 00 00 64 01 00 00 00 74 00 00 00 00 00 00 00 00"
        "01 00 00 00 01 00 00 00 63 03 00 00 00 01 00 00 00"
        "01 00 00 00 37 00 00 00 00"
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
        "00 00 00 00 00 00 00 00");
    ASSERT_EQ(chunk.size(), 75u);

    ParseEvent parser;
    SqlEvent ev;
    GetEventFromBlock(&parser, chunk.data(), &ev);
    EXPECT_EQ(ev.type_, EventType::T_INSERT);
    EXPECT_EQ(Text(ev.db_name_), "d");
    EXPECT_EQ(Text(ev.tb_name_), "t");
    // Each empty text is one piece of length 0, pointing into the chunk.
    for (const BufStr* empty : {&ev.gtid_, &ev.sql_, &ev.xid_}) {
        ASSERT_EQ(empty->used_num_, 1u);
        EXPECT_EQ(empty->elems_[0]->len_, 0u);
    }
    ASSERT_EQ(ev.col_names_.used_num_, 1u);
    EXPECT_EQ(Text(*ev.col_names_.GetElemByPos(0)), "c");
    ASSERT_EQ(ev.col_states_.used_num_, 1u);
    EXPECT_EQ(ev.col_states_.GetElemByPos(0), 3u);
    ASSERT_EQ(ev.datas_.used_num_, 1u);
    ASSERT_EQ(ev.datas_.GetElemByPos(0)->used_num_, 1u);
    const BufStr* value = ev.datas_.GetElemByPos(0)->GetElemByPos(0);
    ASSERT_EQ(value->used_num_, 1u);
    EXPECT_EQ(value->elems_[0]->str_, chunk.data() + 7 + 39);  // borrowed, not copied
    EXPECT_EQ(Text(*value), "7");
    EXPECT_EQ(ev.olds_.used_num_, 0u);
    EXPECT_EQ(ev.original_commit_ts_, 0u);
    EXPECT_EQ(ev.immediate_server_version_, 0u);
    EXPECT_EQ(ev.ev_len_, 69u);

    // The encoder writes the same bytes.
    EventDesc evd = Insert("d", "t", {{"c", 3}}, {{"7"}});
    EXPECT_EQ(EncodeBody(evd), chunk.substr(7));
}

// A mix of kinds and shapes; every text, count and number differs from its
// neighbours so that a field landing in the wrong place shows.
std::vector<EventDesc> SampleEvents() {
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

TEST(BlockReader, SampleEventsRoundTripInOneChunk) {
    Decoder d;
    for (const EventDesc& evd : SampleEvents()) {
        BlockList blocks;
        blocks.Add(evd);
        EXPECT_EQ(d.Decode(blocks.list().front()), evd) << getEventTypeStr(evd.type);
        EXPECT_EQ(d.ev.ev_len_, EncodeBody(evd).size() + 1);
    }
}

// Whatever the chunk size and placement, an event decodes exactly as its
// unsplit form does: every field boundary, length prefix and integer gets
// split somewhere across this sweep.
TEST(BlockReader, AnyChunkingDecodesLikeOneChunk) {
    const std::vector<EventDesc> events = SampleEvents();
    for (bool slot_record : {false, true}) {
        SCOPED_TRACE(RecordKind(slot_record));
        Decoder whole, split(slot_record);
        std::mt19937 rng(7);
        for (const EventDesc& evd : events) {
            BlockList one;
            const EventDesc expected = whole.Decode(one.Add(evd));
            ASSERT_EQ(expected, evd);
            const size_t body = EncodeBody(evd).size();
            for (uint32_t size = 1; size <= body + 1; ++size) {
                for (Placement placement : {Placement::kInOrder, Placement::kReversed,
                                            Placement::kShuffled, Placement::kSeparate}) {
                    ChunkLayout layout{{size}, placement, static_cast<uint32_t>(rng()), 5};
                    BlockList blocks(layout);
                    const char* first = blocks.Add(evd);
                    SCOPED_TRACE(std::string(getEventTypeStr(evd.type)) +
                                 " payload=" + std::to_string(size));
                    ASSERT_EQ(split.Decode(first), expected);
                    ASSERT_EQ(split.ev.ev_len_, body + 1);
                    // No text has more pieces than there are chunks.
                    const size_t chunks = blocks.lastChunkLens().size();
                    ASSERT_LE(split.ev.db_name_.used_num_, chunks);
                    ASSERT_LE(split.ev.sql_.used_num_, chunks);
                }
            }
            // Irregular sizes: random payloads from 0 to 9 bytes per chunk.
            for (int round = 0; round < 50; ++round) {
                std::vector<uint32_t> sizes;
                size_t left = body;
                while (left > 0) {
                    uint32_t s = std::min<uint32_t>(rng() % 10, static_cast<uint32_t>(left));
                    sizes.push_back(s);
                    left -= s;
                }
                const Placement placement = round % 2 ? Placement::kSeparate : Placement::kShuffled;
                BlockList blocks(ChunkLayout{{}, placement, static_cast<uint32_t>(rng())});
                const char* first = blocks.AddBody(static_cast<uint8_t>(evd.type),
                                                   EncodeBody(evd), sizes);
                ASSERT_EQ(split.Decode(first), expected) << "round " << round;
            }
        }
    }
}

TEST(BlockReader, RecordIsReusedAcrossEvents) {
    // A big update followed by a small insert into the same record: nothing
    // of the first may leak into the second.
    const std::vector<EventDesc> events = SampleEvents();
    for (bool slot_record : {false, true}) {
        SCOPED_TRACE(RecordKind(slot_record));
        Decoder d(slot_record);
        for (int pass = 0; pass < 2; ++pass) {
            for (const EventDesc& evd : events) {
                BlockList blocks(ChunkLayout{{3}});
                EXPECT_EQ(d.Decode(blocks.Add(evd)), evd);
            }
        }
    }
}

// A slot record's pools come from memory of its own, but the public
// operations still add heap-allocated elements to the same pools.  Both
// kinds must be usable side by side and each freed the right way when the
// pool goes (the address sanitizer checks the frees and leaks).
TEST(BlockReader, SlotRecordTakesHeapElementsBesideItsOwn) {
    MemSqlBuf pool;
    ASSERT_FALSE(pool.Reserve(2));
    SqlEvent& ev = *pool.GetElemByPos(1)->sql_ev_;
    ParseEvent parser;
    const std::vector<EventDesc> events = SampleEvents();
    std::vector<std::unique_ptr<BlockList>> keep;
    for (uint32_t chunk : {0u, 1u, 5u}) {
        for (const EventDesc& evd : events) {
            keep.emplace_back(new BlockList(chunk == 0 ? ChunkLayout{} : ChunkLayout{{chunk}}));
            GetEventFromBlock(&parser, keep.back()->Add(evd), &ev);
            ASSERT_EQ(ToDesc(ev), evd) << chunk;
            // Heap elements beside the pooled ones: more pieces, texts and
            // rows than the decoder made so far.
            StrWithLen piece = Piece("extra");
            for (int i = 0; i < 3; ++i) {
                ev.db_name_.Append(piece);
                ev.xid_.Append(piece);
            }
            ev.col_names_.Reserve(ev.col_names_.elems_.size() + 2);
            ev.col_names_.GetElemByPos(ev.col_names_.used_num_ - 1)->Append(piece);
            ev.datas_.Reserve(ev.datas_.elems_.size() + 1, ev.col_names_.used_num_ + 1);
            ev.olds_.Reserve(1, 4);
        }
    }
    // Wider than anything before: existing rows grow new texts from the
    // record's memory after the heap ones.
    BlockList wide(ChunkLayout{{2}});
    std::vector<Column> cols;
    Row row;
    for (int c = 0; c < 30; ++c) {
        cols.push_back({"c" + std::to_string(c), 3});
        row.push_back(std::string(c, 'v'));
    }
    const EventDesc big = Update("db", "t", cols, {row, row, row}, {row, row, row});
    GetEventFromBlock(&parser, wide.Add(big), &ev);
    EXPECT_EQ(ToDesc(ev), big);
}

// Rows of `cols` one-character-and-more values: row i holds "v<i>" in every
// column.
std::vector<Row> NumberedRows(size_t n, size_t cols) {
    std::vector<Row> rows(n, Row(cols));
    for (size_t i = 0; i < n; ++i) {
        for (size_t c = 0; c < cols; ++c) {
            rows[i][c] = "v" + std::to_string(i);
        }
    }
    return rows;
}

std::vector<Column> NumberedColumns(size_t cols) {
    std::vector<Column> out;
    for (size_t c = 0; c < cols; ++c) {
        out.push_back({"c" + std::to_string(c), 3});
    }
    return out;
}

// Chunk visits made while a slot record that went through `fill(n, record)`
// is destroyed with its pool.
template <typename Fill>
uint64_t TeardownVisits(size_t n, const Fill& fill) {
    auto pool = std::make_unique<MemSqlBuf>();
    EXPECT_FALSE(pool->Reserve(1));
    fill(n, *pool->GetElemByPos(0)->sql_ev_);
    const uint64_t before = RecordArena::chunkVisits();
    pool.reset();
    return RecordArena::chunkVisits() - before;
}

// Destroying a slot record costs in proportion to what it holds: a record
// four times as large takes about four times the chunk visits, never the
// sixteen times of a teardown that searches every chunk for every object.
TEST(SlotRecord, TeardownIsLinearInWhatTheRecordHolds) {
    using Fill = std::function<void(size_t, SqlEvent&)>;
    auto decode = [](SqlEvent& ev, const EventDesc& evd, ChunkLayout layout = {}) {
        BlockList blocks(layout);
        ParseEvent parser;
        GetEventFromBlock(&parser, blocks.Add(evd), &ev);
        ASSERT_EQ(ToDesc(ev), evd);
    };
    // Rows of one column, then the same rows with two: every row grows a
    // text after it was made.
    const Fill widened = [&](size_t n, SqlEvent& ev) {
        decode(ev, Insert("db", "t", NumberedColumns(1), NumberedRows(n, 1)));
        decode(ev, Insert("db", "t", NumberedColumns(2), NumberedRows(n, 2)));
    };
    const struct Shape {
        const char* name;
        Fill fill;
    } shapes[] = {
        {"one column, then two", widened},
        {"values split into several pieces",
         [&](size_t n, SqlEvent& ev) {
             decode(ev, Insert("db", "t", NumberedColumns(2), NumberedRows(n, 2)),
                    ChunkLayout{{2}});
         }},
        {"update rows, one column then two",
         [&](size_t n, SqlEvent& ev) {
             decode(ev, Update("db", "t", NumberedColumns(1), NumberedRows(n, 1),
                               NumberedRows(n, 1)));
             decode(ev, Update("db", "t", NumberedColumns(2), NumberedRows(n, 2),
                               NumberedRows(n, 2)));
         }},
        {"heap rows, texts and pieces beside the arena's",
         [&](size_t n, SqlEvent& ev) {
             widened(n, ev);
             StrWithLen piece = Piece("extra");
             for (size_t i = 0; i < n; ++i) {
                 ev.xid_.Append(piece);
             }
             ev.datas_.Reserve(n + n / 2, 3);
             for (size_t r = 0; r < ev.datas_.used_num_; ++r) {
                 ev.datas_.GetElemByPos(r)->GetElemByPos(2)->Append(piece);
             }
             decode(ev, Insert("db", "t", NumberedColumns(4), NumberedRows(2 * n, 4)),
                    ChunkLayout{{3}});
         }},
    };
    const size_t n = 1000;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const uint64_t small = TeardownVisits(n, shape.fill);
        const uint64_t large = TeardownVisits(4 * n, shape.fill);
        EXPECT_GT(small, 0u);
        EXPECT_LE(large, 5 * small) << "visits: " << small << " for " << n << " rows, "
                                    << large << " for " << 4 * n;
    }
}

// Where every piece of a record lies, as (offset in the event body, length),
// in record order.  The chain is walked here from `first` so that pointers
// into any chunk map back to the body.
using PiecePlaces = std::vector<std::pair<size_t, uint32_t>>;

struct Payload {
    const char* at;
    uint32_t len;
    size_t body_at;  // offset of its first byte in the event body
};

std::vector<Payload> PayloadsOf(const char* first) {
    std::vector<Payload> payloads;
    size_t body_at = 0;
    for (const char* c = first;;) {
        uint16_t id;
        uint32_t len;
        memcpy(&id, c, 2);
        memcpy(&len, c + 2, 4);
        const uint32_t head = c == first ? 7 : 6;
        const bool more = (id & 0x8000) != 0;
        const uint32_t n = len - head - (more ? 8 : 0);
        payloads.push_back({c + head, n, body_at});
        body_at += n;
        if (!more) {
            return payloads;
        }
        int64_t delta;
        memcpy(&delta, c + len - 8, 8);
        c += delta;
    }
}

// Decodes the event the way a caller that has the payloads one at a time
// does: the parser keeps its place from one Parser call to the next.
EventDesc FeedPayloads(ParseEvent& parser, SqlEvent& ev, const char* first) {
    ev.Reset();
    ev.type_ = static_cast<EventType>(static_cast<uint8_t>(first[6]));
    parser.Init(&ev);
    for (const Payload& p : PayloadsOf(first)) {
        parser.Parser(p.at, p.len);
    }
    return ToDesc(ev);
}

PiecePlaces PlacesOf(const SqlEvent& ev, const char* first) {
    const std::vector<Payload> payloads = PayloadsOf(first);
    PiecePlaces out;
    auto add = [&](const BufStr& text) {
        for (size_t i = 0; i < text.used_num_; ++i) {
            const StrWithLen& piece = *text.elems_[i];
            size_t at = SIZE_MAX;
            for (const Payload& p : payloads) {
                // An empty piece must point at a byte of a payload as well.
                const uint32_t len = std::max<uint32_t>(piece.len_, 1);
                if (piece.str_ >= p.at && piece.str_ + len <= p.at + p.len) {
                    at = p.body_at + static_cast<size_t>(piece.str_ - p.at);
                }
            }
            out.emplace_back(at, piece.len_);
        }
    };
    auto addList = [&](const NameStrList& list) {
        for (size_t i = 0; i < list.used_num_; ++i) {
            add(*list.elems_[i]);
        }
    };
    add(ev.db_name_);
    add(ev.tb_name_);
    add(ev.gtid_);
    add(ev.sql_);
    addList(ev.col_names_);
    for (const RowStrList* rows : {&ev.datas_, &ev.olds_}) {
        for (size_t r = 0; r < rows->used_num_; ++r) {
            addList(*rows->elems_[r]);
        }
    }
    add(ev.xid_);
    return out;
}

// The pieces a split into chunks must give: each piece of the unsplit event
// cut at the chunk boundaries, keeping the non-empty parts; an empty text
// keeps its one empty piece.
PiecePlaces CutAt(const PiecePlaces& whole, const std::vector<uint32_t>& payloads) {
    std::vector<size_t> cuts;
    size_t at = 0;
    for (uint32_t p : payloads) {
        at += p;
        cuts.push_back(at);
    }
    PiecePlaces out;
    for (const auto& piece : whole) {
        if (piece.second == 0) {
            out.push_back(piece);
            continue;
        }
        size_t from = piece.first;
        const size_t to = piece.first + piece.second;
        for (size_t cut : cuts) {
            if (cut > from && cut < to) {
                out.emplace_back(from, static_cast<uint32_t>(cut - from));
                from = cut;
            }
        }
        out.emplace_back(from, static_cast<uint32_t>(to - from));
    }
    return out;
}

// Two and three chunks split at every byte of the body, each chunk in its own
// exactly sized allocation: fields and length prefixes end exactly at a
// chunk's end or cross it at every byte, an empty chunk sits at every place,
// and the last chunk carries trailing bytes past the layout (a whole integer
// and a part of one).  The record must hold the same values in the same
// pieces as when the event is one chunk, whether the reader follows the
// chain or the parser is fed the payloads one at a time.
TEST(BlockReader, EverySplitPointGivesTheSamePieces) {
    for (bool slot_record : {false, true}) {
        SCOPED_TRACE(RecordKind(slot_record));
        Decoder whole, split(slot_record), fed(slot_record);
        for (const EventDesc& evd : SampleEvents()) {
            for (const std::string& extra : {std::string(), std::string("\x01\x02\x03\x04", 4),
                                             std::string("\x05\x06", 2)}) {
                const std::string body = EncodeBody(evd) + extra;
                const uint32_t len = static_cast<uint32_t>(body.size());
                BlockList one(ChunkLayout{{}, Placement::kSeparate});
                const char* first = one.AddBody(static_cast<uint8_t>(evd.type), body);
                ASSERT_EQ(whole.Decode(first), evd);
                const PiecePlaces places = PlacesOf(whole.ev, first);
                for (uint32_t b = 0; b <= len; ++b) {
                    for (const std::vector<uint32_t>& payloads :
                         {std::vector<uint32_t>{b, len - b}, std::vector<uint32_t>{b, 0, len - b},
                          std::vector<uint32_t>{0, b, len - b, 0}}) {
                        SCOPED_TRACE(std::string(getEventTypeStr(evd.type)) + " split at " +
                                     std::to_string(b) + " of " + std::to_string(len) + " in " +
                                     std::to_string(payloads.size()) + " chunks, " +
                                     std::to_string(extra.size()) + " trailing bytes");
                        BlockList blocks(ChunkLayout{{}, Placement::kSeparate});
                        const char* chain =
                            blocks.AddBody(static_cast<uint8_t>(evd.type), body, payloads);
                        ASSERT_EQ(split.Decode(chain), evd);
                        ASSERT_EQ(split.ev.ev_len_, len + 1u);
                        ASSERT_EQ(PlacesOf(split.ev, chain), CutAt(places, payloads));
                        ASSERT_EQ(FeedPayloads(fed.parser, fed.ev, chain), evd);
                        ASSERT_EQ(PlacesOf(fed.ev, chain), CutAt(places, payloads));
                    }
                }
            }
        }
    }
}

TEST(BlockReader, ChainLengthsAndEventLength) {
    // Three chunks of 40, 30 and 20 bytes carry 25, 16 and 14 payload bytes.
    EventDesc evd = Ddl(EventType::T_CREATE_DB, "db", "", "create database db");
    std::string body = EncodeBody(evd);
    ASSERT_EQ(body.size(), 64u);
    body.resize(55);  // the reader takes what is there
    BlockList blocks;
    const char* first = blocks.AddBody(3, body, {25, 16, 14});
    EXPECT_EQ(blocks.lastChunkLens(), (std::vector<uint32_t>{40, 30, 20}));
    Decoder d;
    d.Decode(first);
    EXPECT_EQ(d.ev.ev_len_, 56u);

    // An only chunk of length 8 carries one payload byte.
    BlockList tiny;
    const char* only = tiny.AddBody(3, std::string(1, '\x02'), {1});
    EXPECT_EQ(tiny.lastChunkLens(), (std::vector<uint32_t>{8}));
    d.Decode(only);
    EXPECT_EQ(d.ev.ev_len_, 2u);
    EXPECT_EQ(d.ev.db_name_.used_num_, 0u);
}

TEST(BlockReader, NegativeDistanceIsFollowed) {
    EventDesc evd = Insert("db", "t", {{"a", 3}}, {{"12345"}});
    BlockList blocks(ChunkLayout{{10}, Placement::kReversed, 1, 0});
    const char* first = blocks.Add(evd);
    int64_t delta;
    memcpy(&delta, first + blocks.lastChunkLens()[0] - 8, 8);
    EXPECT_LT(delta, 0);
    Decoder d;
    EXPECT_EQ(d.Decode(first), evd);
}

TEST(BlockReader, SplitPrefixesAndIntegers) {
    EventDesc evd = Ddl(EventType::T_CREATE_TABLE, "db", "tbl", "create table tbl (a int)");
    evd.xid = "x";
    evd.original_commit_ts = 0xA1A2A3A4A5A6A7A8ull;
    const std::string body = EncodeBody(evd);
    // Offsets in the body: db prefix at 0; original_commit_ts after the xid.
    const uint32_t ts_at = 4 + 2 + 4 + 3 + 4 + 0 + 4 + 24 + 4 + 1;
    const uint32_t len = static_cast<uint32_t>(body.size());
    struct Case {
        const char* what;
        std::vector<uint32_t> payloads;
    } cases[] = {
        {"text prefix 1+3", {1, len - 1}},
        {"Int8 5+3", {ts_at + 5, len - ts_at - 5}},
        {"chunk ends after a prefix", {4, len - 4}},
        {"chunks without payload", {ts_at, 0, 0, len - ts_at}},
        {"Int4 2+2 at the very end", {len - 2, 2}},
    };
    Decoder d;
    for (const Case& c : cases) {
        BlockList blocks;
        EXPECT_EQ(d.Decode(blocks.AddBody(3, body, c.payloads)), evd) << c.what;
    }
    // A chunk that ends right after the prefix contributes no piece.
    BlockList blocks;
    d.Decode(blocks.AddBody(3, body, {4, len - 4}));
    EXPECT_EQ(d.ev.db_name_.used_num_, 1u);
}

TEST(BlockReader, TextSplitIntoThreePieces) {
    EventDesc evd = Insert("db", "t", {{"v", 253}}, {{"0123456789"}});
    const std::string body = EncodeBody(evd);
    const uint32_t value_at = static_cast<uint32_t>(body.find("0123456789"));
    const uint32_t len = static_cast<uint32_t>(body.size());
    BlockList blocks;
    const char* first = blocks.AddBody(13, body, {value_at + 4, 3, 3, len - value_at - 10});
    Decoder d;
    EXPECT_EQ(d.Decode(first), evd);
    const BufStr* value = d.ev.datas_.GetElemByPos(0)->GetElemByPos(0);
    ASSERT_EQ(value->used_num_, 3u);
    EXPECT_EQ(std::string(value->elems_[0]->str_, value->elems_[0]->len_), "0123");
    EXPECT_EQ(std::string(value->elems_[1]->str_, value->elems_[1]->len_), "456");
    EXPECT_EQ(std::string(value->elems_[2]->str_, value->elems_[2]->len_), "789");
}

TEST(BlockReader, UpdateImagesGoToOldsAndDatas) {
    EventDesc evd = Update("db", "t", {{"a", 3}, {"b", 3}}, {{"v1", "v2"}, {"v5", "v6"}},
                            {{"v3", "v4"}, {"v7", "v8"}});
    evd.xid = "the-xid";
    Decoder d;
    for (uint32_t size : {0u, 1u, 6u}) {
        BlockList blocks(size == 0 ? ChunkLayout{} : ChunkLayout{{size}});
        d.Decode(blocks.Add(evd));
        EXPECT_EQ(Rows(d.ev.olds_), (std::vector<Row>{{"v1", "v2"}, {"v5", "v6"}}));
        EXPECT_EQ(Rows(d.ev.datas_), (std::vector<Row>{{"v3", "v4"}, {"v7", "v8"}}));
        EXPECT_EQ(Text(d.ev.xid_), "the-xid");  // field 2N + 6 + 8 = 18
    }
}

TEST(BlockReader, InsertWithoutRows) {
    EventDesc evd = Insert("db", "t", {{"a", 3}}, {});
    evd.xid = "5";
    evd.immediate_server_version = 3;
    Decoder d;
    BlockList blocks;
    EXPECT_EQ(d.Decode(blocks.Add(evd)), evd);
    EXPECT_EQ(d.ev.datas_.used_num_, 0u);
    EXPECT_EQ(Text(d.ev.xid_), "5");
}

TEST(BlockReader, TrailingBytesAreIgnored) {
    EventDesc evd = Delete("db", "t", {{"a", 3}}, {{"1"}});
    evd.immediate_server_version = 77;
    Decoder d;
    for (const std::string& extra : {std::string("\x01\x02\x03\x04", 4), std::string("\x09", 1),
                                     std::string(11, '\x7f')}) {
        BlockList blocks(ChunkLayout{{5}});
        EXPECT_EQ(d.Decode(blocks.AddBody(15, EncodeBody(evd) + extra)), evd);
    }
}

TEST(BlockReader, UndefinedTypeUsesDdlLayout) {
    EventDesc evd = Ddl(static_cast<EventType>(200), "a", "b", "c");
    evd.xid = "x";
    evd.immediate_commit_ts = 5;
    Decoder d;
    BlockList blocks;
    EXPECT_EQ(d.Decode(blocks.Add(evd)), evd);
    EXPECT_EQ(static_cast<int>(d.ev.type_), 200);
    EXPECT_EQ(d.ev.col_names_.used_num_, 0u);
}

TEST(BlockReader, GtidSetReader) {
    Decoder d;
    BlockList insert;
    d.Decode(insert.Add(Insert("keep", "me", {{"a", 3}}, {{"1"}})));
    BlockList blocks;
    const char* not_gtid = blocks.Add(Insert("other", "t", {{"a", 3}}, {{"2"}}));
    EXPECT_TRUE(GetGtidSetEventFromBlock(&d.parser, not_gtid, &d.ev));
    EXPECT_EQ(Text(d.ev.db_name_), "keep");  // untouched

    const char* gtid = blocks.Add(GtidSet("uuid:1-5"));
    EXPECT_FALSE(GetGtidSetEventFromBlock(&d.parser, gtid, &d.ev));
    EXPECT_EQ(ToDesc(d.ev), GtidSet("uuid:1-5"));
}

// ----------------------------------------------------------------- broken blocks

// Writes one raw chunk: id, len, then `rest`, padded with zeros to `len`
// (at least the bytes given).
std::string RawChunk(uint16_t id, uint32_t len, const std::string& rest) {
    std::string c(6, '\0');
    memcpy(&c[0], &id, 2);
    memcpy(&c[2], &len, 4);
    c += rest;
    if (c.size() < len) {
        c.resize(len, '\0');
    }
    return c;
}

std::string Delta(int64_t d) { return std::string(reinterpret_cast<const char*>(&d), 8); }

TEST(BlockReaderDeath, BrokenChunksStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string body = EncodeBody(Insert("d", "t", {{"c", 3}}, {{"7"}}));
    Decoder d;

    // Only chunk of 7 bytes or less.
    std::string seven = RawChunk(1, 7, "\x0d");
    EXPECT_DEATH(d.Decode(seven.data()), "len > 7");
    std::string zero_id = RawChunk(0, 75, "\x0d" + body);
    EXPECT_DEATH(d.Decode(zero_id.data()), "id != 0");
    std::string zero_len = RawChunk(1, 0, "\x0d" + body);
    EXPECT_DEATH(d.Decode(zero_len.data()), "len != 0");

    // A row event whose column count is 0.
    EventDesc no_cols = Insert("d", "t", {}, {});
    BlockList blocks;
    EXPECT_DEATH(d.Decode(blocks.Add(no_cols)), "str_len_ != 0");

    // A continued chunk whose distance is 0.
    std::string zero_delta = RawChunk(0x8001, 20, "\x0d" + body.substr(0, 5) + Delta(0));
    EXPECT_DEATH(d.Decode(zero_delta.data()), "p_delta != 0");
}

// A chunk shorter than its place in the chain allows would make the payload
// length wrap around; the reader must stop before reading outside it.
TEST(BlockReaderDeath, ShortChunkInChainStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Decoder d;
    // First of several: 15 bytes at least (header, type byte, delta).
    std::string first14 = RawChunk(0x8001, 14, "\x0d");
    EXPECT_DEATH(d.Decode(first14.data()), "len >= 15");

    // A first chunk without payload, followed right after it by a middle
    // chunk of 13 bytes (14 at least: header and delta).
    const std::string first = RawChunk(0x8001, 15, "\x0d" + Delta(15));
    std::string middle13 = first + RawChunk(0x8002, 13, "") + RawChunk(2, 6, "");
    EXPECT_DEATH(d.Decode(middle13.data()), "len >= 14");

    // Last chunk of 5 bytes (6 at least: the header).
    std::string last5 = first + RawChunk(2, 5, "");
    EXPECT_DEATH(d.Decode(last5.data()), "len >= 6");

    // The smallest lengths themselves are fine: an event of empty chunks
    // ends up as an empty record.
    std::string smallest = first + RawChunk(0x8002, 14, std::string(8, '\0')) + RawChunk(2, 6, "");
    memcpy(&smallest[15 + 6], Delta(14).data(), 8);
    d.Decode(smallest.data());
    EXPECT_EQ(d.ev.ev_len_, 1u);
    EXPECT_EQ(d.ev.db_name_.used_num_, 0u);
}

TEST(SqlEvent, ResetKeepsTypeAndZeroesCounts) {
    Decoder d;
    BlockList blocks;
    EventDesc evd = Update("db", "t", {{"a", 3}}, {{"1"}}, {{"2"}});
    evd.original_commit_ts = 5;
    d.Decode(blocks.Add(evd));
    d.ev.Reset();
    EXPECT_EQ(d.ev.type_, EventType::T_UPDATE);
    for (const BufStr* t : {&d.ev.db_name_, &d.ev.tb_name_, &d.ev.gtid_, &d.ev.sql_, &d.ev.xid_}) {
        EXPECT_EQ(t->used_num_, 0u);
    }
    EXPECT_EQ(d.ev.col_names_.used_num_, 0u);
    EXPECT_EQ(d.ev.col_states_.used_num_, 0u);
    EXPECT_EQ(d.ev.datas_.used_num_, 0u);
    EXPECT_EQ(d.ev.olds_.used_num_, 0u);
    EXPECT_EQ(d.ev.original_commit_ts_, 0u);
    EXPECT_EQ(d.ev.ev_len_, 0u);
}
