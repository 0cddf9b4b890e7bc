#include "row_check.h"

#include <optional>
#include <thread>

#include "log_as.h"
#include "sql_text.h"

namespace {

// How long the source's own lookups beside an open source statement wait for
// the table's metadata lock.  A change of the table's definition waits for
// the open statement, and every later statement on the table waits behind
// that change: a lookup that waits this long waits for its own check.
constexpr int kSourceLockWaitSeconds = 3;
constexpr unsigned kLockWaitTimeoutErrno = 1205;  // ER_LOCK_WAIT_TIMEOUT

// The value of the named column of a target row; none for SQL NULL and for
// a column the lookup did not read.
SqlValue targetValue(const tovrin::SqlResRow& row, const std::string& name) {
    if (row.IsNull(name.c_str())) return std::nullopt;
    return row.GetValue(name.c_str());
}

}  // namespace

RowCheck::RowCheck(const TableName& name, const TableShape& source_shape, bool by_key,
                   const CompareTexts& texts)
    : name_(name), shape_(source_shape), by_key_(by_key), texts_(texts) {}

bool RowCheck::Prepare(const std::vector<Target>& targets,
                       std::function<tovrin::CMysqlConn*()> source, bool give_up_on_lock) {
    // Each source column as the server names it, under the source's name; a
    // column the server lacks is not read and reads as NULL.
    auto head = [this](const std::vector<const TableColumn*>& server, const char* select) {
        std::string items;
        for (size_t i = 0; i < shape_.columns.size(); ++i) {
            const TableColumn& column = shape_.columns[i];
            const TableColumn* own = server[i];
            if (own == nullptr) continue;
            if (!items.empty()) items += ",";
            if (own->is_float) {
                // A FLOAT widens to a DOUBLE exactly, and a DOUBLE is printed
                // with the digits that read back into it.
                items += "CAST(" + own->sql_name + " AS DOUBLE) AS " + column.sql_name;
            } else {
                items += own->sql_name;
                if (own->name != column.name) items += " AS " + column.sql_name;
            }
        }
        if (items.empty()) items = "NULL";
        return std::string(select) + items + " FROM " + name_.ref + " WHERE ";
    };
    targets_.clear();
    for (const Target& target : targets) {
        targets_.push_back(Server{target.conn, head(target.columns, "SELECT ")});
    }
    source_conn_ = std::move(source);
    give_up_on_lock_ = give_up_on_lock;
    // Beside an open source statement, the source's own lookups wait a few
    // seconds at most for the table's metadata lock, and pass a writer that
    // waits for the statement's table lock (MyISAM and the like; engines
    // with row locks ignore HIGH_PRIORITY).  The executable comment is read
    // by MariaDB only.
    const std::string select =
        give_up_on_lock ? "/*M!100300 SET STATEMENT lock_wait_timeout=" +
                              std::to_string(kSourceLockWaitSeconds) +
                              " FOR */ SELECT HIGH_PRIORITY "
                        : std::string("SELECT ");
    std::vector<const TableColumn*> own;
    for (const TableColumn& column : shape_.columns) own.push_back(&column);
    source_ = {Server{nullptr, head(own, select.c_str())}};

    terms_.clear();
    unique_keys_.clear();
    if (by_key_) {
        for (const std::string& key : shape_.key_names) {
            const int pos = shape_.PositionOf(key);
            if (pos < 0) {
                LOG_CRIT_AS(texts_.function) << "db.table: " << name_.dt << " key column: "
                                             << LoggableText(key)
                                             << " is not a column of the source rows";
                return true;
            }
            terms_.push_back(pos);
        }
        for (const std::vector<std::string>& key : shape_.unique_keys) {
            std::vector<int> positions;
            for (const std::string& column : key) positions.push_back(shape_.PositionOf(column));
            unique_keys_.push_back(std::move(positions));
        }
    } else {
        for (size_t i = 0; i < shape_.columns.size(); ++i) terms_.push_back(static_cast<int>(i));
    }
    return false;
}

std::string RowCheck::condition(MYSQL* conn) const {
    std::string out;
    for (size_t i = 0; i < terms_.size(); ++i) {
        if (i > 0) out += " AND ";
        const TableColumn& column = shape_.columns[static_cast<size_t>(terms_[i])];
        out += column.sql_name;
        const SqlValue value = row_->Value(static_cast<size_t>(terms_[i]));
        if (!value) {
            out += " IS NULL";
        } else {
            out += '=';
            AppendSqlLiteral(conn, out, *value, column.type);
        }
    }
    return out;
}

std::string RowCheck::lookupStatement(MYSQL* conn, const Server& server) const {
    return server.head + condition(conn);
}

bool RowCheck::rowIdentified() const {
    for (const std::vector<int>& key : unique_keys_) {
        bool complete = true;
        for (int pos : key) {
            if (pos < 0 || !row_->Value(static_cast<size_t>(pos))) complete = false;
        }
        if (complete) return true;
    }
    return false;
}

const TableColumn* RowCheck::firstDifference(const tovrin::SqlResRow& dst_row) const {
    for (size_t i = 0; i < shape_.columns.size(); ++i) {
        const TableColumn& column = shape_.columns[i];
        if (row_->Value(i) != targetValue(dst_row, column.name)) return &column;
    }
    return nullptr;
}

unsigned RowCheck::exactCopies(tovrin::MysqlResult& result) const {
    unsigned copies = 0;
    for (unsigned int i = 0; i < result.GetRowsNum(); ++i) {
        if (firstDifference(result[i]) == nullptr) ++copies;
    }
    return copies;
}

