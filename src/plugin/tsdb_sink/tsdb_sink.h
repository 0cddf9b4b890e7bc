// TDengine sink: writes the inserted and deleted rows of change events into a
// TDengine server as SQL statements, one row per statement.
//
// Rows are packed into per-target state as events arrive and sent by a flush
// (at GTID-set events, after every row event in all_dump mode, before a
// delete event that follows packed inserts, and at the end of every run of
// ready events).  A target is a table after remapping; a target with a
// sub-table rule is a super table whose rows go to sub-tables named from
// their tag values and created on the fly with USING ... TAGS.
//
// Thread safety: one sink object is used by one host thread at a time and
// takes no lock of its own.  Instances share the client library's
// process-wide state, which only the library's unload releases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "block_util.h"
#include "cdc_error.h"
#include "common/dynamic_str.h"
#include "plugin/common/dispatch_event.h"
#include "taos/taos.h"

namespace tovrin {

// A row goes into a statement only while the statement's length stays below
// this (one less than 1 MiB, the client's statement limit).
constexpr size_t max_sql_len = 0xFFFFF;

// Sub-table rule of one super table.
struct TdSubParam {
    // Piece kinds of a sub-table name pattern.
    enum PieceKind { kLiteral = 0, kTag = 1 };

    std::vector<std::string> tags_;                      // tag column names, trimmed
    std::vector<std::tuple<std::string, int>> gen_regex_;  // name pattern pieces
};

// The parsed JSON parameter of the sink.
class TdConfig : public ErrorBase {
public:
    TdConfig();
    ~TdConfig() override {}
    TdConfig(const TdConfig&) = delete;
    TdConfig& operator=(const TdConfig&) = delete;

    // Reads `param` into the members.  Keys absent from the text keep their
    // earlier values (log_path and log_size fall back to their defaults), and
    // rules accumulate over calls.  True on failure, with the reason in the
    // error text; what was stored before the failure stays.
    bool parse(const std::string& param);

    // Appends the pieces of the name pattern `gen_regex` (literal${tag}
    // repeated, e.g. d_${t1}_${t2}) to subParam.gen_regex_.  True, with the
    // reason in the error text, for a pattern of any other form or one that
    // names a tag missing from subParam.tags_.
    bool parseGenSubRegex(TdSubParam& subParam, const std::string& gen_regex);

    // Remap lookup into `ev_buf` (passed empty).  `is_table` false: database
    // only.  False when a rule applied (the buffer holds the result).
    bool getRemapDbTable(BufStr& db_name, BufStr& tb_name, DynamicStr* ev_buf, bool is_table);

    std::string log_path_;
    std::string log_name_;
    int log_size_;
    std::string hostaddr_;
    int port_;
    std::string user_;
    std::string pwd_;
    std::string db_;
    int batch_wr_num_;  // read and kept; nothing uses it
    // "db.table" or "db.*" -> (new database, new table)
    std::unordered_map<std::string, std::tuple<std::string, std::string>> remap_rules_;
    // super table "db.table" (after remapping) -> its sub-table rule
    std::unordered_map<std::string, TdSubParam> sub_params_;
    int retry_num_;  // attempts per statement, at least 1
};

// One tag-value set of a target: the statement header shared by its rows and
// the pool of formatted rows waiting to be sent.
//
// Pool: positions pack_pos_ .. used_num_-1 hold the pending rows in packing
// order; buffers before pack_pos_ have been sent, buffers from used_num_ on
// are free.  New rows always go behind the pending ones, and a row leaves
// the pool only once the server has taken it, so a failed send neither loses
// nor reorders rows.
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
    // Appends the INSERT statement of the next pending row to `dml`; true,
    // with nothing appended, when no row is pending.  The row stays pending
    // until rowSent().
    bool packRow(DynamicStr* dml);
    // The statement of the last packRow reached the server.
    void rowSent();
    bool hasPending() const { return pack_pos_ < used_num_; }

    std::map<std::string, std::string> tag_vals_;
    std::string row_header_;  // text after "INSERT INTO "
    std::vector<DynamicStr*> row_body_;
    int32_t pack_pos_;
    int32_t used_num_;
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

    std::unordered_map<std::string, int32_t> tag_pos_;  // empty: plain table
    std::vector<TdTag*> sub_tags_;                      // owned by the sink

