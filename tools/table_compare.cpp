// Table comparison: every row of a source table must be present unchanged in
// every target.  The source is streamed in pages of 1000 rows and each row is
// looked up in each target, by its unique key when the table has one and by
// all its columns otherwise.  The first finding ends the table.
//
// A table with a primary key, or a unique key whose columns are all NOT
// NULL, is paged along that key: each page starts after the last key of the
// page before.  Every page then costs the same, and rows inserted or deleted
// while the check runs cannot move another row out of the pages unread.
// Other tables are paged by offset.
//
// Each call of CompareData opens its own connections and uses them from its
// own thread only; the globals it reads are not changed while it runs.
#include "table_compare.h"

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "common/util.h"
#include "log/log.h"
#include "sql_text.h"
#include "sync_audit.h"

namespace {

constexpr uint64_t kPageRows = 1000;
// Attempts to open a server's connection, and the pause after each failed one.
constexpr int kConnectAttempts = 5;
constexpr std::chrono::seconds kConnectPause{1};

// A column of the current page, in column-name order.
struct PageColumn {
    std::string name;
    std::string sql_name;  // between backticks
    int position;
    enum_field_types type;
};

// Streams the rows of one source table page by page on the source handle,
// without the connection's lock or retries (the connection belongs to this
// thread).  The open page is freed when the scan ends or is destroyed.
class SourcePageScan {
public:
    enum class Step { kRow, kEnd, kQueryFailed, kUseFailed, kReadFailed };

    // `page_key`: the columns, in index order, of a unique index without
    // NULL-able parts to page along; empty to page by offset up to `count`.
    SourcePageScan(MYSQL* handle, std::string table_ref, uint32_t count,
                   const std::vector<std::string>& page_key)
        : handle_(handle),
          table_ref_(std::move(table_ref)),
          count_(count),
          order_(page_key.empty() ? Order::kOffset : Order::kAfterLastKey),
          page_key_(page_key),
          last_key_(page_key.size()) {
        for (size_t i = 0; i < page_key.size(); ++i) {
            order_by_ += i == 0 ? " ORDER BY " : ",";
            order_by_ += QuoteSqlName(page_key[i]);
        }
    }
    ~SourcePageScan() { freePage(); }
    SourcePageScan(const SourcePageScan&) = delete;
    SourcePageScan& operator=(const SourcePageScan&) = delete;

    // Moves to the next source row.  kRow: a row is current; kEnd: every
    // page has been read; otherwise the scan failed (see Error()).
    Step Next() {
        for (;;) {
            if (page_ == nullptr) {
                if (done_) return Step::kEnd;
                buildPageStatement();
                if (mysql_real_query(handle_, stmt_.data(), stmt_.size()) != 0) {
                    return Step::kQueryFailed;
                }
                page_ = mysql_use_result(handle_);
                if (page_ == nullptr) return Step::kUseFailed;
                columns_.clear();
                page_started_ = true;
                page_rows_ = 0;
            }
            row_ = mysql_fetch_row(page_);
            if (row_ != nullptr) {
                if (page_started_) describeColumns();
                new_page_ = page_started_;
                page_started_ = false;
                lens_ = mysql_fetch_lengths(page_);
                ++page_rows_;
                if (order_ == Order::kAfterLastKey) saveLastKey();
                return Step::kRow;
            }
            // The stream ends at the end of the page, or early when the
            // connection broke: only the first is a complete page.
            if (mysql_errno(handle_) != 0) return Step::kReadFailed;
            freePage();
            pos_ += kPageRows;
            // Offset pages run up to the count taken before the scan; pages
            // in key order run until one comes back short.
            done_ = order_ == Order::kOffset ? pos_ > count_ : page_rows_ < kPageRows;
        }
    }

