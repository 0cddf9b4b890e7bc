#include "source_read.h"

#include <string>

#include "log_as.h"
#include "log_text.h"
#include "sql_text.h"

namespace {

// SET values are sorted by their number, a bit per member.  With few members
// the numbers after a value are listed (IN, which the server reads as ranges
// of the key); beyond that a comparison of numbers, which the server checks
// row by row.
constexpr unsigned kListedSetMembers = 10;
// The same for ENUM values, numbered 1 to the number of members.
constexpr unsigned kListedEnumMembers = 1024;

// The number of bytes of one code unit of a character set in which a byte
// below 0x20 is not always a character of its own, and whether the unit is
// written little-endian; 1 for the others.
size_t codeUnit(const std::string& charset, bool& little_endian) {
    little_endian = charset == "utf16le";
    if (charset == "ucs2" || charset == "utf16" || little_endian) return 2;
    if (charset == "utf32") return 4;
    return 1;
}

// The code point of the code unit at `i` (of `unit` bytes).
unsigned long unitValue(const std::string& s, size_t i, size_t unit, bool little_endian) {
    unsigned long v = 0;
    for (size_t b = 0; b < unit; ++b) {
        const size_t at = little_endian ? i + unit - 1 - b : i + b;
        v = (v << 8) | static_cast<unsigned char>(s[at]);
    }
    return v;
}

// The longest start of a CHAR value that every value sorted after it in
// the key begins with or passes: the value up to its first character below
// the blank, blanks at its end left out.  A CHAR value is stored padded
// with blanks and compared so in the key, but compared without them in a
// condition, so that under a NO PAD collation 'ab' sorts after 'ab\t' in
// the key while 'ab' > 'ab\t' is false: the seek reads from this start on
// and compares padded values.
std::string charSeekStart(const std::string& value, const std::string& charset) {
    bool little_endian = false;
    const size_t unit = codeUnit(charset, little_endian);
    size_t end = 0;
    while (end + unit <= value.size() && unitValue(value, end, unit, little_endian) >= 0x20) {
        end += unit;
    }
    while (end >= unit && unitValue(value, end - unit, unit, little_endian) == 0x20) end -= unit;
    return value.substr(0, end);
}

}  // namespace

SourceRead::SourceRead(const TableName& name, const TableShape& shape, tovrin::CMysqlConn& src,
                       const CompareTexts& texts)
    : name_(name), shape_(shape), src_(src), texts_(texts) {
    int next_extra = static_cast<int>(shape_.columns.size());
    for (const std::string& key : shape_.order_key) {
        const int pos = shape_.PositionOf(key);
        if (pos < 0) continue;  // checked by ReadPages
        key_columns_.push_back(static_cast<size_t>(pos));
        key_numbers_.push_back(shape_.columns[static_cast<size_t>(pos)].is_enum ? next_extra++
                                                                                 : -1);
    }
}

std::string SourceRead::selectItems() const {
    std::string items;
    for (const TableColumn& column : shape_.columns) {
        if (!items.empty()) items += ",";
        if (column.is_float) {
            items += "CAST(" + column.sql_name + " AS DOUBLE) AS " + column.sql_name;
        } else {
            items += column.sql_name;
        }
    }
    return items;
}

void SourceRead::rememberLastKey(MYSQL_ROW row, unsigned long* lengths) {
    last_key_.clear();
    last_numbers_.clear();
    for (size_t i = 0; i < key_columns_.size(); ++i) {
        const size_t pos = key_columns_[i];
        last_key_.emplace_back(row[pos] != nullptr ? row[pos] : "", row[pos] ? lengths[pos] : 0);
        unsigned long long number = 0;
        if (key_numbers_[i] >= 0 && row[key_numbers_[i]] != nullptr) {
            number = std::strtoull(row[key_numbers_[i]], nullptr, 10);
        }
        last_numbers_.push_back(number);
    }
}

// Appends " WHERE " and the condition that holds for the rows after the last
// key, in the order ORDER BY reads the key in: (k1 > v1) OR (k1 = v1 AND
// k2 > v2) OR ..., a form the server reads as ranges of the key.  False when
// no row can come after the last key.
bool SourceRead::appendSeek(MYSQL* handle, std::string& stmt) const {
    std::string condition;
    std::string equal;  // "k1 = v1 AND ... " of the columns before
    for (size_t i = 0; i < key_columns_.size(); ++i) {
        const TableColumn& column = shape_.columns[key_columns_[i]];
        const std::string& value = last_key_[i];
        std::string after;
        if (column.is_enum) {
            // Sorted by number, compared with a text as a text: the numbers
            // after this one.
            const unsigned long long number = last_numbers_[i];
            const unsigned long long last =
                column.is_set ? (column.members >= 64 ? ~0ull : (1ull << column.members) - 1)
                              : column.members;
            const unsigned listed = column.is_set ? kListedSetMembers : kListedEnumMembers;
            if (column.members > listed) {
                after = column.sql_name + "+0>" + std::to_string(number);
            } else if (number < last) {
                after = column.sql_name + " IN (";
                for (unsigned long long n = number + 1; n <= last; ++n) {
                    if (n > number + 1) after += ",";
                    after += std::to_string(n);
                }
                after += ")";
            }
        } else if (column.is_char) {
            const std::string start = charSeekStart(value, column.type.charset);
            const std::string length = std::to_string(column.char_length);
            if (!start.empty()) {
                after = column.sql_name + ">=";
                AppendSqlLiteral(handle, after, start, column.type);
                after += " AND ";
            }
            after += "RPAD(" + column.sql_name + "," + length + ",' ')>RPAD(";
            AppendSqlLiteral(handle, after, value, column.type);
            after += "," + length + ",' ')";
        } else {
            after = column.sql_name + ">";
            AppendSqlLiteral(handle, after, value, column.type);
        }
        if (!after.empty()) {
            if (!condition.empty()) condition += " OR ";
            condition += "(" + equal + after + ")";
        }
        equal += column.sql_name + "=";
        AppendSqlLiteral(handle, equal, value, column.type);
        equal += " AND ";
    }
    if (condition.empty()) return false;
    stmt += " WHERE " + condition;
    return true;
}

