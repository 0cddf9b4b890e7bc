// Table comparison: every row of a source table must be present unchanged in
// every target.  The source table is read by one streamed statement and each
// row is looked up in each target, by its unique key when the table has one
// and by all its columns otherwise.  The first finding ends the table.
//
// Reading the whole table with one statement means there are no page edges
// to step across: on InnoDB the statement reads the table as it was when the
// statement started, so rows inserted, deleted or changed while the check
// runs can neither move another row out of view nor be read twice.  A keyed
// table is read in the order of its key, so the first finding is the same
// from one run to the next.
//
// Values are compared byte for byte.  A lookup condition matches by the
// column's collation ('abc' finds 'ABC  ' under a case-blind PAD SPACE
// collation), so the rows it fetches are only candidates; a FLOAT value is
// read through its exact double, since the server prints a FLOAT with only
// six digits.  Where a lookup cannot name one row (no key, or NULL in every
// unique key of the row), the number of exact copies of the row in a target
// must equal the number in the source.
//
// The source is read as of the statement's start, the lookups see the
// servers as they are now: before a row is reported, the source is asked
// again, and a row it no longer holds unchanged left or changed while the
// check ran and is not reported.
//
// Each call of CompareData opens its own connections and uses them from its
// own thread only; the globals it reads are not changed while it runs.
#include "table_compare.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "common/util.h"
#include "log/log.h"
#include "sql_text.h"
#include "sync_audit.h"