    // True at the first row of a page (the columns were just described).
    bool NewPage() const { return new_page_; }
    const std::vector<PageColumn>& Columns() const { return columns_; }
    // Value of a column of the current row: its bytes, or none for SQL NULL.
    SqlValue Value(const PageColumn& column) const {
        const char* v = row_[column.position];
        if (v == nullptr) return std::nullopt;
        return std::string_view(v, lens_[column.position]);
    }
    const char* Error() const { return mysql_error(handle_); }

private:
    enum class Order {
        kOffset,        // "limit pos, 1000" in no particular order
        kAfterLastKey,  // in key order, each page after the last key read
        kKeyOffset,     // in key order by offset: the key's values do not
                        // compare the way they sort
    };

    void buildPageStatement() {
        stmt_ = "SELECT * FROM ";
        stmt_ += table_ref_;
        if (order_ == Order::kOffset) {
            stmt_ += " limit " + std::to_string(pos_) + ", " + std::to_string(kPageRows);
            return;
        }
        if (order_ == Order::kAfterLastKey && pos_ > 0) {
            // k1>v1 OR (k1=v1 AND k2>v2) OR ...: a range on the key's index.
            stmt_ += " WHERE ";
            for (size_t i = 0; i < key_.size(); ++i) {
                if (i > 0) stmt_ += " OR (";
                for (size_t j = 0; j <= i; ++j) {
                    const PageColumn& column = key_[j];
                    stmt_ += column.sql_name;
                    stmt_ += j < i ? "=" : ">";
                    AppendSqlValue(handle_, stmt_, last_key_[j], column.type,
                                   IsQuotedSqlType(column.type));
                    if (j < i) stmt_ += " AND ";
                }
                if (i > 0) stmt_ += ')';
            }
        }
        stmt_ += order_by_;
        stmt_ += " limit ";
        if (order_ == Order::kKeyOffset) stmt_ += std::to_string(pos_) + ", ";
        stmt_ += std::to_string(kPageRows);
    }

    void describeColumns() {
        // Ordered by name; a name that occurs twice keeps its later column.
        std::map<std::string, RowType> column_ind;
        unsigned int num = mysql_num_fields(page_);
        MYSQL_FIELD* fields = mysql_fetch_fields(page_);
        for (unsigned int i = 0; i < num; ++i) {
            column_ind[std::string(fields[i].name, fields[i].name_length)] =
                RowType(static_cast<int32_t>(i), fields[i].type);
        }
        columns_.clear();
        for (const auto& [name, row_type] : column_ind) {
            columns_.push_back(PageColumn{name, QuoteSqlName(name), std::get<0>(row_type),
                                          std::get<1>(row_type)});
        }
        if (order_ != Order::kAfterLastKey) return;
        key_.clear();
        for (const std::string& name : page_key_) {
            auto it = column_ind.find(name);
            // ENUM and SET values sort by their position in the column's
            // definition but compare with a text as texts: a page starting
            // after such a key would skip rows.  Those tables, and a key the
            // rows do not carry, keep the key order and page by offset.
            if (it == column_ind.end() ||
                (fields[std::get<0>(it->second)].flags & (ENUM_FLAG | SET_FLAG)) != 0) {
                order_ = Order::kKeyOffset;
                key_.clear();
                return;
            }
            key_.push_back(PageColumn{name, QuoteSqlName(name), std::get<0>(it->second),
                                      std::get<1>(it->second)});
        }
    }

    // The key of the current row, where the next page starts after it.  Key
    // columns are NOT NULL, so every value pointer is set.
    void saveLastKey() {
        for (size_t i = 0; i < key_.size(); ++i) {
            const int position = key_[i].position;
            const char* v = row_[position];
            last_key_[i].assign(v != nullptr ? v : "", v != nullptr ? lens_[position] : 0);
        }
    }

    void freePage() {
        if (page_ != nullptr) {
            mysql_free_result(page_);
            page_ = nullptr;
        }
    }

