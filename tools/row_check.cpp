#include "row_check.h"

#include <array>
#include <cstdint>
#include <optional>
#include <thread>

#include "log_as.h"
#include "schema_rows.h"
#include "sql_text.h"

namespace {

// How long the source's own lookups beside an open source statement wait for
// the table's metadata lock.  A change of the table's definition waits for
// the open statement, and every later statement on the table waits behind
// that change: a lookup that waits this long waits for its own check.
constexpr int kSourceLockWaitSeconds = 3;
constexpr unsigned kLockWaitTimeoutErrno = 1205;  // ER_LOCK_WAIT_TIMEOUT

// Values longer than this are matched by their CRC32 and length in a
// lookup by every column (never by an index: the statement need not carry
// them), and in a lookup by key beyond the longest value an index holds
// whole (InnoDB: 3072 bytes).  Written out, a value takes twice its length
// as hex: a row of a few long values would make a statement larger than
// the servers' max_allowed_packet.
constexpr size_t kDigestedValueBytes = 256;
constexpr size_t kDigestedKeyBytes = 3072;

// The value at `position` of a lookup's row (none for SQL NULL and for a
// column the lookup did not read: position -1).
SqlValue valueAt(const tovrin::SqlResRow& row, int position) {
    if (position < 0) return std::nullopt;
    return row.ValueAt(static_cast<size_t>(position));
}

// True when the values of `source` and `own` are texts of two character sets
// that a server can convert between.
bool differentCharacterSets(const TableColumn& source, const TableColumn& own) {
    const std::string& a = source.type.charset;
    const std::string& b = own.type.charset;
    return a != b && !a.empty() && !b.empty() && a != "binary" && b != "binary" &&
           IsPlainSqlName(a) && IsPlainSqlName(b);
}

// CRC-32 (ISO-HDLC, as the servers' CRC32() computes it) of `bytes`.
uint32_t crc32Of(std::string_view bytes) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace

std::string FindingValue(SqlValue value) {
    if (!value || value->size() <= kShownValueBytes) return LoggableValue(value);
    // Whole characters as the log's escaping reads them: a well-formed
    // UTF-8 sequence is one, any other byte one of its own.
    const auto* bytes = reinterpret_cast<const unsigned char*>(value->data());
    size_t cut = 0;
    while (cut < kShownValueBytes) {
        const size_t n =
            bytes[cut] >= 0x80 ? tovrin::Utf8MultiByteLength(bytes + cut, value->size() - cut) : 0;
        const size_t step = n > 0 ? n : 1;
        if (cut + step > kShownValueBytes) break;
        cut += step;
    }
    return LoggableValue(value->substr(0, cut)) + "\\...(" + std::to_string(value->size()) +
           " bytes, CRC32 " + std::to_string(crc32Of(*value)) + ")";
}

RowCheck::RowCheck(const TableName& name, const TableShape& source_shape, bool by_key,
                   const CompareTexts& texts, unsigned confirmations)
    : name_(name),
      shape_(source_shape),
      by_key_(by_key),
      texts_(texts),
      confirmations_(confirmations) {}

RowCheck::Server RowCheck::makeServer(tovrin::CMysqlConn* conn,
                                      std::vector<const TableColumn*> columns,
                                      const std::string& select) const {
    // Each source column the server has, as the server names it; a column
    // the server lacks is not read and reads as NULL.  Values are found by
    // their place in the result: an item's name is the server's to choose
    // (MariaDB strips leading blanks and control characters from an alias).
    Server server;
    server.conn = conn;
    server.as_characters.assign(shape_.columns.size(), false);
    server.at.assign(shape_.columns.size(), -1);
    server.converted_at.assign(shape_.columns.size(), -1);
    server.round_trip_at.assign(shape_.columns.size(), -1);
    std::string items;
    int item = 0;
    auto add = [&items, &item](const std::string& text) {
        if (!items.empty()) items += ",";
        items += text;
        return item++;
    };
    for (size_t i = 0; i < shape_.columns.size(); ++i) {
        const TableColumn& column = shape_.columns[i];
        const TableColumn* own = columns[i];
        if (own == nullptr) continue;
        // A FLOAT widens to a DOUBLE exactly, and a DOUBLE is printed with
        // the digits that read back into it (a DOUBLE(M,D) column itself
        // would be printed rounded to D decimals).
        server.at[i] =
            add(own->is_float ? "CAST(" + own->sql_name + " AS DOUBLE)" : own->sql_name);
        if (differentCharacterSets(column, *own)) {
            // Its value converted into the source's character set, and back.
            server.as_characters[i] = true;
            const std::string converted =
                "CONVERT(" + own->sql_name + " USING " + column.type.charset + ")";
            server.converted_at[i] = add(converted);
            server.round_trip_at[i] =
                add("CONVERT(" + converted + " USING " + own->type.charset + ")");
        }
    }
    if (items.empty()) items = "NULL";
    server.head = select + items + " FROM " + name_.ref + " WHERE ";
    // An empty index list: the server reads the whole table.
    server.scan_head = select + items + " FROM " + name_.ref + " USE INDEX () WHERE ";
    server.columns = std::move(columns);
    return server;
}

bool RowCheck::Prepare(const std::vector<Target>& targets,
                       std::function<tovrin::CMysqlConn*()> source, bool give_up_on_lock) {
    targets_.clear();
    for (const Target& target : targets) {
        targets_.push_back(makeServer(target.conn, target.columns, "SELECT "));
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
    source_ = makeServer(nullptr, std::move(own), select);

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

std::string RowCheck::condition(MYSQL* conn, const Server& server) const {
    const size_t digested = by_key_ ? kDigestedKeyBytes : kDigestedValueBytes;
    std::string out;
    for (size_t i = 0; i < terms_.size(); ++i) {
        const size_t pos = static_cast<size_t>(terms_[i]);
        const TableColumn& column = shape_.columns[pos];
        const TableColumn* own = server.columns[pos];
        const SqlValue value = row_->Value(pos);
        // A column the server lacks reads as NULL there: it matches a NULL
        // and nothing else.
        if (own == nullptr && !value) continue;
        if (!out.empty()) out += " AND ";
        if (own == nullptr) {
            out += "FALSE";
            continue;
        }
        if (!value) {
            out += own->sql_name + " IS NULL";
            continue;
        }
        if (value->empty() && own->is_enum && !own->is_set && own->defines_empty) {
            // An invalid ENUM value (number 0, legacy data) reads as '' like
            // a defined '', but the index finds only the defined one by '':
            // both are candidates, compared whole.
            out += "(" + own->sql_name + "+0=0 OR " + own->sql_name + "='')";
            continue;
        }
        // The server's value in the source's character set, where the two
        // differ: long values are matched by the source's bytes.
        const std::string in_source_set =
            server.as_characters[pos]
                ? "CONVERT(" + own->sql_name + " USING " + column.type.charset + ")"
                : own->sql_name;
        if (value->size() > digested) {
            out += "CRC32(" + in_source_set + ")=" + std::to_string(crc32Of(*value)) +
                   " AND OCTET_LENGTH(" + in_source_set + ")=" + std::to_string(value->size());
            continue;
        }
        if (own->has_scale) {
            // The column holds what it was given before it had its M and D
            // (or what a row event carried), while a lookup through its index
            // seeks the value rounded to D decimals: compared as the exact
            // double, outside the index.
            out += "CAST(" + own->sql_name + " AS DOUBLE)=";
        } else {
            out += own->sql_name + "=";
        }
        if (server.as_characters[pos]) {
            // Converted by the server into its column's set, and compared in
            // the column's own collation.
            out += "CONVERT(";
            AppendSqlLiteral(conn, out, *value, column.type);
            out += " USING " + own->type.charset + ")";
            if (IsPlainSqlName(own->collation)) out += " COLLATE " + own->collation;
        } else {
            AppendSqlLiteral(conn, out, *value, column.type);
        }
    }
    if (out.empty()) out = "TRUE";
    return out;
}

std::string RowCheck::lookupStatement(MYSQL* conn, const Server& server) const {
    return server.head + condition(conn, server);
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

bool RowCheck::differsAt(const Server& server, const tovrin::SqlResRow& dst_row,
                         size_t position) const {
    const SqlValue src = row_->Value(position);
    const SqlValue dst = valueAt(dst_row, server.at[position]);
    if (server.as_characters[position] && src && dst) {
        // The same characters: the server converts its value into the
        // source's bytes, and that back into its own.
        return valueAt(dst_row, server.converted_at[position]) != src ||
               valueAt(dst_row, server.round_trip_at[position]) != dst;
    }
    return src != dst;
}

const TableColumn* RowCheck::firstDifference(const Server& server,
                                             const tovrin::SqlResRow& dst_row) const {
    for (size_t i = 0; i < shape_.columns.size(); ++i) {
        if (differsAt(server, dst_row, i)) return &shape_.columns[i];
    }
    return nullptr;
}

const tovrin::SqlResRow* RowCheck::sameKey(const Server& server,
                                           tovrin::MysqlResult& result) const {
    for (unsigned int i = 0; i < result.GetRowsNum(); ++i) {
        bool same = true;
        for (int pos : terms_) same = same && !differsAt(server, result[i], static_cast<size_t>(pos));
        if (same) return &result[i];
    }
    return nullptr;
}

unsigned RowCheck::exactCopies(const Server& server, tovrin::MysqlResult& result) const {
    unsigned copies = 0;
    for (unsigned int i = 0; i < result.GetRowsNum(); ++i) {
        if (firstDifference(server, result[i]) == nullptr) ++copies;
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

// The source's exact copies of the row, found by its lookup or (`scan`) by
// a read of the whole table.  True on failure (logged).
bool RowCheck::sourceCopies(bool scan, unsigned& copies) {
    tovrin::CMysqlConn* conn = source_conn_();
    MYSQL* handle = conn != nullptr ? tovrin::ConnectedHandle(*conn) : nullptr;
    if (handle == nullptr) {
        LOG_CRIT_AS(texts_.function)
            << texts_.select_failed << name_.dt << " data failed:"
            << LoggableText(conn != nullptr ? conn->getErr() : "no connection");
        return true;
    }
    const std::string stmt =
        (scan ? source_.scan_head : source_.head) + condition(handle, source_);
    tovrin::MysqlResult result;
    if (askSource(stmt, *conn, result)) return true;
    copies = exactCopies(source_, result);
    return false;
}

// Runs `stmt` on the target into result_.  True on failure (logged).
bool RowCheck::lookUp(const Server& dst, const std::string& stmt) {
    if (!stmt.empty() && !dst.conn->sendStmtSafe(stmt, &result_)) return false;
    if (by_key_) {
        LOG_CRIT_AS(texts_.function) << "select dst db.table" << name_.dt
                                     << " data failed:" << LoggableText(dst.conn->getErr());
    } else {
        LOG_CRIT_AS(texts_.function) << "get dst " << LoggableText(dst.conn->GetMysqlHost())
                                     << " select dst db.table" << name_.dt
                                     << " data failed:" << LoggableText(dst.conn->getErr());
    }
    return true;
}

bool RowCheck::holdsRow(const Server& dst, bool identified, std::optional<unsigned> src_copies,
                        Finding& finding) {
    finding = Finding{};
    const unsigned rows = result_.GetRowsNum();
    if (identified) {
        // The key names one row: it must be there with the same values.
        if (rows == 1) {
            finding.differs = firstDifference(dst, result_[0]);
            if (finding.differs == nullptr) return true;
        } else if (rows > 1) {
            // A target without the key, or whose collation tells fewer
            // values apart ('a' and 'A'), returns other rows beside it:
            // exactly one of them must be the row.
            finding.copies = exactCopies(dst, result_);
            if (finding.copies == 1) return true;
        }
    } else {
        finding.copies = exactCopies(dst, result_);
        if (!src_copies) return false;
        if (finding.copies == *src_copies) return true;
        if (by_key_ && rows == 1 && *src_copies == 1) {
            finding.differs = firstDifference(dst, result_[0]);
        }
    }
    finding.dst_row = rows == 1 ? &result_[0] : nullptr;
    if (identified && rows > 1 && finding.copies == 0) {
        // Among rows the target cannot tell apart by the key, the one
        // with the source's key values is the row that differs.
        finding.dst_row = sameKey(dst, result_);
        if (finding.dst_row != nullptr) finding.differs = firstDifference(dst, *finding.dst_row);
    }
    return false;
}

// Whether the row being checked may be read without an index: each row of
// the table so read counts once against the table's bound.
bool RowCheck::mayConfirm() {
    if (row_confirmed_) return true;
    if (confirmed_ >= confirmations_) {
        ++unconfirmed_;
        return false;
    }
    ++confirmed_;
    row_confirmed_ = true;
    return true;
}

// A table without any index is read whole by every lookup, which then
// needs no second read to be evidence.  Asked once per server; a failed
// question counts as an index.
bool RowCheck::readsWithoutIndex(const Server& server, tovrin::CMysqlConn* conn) const {
    if (server.indexed < 0) {
        tovrin::MysqlResult result;
        server.indexed = 1;
        if (conn != nullptr &&
            !ReadSchemaRows(*conn, "SELECT INDEX_NAME FROM INFORMATION_SCHEMA.STATISTICS", name_,
                            " indexes failed:", texts_.function, result)) {
            server.indexed = result.GetRowsNum() > 0 ? 1 : 0;
        }
    }
    return server.indexed == 0;
}

// The source's copies of the row, by its lookup, and by a read that uses
// no index where `scan` or the lookup found none.  kSame when the source
// holds the row, else the row's outcome.
RowCheck::Outcome RowCheck::askSourceCopies(bool scan, SourceCopies& source) {
    unsigned n = 0;
    if (!source.copies) {
        if (sourceCopies(false, n)) return Outcome::kStop;
        source.copies = n;
        source.scanned = readsWithoutIndex(source_, source_conn_());
    }
    if ((scan || *source.copies == 0) && !source.scanned) {
        if (!mayConfirm()) return Outcome::kUnconfirmed;
        if (sourceCopies(true, n)) return Outcome::kStop;
        source.copies = n;
        source.scanned = true;
    }
    if (*source.copies > 0) return Outcome::kSame;
    // Not in the source unchanged, by a read that uses no index: it changed
    // or left while the check ran.
    if (passed_over_++ == 0) {
        tovrin::CMysqlConn* conn = source_conn_();
        MYSQL* handle = conn != nullptr ? tovrin::ConnectedHandle(*conn) : nullptr;
        if (handle != nullptr) first_passed_over_ = condition(handle, source_);
    }
    return Outcome::kPassedOver;
}

// Reads `dst` without an index before the row is reported there, its
// lookup `stmt` having not found it, as `finding` tells.  kSame when the
// read finds it, kUnconfirmed past the table's bound of such reads, kStop
// when the row is reported (or the read failed).
RowCheck::Outcome RowCheck::confirmOnTarget(const Server& dst, const std::string& stmt,
                                            bool identified, const SourceCopies& source,
                                            Finding& finding) {
    if (readsWithoutIndex(dst, dst.conn)) {
        report(dst, stmt, finding.differs, finding.dst_row, finding.copies);
        return Outcome::kStop;
    }
    if (!mayConfirm()) return Outcome::kUnconfirmed;
    MYSQL* dst_handle = tovrin::ConnectedHandle(*dst.conn);
    if (lookUp(dst, dst_handle == nullptr ? std::string()
                                          : dst.scan_head + condition(dst_handle, dst))) {
        return Outcome::kStop;
    }
    if (holdsRow(dst, identified, source.copies, finding)) return Outcome::kSame;
    report(dst, stmt, finding.differs, finding.dst_row, finding.copies);
    return Outcome::kStop;
}

RowCheck::Outcome RowCheck::checkTarget(const Server& dst, bool identified,
                                        SourceCopies& source) {
    MYSQL* dst_handle = tovrin::ConnectedHandle(*dst.conn);
    std::string stmt;
    if (dst_handle != nullptr) stmt = lookupStatement(dst_handle, dst);
    if (lookUp(dst, stmt)) return Outcome::kStop;
    Finding finding;
    if (holdsRow(dst, identified, source.copies, finding)) return Outcome::kSame;
    Outcome outcome = askSourceCopies(false, source);
    if (outcome != Outcome::kSame) return outcome;
    if (holdsRow(dst, identified, source.copies, finding)) return Outcome::kSame;
    // The target's lookup did not find the row as the source holds it: the
    // target is read without an index before the row is reported, and the
    // source too where its copies are counted (a row no key names).
    outcome = askSourceCopies(!identified, source);
    if (outcome != Outcome::kSame) return outcome;
    return confirmOnTarget(dst, stmt, identified, source, finding);
}

RowCheck::Outcome RowCheck::Check(const SourceRow& row) {
    row_ = &row;
    row_confirmed_ = false;
    const bool identified = by_key_ && rowIdentified();
    SourceCopies source;
    for (const Server& dst : targets_) {
        const Outcome outcome = checkTarget(dst, identified, source);
        if (outcome != Outcome::kSame) return outcome;
    }
    return Outcome::kSame;
}

// Where the server's columns are compared as characters (all of them for a
// `position` past the last column): " (compared as characters: <column>
// <set> on the source, <set> on the target ...)"; empty where bytes are.
std::string RowCheck::charactersNote(const Server& server, size_t position) const {
    std::string note;
    for (size_t i = 0; i < shape_.columns.size(); ++i) {
        if (!server.as_characters[i] || (position < shape_.columns.size() && i != position)) {
            continue;
        }
        note += note.empty() ? " (compared as characters: " : "; ";
        if (position >= shape_.columns.size()) note += LoggableText(shape_.columns[i].name) + " ";
        note += shape_.columns[i].type.charset + " on the source, " +
                server.columns[i]->type.charset + " on the target";
    }
    if (!note.empty()) note += ")";
    return note;
}

void RowCheck::report(const Server& dst, const std::string& stmt, const TableColumn* differs,
                      const tovrin::SqlResRow* dst_row, unsigned copies) {
    const std::string host = LoggableText(dst.conn->GetMysqlHost());
    if (differs != nullptr && dst_row != nullptr) {
        const size_t pos = static_cast<size_t>(differs - shape_.columns.data());
        LOG_CRIT_AS(texts_.function) << "get dst " << host << ", db.table: " << name_.dt
                                     << " ,column:" << LoggableText(differs->name)
                                     << " value umatch" << charactersNote(dst, pos) << ": ";
        LOG_CRIT_AS(texts_.function) << " **** src value:" << FindingValue(row_->Value(pos))
                                     << " ,dst value:"
                                     << FindingValue(valueAt(*dst_row, dst.at[pos]));
    } else if (by_key_) {
        LOG_CRIT_AS(texts_.function) << "get dst " << host << " db.table" << name_.dt
                                     << " record too many by key"
                                     << charactersNote(dst, shape_.columns.size());
    } else {
        LOG_CRIT_AS(texts_.function) << "get dst " << host << " db.table" << name_.dt
                                     << " record too many, num:" << copies
                                     << charactersNote(dst, shape_.columns.size());
    }
    LOG_CRIT_AS(texts_.function) << "get db.table: " << name_.dt << ", sql:" << LoggableText(stmt);
}
