// Reading a source table's rows for its check, without holding the table
// longer than a check must.
//
// A table with a key to read it in the order of (TableShape::order_key, see
// order_key.h) is read in key-order pages of at most kSourcePageRows rows
// and about kSourcePageBytes bytes (a larger row is a page of its own); the
// row limit starts at 64 and at most doubles from page to page, cut to the
// rows of the largest size seen so far that the page's bytes hold.  A page
// is one short statement, read through the key's own index, whose rows
// are all taken before the first is checked: between pages the check holds
// nothing on the source (no metadata lock, no read view, no table lock), so
// a change of the table's definition or a writer waits for one page at most.
//
// Each page starts after the last key of the page before, as the server
// compares the key's stored values in the index: `k > v` on each part in
// the index's direction (the expanded OR form for several parts), which the
// server reads as a range of the index.  Where the server's condition and
// its index compare a value differently, the statement is changed so that
// they agree: CHAR parts of a NO PAD collation are read and compared padded
// to their full length (sql_mode PAD_CHAR_TO_FULL_LENGTH for the statement;
// the pad is taken off again before a row is handed on), and ENUM and SET
// parts, held in the index by their numbers, are sought by the numbers
// after the last one (`e IN (4,5,6)`).  So rows inserted or deleted
// meanwhile can neither move another row out of view nor bring one back.
//
// No page ends the read without proof: a short page is followed by a read
// of the last key the index holds.  Where that is another key than the last
// one read, one more page is read, and a table whose index then still
// holds another key while that page found none (and the last key read is
// still there) fails.  So does a page that repeats the last key of the page
// before, and a table whose key's definition differs, at any page, from the
// one it was chosen with (each page reads the definition while the page's
// statement still holds the table, so no page can have been read in another
// order unseen).
//
// A table without such a key is read by one streamed statement, which holds
// the table's metadata lock (and its read view, or on MyISAM and the like
// its read lock) until its last row has been checked.  Its check ends that
// statement at once when it stops early, without reading the rest.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/mysql_conn.h"
#include "row_check.h"
#include "table_shape.h"

constexpr unsigned kSourcePageRows = 1000;
// A page holds rows up to this many bytes; the next page's row limit is cut
// to what the largest row seen so far fits in it, and is at most twice the
// limit of the page before (the first page reads 64 rows).
constexpr size_t kSourcePageBytes = 4u << 20;

class SourceRead {
public:
    enum class Step { kNext, kStop };
    enum class Result { kDone, kStopped, kFailed };
    using Visit = std::function<Step(const SourceRow&)>;

    // `src` is the source connection the statements go to; the rows it
    // hands to `visit` hold the columns of `shape` in their order.
    // `page_rows` and `page_bytes` bound a page (tests use small pages).
    SourceRead(const TableName& name, const TableShape& shape, tovrin::CMysqlConn& src,
               const CompareTexts& texts, unsigned page_rows = kSourcePageRows,
               size_t page_bytes = kSourcePageBytes);

    // Reads the table in key-order pages, handing each row to `visit` until
    // it says stop.  kFailed (logged) when a page could not be read, or the
    // pages cannot be shown to have read every row once: the key's
    // definition changed, a page repeated a key, or the index holds a key
    // after the last one the pages found.
    Result ReadPages(const Visit& visit);

    // How many pages have been read so far, one statement each.
    unsigned Pages() const { return pages_; }

    // Reads the table by one streamed statement, which the source may wait
    // `write_timeout_sec` for the client to take more rows of.  When `visit`
    // says stop, the statement is ended at once through `side()`, a second
    // connection to the source (KILL QUERY), without reading the rest.
    Result ReadStream(const Visit& visit, unsigned write_timeout_sec,
                      const std::function<tovrin::CMysqlConn*()>& side);

private:
    // One page's rows, copied out of the statement's result.
    struct Page {
        std::string bytes;                 // every value, each followed by a NUL
        std::vector<size_t> offsets;       // per row and column; npos: SQL NULL
        std::vector<unsigned long> sizes;  // per row and column, as read
        size_t rows = 0;
        size_t largest_row = 0;
        bool cut = false;  // rows were left unread: the byte bound was reached
    };

    std::string selectItems() const;
    std::string keyItems() const;
    std::string forceIndex() const;
    size_t numberedParts() const;
    bool descendingPart(size_t i) const;
    bool appendSeek(MYSQL* handle, std::string& stmt, std::string* same_key = nullptr) const;
    bool lastKeyGone(const std::string& prefix, bool& gone);
    bool readPage(const std::string& stmt, size_t columns, size_t limit, Page& page);
    bool readPageChecked(MYSQL* handle, const std::string& stmt, size_t columns, size_t limit,
                         Page& page);
    std::optional<Result> endOfPages(const std::string& prefix, bool& probed_after);
    std::string statementPrefix() const;
    std::string orderBy(bool reversed) const;
    bool keyChanged();
    bool lastKeyAfter(const std::string& prefix, bool& after);
    Step visitPage(Page& page, const Visit& visit);
    std::vector<std::string> keyOf(const Page& page, size_t row, size_t first_column) const;
    bool failed(const char* what, const std::string& error);
    void endStream(MYSQL* handle, MYSQL_RES* stream,
                   const std::function<tovrin::CMysqlConn*()>& side);

    const TableName& name_;
    const TableShape& shape_;
    tovrin::CMysqlConn& src_;
    const CompareTexts texts_;
    const unsigned page_rows_;
    const size_t page_bytes_;
    // The order key's parts: the column's position in the shape, and the
    // position in the page's rows of its number (ENUM and SET), or -1.
    std::vector<size_t> key_columns_;
    std::vector<int> key_numbers_;
    // CHAR values are read padded (a NO PAD CHAR key part), and the pad of
    // each column's character set: the code unit of a blank, or empty.
    bool padded_ = false;
    std::vector<std::string> pads_;
    // The last key of the pages so far, as read (values, then the numbers
    // of its ENUM and SET values); empty before the first row.
    std::vector<std::string> last_key_;
    unsigned pages_ = 0;
};
