// The timed work of events_bench (see events_bench_cases.h), built per ABI.
#include "events_bench_cases.h"

#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "block_util.h"
#include "host/event_encoder.h"

using namespace tovrin;
using namespace tovrin::testhost;

namespace eventsbench {

namespace {

EventDesc TypicalInsert(int i) {
    std::vector<Column> cols;
    Row row;
    for (int c = 0; c < 10; ++c) {
        cols.push_back({"c" + std::to_string(c), 3});
        row.push_back("v" + std::to_string((i + c) % 10));
    }
    EventDesc ev = Insert("shop", "orders", cols, {row});
    // Each event gets a distinct commit timestamp by adding `i`, so events built for a list differ
    // from one another.
    ev.original_commit_ts = 1700000000000000ull + i;
    return ev;
}

// Reads through memcpy, so a field at any byte offset of the body can be read without an aligned
// pointer cast.
template <typename T>
T load(const char* p) {
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

struct Span {
    const char* p;
    uint32_t len;
};

}  // namespace

bool OldStringAbi() { return _GLIBCXX_USE_CXX11_ABI == 0; }

size_t BodyBytes() { return EncodeBody(TypicalInsert(1)).size(); }

// `blocks` is chunked as the caller asked and feeds DecodeNext, while `one_chunk` always uses the
// default layout, so FlatWalk gets one contiguous body whatever `payload` is.
struct Decoding {
    explicit Decoding(uint32_t payload)
        : blocks(payload == 0 ? ChunkLayout{} : ChunkLayout{{payload}}) {}