namespace {

// How long the source server may wait for this client to take more rows of
// the open source statement before it gives up on the connection: the
// server's maximum, one year.  The next source row is taken only once the
// row before was looked up in every target, which can take long (retries,
// a table locked on a target).
constexpr const char* kKeepStreamOpen = "SET SESSION net_write_timeout=31536000";

// A "db.table" entry, split into its names once.
struct TableName {
    std::string dt;  // the entry as listed, escaped for the log lines (LoggableText)
    std::string db;
    std::string table;
    std::string ref;  // both names quoted, for the statements
};

// Splits a "db.table" entry into its two names; false when it has not
// exactly two.
bool splitTableName(const std::string& dt, TableName& name) {
    std::vector<TableEntryPiece> pieces;
    if (!SplitTableEntry(dt, pieces) || pieces.size() != 2) return false;
    name.dt = LoggableText(dt);
    name.db = std::move(pieces[0].name);
    name.table = std::move(pieces[1].name);
    name.ref = SqlTableRef(name.db, name.table);
    return true;
}

// A column whose value is part of the row.
struct TableColumn {
    std::string name;
    bool is_float = false;   // read through its exact double
    bool invisible = false;  // left out of SELECT *
};

// What the comparison knows of a table before reading it.
struct TableShape {
    // The row's columns in name order.  The period columns of a
    // system-versioned table (ROW START, ROW END) are no part of the row:
    // each server sets them itself.
    std::vector<TableColumn> columns;
    std::set<std::string> period_columns;
    // The lookup key: the columns of every unique index, as listed; empty
    // for a lookup by every column.
    std::vector<std::string> key_names;
    // The columns of each unique index without an expression part: a row
    // with a value in each column of one of them is the only row of its key.
    std::vector<std::vector<std::string>> unique_keys;
    // The columns the source is read in the order of; empty: the table's own.
    std::vector<std::string> order_key;
};

// Unique indexes of an index-statistics result (NON_UNIQUE, COLUMN_NAME,
// INDEX_NAME, SEQ_IN_INDEX, NULLABLE), by name.
struct UniqueIndex {
    bool has_expression = false;
    bool has_nullable = false;
    std::map<int, std::string> columns;  // by position in the index
};

std::map<std::string, UniqueIndex> uniqueIndexes(tovrin::MysqlResult& result) {
    std::map<std::string, UniqueIndex> indexes;
    for (unsigned int i = 0; i < result.GetRowsNum(); ++i) {
        tovrin::SqlResRow& row = result[i];
        if (row.GetValue("NON_UNIQUE") != "0") continue;
        UniqueIndex& index = indexes[std::string(row.GetValue("INDEX_NAME"))];
        if (row.IsNull("COLUMN_NAME")) {
            index.has_expression = true;
            continue;
        }
        if (row.GetValue("NULLABLE") == "YES") index.has_nullable = true;
        const int seq = tovrin::LeadingInt(std::string(row.GetValue("SEQ_IN_INDEX")));
        index.columns[seq] = std::string(row.GetValue("COLUMN_NAME"));
    }
    return indexes;
}

// `names` without the period columns.
std::vector<std::string> withoutPeriodColumns(std::vector<std::string> names,
                                              const std::set<std::string>& period_columns) {
    std::vector<std::string> kept;
    for (std::string& name : names) {
        if (period_columns.count(name) == 0) kept.push_back(std::move(name));
    }
    return kept;
}

// A line attributed to `function` rather than to the function that writes
// it: the steps of a comparison report as the comparison.
#define LOG_AS(level, function)                              \
    ::asynclog::is_logged(::asynclog::LogLevel::level) &&    \
        ::asynclog::Handoff() ==                             \
            ::asynclog::LogLine(::asynclog::LogLevel::level, __FILE__, function, __LINE__)
#define LOG_CRIT_AS(function) LOG_AS(CRIT, function)

// Appends `name` quoted, or for a FLOAT column the expression that reads
// its exact value under the column's name.
void appendSelectItem(std::string& out, const TableColumn& column) {
    if (column.is_float) {
        // A FLOAT widens to a DOUBLE exactly, and a DOUBLE is printed with
        // the digits that read back into it.
        out += "CAST(" + QuoteSqlName(column.name) + " AS DOUBLE) AS " + QuoteSqlName(column.name);
    } else {
        out += QuoteSqlName(column.name);
    }
}

// Runs `select` (columns FROM an information-schema view) for the rows of
// table `name`; true on failure, logged as "get table: <table>" `what`.
bool readSchemaRows(tovrin::CMysqlConn& src, const char* select, const TableName& name,
                    const char* what, tovrin::MysqlResult& result) {
    MYSQL* handle = tovrin::ConnectedHandle(src);
    bool failed = handle == nullptr;
    if (!failed) {
        std::string stmt = select;
        stmt += " WHERE TABLE_SCHEMA='";
        failed = AppendSqlEscaped(handle, stmt, name.db);
        stmt += "' AND TABLE_NAME='";
        failed = AppendSqlEscaped(handle, stmt, name.table) || failed;
        stmt += "'";
        failed = failed || src.sendStmtSafe(stmt, &result);
    }
    if (failed) {
        LOG_CRIT_AS("CompareData") << "get table: " << LoggableText(name.table) << what
                                   << LoggableText(src.getErr());
        return true;
    }
    return false;
}

// Reads the row's columns of `name` from the source's information schema;
// true on failure (logged).
bool readColumns(tovrin::CMysqlConn& src, const TableName& name, TableShape& shape) {
    tovrin::MysqlResult result;
    if (readSchemaRows(src,
                       "SELECT COLUMN_NAME,DATA_TYPE,EXTRA,GENERATION_EXPRESSION"
                       " FROM INFORMATION_SCHEMA.COLUMNS",
                       name, " columns failed:", result)) {
        return true;
    }
    std::map<std::string, TableColumn> by_name;
    for (unsigned int i = 0; i < result.GetRowsNum(); ++i) {
        tovrin::SqlResRow& row = result[i];
        std::string column_name(row.GetValue("COLUMN_NAME"));
        const std::string_view extra = row.GetValue("EXTRA");
        const std::string_view generation = row.GetValue("GENERATION_EXPRESSION");
        if (extra.find("GENERATED") != std::string_view::npos &&
            (generation == "ROW START" || generation == "ROW END")) {
            shape.period_columns.insert(column_name);
            continue;
        }
        TableColumn column;
        column.name = column_name;
        column.is_float = row.GetValue("DATA_TYPE") == "float";
        column.invisible = extra.find("INVISIBLE") != std::string_view::npos;
        by_name[column_name] = std::move(column);
    }
    shape.columns.clear();
    for (auto& [column_name, column] : by_name) shape.columns.push_back(std::move(column));
    return false;
}

// Reads the unique indexes of `name`; true on failure (logged).
// `expression_key` tells that a unique index has an expression part.
bool readKeys(tovrin::CMysqlConn& src, const TableName& name, TableShape& shape,
              bool& expression_key) {
    tovrin::MysqlResult result;
    if (readSchemaRows(src,
                       "SELECT NON_UNIQUE,COLUMN_NAME,INDEX_NAME,SEQ_IN_INDEX,NULLABLE"
                       " FROM INFORMATION_SCHEMA.STATISTICS",
                       name, " primary/unique key column failed:", result)) {
        return true;
    }
    std::vector<std::string> key_names;
    expression_key = CollectUniqueKeyColumns(result, key_names);
    // A system-versioned table's primary key holds its ROW END column, which
    // is no part of the row; the rest of the key names one current row.
    shape.key_names = withoutPeriodColumns(std::move(key_names), shape.period_columns);
    shape.order_key = withoutPeriodColumns(ChooseOrderKey(result), shape.period_columns);
    shape.unique_keys.clear();
    for (auto& [index_name, index] : uniqueIndexes(result)) {
        if (index.has_expression) continue;
        std::vector<std::string> columns;
        for (auto& [seq, column] : index.columns) columns.push_back(column);
        columns = withoutPeriodColumns(std::move(columns), shape.period_columns);
        if (!columns.empty()) shape.unique_keys.push_back(std::move(columns));
    }
    return false;
}

// Splits the entry `dt` into `name` and reads the table's columns and unique
// indexes from the source; true on failure (logged).
bool readTable(tovrin::CMysqlConn& src, const std::string& dt, TableName& name,
               TableShape& shape, bool& expression_key) {
    if (!splitTableName(dt, name)) {
        LOG_CRIT_AS("CompareData")
            << "db.table: " << LoggableText(dt)
            << " is not of the form db.table (exactly one '.'), so it cannot be compared";
        return true;
    }
    return readColumns(src, name, shape) || readKeys(src, name, shape, expression_key);
}

// Source row count; true on failure (logged).
bool countRows(tovrin::CMysqlConn& src, const TableName& name, uint32_t& count) {
    tovrin::MysqlResult result;
    if (src.sendStmtSafe("SELECT COUNT(*) FROM " + name.ref, &result)) {
        LOG_CRIT_AS("GetDbTableCount")
            << "get db.table: " << name.dt << " size failed:" << LoggableText(src.getErr());
        return true;
    }
    if (result.GetRowsNum() != 1) {
        LOG_CRIT_AS("GetDbTableCount") << "get db.table: " << name.dt << " result failed";
        return true;
    }
    count = static_cast<uint32_t>(tovrin::LeadingInt(result[0]["COUNT(*)"]));
    return false;
}

// A column of the source rows.
struct RowColumn {
    std::string name;
    std::string sql_name;  // between backticks
    int position;
    int type;  // of the column: MYSQL_TYPE_FLOAT for a FLOAT read as a double
};

// The value of the named column of a target row; none for SQL NULL and for
// a column the row lacks.
SqlValue targetValue(const tovrin::SqlResRow& row, const std::string& name) {
    if (row.IsNull(name.c_str())) return std::nullopt;
    return row.GetValue(name.c_str());
}

// Appends one condition term: "name IS NULL" for SQL NULL, else "name="
// and the value as a literal for the connection it is sent on.
void appendTerm(MYSQL* conn, std::string& stmt, const RowColumn& column, SqlValue value) {
    stmt += column.sql_name;
    if (!value) {
        stmt += " IS NULL";
        return;
    }
    stmt += '=';
    AppendSqlValue(conn, stmt, *value, column.type, IsQuotedSqlType(column.type));
}

// One comparison of one table: the source rows streamed by one statement on
// the source connection, each looked up in every target.  A second source
// connection, opened when first needed, asks the source for a row's copies
// while the stream holds the first.
class TableCheck {
public:
    enum class Lookup { kByKey, kByAllColumns };
    // The comparison's name in its lines and the texts that differ by lookup.
    struct Texts {
        const char* function;
        const char* select_failed;  // the source statement failed
        const char* read_failed;    // the source rows broke off
    };