SourceRead::Result SourceRead::ReadPages(const Visit& visit) {
    if (key_columns_.size() != shape_.order_key.size()) {
        LOG_CRIT_AS(texts_.function) << "db.table: " << name_.dt
                                     << " key column is not a column of the source rows";
        return Result::kFailed;
    }
    std::string items = selectItems();
    std::string order;
    for (size_t i = 0; i < key_columns_.size(); ++i) {
        const TableColumn& column = shape_.columns[key_columns_[i]];
        if (key_numbers_[i] >= 0) items += "," + column.sql_name + "+0";
        order += (i == 0 ? " ORDER BY " : ",") + column.sql_name;
    }
    const std::string head = "SELECT " + items + " FROM " + name_.ref;
    const std::string tail = order + " LIMIT " + std::to_string(kSourcePageRows);
    bool first = true;
    for (;;) {
        MYSQL* handle = tovrin::ConnectedHandle(src_);
        if (handle == nullptr) {
            LOG_CRIT_AS(texts_.function) << texts_.select_failed << name_.dt << " data failed:"
                                         << LoggableText(src_.getErr());
            return Result::kFailed;
        }
        std::string stmt = head;
        if (!first && !appendSeek(handle, stmt)) return Result::kDone;
        first = false;
        stmt += tail;
        if (mysql_real_query(handle, stmt.data(), stmt.size()) != 0) {
            LOG_CRIT_AS(texts_.function) << texts_.select_failed << name_.dt << " data failed:"
                                         << LoggableText(mysql_error(handle));
            return Result::kFailed;
        }
        // The whole page is taken before its first row is checked: the
        // statement has ended and holds nothing while the rows are looked up.
        MYSQL_RES* page = mysql_store_result(handle);
        if (page == nullptr) {
            LOG_CRIT_AS(texts_.function) << texts_.read_failed << name_.dt << " data failed:"
                                         << LoggableText(mysql_error(handle));
            return Result::kFailed;
        }
        unsigned rows = 0;
        MYSQL_ROW row = nullptr;
        unsigned long* lengths = nullptr;
        while (MYSQL_ROW next = mysql_fetch_row(page)) {
            row = next;
            lengths = mysql_fetch_lengths(page);
            ++rows;
            if (visit(SourceRow{row, lengths}) == Step::kStop) {
                mysql_free_result(page);
                return Result::kStopped;
            }
        }
        if (rows == kSourcePageRows) rememberLastKey(row, lengths);
        mysql_free_result(page);
        if (rows < kSourcePageRows) return Result::kDone;
    }
}

SourceRead::Result SourceRead::ReadStream(const Visit& visit, unsigned write_timeout_sec,
                                          const std::function<tovrin::CMysqlConn*()>& side) {
    // The source waits for this client to take more rows at most as long as
    // a row's lookups may take: a client that stopped reading does not hold
    // the table for longer.
    const std::string keep_open =
        "SET SESSION net_write_timeout=" + std::to_string(write_timeout_sec);
    MYSQL* handle = tovrin::ConnectedHandle(src_);
    if (handle == nullptr || src_.sendStmtSafe(keep_open, nullptr)) {
        LOG_CRIT_AS(texts_.function) << texts_.select_failed << name_.dt << " data failed:"
                                     << LoggableText(src_.getErr());
        return Result::kFailed;
    }
    handle = src_.GetRawMysql();
    const std::string stmt = "SELECT " + selectItems() + " FROM " + name_.ref;
    if (mysql_real_query(handle, stmt.data(), stmt.size()) != 0) {
        LOG_CRIT_AS(texts_.function) << texts_.select_failed << name_.dt << " data failed:"
                                     << LoggableText(mysql_error(handle));
        return Result::kFailed;
    }
    MYSQL_RES* stream = mysql_use_result(handle);
    if (stream == nullptr) {
        LOG_CRIT_AS(texts_.function) << "use src db.table" << name_.dt << " data failed:"
                                     << LoggableText(mysql_error(handle));
        return Result::kFailed;
    }
    for (;;) {
        MYSQL_ROW row = mysql_fetch_row(stream);
        if (row == nullptr) {
            // The end of the rows, or a stream that broke off.
            const bool broken = mysql_errno(handle) != 0;
            if (broken) {
                LOG_CRIT_AS(texts_.function) << texts_.read_failed << name_.dt << " data failed:"
                                             << LoggableText(mysql_error(handle));
            }
            mysql_free_result(stream);
            return broken ? Result::kFailed : Result::kDone;
        }
        if (visit(SourceRow{row, mysql_fetch_lengths(stream)}) == Step::kStop) {
            endStream(handle, stream, side);
            return Result::kStopped;
        }
    }
}

// Ends the open statement without reading the rest of the table: the server
// is told to stop it, and only the rows already sent are read and dropped.
void SourceRead::endStream(MYSQL* handle, MYSQL_RES* stream,
                           const std::function<tovrin::CMysqlConn*()>& side) {
    tovrin::CMysqlConn* conn = side();
    if (conn != nullptr) {
        const std::string kill = "KILL QUERY " + std::to_string(mysql_thread_id(handle));
        conn->sendStmtBatch(kill.data(), kill.size(), nullptr);
    }
    mysql_free_result(stream);
}