    MYSQL* handle_;
    std::string table_ref_;
    uint64_t count_;
    Order order_;
    std::vector<std::string> page_key_;
    std::string order_by_;               // " ORDER BY k1,k2" for the key orders
    std::vector<PageColumn> key_;        // the page key's columns in the current page
    std::vector<std::string> last_key_;  // the page key of the last row read
    std::string stmt_;
    uint64_t pos_ = 0;  // offset of the current page (rows before it)
    uint64_t page_rows_ = 0;
    bool done_ = false;
    MYSQL_RES* page_ = nullptr;
    MYSQL_ROW row_ = nullptr;
    unsigned long* lens_ = nullptr;
    bool page_started_ = false;
    bool new_page_ = false;
    std::vector<PageColumn> columns_;
};

// Appends one condition term: "name IS NULL" for SQL NULL, else "name="
// and the value as a literal for the target's connection (a text that reads
// NULL included).
void appendTerm(MYSQL* conn, std::string& stmt, const PageColumn& column, SqlValue value) {
    stmt += column.sql_name;
    if (!value) {
        stmt += " IS NULL";
        return;
    }
    stmt += '=';
    AppendSqlValue(conn, stmt, *value, column.type, IsQuotedSqlType(column.type));
}

// The value of the named column of a target row; none for SQL NULL and for
// a column the row lacks.
SqlValue targetValue(const tovrin::SqlResRow& row, const std::string& name) {
    if (row.IsNull(name.c_str())) return std::nullopt;
    return row.GetValue(name.c_str());
}

// Splits a "db.table" entry into its two names; false when it has not
// exactly two.
bool splitTableName(const std::string& dt, std::vector<std::string>& dt_vec) {
    std::vector<TableEntryPiece> pieces;
    dt_vec.clear();
    if (!SplitTableEntry(dt, pieces)) return false;
    for (TableEntryPiece& piece : pieces) dt_vec.push_back(std::move(piece.name));
    return dt_vec.size() == 2;
}

// A CRIT line attributed to `function` rather than to the function that
// writes it: the source scan reports its failures as the comparison that
// runs it.
#define LOG_CRIT_AS(function)                                \
    ::asynclog::is_logged(::asynclog::LogLevel::CRIT) &&     \
        ::asynclog::Handoff() ==                             \
            ::asynclog::LogLine(::asynclog::LogLevel::CRIT, __FILE__, function, __LINE__)

// The source side of both comparisons: the page scan of one table, and the
// lines that report its failures in the texts of the comparison running it.
class SourceRows {
public:
    struct Texts {
        const char* function;       // the comparison, named in the lines
        const char* select_failed;  // a page statement failed
        const char* read_failed;    // a page's row stream broke
    };

    // `dt` must split into two pieces (the row count already took it).
    SourceRows(const tovrin::CMysqlConnPtr& src_conn, const std::string& dt, uint32_t count,
               const std::vector<std::string>& page_key, const Texts& texts)
        : dt_(dt), texts_(texts) {
        std::vector<std::string> dt_vec;
        splitTableName(dt, dt_vec);
        const std::string table_ref = SqlTableRef(dt_vec[0], dt_vec[1]);
        head_ = "SELECT * FROM " + table_ref + " WHERE ";
        MYSQL* src = src_conn->GetRawMysql();
        if (src == nullptr) {
            LOG_CRIT_AS(texts_.function)
                << texts_.select_failed << dt_ << " data failed:" << src_conn->getErr();
            failed_ = true;
            return;
        }
        scan_.emplace(src, table_ref, count, page_key);
    }

    // Moves to the next source row: true while one is current; false at the
    // end of the table, or after a failure (logged; see Failed()).
    bool Next() {
        if (failed_) return false;
        switch (scan_->Next()) {
            case SourcePageScan::Step::kRow:
                return true;
            case SourcePageScan::Step::kEnd:
                return false;
            case SourcePageScan::Step::kQueryFailed:
                LOG_CRIT_AS(texts_.function)
                    << texts_.select_failed << dt_ << " data failed:" << scan_->Error();
                break;
            case SourcePageScan::Step::kUseFailed:
                LOG_CRIT_AS(texts_.function)
                    << "use src db.table" << dt_ << " data failed:" << scan_->Error();
                break;
            case SourcePageScan::Step::kReadFailed:
                LOG_CRIT_AS(texts_.function)
                    << texts_.read_failed << dt_ << " data failed:" << scan_->Error();
                break;
        }
        failed_ = true;
        return false;
    }

