// Test-side writer of event blocks, playing the CDC host.
//
// An EventDesc describes one change event; BlockList encodes events as chunk
// chains with the chunk payload sizes the test chooses and owns the memory.
// The chunks of one event are placed in one region in the order the test
// chooses (in order, reversed or shuffled, with small gaps), so the signed
// distances between them are exercised both ways and fields split anywhere.
//
//   using namespace tovrin::testhost;
//   BlockList blocks(ChunkLayout{{16}});          // 16 payload bytes per chunk
//   blocks.Add(Insert("db", "t", {{"id", 3}, {"v", 253}}, {{"1", "a"}, {"2", "b"}}));
//   blocks.Add(Update("db", "t", {{"id", 3}}, {{"1"}}, {{"5"}}));
//   parse_handle.Parse(blocks.list());
//
// It does not use the decoder, so a test can check the decoder against it;
// it builds with either string ABI.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "json_event_type.h"

namespace tovrin {
namespace testhost {

// One column of a row event: its name and its column state word (low 16 bits
// the MySQL type code, bit 30 current-timestamp, bit 31 generated).
struct Column {
    std::string name;
    uint32_t state = 0;
};

using Row = std::vector<std::string>;

struct EventDesc {
    EventType type = EventType::T_UNKNOWN;
    std::string db;
    std::string table;
    std::string gtid;
    std::string sql;
    std::vector<Column> columns;  // row kinds only
    std::vector<Row> rows;        // row values; for T_UPDATE the after-images
    std::vector<Row> olds;        // T_UPDATE only: the before-images, one per row
    std::string xid;
    uint64_t original_commit_ts = 0;
    uint64_t immediate_commit_ts = 0;
    uint32_t original_server_version = 0;
    uint32_t immediate_server_version = 0;
};

bool operator==(const Column& a, const Column& b);
bool operator==(const EventDesc& a, const EventDesc& b);

// Builders for the common kinds.
EventDesc Ddl(EventType type, const std::string& db, const std::string& table,
              const std::string& sql);
EventDesc Insert(const std::string& db, const std::string& table,
                 const std::vector<Column>& columns, const std::vector<Row>& rows);
EventDesc Delete(const std::string& db, const std::string& table,
                 const std::vector<Column>& columns, const std::vector<Row>& rows);
// `olds[i]` is the before-image and `news[i]` the after-image of row i.
EventDesc Update(const std::string& db, const std::string& table,
                 const std::vector<Column>& columns, const std::vector<Row>& olds,
                 const std::vector<Row>& news);
// A GTID-set marker: row layout with one column ("gtid_set") and no rows.
EventDesc GtidSet(const std::string& gtid);

// The event body: the concatenated payload of the event's chunks.
std::string EncodeBody(const EventDesc& ev);

enum class Placement {
    kInOrder,   // chunks one after the other: positive distances
    kReversed,  // last chunk first: negative distances
    kShuffled,  // random order (seeded): both
    // Every chunk in its own heap allocation of exactly its length, so that
    // an address sanitizer catches a read past any chunk's end.
    kSeparate,
};

struct ChunkLayout {
    // Payload bytes of successive chunks; the last size repeats for the rest
    // of the event.  Empty: every event in a single chunk.  A 0 here counts
    // as 1 (use BlockList::AddBody for chunks without payload).
    std::vector<uint32_t> payloads;
    Placement placement = Placement::kShuffled;
    uint32_t seed = 1;
    // Gap between chunks is 0 to max_gap bytes of filler, chosen at random
    // (not with kSeparate).
    uint32_t max_gap = 7;
};

// Owns the encoded events of one block list.  Movable, not copyable; the
// chunks never move once written.
class BlockList {
public:
    explicit BlockList(ChunkLayout layout = {});
    BlockList(BlockList&&) = default;
    BlockList& operator=(BlockList&&) = default;

    // Encodes `ev` with the list's layout and appends it; returns its first chunk.
    char* Add(const EventDesc& ev);
    // Appends an event given as type byte and body, split by the layout.
    char* AddBody(uint8_t type, const std::string& body);
    // Appends an event whose chunks carry exactly `payloads` bytes each (their
    // sum must be the body's size; zeros allowed).
    char* AddBody(uint8_t type, const std::string& body, const std::vector<uint32_t>& payloads);

    const std::list<char*>& list() const { return list_; }
    std::list<char*>& list() { return list_; }
    size_t size() const { return list_.size(); }
    // Chunk lengths of the last event added, in chain order.
    const std::vector<uint32_t>& lastChunkLens() const { return last_lens_; }

private:
    std::vector<uint32_t> split(size_t body_len) const;
    // Writes chunk i of k (header, payload, and the distance to the next).
    void writeChunk(char* c, size_t i, size_t k, uint32_t len, uint8_t type,
                    const std::string& body, size_t body_pos, uint32_t payload, int64_t delta);

    ChunkLayout layout_;
    std::mt19937 rng_;
    uint16_t next_id_ = 1;
    std::vector<std::unique_ptr<char[]>> regions_;
    std::list<char*> list_;
    std::vector<uint32_t> last_lens_;
};

}  // namespace testhost
}  // namespace tovrin
