// What the TDengine sink keeps per target table: the column layout its rows
// are packed in (the column list of their statements), the target's
// tag-value sets, each with the start of the statement header its rows share
// and a pool of formatted rows waiting to be sent, one INSERT statement per
// row.
//
// Memory: a super table may have a sub-table (a set) for every device ever
// seen, so a set without pending rows keeps only its header and tag values;
// row buffers circulate through a spare pool of the target.
//
// Not thread-safe: used only on the host's thread that calls Execute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/dynamic_str.h"
#include "plugin/tsdb_sink/tsdb_param.h"

namespace tovrin {

// A row goes into a statement only while the statement's length stays below
// this (one less than 1 MiB, the client's statement limit).
constexpr size_t max_sql_len = 0xFFFFF;

// Every INSERT statement begins with this, then a set's header.
constexpr char kInsertInto[] = "INSERT INTO ";
constexpr size_t kInsertIntoLen = sizeof(kInsertInto) - 1;

// Capacity of a new row buffer.
constexpr size_t kRowBufferSize = 1024;
// Row buffers a target keeps for its sets beyond those holding pending rows:
// enough for the rows of a busy run, without pinning a rare burst's buffers.
constexpr size_t kSpareRowsPerTarget = 1024;

// One tag-value set of a target: the start of the statement header shared by
// its rows (the target's column list completes it) and the pool of formatted
// rows waiting to be sent.
//
// Pool: positions pack_pos_ .. used_num_-1 hold the pending rows in packing
// order; buffers before pack_pos_ have been sent, buffers from used_num_ on
// are free.  New rows always go behind the pending ones, and a row leaves
// the pool once the server has taken it (rowSent) or when the sink drops
// every pending row after a failed list (dropPending), so pending rows keep
// their order.
class TdTag {
public:
    TdTag();
    virtual ~TdTag();
    TdTag(const TdTag&) = delete;
    TdTag& operator=(const TdTag&) = delete;

    // True when every tag of `tag_vals` has an equal value here; both maps
    // must hold the same number of tags.
    bool matchTagVals(const std::map<std::string, std::string>& tag_vals);
    // Adds `str` behind the rows in use (the set owns it from then on).
    void addRowVal(DynamicStr* str);
    // The free buffer behind the rows in use, now counted as used; null when
    // the pool has none (the caller then adds one with addRowVal).
    DynamicStr* GetRowStr();
    // Gives back the buffer the last GetRowStr/addRowVal handed out, unused.
    void dropLastRow();
    // With nothing pending, hands every row buffer to `spare` (the set then
    // keeps only its header and tag values until rows come again).
    void releaseRows(std::vector<DynamicStr*>& spare);
    // Appends the INSERT statement of the next pending row to `dml`, its
    // header completed by `col_list` (the target's TdMsg::col_list_); true,
    // with nothing appended, when no row is pending.  The row stays pending
    // until rowSent().
    bool packRow(DynamicStr* dml, const std::string& col_list);
    // The statement of the last packRow reached the server.
    void rowSent();
    // Forgets every pending row (their buffers are free again).
    void dropPending();
    bool hasPending() const { return pack_pos_ < used_num_; }
    // A statement of this set reached the server, so its table exists there.
    bool tableMade() const { return table_made_; }

    std::map<std::string, std::string> tag_vals_;
    // Text after kInsertInto up to the column list, kept at its exact size:
    // "db.t " for a plain table, "db.sub USING db.st (tags) TAGS (values) "
    // for a sub-table.
    std::string row_header_;
    std::vector<DynamicStr*> row_body_;
    int32_t pack_pos_;
    int32_t used_num_;

private:
    bool table_made_;
};

// State of one target table.
struct TdMsg {
    TdMsg() : sub_param_(nullptr) {}

    void Reset() {}
    // Index in sub_tags_ of the first set holding these tag values, or -1.
    int getTagValsPos(const std::map<std::string, std::string>& tag_vals);
    // True when column position `i` holds a tag.
    bool tagPos(int i) const {
        return i >= 0 && static_cast<size_t>(i) < is_tag_col_.size() && is_tag_col_[i];
    }
    TdMsg& operator=(const TdMsg& other) = default;

    // A row buffer for a new row of `set`, now counted in its pool: a free
    // one of the set's, else a spare one of the target's, else a new one.
    DynamicStr* takeRowBuffer(TdTag* set);
    // `set` has no pending row left: its buffers join the spare ones, and
    // what the target cannot keep is freed.
    void setIdle(TdTag* set);
    // sub_tags_[idx] got its first pending row.  True when no other set of
    // the target has pending rows (the target is then pending too).
    bool markPending(int32_t idx);

    std::unordered_map<std::string, int32_t> tag_pos_;  // empty: plain table
    std::vector<TdTag*> sub_tags_;                      // owned by the sink

    // The layout: the column names, in order, of the events whose rows are
    // packed now, and what follows from them.  Every pending row of the
    // target was packed in this layout; an event with other column names
    // gets its own layout once the pending rows are sent (the sink's
    // useEventLayout), so no row goes out under another row's columns.
    std::vector<std::string> cols_;
    // "(" non-tag column names ") VALUES ": the end of every statement header.
    std::string col_list_;
    // The tag positions, set with the layout; the tag names are those the
    // target's first event carried, and every layout must carry the same.
    std::vector<std::pair<std::string, int32_t>> tags_by_name_;  // ascending by name
    std::vector<char> is_tag_col_;                               // per column position
    const TdSubParam* sub_param_;  // the sub-table rule; null for a plain table
    // Tag values of each set (length-prefixed, in tags_by_name_ order) -> its index.
    std::unordered_map<std::string, int32_t> set_by_vals_;
    // Indexes in sub_tags_ of the sets with pending rows (in the order they
    // got them; the flush sorts them), so that a flush visits only those:
    // a super table may have a sub-table for every device ever seen.
    std::vector<int32_t> pending_sets_;
    // Row buffers of sets with nothing pending (at most kSpareRowsPerTarget),
    // owned by the sink and taken again by any set of the target before a
    // new one is allocated.
    std::vector<DynamicStr*> spare_rows_;
};

}  // namespace tovrin