    TableCheck(const TableName& name, const TableShape& shape, tovrin::CMysqlConnPtr src,
               const std::vector<tovrin::CMysqlConnPtr>& dsts, Lookup lookup, const Texts& texts)
        : name_(name),
          shape_(shape),
          src_(std::move(src)),
          dsts_(dsts),
          by_key_(lookup == Lookup::kByKey),
          texts_(texts) {
        // SELECT *, then the columns * leaves out and each FLOAT column as
        // its exact double (a result row reads the later of two columns of
        // one name).  A target that lacks a visible column then reads NULL
        // for it rather than refusing the lookup.
        std::string items = " *";
        for (const TableColumn& column : shape_.columns) {
            if (!column.is_float && !column.invisible) continue;
            items += ", ";
            appendSelectItem(items, column);
        }
        items += " FROM " + name_.ref + " WHERE ";
        lookup_head_ = "SELECT" + items;
        // The source stream holds a table-level read lock (MyISAM and the
        // like) until it ends, and a writer that comes meanwhile queues for
        // the table.  A plain read of the table queues behind that writer,
        // so the source's own lookups would wait for the stream they run
        // beside: HIGH_PRIORITY lets them pass the waiting writer.  Engines
        // with row locks ignore it.
        src_lookup_head_ = "SELECT HIGH_PRIORITY" + items;
    }
    ~TableCheck() { closeStream(); }
    TableCheck(const TableCheck&) = delete;
    TableCheck& operator=(const TableCheck&) = delete;

