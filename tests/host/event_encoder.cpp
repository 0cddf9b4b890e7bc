/*
 * Turns EventDesc values into an event body and lays each body out in memory as a chain of chunks
 * that a BlockList owns. EncodeBody writes length-prefixed strings and fixed-width numbers in host
 * byte order. Add encodes, split cuts the body by the layout's payload sizes, and AddBody computes
 * each chunk's length and places the chunks. They go either in separate allocations or in one
 * region, in order, reversed or shuffled, with random gaps. writeChunk then fills in each chunk's
 * id, length, type byte, payload and signed distance to the next chunk. next_id_ and rng_ carry
 * over from one event to the next, so ids and placements depend on the order of Add calls.
 */
#include "host/event_encoder.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>

namespace tovrin {
namespace testhost {

namespace {

// Set in the id of every chunk except the last, so the reader knows another chunk follows.
const uint16_t kContinued = 0x8000;
// Every non-final chunk ends in an int64 distance; chunk lengths below add this many bytes for it.
const uint32_t kDelta = 8;  // width of the trailing signed distance

// T_GTIDSET counts as a row kind, so its body carries the column and row section (GtidSet gives it
// one column and no rows).
bool isRowKind(EventType type) {
    return type == EventType::T_INSERT || type == EventType::T_UPDATE ||
           type == EventType::T_DELETE || type == EventType::T_GTIDSET;
}

// Appends the raw bytes of v in host byte order, e.g. a uint32_t always adds exactly 4 bytes.
template <typename T>
void put(std::string& out, T v) {
    char b[sizeof(T)];
    memcpy(b, &v, sizeof(T));
    out.append(b, sizeof(T));
}

// Length prefix first, so an empty string encodes as just the four bytes of a zero length.
void putStr(std::string& out, const std::string& s) {
    put<uint32_t>(out, static_cast<uint32_t>(s.size()));
    out.append(s);
}

template <typename T>
void store(char* p, T v) {
    memcpy(p, &v, sizeof(T));
}

}  // namespace

bool operator==(const Column& a, const Column& b) {
    return a.name == b.name && a.state == b.state;
}

bool operator==(const EventDesc& a, const EventDesc& b) {
    return a.type == b.type && a.db == b.db && a.table == b.table && a.gtid == b.gtid &&
           a.sql == b.sql && a.columns == b.columns && a.rows == b.rows && a.olds == b.olds &&
           a.xid == b.xid && a.original_commit_ts == b.original_commit_ts &&
           a.immediate_commit_ts == b.immediate_commit_ts &&
           a.original_server_version == b.original_server_version &&
           a.immediate_server_version == b.immediate_server_version;
}

EventDesc Ddl(EventType type, const std::string& db, const std::string& table,
              const std::string& sql) {
    EventDesc ev;
    ev.type = type;
    ev.db = db;
    ev.table = table;
    ev.sql = sql;
    return ev;
}

static EventDesc rowEvent(EventType type, const std::string& db, const std::string& table,
                          const std::vector<Column>& columns, const std::vector<Row>& rows) {
    EventDesc ev;
    ev.type = type;
    ev.db = db;
    ev.table = table;
    ev.columns = columns;
    ev.rows = rows;
    return ev;
}

EventDesc Insert(const std::string& db, const std::string& table,
                 const std::vector<Column>& columns, const std::vector<Row>& rows) {
    return rowEvent(EventType::T_INSERT, db, table, columns, rows);
}

EventDesc Delete(const std::string& db, const std::string& table,
                 const std::vector<Column>& columns, const std::vector<Row>& rows) {
    return rowEvent(EventType::T_DELETE, db, table, columns, rows);
}

EventDesc Update(const std::string& db, const std::string& table,
                 const std::vector<Column>& columns, const std::vector<Row>& olds,
                 const std::vector<Row>& news) {
    EventDesc ev = rowEvent(EventType::T_UPDATE, db, table, columns, news);
    ev.olds = olds;
    return ev;
}

EventDesc GtidSet(const std::string& gtid) {
    EventDesc ev;
    ev.type = EventType::T_GTIDSET;
    ev.gtid = gtid;
    ev.columns = {{"gtid_set", 0}};
    return ev;
}

// Field order: db, table, gtid, sql; for row kinds the column count, all names, all states, the
// row count, then the rows; finally xid, two 64-bit timestamps and two 32-bit versions. Example:
// an insert with 2 columns and 1 row writes count 2, two names, two states, count 1, two values.
std::string EncodeBody(const EventDesc& ev) {
    std::string out;
    putStr(out, ev.db);
    putStr(out, ev.table);
    putStr(out, ev.gtid);
    putStr(out, ev.sql);
    if (isRowKind(ev.type)) {
        const size_t n = ev.columns.size();
        // Checked before the loop below indexes olds[r], which would otherwise read past the end.
        if (ev.type == EventType::T_UPDATE && ev.olds.size() != ev.rows.size()) {
            throw std::invalid_argument("update needs one before-image per row");
        }
        put<uint32_t>(out, static_cast<uint32_t>(n));
        for (const Column& c : ev.columns) {
            putStr(out, c.name);
        }
        for (const Column& c : ev.columns) {
            put<uint32_t>(out, c.state);
        }
        put<uint32_t>(out, static_cast<uint32_t>(ev.rows.size()));
        auto putRow = [&](const Row& row) {
            // An empty row list is fine: it writes a row count of 0 and no values.
            if (row.size() != n) {
                throw std::invalid_argument("row width differs from the column count");
            }
            for (const std::string& v : row) {
                putStr(out, v);
            }
        };
        // For an update the before-image of row r directly precedes its after-image.
        for (size_t r = 0; r < ev.rows.size(); ++r) {
            if (ev.type == EventType::T_UPDATE) {
                putRow(ev.olds[r]);
            }
            putRow(ev.rows[r]);
        }
    }
    putStr(out, ev.xid);
    put<uint64_t>(out, ev.original_commit_ts);
    put<uint64_t>(out, ev.immediate_commit_ts);
    put<uint32_t>(out, ev.original_server_version);
    put<uint32_t>(out, ev.immediate_server_version);
    return out;
}

// rng_ is seeded from layout_.seed after the move; this works because layout_ is declared before
// rng_ and so is initialized first.
BlockList::BlockList(ChunkLayout layout) : layout_(std::move(layout)), rng_(layout_.seed) {}

char* BlockList::Add(const EventDesc& ev) {
    return AddBody(static_cast<uint8_t>(ev.type), EncodeBody(ev));
}

char* BlockList::AddBody(uint8_t type, const std::string& body) {
    return AddBody(type, body, split(body.size()));
}

// Example: payloads {5, 3} and a body of 10 bytes give 5, 3, 2; payloads {16} and 40 bytes give
// 16, 16, 8. A body of 0 bytes still yields one chunk of size 0 because the loop runs once.
std::vector<uint32_t> BlockList::split(size_t body_len) const {
    if (layout_.payloads.empty()) {
        return {static_cast<uint32_t>(body_len)};
    }
    std::vector<uint32_t> sizes;
    size_t left = body_len;
    size_t i = 0;
    do {
        // The index is clamped to the last entry, so the last size repeats for the rest of the
        // body.
        uint32_t want = layout_.payloads[std::min(i, layout_.payloads.size() - 1)];
        // A 0 is raised to 1 so each pass consumes at least one byte and the loop ends.
        want = std::max<uint32_t>(want, 1);
        uint32_t take = static_cast<uint32_t>(std::min<size_t>(want, left));
        sizes.push_back(take);
        left -= take;
        ++i;
    } while (left > 0);
    return sizes;
}

// Chunk layout: 2-byte id, 4-byte total chunk length, a type byte at offset 6 in the first chunk
// only, the payload, then for non-final chunks the int64 distance in the last 8 bytes.
void BlockList::writeChunk(char* c, size_t i, size_t k, uint32_t len, uint8_t type,
                           const std::string& body, size_t body_pos, uint32_t payload,
                           int64_t delta) {
    uint16_t id = next_id_;
    // Cycles 1..0x7FFF (after 0x7FFF, 0x7FFF % 0x7FFF + 1 = 1), so the high bit stays free for
    // kContinued.
    next_id_ = static_cast<uint16_t>(next_id_ % 0x7FFF + 1);  // 1..0x7FFF, never 0
    if (i + 1 < k) {
        id |= kContinued;
    }
    store<uint16_t>(c, id);
    store<uint32_t>(c + 2, len);
    size_t at = 6;
    if (i == 0) {
        c[6] = static_cast<char>(type);
        at = 7;
    }
    memcpy(c + at, body.data() + body_pos, payload);
    if (i + 1 < k) {
        store<int64_t>(c + len - kDelta, delta);
    }
}

// Zero-sized payloads are accepted here, unlike in split, so tests can build chunks without
// payload.
char* BlockList::AddBody(uint8_t type, const std::string& body,
                         const std::vector<uint32_t>& payloads) {
    if (payloads.empty() ||
        std::accumulate(payloads.begin(), payloads.end(), size_t(0)) != body.size()) {
        throw std::invalid_argument("chunk payloads must add up to the body size");
    }
    const size_t k = payloads.size();
    std::vector<uint32_t> lens(k);
    for (size_t i = 0; i < k; ++i) {
        // Example: payloads {16, 16, 8} give lengths 7+16+8=31, 6+16+8=30 and 6+8=14.
        uint32_t header = i == 0 ? 7 : 6;
        uint32_t tail = i + 1 < k ? kDelta : 0;
        lens[i] = header + payloads[i] + tail;
    }

    // Each chunk gets an allocation of exactly its length, so the distance is the difference
    // between two unrelated heap addresses.
    if (layout_.placement == Placement::kSeparate) {
        std::vector<char*> chunks(k);
        for (size_t i = 0; i < k; ++i) {
            regions_.emplace_back(new char[lens[i]]);
            chunks[i] = regions_.back().get();
        }
        size_t body_pos = 0;
        for (size_t i = 0; i < k; ++i) {
            const int64_t delta =
                i + 1 < k ? static_cast<int64_t>(reinterpret_cast<intptr_t>(chunks[i + 1]) -
                                                 reinterpret_cast<intptr_t>(chunks[i]))
                          : 0;
            writeChunk(chunks[i], i, k, lens[i], type, body, body_pos, payloads[i], delta);
            body_pos += payloads[i];
        }
        // Recorded in chain order, whatever the placement in memory.
        last_lens_ = lens;
        list_.push_back(chunks[0]);
        return chunks[0];
    }

    // Order of the chunks in memory, and the gaps before each.
    std::vector<size_t> order(k);
    // order lists the chunks in memory order; the chain order stays 0..k-1 and is what the
    // distances follow.
    std::iota(order.begin(), order.end(), 0);
    if (layout_.placement == Placement::kReversed) {
        std::reverse(order.begin(), order.end());
    } else if (layout_.placement == Placement::kShuffled) {
        std::shuffle(order.begin(), order.end(), rng_);
    }
    std::vector<size_t> offset(k);
    size_t total = 0;
    // A random gap may precede each chunk, the first included. Example: reversed, lengths 31 and
    // 14, no gaps: offset[1]=0, offset[0]=14, so chunk 0's distance is 0-14 = -14.
    for (size_t idx : order) {
        if (layout_.max_gap > 0) {
            total += std::uniform_int_distribution<uint32_t>(0, layout_.max_gap)(rng_);
        }
        offset[idx] = total;
        total += lens[idx];
    }
    std::unique_ptr<char[]> region(new char[total]);
    // Gaps hold a fixed filler byte rather than uninitialized memory.
    memset(region.get(), 0xEE, total);
    char* base = region.get();

    size_t body_pos = 0;
    for (size_t i = 0; i < k; ++i) {
        const int64_t delta = i + 1 < k ? static_cast<int64_t>(offset[i + 1]) -
                                               static_cast<int64_t>(offset[i])
                                         : 0;
        writeChunk(base + offset[i], i, k, lens[i], type, body, body_pos, payloads[i], delta);
        body_pos += payloads[i];
    }
    last_lens_ = lens;
    regions_.push_back(std::move(region));
    // The list entry is chunk 0, which need not sit at the start of the region.
    list_.push_back(base + offset[0]);
    return base + offset[0];
}

}  // namespace testhost
}  // namespace tovrin
