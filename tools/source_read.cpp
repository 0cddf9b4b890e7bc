#include "source_read.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "log_as.h"
#include "log_text.h"
#include "order_key.h"
#include "sql_text.h"

namespace {

// The code unit of a blank in `charset`, with which the server pads a CHAR
// value to its full length.
std::string padUnit(const std::string& charset) {
    if (charset == "ucs2" || charset == "utf16") return std::string("\0 ", 2);
    if (charset == "utf16le") return std::string(" \0", 2);
    if (charset == "utf32") return std::string("\0\0\0 ", 4);
    return " ";
}

// The numbers of an ENUM or SET column's values: 0 (an ENUM's invalid
// value, an empty SET) to the last.
unsigned long long lastNumber(const TableColumn& column) {
    if (!column.is_set) return column.members;
    return column.members >= 64 ? ~0ull : (1ull << column.members) - 1;
}

// Rows of the first page, read before any row's size is known: a page of
// larger rows is cut at its bytes and the rest read and dropped.
constexpr size_t kFirstPageRows = 64;

}  // namespace

SourceRead::SourceRead(const TableName& name, const TableShape& shape, tovrin::CMysqlConn& src,
                       const CompareTexts& texts, unsigned page_rows, size_t page_bytes)
    : name_(name),
      shape_(shape),
      src_(src),
      texts_(texts),
      page_rows_(page_rows == 0 ? 1 : page_rows),
      page_bytes_(page_bytes) {
    int next_extra = static_cast<int>(shape_.columns.size());
    for (const OrderKeyPart& part : shape_.order_key.parts) {
        const int pos = shape_.PositionOf(part.column);
        if (pos < 0) continue;  // checked by ReadPages
        const TableColumn& column = shape_.columns[static_cast<size_t>(pos)];
        key_columns_.push_back(static_cast<size_t>(pos));
        key_numbers_.push_back(column.is_enum ? next_extra++ : -1);
        if (column.is_char && part.padded) padded_ = true;
    }
    for (const TableColumn& column : shape_.columns) {
        pads_.push_back(padded_ && column.is_char ? padUnit(column.type.charset) : "");
    }
}

// The shape's columns in its order, a FLOAT or DOUBLE one as its exact
// double.  The rows are read by position: no item needs a name.
std::string SourceRead::selectItems() const {
    std::string items;
    for (const TableColumn& column : shape_.columns) {
        if (!items.empty()) items += ",";
        if (column.is_float) {
            items += "CAST(" + column.sql_name + " AS DOUBLE)";
        } else {
            items += column.sql_name;
        }
    }
    return items;
}

// Whether the index holds the key's part `i` in descending order.
bool SourceRead::descendingPart(size_t i) const {
    return i < shape_.order_key.parts.size() && shape_.order_key.parts[i].descending;
}

// The key's ENUM and SET parts, whose numbers the pages read besides.
size_t SourceRead::numberedParts() const {
    return static_cast<size_t>(
        std::count_if(key_numbers_.begin(), key_numbers_.end(), [](int n) { return n >= 0; }));
}

// The table read through the order key's index, in its order.
std::string SourceRead::forceIndex() const {
    const std::string index =
        shape_.order_key.index == "PRIMARY" ? "PRIMARY" : QuoteSqlName(shape_.order_key.index);
    return " FORCE INDEX (" + index + ")";
}

// The key's values as the page's rows hold them, then the numbers of its
// ENUM and SET values.
std::string SourceRead::keyItems() const {
    std::string items;
    for (size_t pos : key_columns_) {
        const TableColumn& column = shape_.columns[pos];
        if (!items.empty()) items += ",";
        items += column.is_float ? "CAST(" + column.sql_name + " AS DOUBLE)" : column.sql_name;
    }
    for (size_t i = 0; i < key_columns_.size(); ++i) {
        if (key_numbers_[i] >= 0) items += "," + shape_.columns[key_columns_[i]].sql_name + "+0";
    }
    return items;
}