    // Derived from tag_pos_ when the target is first seen:
    std::vector<std::pair<std::string, int32_t>> tags_by_name_;  // ascending by name
    std::vector<char> is_tag_col_;                               // per column position
    const TdSubParam* sub_param_;  // the sub-table rule; null for a plain table
    // Tag values of each set (length-prefixed, in tags_by_name_ order) -> its index.
    std::unordered_map<std::string, int32_t> set_by_vals_;
    // Indexes in sub_tags_ of the sets with pending rows (in the order they
    // got them; the flush sorts them), so that a flush visits only those:
    // a super table may have a sub-table for every device ever seen.
    std::vector<int32_t> pending_sets_;
    // Row buffers of sets with nothing pending, owned by the sink and taken
    // again by any set of the target before a new one is allocated.
    std::vector<DynamicStr*> spare_rows_;
};

class CEventTd : public CDispatchEvent {
public:
    CEventTd();
    ~CEventTd() override;
    CEventTd(const CEventTd&) = delete;
    CEventTd& operator=(const CEventTd&) = delete;

    bool Init(const std::string& channel_name, const std::string& udf_name,
              const std::string& param, const std::string& job_id, SourceType source_type,
              bool all_dump) override;
    bool Execute(const std::string& channel_name, const std::string& udf_name,
                 ParallelParseEvent* parse_ev) override;
    void Close(const std::string& channel_name, const std::string& udf_name) override;
    void AddSkipGtid(const std::string& gtid) override;

    // Write loop.
    bool writeEvent(ParallelParseEvent* parse_ev, const size_t& incr_gap);
    bool packBatchMsg(SqlEvent* sql_ev, uint32_t pos);
    // The flush: pending DELETE statements in event order, then the pending
    // INSERT rows by target name and tag-value set.
    bool packRow();

    // Statement building.
    bool getDmlDbTable(SqlEvent* sql_ev);
    bool packInsertSql(SqlEvent* sql_ev, uint32_t pos);
    bool packInsertSqlByPos(SqlEvent* sql_ev, const std::string& dt, size_t pos);
    bool packDeleteSql(SqlEvent* sql_ev, uint32_t pos);
    bool packDeleteSqlByPos(SqlEvent* sql_ev, size_t pos);

    // Connection and sending.
    bool initTaosConn();
    bool writeDmlSql();

    TdConfig conf_;
    TAOS* taos_conn_;
    DynamicStr batch_dml_;
    std::string job_id_;
    bool all_dump_;
    int32_t write_ret_;
    int32_t sql_buf_len_;
    int32_t dml_sql_num_;
    DynamicStr ev_buf_;
    DynamicStr tmp_buf_;
    DynamicStr db_name_;
    DynamicStr tb_name_;
    std::map<std::string, TdMsg> dt_msgs_;

private:
    TdMsg* buildTarget(SqlEvent* sql_ev, const std::string& dt);
    bool packInsertRow(SqlEvent* sql_ev, const std::string& dt, TdMsg& msg, size_t pos);
    TdTag* newTagSet(SqlEvent* sql_ev, const std::string& dt, TdMsg& msg, NameStrList* row);
    // Refuses (true, with the reason) a row with a NUL byte in a value;
    // `what` names the kind of row in the text.
    bool refuseNulValue(const char* what, const std::string& dt, SqlEvent* sql_ev,
                        NameStrList* row);
    // Returns the row buffers of `set`, now without pending rows, to its
    // target's spare pool, freeing what the pool cannot keep.
    void keepSpareRows(TdMsg& msg, TdTag* set);
    bool buildSubTableName(const std::string& dt, const TdMsg& msg,
                           const std::map<std::string, std::string>& tag_vals);

    // DELETE statements not yet sent, in event order: the texts lie back to
    // back in del_queue_, statement i ending at del_ends_[i]; del_head_ is the
    // first one not sent.  Every one of them precedes every pending INSERT
    // row in event order.
    DynamicStr del_queue_;
    std::vector<size_t> del_ends_;
    size_t del_head_;
    size_t pending_ins_;   // INSERT rows packed and not yet sent
    std::string tag_key_;  // scratch: a row's tag values as a set_by_vals_ key
    // Targets with a set in its pending_sets_ (unordered; the flush sorts
    // them by target name).
    std::vector<std::pair<const std::string, TdMsg>*> pending_msgs_;
};

}  // namespace tovrin
