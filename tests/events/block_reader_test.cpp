// The block reader: chunk chains, field layouts and split fields.
#include "block_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>

#include "events/record_test_support.h"

using namespace tovrin;
using namespace tovrin::testhost;

namespace {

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

}  // namespace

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