// Appends " WHERE " and the condition that holds for the rows after the last
// key in the index's order: (k1 > v1) OR (k1 = v1 AND k2 > v2) OR ..., with
// < for a descending part, a form the server reads as ranges of the index.
// False when no row can come after the last key.
bool SourceRead::appendSeek(MYSQL* handle, std::string& stmt, std::string* same_key) const {
    const size_t parts = key_columns_.size();
    std::string condition;
    std::string equal;  // "k1 = v1 AND ... " of the parts before
    for (size_t i = 0; i < parts; ++i) {
        const TableColumn& column = shape_.columns[key_columns_[i]];
        const bool descending = descendingPart(i);
        const std::string& value = last_key_[i];
        std::string after;
        std::string same;
        if (column.is_enum) {
            // Held in the index by number; the server reads only a list of
            // numbers through the index, no range of them.
            const unsigned long long number =
                std::strtoull(last_key_[parts + i].c_str(), nullptr, 10);
            const unsigned long long from = descending ? 0 : number + 1;
            const unsigned long long to = descending ? number : lastNumber(column) + 1;
            for (unsigned long long n = from; n < to; ++n) {
                after += (after.empty() ? column.sql_name + " IN (" : ",") + std::to_string(n);
            }
            if (!after.empty()) after += ")";
            if (number == 0) {
                same = column.sql_name + " IN (0)";  // no text names an invalid ENUM value
            } else {
                // The text, which the index is sought by as its number (a
                // number alone is not taken as a constant of the key, and
                // the page's rows would be sorted); the number, because a
                // row holding an invalid ENUM value reads as '' too.
                same = column.sql_name + "=";
                AppendSqlLiteral(handle, same, value, column.type);
                same += " AND " + column.sql_name + "+0=" + std::to_string(number);
            }
        } else {
            after = column.sql_name + (descending ? "<" : ">");
            AppendSqlLiteral(handle, after, value, column.type);
            same = column.sql_name + "=";
            AppendSqlLiteral(handle, same, value, column.type);
        }
        if (!after.empty()) {
            if (!condition.empty()) condition += " OR ";
            condition += "(" + equal + after + ")";
        }
        equal += same + " AND ";
    }
    if (same_key != nullptr) *same_key = equal.substr(0, equal.size() - 5);
    if (condition.empty()) return false;
    stmt += " WHERE " + condition;
    return true;
}

bool SourceRead::failed(const char* what, const std::string& error) {
    LOG_CRIT_AS(texts_.function) << what << name_.dt << " data failed:" << LoggableText(error);
    return true;
}

// Runs one page statement and copies its rows, at most `limit` and, after
// the first, no more than the page's bytes.  The rows beyond are read and
// dropped (the statement has ended when this returns).  True on failure
// (logged).
bool SourceRead::readPage(const std::string& stmt, size_t columns, size_t limit, Page& page) {
    MYSQL* handle = src_.GetRawMysql();
    if (mysql_real_query(handle, stmt.data(), stmt.size()) != 0) {
        return failed(texts_.select_failed, mysql_error(handle));
    }
    MYSQL_RES* result = mysql_use_result(handle);
    if (result == nullptr) return failed(texts_.read_failed, mysql_error(handle));
    if (mysql_num_fields(result) != columns) {
        mysql_free_result(result);
        return failed(texts_.read_failed, "the page has not the columns asked for");
    }
    size_t stored_bytes = 0;
    size_t rows = 0;
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
        const unsigned long* lengths = mysql_fetch_lengths(result);
        size_t row_bytes = 0;
        for (size_t c = 0; c < columns; ++c) row_bytes += lengths[c] + 1;
        if (row_bytes > page.largest_row) page.largest_row = row_bytes;
        ++rows;
        if (page.cut || rows > limit ||
            (page.rows > 0 && stored_bytes + row_bytes > page_bytes_)) {
            page.cut = page.cut || rows <= limit;
            continue;
        }
        for (size_t c = 0; c < columns; ++c) {
            page.sizes.push_back(lengths[c]);
            if (row[c] == nullptr) {
                page.offsets.push_back(std::string::npos);
                continue;
            }
            page.offsets.push_back(page.bytes.size());
            page.bytes.append(row[c], lengths[c]);
            page.bytes.push_back('\0');
        }
        stored_bytes += row_bytes;
        ++page.rows;
    }
    // The end of the rows, or a statement that broke off.
    const bool broken = mysql_errno(handle) != 0;
    const std::string error = broken ? mysql_error(handle) : "";
    mysql_free_result(result);
    return broken && failed(texts_.read_failed, error);
}

std::vector<std::string> SourceRead::keyOf(const Page& page, size_t row,
                                           size_t first_column) const {
    // The page's row holds the shape's columns and then the key's numbers;
    // a probe row (first_column npos) holds only the key's items.
    const size_t columns = page.offsets.size() / (page.rows == 0 ? 1 : page.rows);
    const size_t base = row * columns;
    std::vector<std::string> key;
    auto value = [&](size_t c) {
        const size_t at = page.offsets[base + c];
        return at == std::string::npos ? std::string()
                                       : page.bytes.substr(at, page.sizes[base + c]);
    };
    const size_t parts = key_columns_.size();
    for (size_t i = 0; i < parts; ++i) {
        key.push_back(value(first_column == std::string::npos ? i : key_columns_[i]));
    }
    size_t extra = parts;
    for (size_t i = 0; i < parts; ++i) {
        if (key_numbers_[i] < 0) {
            key.emplace_back();
        } else if (first_column == std::string::npos) {
            key.push_back(value(extra++));
        } else {
            key.push_back(value(static_cast<size_t>(key_numbers_[i])));
        }
    }
    return key;
}

