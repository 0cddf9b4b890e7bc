// Slot records: pools grown from the record's own arena beside heap
// elements, and their teardown.
#include "block_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "events/record_arena.h"
#include "events/record_test_support.h"

using namespace tovrin;
using namespace tovrin::testhost;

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