bool RowCheck::askSource(const std::string& stmt, tovrin::CMysqlConn& conn,
                         tovrin::MysqlResult& result) {
    if (!give_up_on_lock_) {
        if (!conn.sendStmtSafe(stmt, &result)) return false;
    } else {
        // The attempts of sendStmtSafe, but a lookup that waited out its
        // lock wait is not tried again: it would only wait again.
        for (int attempt = 0; attempt < tovrin::stmt_retries; ++attempt) {
            const int status = conn.sendStmtBatch(stmt.data(), stmt.size(), &result);
            if (status == 0) return false;
            if (status == 1 &&
                static_cast<unsigned>(conn.getLastErrno()) == kLockWaitTimeoutErrno) {
                LOG_CRIT_AS(texts_.function)
                    << "db.table: " << name_.dt
                    << " check stopped: a change to the table's definition on the source waited"
                       " for the check (its own read of the source waited "
                    << kSourceLockWaitSeconds
                    << " s for the table's metadata lock); the rest of the table was not checked";
                return true;
            }
            std::this_thread::sleep_for(tovrin::kStmtRetryPause);
        }
    }
    LOG_CRIT_AS(texts_.function) << texts_.select_failed << name_.dt << " data failed:"
                                 << LoggableText(conn.getErr());
    return true;
}

bool RowCheck::sourceCopies(unsigned& copies) {
    tovrin::CMysqlConn* conn = source_conn_();
    MYSQL* handle = conn != nullptr ? tovrin::ConnectedHandle(*conn) : nullptr;
    if (handle == nullptr) {
        LOG_CRIT_AS(texts_.function)
            << texts_.select_failed << name_.dt << " data failed:"
            << LoggableText(conn != nullptr ? conn->getErr() : "no connection");
        return true;
    }
    const std::string stmt = lookupStatement(handle, source_[0]);
    tovrin::MysqlResult result;
    if (askSource(stmt, *conn, result)) return true;
    copies = exactCopies(result);
    // A row the source no longer holds is passed over: counted, and the
    // first one named.
    if (copies == 0 && passed_over_++ == 0) first_passed_over_ = condition(handle);
    return false;
}

RowCheck::Outcome RowCheck::Check(const SourceRow& row) {
    row_ = &row;
    const bool identified = by_key_ && rowIdentified();
    std::optional<unsigned> src_copies;
    for (const Server& dst : targets_) {
        MYSQL* dst_handle = tovrin::ConnectedHandle(*dst.conn);
        std::string stmt;
        if (dst_handle != nullptr) stmt = lookupStatement(dst_handle, dst);
        if (dst_handle == nullptr || dst.conn->sendStmtSafe(stmt, &result_)) {
            if (by_key_) {
                LOG_CRIT_AS(texts_.function) << "select dst db.table" << name_.dt
                                             << " data failed:" << LoggableText(dst.conn->getErr());
            } else {
                LOG_CRIT_AS(texts_.function)
                    << "get dst " << LoggableText(dst.conn->GetMysqlHost())
                    << " select dst db.table" << name_.dt
                    << " data failed:" << LoggableText(dst.conn->getErr());
            }
            return Outcome::kStop;
        }
        const unsigned rows = result_.GetRowsNum();
        const TableColumn* differs = nullptr;
        unsigned copies = 0;
        if (identified) {
            // The key names one row: it must be there with the same values.
            if (rows == 1) {
                differs = firstDifference(result_[0]);
                if (differs == nullptr) continue;
            }
        } else {
            copies = exactCopies(result_);
        }
        if (!src_copies) {
            unsigned n = 0;
            if (sourceCopies(n)) return Outcome::kStop;
            src_copies = n;
        }
        // Gone from the source, or changed, while the check ran.
        if (*src_copies == 0) return Outcome::kPassedOver;
        if (!identified) {
            if (copies == *src_copies) continue;
            if (by_key_ && rows == 1 && *src_copies == 1) differs = firstDifference(result_[0]);
        }
        report(*dst.conn, stmt, differs, rows == 1 ? &result_[0] : nullptr, copies);
        return Outcome::kStop;
    }
    return Outcome::kSame;
}

void RowCheck::report(tovrin::CMysqlConn& dst, const std::string& stmt, const TableColumn* differs,
                      const tovrin::SqlResRow* dst_row, unsigned copies) {
    if (differs != nullptr && dst_row != nullptr) {
        const size_t pos = static_cast<size_t>(differs - shape_.columns.data());
        LOG_CRIT_AS(texts_.function) << "get dst " << LoggableText(dst.GetMysqlHost())
                                     << ", db.table: " << name_.dt
                                     << " ,column:" << LoggableText(differs->name)
                                     << " value umatch: ";
        LOG_CRIT_AS(texts_.function) << " **** src value:" << LoggableValue(row_->Value(pos))
                                     << " ,dst value:"
                                     << LoggableValue(targetValue(*dst_row, differs->name));
    } else if (by_key_) {
        LOG_CRIT_AS(texts_.function) << "get dst " << LoggableText(dst.GetMysqlHost())
                                     << " db.table" << name_.dt << " record too many by key";
    } else {
        LOG_CRIT_AS(texts_.function) << "get dst " << LoggableText(dst.GetMysqlHost())
                                     << " db.table" << name_.dt
                                     << " record too many, num:" << copies;
    }
    LOG_CRIT_AS(texts_.function) << "get db.table: " << name_.dt << ", sql:" << LoggableText(stmt);
}