// True (logged) when the key the table is read in the order of is not the
// one it was chosen with, or cannot be read.
bool SourceRead::keyChanged() {
    OrderKey now;
    if (ReadOrderKey(src_, name_, shape_.period_columns, shape_.collations, now,
                     texts_.function)) {
        return true;
    }
    if (now.definition == shape_.order_key.definition) return false;
    LOG_CRIT_AS(texts_.function) << "db.table: " << name_.dt
                                 << " check stopped: the key the table is read in the order of"
                                    " changed during the check, so its rows may not all have"
                                    " been read; check the table again";
    return true;
}

// Whether the index's last key (in the order the pages read it) is another
// than the last key read.  True on failure (logged).
bool SourceRead::lastKeyAfter(const std::string& prefix, bool& after) {
    const std::string stmt = prefix + "SELECT " + keyItems() + " FROM " + name_.ref +
                             forceIndex() + orderBy(true) + " LIMIT 1";
    Page probe;
    if (readPage(stmt, key_columns_.size() + numberedParts(), 1, probe)) return true;
    after = probe.rows == 1 && keyOf(probe, 0, std::string::npos) != last_key_;
    return false;
}

// Whether the last key read has left the table.  True on failure (logged).
bool SourceRead::lastKeyGone(const std::string& prefix, bool& gone) {
    MYSQL* handle = tovrin::ConnectedHandle(src_);
    if (handle == nullptr) return failed(texts_.select_failed, src_.getErr());
    std::string same_key;
    std::string unused;
    appendSeek(handle, unused, &same_key);
    const std::string stmt =
        prefix + "SELECT 1 FROM " + name_.ref + forceIndex() + " WHERE " + same_key + " LIMIT 1";
    Page found;
    if (readPage(stmt, 1, 1, found)) return true;
    gone = found.rows == 0;
    return false;
}

SourceRead::Step SourceRead::visitPage(Page& page, const Visit& visit) {
    const size_t columns = shape_.columns.size();
    const size_t width = page.offsets.size() / page.rows;
    std::vector<char*> values(width);
    std::vector<unsigned long> lengths(width);
    for (size_t r = 0; r < page.rows; ++r) {
        for (size_t c = 0; c < width; ++c) {
            const size_t at = page.offsets[r * width + c];
            values[c] = at == std::string::npos ? nullptr : &page.bytes[at];
            lengths[c] = page.sizes[r * width + c];
            // Read padded to full length: the value as stored is without
            // the pad, as a session without PAD_CHAR_TO_FULL_LENGTH reads it.
            const std::string& pad = c < columns ? pads_[c] : std::string();
            if (values[c] == nullptr || pad.empty()) continue;
            while (lengths[c] >= pad.size() &&
                   std::memcmp(values[c] + lengths[c] - pad.size(), pad.data(), pad.size()) == 0) {
                lengths[c] -= pad.size();
            }
        }
        if (visit(SourceRow{values.data(), lengths.data()}) == Step::kStop) return Step::kStop;
    }
    return Step::kNext;
}

// Runs a page's statement and reads the key's definition in one
// transaction: the page's statement holds the table until it ends, so the
// definition read is the one the page was read by.  True on failure
// (logged).
bool SourceRead::readPageChecked(MYSQL* handle, const std::string& stmt, size_t columns,
                                 size_t limit, Page& page) {
    const unsigned long session = mysql_thread_id(handle);
    const char* begin = "START TRANSACTION";
    if (mysql_real_query(handle, begin, std::strlen(begin)) != 0) {
        return failed(texts_.select_failed, mysql_error(handle));
    }
    const bool page_failed = readPage(stmt, columns, limit, page) || keyChanged();
    // A statement retried on a new connection ended the transaction: the
    // definition it read is no proof of the page's.
    const char* commit = "COMMIT";
    MYSQL* now = src_.GetRawMysql();
    const bool same_session = now == handle && mysql_thread_id(now) == session;
    if (page_failed) {
        if (now != nullptr) mysql_real_query(now, commit, std::strlen(commit));
        return true;
    }
    if (!same_session) {
        return failed(texts_.select_failed, "the connection was opened again during a page");
    }
    if (mysql_real_query(now, commit, std::strlen(commit)) != 0) {
        return failed(texts_.select_failed, mysql_error(now));
    }
    return false;
}

