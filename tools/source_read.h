// Reading a source table's rows for its check, without holding the table
// longer than a check must.
//
// A table with a key to read it in the order of (TableShape::order_key) is
// read in key-order pages of kSourcePageRows rows, each one short statement
// whose rows are all taken before the first is checked: between pages the
// check holds nothing on the source (no metadata lock, no read view, no
// table lock), so a change of the table's definition or a writer waits for
// one page at most.  Each page starts after the last key of the page before,
// compared in the key's own order, so rows inserted or deleted meanwhile can
// neither move another row out of view nor bring one back.
//
// A table without such a key is read by one streamed statement, which holds
// the table's metadata lock (and its read view, or on MyISAM and the like
// its read lock) until its last row has been checked.  Its check ends that
// statement at once when it stops early, without reading the rest.
#pragma once

#include <functional>

#include "common/mysql_conn.h"
#include "row_check.h"
#include "table_shape.h"

constexpr unsigned kSourcePageRows = 1000;

class SourceRead {
public:
    enum class Step { kNext, kStop };
    enum class Result { kDone, kStopped, kFailed };
    using Visit = std::function<Step(const SourceRow&)>;

    // `src` is the source connection the statements go to; the rows it
    // hands to `visit` hold the columns of `shape` in their order.
    SourceRead(const TableName& name, const TableShape& shape, tovrin::CMysqlConn& src,
               const CompareTexts& texts);

    // Reads the table in key-order pages, handing each row to `visit` until
    // it says stop.  kFailed when a page could not be read (logged).
    Result ReadPages(const Visit& visit);

    // Reads the table by one streamed statement, which the source may wait
    // `write_timeout_sec` for the client to take more rows of.  When `visit`
    // says stop, the statement is ended at once through `side()`, a second
    // connection to the source (KILL QUERY), without reading the rest.
    Result ReadStream(const Visit& visit, unsigned write_timeout_sec,
                      const std::function<tovrin::CMysqlConn*()>& side);

private:
    std::string selectItems() const;
    bool appendSeek(MYSQL* handle, std::string& stmt) const;
    void rememberLastKey(MYSQL_ROW row, unsigned long* lengths);
    void endStream(MYSQL* handle, MYSQL_RES* stream,
                   const std::function<tovrin::CMysqlConn*()>& side);

    const TableName& name_;
    const TableShape& shape_;
    tovrin::CMysqlConn& src_;
    const CompareTexts texts_;
    // The order key's columns (positions in the shape), and for each the
    // position in the page's rows of its number (ENUM and SET), or -1.
    std::vector<size_t> key_columns_;
    std::vector<int> key_numbers_;
    // The last key of the page before: its values, and the numbers of its
    // ENUM and SET values.
    std::vector<std::string> last_key_;
    std::vector<unsigned long long> last_numbers_;
};