    // True at the first finding or failure (logged), false when every
    // source row was found in every target.
    bool Run() {
        if (openStream()) return true;
        tovrin::MysqlResult result;
        for (;;) {
            row_ = mysql_fetch_row(stream_);
            if (row_ == nullptr) {
                // The end of the rows, or a stream that broke off.
                if (mysql_errno(src_handle_) != 0) {
                    LOG_CRIT_AS(texts_.function) << texts_.read_failed << name_.dt
                                                 << " data failed:"
                                                 << LoggableText(mysql_error(src_handle_));
                    return true;
                }
                return false;
            }
            lens_ = mysql_fetch_lengths(stream_);
            if (checkRow(result)) return true;
        }
    }

private:
    // Sends the source statement and describes its columns; true on failure
    // (logged).
    bool openStream() {
        src_handle_ = tovrin::ConnectedHandle(*src_);
        if (src_handle_ == nullptr || src_->sendStmtSafe(kKeepStreamOpen, nullptr)) {
            LOG_CRIT_AS(texts_.function)
                << texts_.select_failed << name_.dt << " data failed:"
                << LoggableText(src_->getErr());
            return true;
        }
        src_handle_ = src_->GetRawMysql();
        std::string stmt = "SELECT ";
        for (size_t i = 0; i < shape_.columns.size(); ++i) {
            if (i > 0) stmt += ",";
            appendSelectItem(stmt, shape_.columns[i]);
        }
        stmt += " FROM " + name_.ref;
        for (size_t i = 0; i < shape_.order_key.size(); ++i) {
            stmt += i == 0 ? " ORDER BY " : ",";
            stmt += QuoteSqlName(shape_.order_key[i]);
        }
        if (mysql_real_query(src_handle_, stmt.data(), stmt.size()) != 0) {
            LOG_CRIT_AS(texts_.function)
                << texts_.select_failed << name_.dt << " data failed:"
                << LoggableText(mysql_error(src_handle_));
            return true;
        }
        stream_ = mysql_use_result(src_handle_);
        if (stream_ == nullptr) {
            LOG_CRIT_AS(texts_.function)
                << "use src db.table" << name_.dt << " data failed:"
                << LoggableText(mysql_error(src_handle_));
            return true;
        }

        std::map<std::string, bool> is_float;
        for (const TableColumn& column : shape_.columns) is_float[column.name] = column.is_float;
        const unsigned int num = mysql_num_fields(stream_);
        MYSQL_FIELD* fields = mysql_fetch_fields(stream_);
        std::map<std::string, RowColumn> by_name;
        for (unsigned int i = 0; i < num; ++i) {
            std::string column_name(fields[i].name, fields[i].name_length);
            const int type = is_float[column_name] ? MYSQL_TYPE_FLOAT : fields[i].type;
            by_name[column_name] = RowColumn{column_name, QuoteSqlName(column_name),
                                             static_cast<int>(i), type};
        }
        for (auto& [column_name, column] : by_name) columns_.push_back(std::move(column));

        auto find = [this](const std::string& column_name) -> const RowColumn* {
            for (const RowColumn& column : columns_) {
                if (column.name == column_name) return &column;
            }
            return nullptr;
        };
        if (by_key_) {
            for (const std::string& key : shape_.key_names) {
                const RowColumn* column = find(key);
                if (column == nullptr) {
                    LOG_CRIT_AS(texts_.function) << "db.table: " << name_.dt << " key column: "
                                                 << LoggableText(key)
                                                 << " is not a column of the source rows";
                    return true;
                }
                terms_.push_back(column);
            }
            for (const std::vector<std::string>& key : shape_.unique_keys) {
                std::vector<const RowColumn*> columns;
                for (const std::string& column_name : key) columns.push_back(find(column_name));
                unique_keys_.push_back(std::move(columns));
            }
        } else {
            for (const RowColumn& column : columns_) terms_.push_back(&column);
        }
        return false;
    }