// After a short page: whether the pages have read every row.  kDone when
// the index holds no key after the last one read (or that key left the
// table meanwhile), kFailed (logged) when a key is still there after a
// second page found none, and none to read on.
std::optional<SourceRead::Result> SourceRead::endOfPages(const std::string& prefix,
                                                         bool& probed_after) {
    bool after = false;
    if (tovrin::ConnectedHandle(src_) == nullptr) {
        failed(texts_.select_failed, src_.getErr());
        return Result::kFailed;
    }
    if (lastKeyAfter(prefix, after)) return Result::kFailed;
    if (!after) return Result::kDone;
    if (probed_after) {
        // The last row read may have left the table since, the rows after it
        // too: its key is then no proof of rows left unread.
        bool gone = false;
        if (lastKeyGone(prefix, gone)) return Result::kFailed;
        if (gone) return Result::kDone;
        LOG_CRIT_AS(texts_.function)
            << "db.table: " << name_.dt
            << " check stopped: the key-order read found no row after the last key read"
               " while the table's index holds one, so its rows may not all have been"
               " read; check the table again";
        return Result::kFailed;
    }
    probed_after = true;  // read on: a row may have come meanwhile
    return std::nullopt;
}

// A NO PAD CHAR part: the condition, the index and the sort all compare
// the padded values.
std::string SourceRead::statementPrefix() const {
    return padded_ ? "SET STATEMENT sql_mode=CONCAT(@@SESSION.sql_mode,',PAD_CHAR_TO_FULL_LENGTH')"
                     " FOR "
                   : "";
}

// " ORDER BY" the key's parts in the index's order (`reversed`: the other
// way), each qualified: the table's column, never an item of the same name
// (which would be sorted as read instead of in the index's order).
std::string SourceRead::orderBy(bool reversed) const {
    std::string order;
    for (size_t i = 0; i < key_columns_.size(); ++i) {
        const TableColumn& column = shape_.columns[key_columns_[i]];
        order += (i == 0 ? " ORDER BY " : ",") + name_.ref + "." + column.sql_name +
                 (descendingPart(i) != reversed ? " DESC" : "");
    }
    return order;
}

SourceRead::Result SourceRead::ReadPages(const Visit& visit) {
    if (key_columns_.size() != shape_.order_key.parts.size() || key_columns_.empty()) {
        LOG_CRIT_AS(texts_.function) << "db.table: " << name_.dt
                                     << " key column is not a column of the source rows";
        return Result::kFailed;
    }
    std::string items = selectItems();
    for (size_t i = 0; i < key_columns_.size(); ++i) {
        if (key_numbers_[i] >= 0) items += "," + shape_.columns[key_columns_[i]].sql_name + "+0";
    }
    const size_t columns = shape_.columns.size() + numberedParts();
    const std::string prefix = statementPrefix();
    const std::string head = prefix + "SELECT " + items + " FROM " + name_.ref + forceIndex();
    const std::string order = orderBy(false);
    // The first page is short: the size of its rows bounds the row limit of
    // the pages after it, which grows from it by doubling.
    size_t limit = std::min<size_t>(page_rows_, kFirstPageRows);
    size_t largest_row = 0;
    bool probed_after = false;  // the index held a key after the last one read
    for (;;) {
        MYSQL* handle = tovrin::ConnectedHandle(src_);
        if (handle == nullptr) {
            failed(texts_.select_failed, src_.getErr());
            return Result::kFailed;
        }
        std::string stmt = head;
        if (!last_key_.empty() && !appendSeek(handle, stmt)) return Result::kDone;
        stmt += order + " LIMIT " + std::to_string(limit);
        Page page;
        if (readPageChecked(handle, stmt, columns, limit, page)) return Result::kFailed;
        ++pages_;
        if (page.rows > 0 && !last_key_.empty() && keyOf(page, 0, 0) == last_key_) {
            LOG_CRIT_AS(texts_.function)
                << "db.table: " << name_.dt
                << " check stopped: a page of the key-order read started at the last key of the"
                   " page before, so its rows may not all have been read; check the table again";
            return Result::kFailed;
        }
        if (page.rows > 0) {
            if (visitPage(page, visit) == Step::kStop) return Result::kStopped;
            last_key_ = keyOf(page, page.rows - 1, 0);
            probed_after = false;
        }
        if (page.largest_row > largest_row) largest_row = page.largest_row;
        const bool short_page = page.rows < limit && !page.cut;
        // The row limit at most doubles from page to page: rows larger than
        // those seen so far are read, at most, twice as many as a page kept
        // of the smaller ones.
        limit = std::max<size_t>(
            1, std::min({static_cast<size_t>(page_rows_), 2 * limit,
                         page_bytes_ / std::max<size_t>(largest_row, 1)}));
        if (!short_page) continue;
        // The pages found no more rows: the index must hold none after the
        // last key either.
        if (const std::optional<Result> end = endOfPages(prefix, probed_after)) return *end;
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