    BlockList blocks;
    BlockList one_chunk;
    const char* block = nullptr;
    const char* body = nullptr;  // payload of the one-chunk copy
    size_t body_len = 0;
    ParseEvent parser;
    std::vector<std::unique_ptr<SqlEvent>> records;
    // Index of the record DecodeNext fills next; it wraps to 0 after the last record.
    size_t next = 0;
    // FlatWalk writes into this array without a bounds check; the typical insert fills 39 of its
    // 64 entries.
    std::vector<Span> spans;
};

Decoding* NewDecoding(uint32_t payload, size_t records) {
    auto* d = new Decoding(payload);
    d->block = d->blocks.Add(TypicalInsert(1));
    d->body = d->one_chunk.Add(TypicalInsert(1)) + 7;
    d->body_len = BodyBytes();
    // Each record decodes the event once here, so the timed decodes reuse grown pools rather than
    // allocating.
    for (size_t i = 0; i < records; ++i) {
        d->records.emplace_back(new SqlEvent);
        GetEventFromBlock(&d->parser, d->block, d->records.back().get());
    }
    d->spans.resize(64);
    return d;
}

void FreeDecoding(Decoding* d) { delete d; }

size_t ChunkCount(const Decoding* d) { return d->blocks.lastChunkLens().size(); }

// Records are used round robin; with 3 records the order is 0, 1, 2, 0, and with 1 record it is
// always the same one.
size_t DecodeNext(Decoding* d) {
    SqlEvent* ev = d->records[d->next].get();
    if (++d->next == d->records.size()) {
        d->next = 0;
    }
    GetEventFromBlock(&d->parser, d->block, ev);
    return ev->ev_len_;
}

// Walks the body as 4 length-prefixed texts, a column count, one name text per column, a 4-byte
// field per column, a row count, rows×cols value texts, one more text, then fields of 8, 8, 4 and
// 4 bytes. For the typical insert that is 4+10+10+10+1+4 = 39 spans, and k is returned.
size_t FlatWalk(Decoding* d) {
    const char* p = d->body;
    Span* out = d->spans.data();
    size_t k = 0;
    auto text = [&] {
        const uint32_t n = load<uint32_t>(p);
        out[k++] = {p + 4, n};
        p += 4 + n;
    };
    for (int i = 0; i < 4; ++i) {
        text();
    }
    const uint32_t cols = load<uint32_t>(p);
    p += 4;
    for (uint32_t c = 0; c < cols; ++c) {
        text();
    }
    for (uint32_t c = 0; c < cols; ++c) {
        out[k++] = {p, 4};
        p += 4;
    }
    const uint32_t rows = load<uint32_t>(p);
    p += 4;
    for (uint32_t v = 0; v < rows * cols; ++v) {
        text();
    }
    text();
    out[k++] = {p, 8};
    out[k++] = {p + 8, 8};
    out[k++] = {p + 16, 4};
    out[k++] = {p + 20, 4};
    return k;
}

double HeapBytesPerSlot(size_t slots) {
    BlockList blocks;
    const char* block = blocks.Add(TypicalInsert(1));
    ParseEvent parser;
    MemSqlBuf pool;
    // uordblks is the allocator's count of bytes in use, so the difference covers the reserved
    // slots and everything the decodes allocated.
    const size_t before = mallinfo2().uordblks;
    pool.Reserve(slots);
    for (size_t i = 0; i < slots; ++i) {
        GetEventFromBlock(&parser, block, pool.GetElemByPos(i)->sql_ev_);
    }
    // The pool's own index (one pointer per slot) is part of the slots' cost.
    const size_t after = mallinfo2().uordblks;
    return static_cast<double>(after - before) / static_cast<double>(slots);
}

namespace {

// Heap bytes of a vector's buffer: the allocator's chunk, header included.
template <typename T>
size_t BufferBytes(const std::vector<T>& v) {
    // An empty vector with no capacity holds no buffer and counts 0. Otherwise the count is the
    // chunk's usable size plus one size_t for the allocator's header.
    return v.capacity() == 0 ? 0 : malloc_usable_size(const_cast<T*>(v.data())) + sizeof(size_t);
}

size_t TextBytes(const BufStr& text) {
    return text.elems_.size() * sizeof(StrWithLen) + BufferBytes(text.elems_);
}

size_t TextListBytes(const NameStrList& list) {
    size_t bytes = BufferBytes(list.elems_);
    for (const BufStr* text : list.elems_) {
        bytes += sizeof(BufStr) + TextBytes(*text);
    }
    return bytes;
}

size_t RowListBytes(const RowStrList& rows) {
    size_t bytes = BufferBytes(rows.elems_);
    for (const NameStrList* row : rows.elems_) {
        bytes += sizeof(NameStrList) + TextListBytes(*row);
    }
    return bytes;
}

}  // namespace

double TypeFloorBytesPerSlot() {
    BlockList blocks;
    ParseEvent parser;
    MemSqlBuf pool;
    pool.Reserve(1);
    // The reference is taken before the decode, but it names the slot's record, so the sizes below
    // are read after the decode has filled it.
    const SqlEvent& ev = *pool.GetElemByPos(0)->sql_ev_;
    GetEventFromBlock(&parser, blocks.Add(TypicalInsert(1)), pool.GetElemByPos(0)->sql_ev_);
    size_t bytes = sizeof(MemSqlEv) + sizeof(MemSqlEv*) + sizeof(SqlEvent);
    for (const BufStr* text : {&ev.db_name_, &ev.tb_name_, &ev.gtid_, &ev.sql_, &ev.xid_}) {
        bytes += TextBytes(*text);
    }
    bytes += TextListBytes(ev.col_names_) + BufferBytes(ev.col_states_.elems_);
    bytes += RowListBytes(ev.datas_) + RowListBytes(ev.olds_);
    return static_cast<double>(bytes);
}

namespace {

// The list is cached in a static and rebuilt only when a different event count is asked for.
// Handles with equal counts therefore share one list.
const BlockList& SharedList(size_t events) {
    static std::unique_ptr<BlockList> list;
    if (!list || list->size() != events) {
        list.reset(new BlockList(ChunkLayout{{}, Placement::kInOrder, 1, 0}));
        for (size_t i = 0; i < events; ++i) {
            list->Add(TypicalInsert(static_cast<int>(i)));
        }
    }
    return *list;
}

}  // namespace

struct Handle {
    const BlockList* blocks;
    std::unique_ptr<ParallelParseEvent> handle;
};

static void waitAll(ParallelParseEvent& handle) {
    // Polls each used slot every 200 µs until its state is set. It only returns once every slot
    // the last Parse used is ready.
    for (size_t i = 0; i < handle.sql_buf_->used_num_; ++i) {
        MemSqlEv* slot = handle.sql_buf_->GetElemByPos(i);
        while (!slot->GetState()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

Handle* NewHandle(int workers, size_t events) {
    auto* h = new Handle{&SharedList(events), std::unique_ptr<ParallelParseEvent>(
                                                   new ParallelParseEvent(workers))};
    h->handle->Init();
    h->handle->Parse(h->blocks->list());
    waitAll(*h->handle);
    return h;
}

void FreeHandle(Handle* h) { delete h; }

double CountListSeconds(Handle* h) {
    const auto start = std::chrono::steady_clock::now();
    const size_t n = h->blocks->list().size();
    // Only the size() call is timed. The comparison with used_num_ happens after the clock stops.
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (n != h->handle->sql_buf_->used_num_) {
        return -1;
    }
    return took.count();
}

double ParseAndWait(Handle* h) {
    const auto start = std::chrono::steady_clock::now();
    h->handle->Parse(h->blocks->list());
    // The clock stops when Parse returns, so the workers' decoding that waitAll waits for is not
    // counted.
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    waitAll(*h->handle);
    return took.count();
}

namespace {

// The two inserts of DestroySlotSeconds, encoded once per row count.
struct WideningInserts {
    explicit WideningInserts(size_t n) : rows(n) {
        // Builds the one-column insert first, then the two-column one. Each cell holds its row
        // index; with rows=2 that gives {"0"},{"1"}, then {"0","0"},{"1","1"}.
        for (size_t cols : {1, 2}) {
            std::vector<Column> columns;
            for (size_t c = 0; c < cols; ++c) {
                columns.push_back({"c" + std::to_string(c), 3});
            }
            std::vector<Row> values(rows, Row(cols));
            for (size_t r = 0; r < rows; ++r) {
                for (size_t c = 0; c < cols; ++c) {
                    values[r][c] = std::to_string(r);
                }
            }
            events.push_back(blocks.Add(Insert("shop", "orders", columns, values)));
        }
    }

    size_t rows;
    BlockList blocks;
    std::vector<const char*> events;
};

}  // namespace

double DestroySlotSeconds(size_t rows) {
    static std::unique_ptr<WideningInserts> inserts;
    // Encoded inserts are cached per row count, so repeated calls with the same `rows` skip
    // rebuilding them.
    if (!inserts || inserts->rows != rows) {
        inserts.reset(new WideningInserts(rows));
    }
    auto pool = std::make_unique<MemSqlBuf>();
    pool->Reserve(1);
    ParseEvent parser;
    for (const char* ev : inserts->events) {
        // Both inserts decode into slot 0 in turn, so the second decode reuses the first's rows
        // and grows each by one text.
        GetEventFromBlock(&parser, ev, pool->GetElemByPos(0)->sql_ev_);
    }
    const auto start = std::chrono::steady_clock::now();
    // Only the pool's destruction, including the record's rows and texts, falls between the two
    // clock reads.
    pool.reset();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

}  // namespace eventsbench