    // Ends the source statement (reading and dropping the rows not taken).
    void closeStream() {
        if (stream_ == nullptr) return;
        mysql_free_result(stream_);
        stream_ = nullptr;
    }

    SqlValue value(const RowColumn& column) const {
        const char* v = row_[column.position];
        if (v == nullptr) return std::nullopt;
        return std::string_view(v, lens_[column.position]);
    }

    // True when the current row has a value in every column of one unique
    // index: it is then the only row of its key.
    bool rowIdentified() const {
        for (const std::vector<const RowColumn*>& key : unique_keys_) {
            bool complete = true;
            for (const RowColumn* column : key) {
                if (column == nullptr || !value(*column)) complete = false;
            }
            if (complete) return true;
        }
        return false;
    }

    // The first column, in name order, whose value in `dst_row` differs from
    // the current source row's; null when none does.
    const RowColumn* firstDifference(const tovrin::SqlResRow& dst_row) const {
        for (const RowColumn& column : columns_) {
            if (value(column) != targetValue(dst_row, column.name)) return &column;
        }
        return nullptr;
    }

    // The rows of `result` that hold the current source row exactly.
    unsigned exactCopies(tovrin::MysqlResult& result) const {
        unsigned copies = 0;
        for (unsigned int i = 0; i < result.GetRowsNum(); ++i) {
            if (firstDifference(result[i]) == nullptr) ++copies;
        }
        return copies;
    }

    // The lookup statement of the current row, its values written for
    // `conn`: a target's, or the source's own (`head`).
    std::string lookupStatement(MYSQL* conn, const std::string& head) const {
        std::string stmt = head;
        for (size_t i = 0; i < terms_.size(); ++i) {
            if (i > 0) stmt += " AND ";
            appendTerm(conn, stmt, *terms_[i], value(*terms_[i]));
        }
        return stmt;
    }

    // The second source connection; null when it cannot be opened (the
    // attempts are logged).
    tovrin::CMysqlConn* lookupConnection() {
        if (!lookup_src_) {
            lookup_src_ = GetMysqlConn(
                SqlParam(src_->GetMysqlHost(), src_->getUser(), src_->getPwd(), "", false));
        }
        return lookup_src_.get();
    }

    // How many rows of the source hold the current row exactly now; true on
    // failure (logged).
    bool sourceCopies(unsigned& copies) {
        tovrin::CMysqlConn* conn = lookupConnection();
        MYSQL* handle = conn != nullptr ? tovrin::ConnectedHandle(*conn) : nullptr;
        if (handle == nullptr) {
            LOG_CRIT_AS(texts_.function)
                << texts_.select_failed << name_.dt << " data failed:"
                << LoggableText(conn != nullptr ? conn->getErr() : "no connection");
            return true;
        }
        const std::string stmt = lookupStatement(handle, src_lookup_head_);
        tovrin::MysqlResult result;
        if (conn->sendStmtSafe(stmt, &result)) {
            LOG_CRIT_AS(texts_.function)
                << texts_.select_failed << name_.dt << " data failed:"
                << LoggableText(conn->getErr());
            return true;
        }
        copies = exactCopies(result);
        return false;
    }