    bool Failed() const { return failed_; }
    // The current row and its page's columns; only while Next() holds.
    const SourcePageScan& Scan() const { return *scan_; }
    // "SELECT * FROM <table> WHERE ", the head of every lookup statement.
    const std::string& LookupHead() const { return head_; }

private:
    const std::string& dt_;
    Texts texts_;
    std::string head_;
    std::optional<SourcePageScan> scan_;
    bool failed_ = false;
};

}  // namespace

std::string LoggableValue(SqlValue value) {
    if (!value) return "NULL";
    // NULL between n pairs of quotes is shown between n + 1 pairs, so that no
    // text reads like SQL NULL or like another text.
    std::string_view inner = *value;
    while (inner.size() > 4 && inner.front() == '\'' && inner.back() == '\'') {
        inner = inner.substr(1, inner.size() - 2);
    }
    if (inner == "NULL") return "'" + std::string(*value) + "'";
    std::string out;
    out.reserve(value->size());
    for (char c : *value) {
        if (c == '\0') {
            out += "\\0";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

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

std::vector<std::string> ChoosePageKey(tovrin::MysqlResult& result) {
    struct UniqueIndex {
        bool usable = true;
        std::map<int, std::string> columns;  // by position in the index
    };
    std::map<std::string, UniqueIndex> indexes;  // by index name
    for (unsigned int i = 0; i < result.GetRowsNum(); ++i) {
        tovrin::SqlResRow& row = result[i];
        if (row.GetValue("NON_UNIQUE") != "0") continue;
        UniqueIndex& index = indexes[std::string(row.GetValue("INDEX_NAME"))];
        // A NULL-able part lets the index hold several rows with NULL there,
        // which no "after this key" condition can step through; an
        // expression part has no column to order by.
        if (row.IsNull("COLUMN_NAME") || row.GetValue("NULLABLE") == "YES") {
            index.usable = false;
            continue;
        }
        const int seq = tovrin::LeadingInt(std::string(row.GetValue("SEQ_IN_INDEX")));
        index.columns[seq] = std::string(row.GetValue("COLUMN_NAME"));
    }
    const UniqueIndex* chosen = nullptr;
    auto primary = indexes.find("PRIMARY");
    if (primary != indexes.end() && primary->second.usable) {
        chosen = &primary->second;
    } else {
        for (const auto& [name, index] : indexes) {
            if (!index.usable) continue;
            if (chosen == nullptr || index.columns.size() < chosen->columns.size()) {
                chosen = &index;
            }
        }
    }
    std::vector<std::string> page_key;
    if (chosen == nullptr) return page_key;
    for (const auto& [seq, column] : chosen->columns) page_key.push_back(column);
    return page_key;
}

tovrin::CMysqlConnPtr GetMysqlConn(const SqlParam& db_param) {
    if (std::get<4>(db_param)) return tovrin::CMysqlConnPtr();

    const std::string& host = std::get<0>(db_param);
    tovrin::MysqlOption option;
    size_t colon = host.rfind(':');
    if (colon == std::string::npos) {
        option.ip_ = host;
        option.port_num_ = static_cast<uint32_t>(tovrin::LeadingInt(host));
    } else {
        option.ip_ = host.substr(0, colon);
        option.port_num_ = static_cast<uint32_t>(tovrin::LeadingInt(host.substr(colon + 1)));
    }
    option.user_ = std::get<1>(db_param);
    option.pwd_ = std::get<2>(db_param);
    // TIMESTAMP values are instants that a session shows in its time zone,
    // which is each server's own unless set: one zone for every server
    // makes equal instants equal texts, and different ones different.
    option.time_zone_ = "+00:00";

    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        tovrin::CMysqlConnPtr conn = std::make_shared<tovrin::CMysqlConn>(option);
        if (!conn->connect()) return conn;
        LOG_CRIT << "connect host:" << host << " mysql failed: " << conn->getErr();
        conn.reset();
        std::this_thread::sleep_for(kConnectPause);
    }
    return tovrin::CMysqlConnPtr();
}

bool GetDbTableCount(tovrin::CMysqlConnPtr src_conn, const std::string& dt, uint32_t& count) {
    std::vector<std::string> dt_vec;
    if (!splitTableName(dt, dt_vec)) {
        LOG_CRIT << "get db.table: " << dt << " size failed:" << " not a db.table name";
        return true;
    }
    tovrin::MysqlResult result;
    if (src_conn->sendStmtSafe("SELECT COUNT(*) FROM " + SqlTableRef(dt_vec[0], dt_vec[1]),
                               &result)) {
        LOG_CRIT << "get db.table: " << dt << " size failed:" << src_conn->getErr();
        return true;
    }
    if (result.GetRowsNum() != 1) {
        LOG_CRIT << "get db.table: " << dt << " result failed";
        return true;
    }
    count = static_cast<uint32_t>(tovrin::LeadingInt(result[0]["COUNT(*)"]));
    return false;
}

bool CompareDataByKey(tovrin::CMysqlConnPtr src_conn, const std::string& dt,
                      std::vector<std::string> key_names,
                      const std::vector<tovrin::CMysqlConnPtr>& dst_conns) {
    return CompareDataByKey(std::move(src_conn), dt, std::move(key_names), {}, dst_conns);
}

bool CompareDataByKey(tovrin::CMysqlConnPtr src_conn, const std::string& dt,
                      std::vector<std::string> key_names, const std::vector<std::string>& page_key,
                      const std::vector<tovrin::CMysqlConnPtr>& dst_conns) {
    uint32_t count = 0;
    if (GetDbTableCount(src_conn, dt, count)) return true;
    SourceRows rows(src_conn, dt, count, page_key,
                    {__func__, "select src db.table", "read src db.table"});
    const std::string& head = rows.LookupHead();
    std::vector<const PageColumn*> key_columns;
    tovrin::MysqlResult result;
    std::string stmt;
    while (rows.Next()) {
        const SourcePageScan& scan = rows.Scan();
        if (scan.NewPage()) {
            key_columns.clear();
            for (const std::string& key : key_names) {
                const PageColumn* found = nullptr;
                for (const PageColumn& column : scan.Columns()) {
                    if (column.name == key) found = &column;
                }
                if (found == nullptr) {
                    LOG_CRIT << "db.table: " << dt << " key column: " << key
                             << " is not a column of the source rows";
                    return true;
                }
                key_columns.push_back(found);
            }
        }

        for (const tovrin::CMysqlConnPtr& dst : dst_conns) {
            MYSQL* dst_handle = tovrin::ConnectedHandle(*dst);
            if (dst_handle == nullptr) {
                LOG_CRIT << "select dst db.table" << dt << " data failed:" << dst->getErr();
                return true;
            }
            stmt = head;
            for (size_t i = 0; i < key_columns.size(); ++i) {
                if (i > 0) stmt += " AND ";
                appendTerm(dst_handle, stmt, *key_columns[i], scan.Value(*key_columns[i]));
            }
            if (dst->sendStmtSafe(stmt, &result)) {
                LOG_CRIT << "select dst db.table" << dt << " data failed:" << dst->getErr();
                return true;
            }
            if (result.GetRowsNum() != 1) {
                LOG_CRIT << "get dst " << dst->GetMysqlHost() << " db.table" << dt
                         << " record too many by key";
                LOG_CRIT << "get db.table: " << dt << ", sql:" << stmt;
                return true;
            }
            tovrin::SqlResRow& dst_row = result[0];
            for (const PageColumn& column : scan.Columns()) {
                SqlValue src_value = scan.Value(column);
                SqlValue dst_value = targetValue(dst_row, column.name);
                if (src_value == dst_value) continue;
                LOG_CRIT << "get dst " << dst->GetMysqlHost() << ", db.table: " << dt
                         << " ,column:" << column.name << " value umatch: ";
                LOG_CRIT << " **** src value:" << LoggableValue(src_value)
                         << " ,dst value:" << LoggableValue(dst_value);
                LOG_CRIT << "get db.table: " << dt << ", sql:" << stmt;
                return true;
            }
        }
    }
    return rows.Failed();
}

bool CompareDataAllColumn(tovrin::CMysqlConnPtr src_conn, const std::string& dt,
                          const std::vector<tovrin::CMysqlConnPtr>& dst_conns) {
    uint32_t count = 0;
    if (GetDbTableCount(src_conn, dt, count)) return true;
    LOG_INFO << "=== db.table: " << dt << " count:" << count;
    SourceRows rows(src_conn, dt, count, {},
                    {__func__, "select src db.table: ", "read src db.table: "});
    const std::string& head = rows.LookupHead();
    tovrin::MysqlResult result;
    std::string stmt;
    while (rows.Next()) {
        const SourcePageScan& scan = rows.Scan();
        for (const tovrin::CMysqlConnPtr& dst : dst_conns) {
            MYSQL* dst_handle = tovrin::ConnectedHandle(*dst);
            if (dst_handle == nullptr) {
                LOG_CRIT << "get dst " << dst->GetMysqlHost() << " select dst db.table" << dt
                         << " data failed:" << dst->getErr();
                return true;
            }
            stmt = head;
            for (const PageColumn& column : scan.Columns()) {
                appendTerm(dst_handle, stmt, column, scan.Value(column));
                stmt += " AND ";
            }
            stmt.resize(stmt.size() - 5);
            if (dst->sendStmtSafe(stmt, &result)) {
                LOG_CRIT << "get dst " << dst->GetMysqlHost() << " select dst db.table" << dt
                         << " data failed:" << dst->getErr();
                return true;
            }
            if (result.GetRowsNum() != 1) {
                LOG_CRIT << "get dst " << dst->GetMysqlHost() << " db.table" << dt
                         << " record too many, num:" << result.GetRowsNum();
                LOG_CRIT << "get db.table: " << dt << ", sql:" << stmt;
                return true;
            }
        }
    }
    return rows.Failed();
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

    std::vector<std::string> dt_vec;
    if (!splitTableName(dt, dt_vec)) {
        LOG_CRIT << "db.table: " << dt
                 << " is not of the form db.table (exactly one '.'), so it cannot be compared";
        return true;
    }

    MYSQL* src = tovrin::ConnectedHandle(*src_conn);
    if (src == nullptr) {
        LOG_CRIT << "get table: " << dt_vec[1] << " primary/unique key column failed:"
                 << src_conn->getErr();
        return true;
    }
    std::string stmt =
        "SELECT NON_UNIQUE,COLUMN_NAME,INDEX_NAME,SEQ_IN_INDEX,NULLABLE"
        " FROM INFORMATION_SCHEMA.STATISTICS WHERE TABLE_SCHEMA='";
    AppendSqlEscaped(src, stmt, dt_vec[0]);
    stmt += "' AND TABLE_NAME='";
    AppendSqlEscaped(src, stmt, dt_vec[1]);
    stmt += "'";
    tovrin::MysqlResult result;
    if (src_conn->sendStmtSafe(stmt, &result)) {
        LOG_CRIT << "get table: " << dt_vec[1] << " primary/unique key column failed:"
                 << src_conn->getErr();
        return true;
    }

    std::vector<std::string> key_names;
    if (CollectUniqueKeyColumns(result, key_names)) {
        // A key part that is an expression has no column to look it up by.
        LOG_INFO << "db.table: " << dt
                 << " has a unique index on an expression, so all column match";
        return CompareDataAllColumn(src_conn, dt, dst_conns);
    }
    if (!key_names.empty()) {
        return CompareDataByKey(src_conn, dt, key_names, ChoosePageKey(result), dst_conns);
    }
    LOG_INFO << "db.table: " << dt << " do not have primary/unique key, so all column match";
    return CompareDataAllColumn(src_conn, dt, dst_conns);
}
