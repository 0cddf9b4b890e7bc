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
// A failed Execute keeps nothing of its list pending: rows and DELETE
// statements packed but not sent are dropped, so that a host running the
// list again sends each of them once, and a host skipping it sends none.
// What a flush of the failed list had already sent stays on the server and
// goes again with a re-run.  Per-target state (tag positions, tag-value sets
// and their headers) is kept, except the tag-value sets the failed list
// created and none of whose statements reached the server: they never
// created their tables, so they are dropped with their table names (below).
//
// Names: every database, table, sub-table and column name that goes into a
// statement must be a plain identifier (tsdb_param.h: IsPlainIdentifier);
// a row with another name is refused with the reason.
//
// Thread safety: one sink object is used by one host thread at a time and
// takes no lock of its own.  Instances share the client library's
// process-wide state, which only the library's unload releases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "block_util.h"
#include "cdc_error.h"
#include "common/dynamic_str.h"
#include "plugin/common/dispatch_event.h"
#include "plugin/tsdb_sink/tsdb_conn.h"
#include "plugin/tsdb_sink/tsdb_delete_queue.h"
#include "plugin/tsdb_sink/tsdb_param.h"
#include "plugin/tsdb_sink/tsdb_statement.h"
#include "plugin/tsdb_sink/tsdb_target.h"
#include "taos/taos.h"

namespace tovrin {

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
    bool flush();

    // Statement building (tsdb_statement.cpp).
    bool getDmlDbTable(SqlEvent* sql_ev);
    bool packInsertSql(SqlEvent* sql_ev, uint32_t pos);
    bool packInsertSqlByPos(SqlEvent* sql_ev, const std::string& dt, size_t pos);
    bool packDeleteSql(SqlEvent* sql_ev, uint32_t pos);
    bool packDeleteSqlByPos(SqlEvent* sql_ev, size_t pos);

    // Connection and sending (tsdb_conn.cpp).
    bool initTaosConn();
    bool writeDmlSql();
    void closeTaosConn();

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
    // Makes the event's column names the layout of `msg` when they differ
    // from it (sending the rows packed in the old layout first); true, with
    // the reason, when the event's columns cannot be written.  Costs one
    // comparison of the column names when they are the layout's.
    bool useEventLayout(SqlEvent* sql_ev, const std::string& dt, TdMsg& msg);
    bool packInsertRow(SqlEvent* sql_ev, const std::string& dt, TdMsg& msg, size_t pos);
    TdTag* newTagSet(SqlEvent* sql_ev, const std::string& dt, TdMsg& msg, NameStrList* row);
    // Refuses (true, with the reason) a row with a NUL byte in a value;
    // `what` names the kind of row in the text.
    bool refuseNulValue(const char* what, const std::string& dt, SqlEvent* sql_ev,
                        NameStrList* row);
    bool buildSubTableName(const std::string& dt, const TdMsg& msg,
                           const std::map<std::string, std::string>& tag_vals);
    // Takes the server table `name` (database "." table) for the first
    // tag-value set of `dt`, a sub-table or (with `plain`) the plain table
    // itself; true, with the reason, when a table of another kind or
    // another set's sub-table has it.  `key` receives the name as claimed.
    bool claimTableName(const std::string& dt, const std::string& name, bool plain,
                        std::string& key);
    // True, with the reason, when `name` (`len` bytes) is not a plain
    // identifier; `what` and `owner` say which name it is in the text.
    bool refuseName(const char* what, const char* name, size_t len, const std::string& owner);
    // The target's database and table (db_name_, tb_name_) and the event's
    // column names, each checked by refuseName; true at the first refusal.
    bool refuseTargetNames();
    bool refuseColumnNames(SqlEvent* sql_ev, const std::string& dt);
    // After a failed list: drops every row and DELETE statement not sent,
    // and the tag-value sets of the list that never made their tables.
    void dropPending();
    void dropUnmadeSets();

    // Init succeeded and Close has not been called since: only then does
    // Execute connect and write (with the settings that Init took).
    bool ready_ = false;
    TdDeleteQueue del_queue_;
    std::string tag_key_;  // scratch: a row's tag values as a set_by_vals_ key
    // Server tables that tag-value sets write to, as the server compares
    // their names (database "." name, in lower case): a set's sub-table, or
    // a plain target's own table.  One table must never take the rows of two
    // sets: they would carry the first set's tag values, or a plain target's
    // rows would land in a sub-table (and the other way round).
    //
    // The claims live in this instance's memory only: another instance, or
    // this one created again, knows nothing of the tables made before.
    struct TableClaim {
        const std::string* target;  // the set's target (a key of dt_msgs_)
        bool plain;                 // the target's own table, not a sub-table
        int holders;                // sets writing to it (plain targets may share)
    };
    std::unordered_map<std::string, TableClaim> table_names_;
    // The tag-value sets created by the current Execute, in creation order,
    // with their claimed table name and their key in set_by_vals_: when the
    // list fails, those whose table was never made are dropped again (a
    // set's claim would otherwise outlive a table the server never
    // created, refusing for good the rows of other tag values naming it).
    struct NewSet {
        std::pair<const std::string, TdMsg>* target;
        TdTag* set;
        std::string claim;
        std::string vals_key;  // empty for a plain target
    };
    std::vector<NewSet> new_sets_;
    // Targets with a set in its pending_sets_ (unordered; the flush sorts
    // them by target name).
    std::vector<std::pair<const std::string, TdMsg>*> pending_msgs_;
};

}  // namespace tovrin