    // Looks the current row up in every target; true at a finding or a
    // failure (logged).
    bool checkRow(tovrin::MysqlResult& result) {
        const bool identified = by_key_ && rowIdentified();
        std::optional<unsigned> src_copies;
        for (const tovrin::CMysqlConnPtr& dst : dsts_) {
            MYSQL* dst_handle = tovrin::ConnectedHandle(*dst);
            std::string stmt;
            if (dst_handle != nullptr) stmt = lookupStatement(dst_handle, lookup_head_);
            if (dst_handle == nullptr || dst->sendStmtSafe(stmt, &result)) {
                if (by_key_) {
                    LOG_CRIT_AS(texts_.function)
                        << "select dst db.table" << name_.dt << " data failed:"
                        << LoggableText(dst->getErr());
                } else {
                    LOG_CRIT_AS(texts_.function)
                        << "get dst " << LoggableText(dst->GetMysqlHost()) << " select dst db.table"
                        << name_.dt << " data failed:" << LoggableText(dst->getErr());
                }
                return true;
            }
            const unsigned rows = result.GetRowsNum();
            const RowColumn* differs = nullptr;
            unsigned copies = 0;
            if (identified) {
                // The key names one row: it must be there with the same values.
                if (rows == 1) {
                    differs = firstDifference(result[0]);
                    if (differs == nullptr) continue;
                }
            } else {
                copies = exactCopies(result);
            }
            if (!src_copies) {
                unsigned n = 0;
                if (sourceCopies(n)) return true;
                src_copies = n;
            }
            // Gone from the source, or changed, while the check ran.
            if (*src_copies == 0) return false;
            if (!identified) {
                if (copies == *src_copies) continue;
                if (by_key_ && rows == 1 && *src_copies == 1) differs = firstDifference(result[0]);
            }
            report(*dst, stmt, differs, rows == 1 ? &result[0] : nullptr, copies);
            return true;
        }
        return false;
    }

    // Logs a finding for the current row: a column that differs in
    // `dst_row`, else a row the target does not hold as often as the source.
    void report(tovrin::CMysqlConn& dst, const std::string& stmt, const RowColumn* differs,
                const tovrin::SqlResRow* dst_row, unsigned copies) {
        if (differs != nullptr && dst_row != nullptr) {
            LOG_CRIT_AS(texts_.function)
                << "get dst " << LoggableText(dst.GetMysqlHost()) << ", db.table: " << name_.dt
                << " ,column:" << LoggableText(differs->name) << " value umatch: ";
            LOG_CRIT_AS(texts_.function)
                << " **** src value:" << LoggableValue(value(*differs))
                << " ,dst value:" << LoggableValue(targetValue(*dst_row, differs->name));
        } else if (by_key_) {
            LOG_CRIT_AS(texts_.function)
                << "get dst " << LoggableText(dst.GetMysqlHost()) << " db.table" << name_.dt
                << " record too many by key";
        } else {
            LOG_CRIT_AS(texts_.function)
                << "get dst " << LoggableText(dst.GetMysqlHost()) << " db.table" << name_.dt
                << " record too many, num:" << copies;
        }
        LOG_CRIT_AS(texts_.function) << "get db.table: " << name_.dt
                                     << ", sql:" << LoggableText(stmt);
    }

    const TableName& name_;
    const TableShape& shape_;
    tovrin::CMysqlConnPtr src_;
    const std::vector<tovrin::CMysqlConnPtr>& dsts_;
    const bool by_key_;
    const Texts texts_;
    std::string lookup_head_;      // "SELECT * ... FROM <table> WHERE "
    std::string src_lookup_head_;  // the same for the source's own lookups

    MYSQL* src_handle_ = nullptr;
    MYSQL_RES* stream_ = nullptr;
    tovrin::CMysqlConnPtr lookup_src_;
    std::vector<RowColumn> columns_;          // the row's columns, in name order
    std::vector<const RowColumn*> terms_;     // the lookup condition's columns
    std::vector<std::vector<const RowColumn*>> unique_keys_;
    MYSQL_ROW row_ = nullptr;
    unsigned long* lens_ = nullptr;
};

bool compareByKey(const tovrin::CMysqlConnPtr& src_conn, const TableName& name,
                  const TableShape& shape, const std::vector<tovrin::CMysqlConnPtr>& dst_conns) {
    uint32_t count = 0;
    if (countRows(*src_conn, name, count)) return true;
    TableCheck check(name, shape, src_conn, dst_conns, TableCheck::Lookup::kByKey,
                     {"CompareDataByKey", "select src db.table", "read src db.table"});
    return check.Run();
}

bool compareAllColumns(const tovrin::CMysqlConnPtr& src_conn, const TableName& name,
                       const TableShape& shape,
                       const std::vector<tovrin::CMysqlConnPtr>& dst_conns) {
    uint32_t count = 0;
    if (countRows(*src_conn, name, count)) return true;
    LOG_AS(INFO, "CompareDataAllColumn") << "=== db.table: " << name.dt << " count:" << count;
    TableCheck check(name, shape, src_conn, dst_conns, TableCheck::Lookup::kByAllColumns,
                     {"CompareDataAllColumn", "select src db.table: ", "read src db.table: "});
    return check.Run();
}

}  // namespace

bool CollectUniqueKeyColumns(tovrin::MysqlResult& result, std::vector<std::string>& key_names) {
    bool has_expression = false;
    for (unsigned int i = 0; i < result.GetRowsNum(); ++i) {
        tovrin::SqlResRow& row = result[i];
        if (row.GetValue("NON_UNIQUE") != "0") continue;
        if (row.IsNull("COLUMN_NAME")) {
            has_expression = true;
            continue;
        }
        key_names.emplace_back(row.GetValue("COLUMN_NAME"));
    }
    return has_expression;
}

std::vector<std::string> ChooseOrderKey(tovrin::MysqlResult& result) {
    const std::map<std::string, UniqueIndex> indexes = uniqueIndexes(result);
    // An index with a NULL-able part may hold several rows with NULL there,
    // and an expression part has no column to order by.
    auto usable = [](const UniqueIndex& index) {
        return !index.has_expression && !index.has_nullable;
    };
    const UniqueIndex* chosen = nullptr;
    auto primary = indexes.find("PRIMARY");
    if (primary != indexes.end() && usable(primary->second)) {
        chosen = &primary->second;
    } else {
        for (const auto& [name, index] : indexes) {
            if (!usable(index)) continue;
            if (chosen == nullptr || index.columns.size() < chosen->columns.size()) {
                chosen = &index;
            }
        }
    }
    std::vector<std::string> order_key;
    if (chosen == nullptr) return order_key;
    for (const auto& [seq, column] : chosen->columns) order_key.push_back(column);
    return order_key;
}

bool GetDbTableCount(tovrin::CMysqlConnPtr src_conn, const std::string& dt, uint32_t& count) {
    TableName name;
    if (!splitTableName(dt, name)) {
        LOG_CRIT << "get db.table: " << LoggableText(dt) << " size failed:"
                 << " not a db.table name";
        return true;
    }
    return countRows(*src_conn, name, count);
}

bool CompareDataByKey(tovrin::CMysqlConnPtr src_conn, const std::string& dt,
                      std::vector<std::string> key_names,
                      const std::vector<tovrin::CMysqlConnPtr>& dst_conns) {
    TableName name;
    TableShape shape;
    bool expression_key = false;
    if (readTable(*src_conn, dt, name, shape, expression_key)) return true;
    shape.key_names = withoutPeriodColumns(std::move(key_names), shape.period_columns);
    return compareByKey(src_conn, name, shape, dst_conns);
}

bool CompareDataAllColumn(tovrin::CMysqlConnPtr src_conn, const std::string& dt,
                          const std::vector<tovrin::CMysqlConnPtr>& dst_conns) {
    TableName name;
    TableShape shape;
    bool expression_key = false;
    if (readTable(*src_conn, dt, name, shape, expression_key)) return true;
    return compareAllColumns(src_conn, name, shape, dst_conns);
}

bool CompareData(std::string dt) {
    tovrin::CMysqlConnPtr src_conn = GetMysqlConn(src_db_param);
    if (!src_conn) return true;
    std::vector<tovrin::CMysqlConnPtr> dst_conns;
    for (const SqlParam& dst_param : dst_db_params) {
        tovrin::CMysqlConnPtr dst_conn = GetMysqlConn(dst_param);
        if (!dst_conn) return true;
        dst_conns.push_back(dst_conn);
    }

    TableName name;
    TableShape shape;
    bool expression_key = false;
    if (readTable(*src_conn, dt, name, shape, expression_key)) return true;
    if (expression_key) {
        // A key part that is an expression has no column to look it up by.
        LOG_INFO << "db.table: " << LoggableText(dt)
                 << " has a unique index on an expression, so all column match";
        return compareAllColumns(src_conn, name, shape, dst_conns);
    }
    if (!shape.key_names.empty()) return compareByKey(src_conn, name, shape, dst_conns);
    LOG_INFO << "db.table: " << LoggableText(dt)
             << " do not have primary/unique key, so all column match";
    return compareAllColumns(src_conn, name, shape, dst_conns);
}
