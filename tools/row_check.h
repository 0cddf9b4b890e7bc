// The check of one source row: it is looked up in every target and must be
// there with the same bytes in every column.
#pragma once

#include <mysql.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "column_pairing.h"
#include "common/mysql_conn.h"
#include "log_text.h"
#include "table_shape.h"

// One row of the source as its statement returned it: the value of each
// column of the source's TableShape, at the column's position there.
struct SourceRow {
    MYSQL_ROW values = nullptr;
    unsigned long* lengths = nullptr;

    SqlValue Value(size_t position) const {
        if (values[position] == nullptr) return std::nullopt;
        return std::string_view(values[position], lengths[position]);
    }
};

// The most bytes of a value a finding's line shows.
constexpr size_t kShownValueBytes = 1024;

// `value` for a finding's line: as LoggableValue shows it when it holds at
// most kShownValueBytes bytes.  A longer value is shown by its first bytes,
// up to that bound and ending on a whole character, then
// "\...(<n> bytes, CRC32 <c>)" with its full length and checksum, so that
// two long values that differ past the bound still read as different (no
// escaped text holds a backslash before a dot, so the mark is no value's).
std::string FindingValue(SqlValue value);

// The texts of a comparison's lines that differ between the lookup by key
// and the lookup by every column.
struct CompareTexts {
    const char* function;       // the comparison's name in its lines
    const char* select_failed;  // a source statement failed
    const char* read_failed;    // the source rows broke off
};

// Rows of a table whose lookups are confirmed by reads that use no index.
constexpr unsigned kConfirmedRows = 100;

// Looks source rows up in every target.  A row is looked up by its unique
// key (`by_key`), else by all its columns; every lookup names the columns it
// reads, spelt as the server it asks spells them, each FLOAT and DOUBLE
// column of that server read as its exact double, and every value written
// as the bytes the source holds (AppendSqlLiteral).  A column a target
// lacks reads as SQL NULL there, in the lookup's condition too.  A long
// value (one a statement could not carry written out twice over as hex) is
// matched by its CRC32 and length.  The rows a lookup finds are candidates,
// compared byte for byte.
//
// A text column whose character set differs between the source and a
// target is compared as characters there: the lookup writes the source's
// value converted by the target (CONVERT .. USING), and a candidate's value
// passes when the target converts it into the source's set with the
// source's bytes and back with its own (so that neither side holds a
// character the other's set cannot, which a conversion turns into '?').
// Where the sets are the same, bytes are compared.
//
// Before a row is reported, the source is asked again by its own lookup: a
// row the source does not hold unchanged changed or left during the check
// and is passed over (counted; the first one named by PassedOverRow).  An
// index lookup is no proof that a row is not there (InnoDB's lookups miss
// some rows of CHAR keys in NO PAD Unicode collations that a scan finds): a
// row is passed over only when a read of the source that uses no index
// (USE INDEX ()) does not find it unchanged either, and the copies of a row
// no key names are counted by such a read.  Before a row is reported
// missing or different on a target, that target is read so too.  A server
// whose table has no index at all needs no such read: its lookup already
// reads the whole table.  Such reads scan the table: at most `confirmations`
// rows of a table are read so (kConfirmedRows); the rows past that are
// counted by Unconfirmed().
//
// Used by one thread; the connections it is given outlive it.
class RowCheck {
public:
    // A target: its connection, and its own column of each source column
    // (null where it has none; see ResolveColumns).
    struct Target {
        tovrin::CMysqlConn* conn;
        std::vector<const TableColumn*> columns;
    };
    enum class Outcome { kSame, kPassedOver, kUnconfirmed, kStop };

    RowCheck(const TableName& name, const TableShape& source_shape, bool by_key,
             const CompareTexts& texts, unsigned confirmations = kConfirmedRows);

    // Prepares the lookups in `targets`; the source is asked again through
    // `source()` (null when it cannot be connected; the attempts are
    // logged).  With `give_up_on_lock` those questions wait at most a few
    // seconds for the table's metadata lock, and one that waited that long
    // ends the check with a line saying that a change of the table's
    // definition waited for it.  True on failure (logged).
    bool Prepare(const std::vector<Target>& targets,
                 std::function<tovrin::CMysqlConn*()> source, bool give_up_on_lock);

    // Checks one source row.  kStop at a finding or failure (logged).
    Outcome Check(const SourceRow& row);

    unsigned PassedOver() const { return passed_over_; }
    // Rows left unchecked: they needed a read that uses no index past the
    // table's bound.
    unsigned Unconfirmed() const { return unconfirmed_; }
    unsigned ConfirmationBound() const { return confirmations_; }
    // The lookup condition of the first row passed over.
    const std::string& PassedOverRow() const { return first_passed_over_; }

private:
    // The lookup on one server: "SELECT <the columns it has> FROM <table>
    // WHERE ", the server's connection (none for the source's own), its own
    // column of each source column (null where it has none), and which of
    // them are compared as characters.  Per source column, the places in
    // the lookup's rows of its value and, compared as characters, of that
    // value converted into the source's set and back (-1: not read).
    struct Server {
        tovrin::CMysqlConn* conn = nullptr;
        std::string head;
        std::string scan_head;  // the same, reading the table without an index
        // Whether the server's table has an index (unknown: -1).  Where it
        // has none, its lookup already reads without one.
        mutable int indexed = -1;
        std::vector<const TableColumn*> columns;
        std::vector<bool> as_characters;
        std::vector<int> at;
        std::vector<int> converted_at;
        std::vector<int> round_trip_at;
    };

    Server makeServer(tovrin::CMysqlConn* conn, std::vector<const TableColumn*> columns,
                      const std::string& select) const;
    std::string lookupStatement(MYSQL* conn, const Server& server) const;
    std::string condition(MYSQL* conn, const Server& server) const;
    bool rowIdentified() const;
    bool differsAt(const Server& server, const tovrin::SqlResRow& dst_row,
                   size_t position) const;
    const TableColumn* firstDifference(const Server& server,
                                       const tovrin::SqlResRow& dst_row) const;
    // The first candidate whose key columns hold the source row's values.
    const tovrin::SqlResRow* sameKey(const Server& server, tovrin::MysqlResult& result) const;
    unsigned exactCopies(const Server& server, tovrin::MysqlResult& result) const;
    bool askSource(const std::string& stmt, tovrin::CMysqlConn& conn,
                   tovrin::MysqlResult& result);
    bool sourceCopies(bool scan, unsigned& copies);
    // What a target's rows in result_ tell of the row: true when they hold it.
    struct Finding {
        const TableColumn* differs = nullptr;
        const tovrin::SqlResRow* dst_row = nullptr;
        unsigned copies = 0;
    };
    bool holdsRow(const Server& dst, bool identified, std::optional<unsigned> src_copies,
                  Finding& finding);
    bool lookUp(const Server& dst, const std::string& stmt);
    // What the source was found to hold of the row being checked: its
    // copies (unknown until asked), and whether they were counted by a read
    // that uses no index.
    struct SourceCopies {
        std::optional<unsigned> copies;
        bool scanned = false;
    };
    Outcome askSourceCopies(bool scan, SourceCopies& source);
    // Checks the row in one target; kSame when the target holds it.
    Outcome checkTarget(const Server& dst, bool identified, SourceCopies& source);
    Outcome confirmOnTarget(const Server& dst, const std::string& stmt, bool identified,
                            const SourceCopies& source, Finding& finding);
    bool mayConfirm();
    bool readsWithoutIndex(const Server& server, tovrin::CMysqlConn* conn) const;
    std::string charactersNote(const Server& server, size_t position) const;
    void report(const Server& dst, const std::string& stmt, const TableColumn* differs,
                const tovrin::SqlResRow* dst_row, unsigned copies);

    const TableName& name_;
    const TableShape& shape_;
    const bool by_key_;
    const CompareTexts texts_;
    std::vector<Server> targets_;
    Server source_;  // the source's own lookup
    std::function<tovrin::CMysqlConn*()> source_conn_;
    bool give_up_on_lock_ = false;
    std::vector<int> terms_;                   // positions of the condition's columns
    std::vector<std::vector<int>> unique_keys_;  // positions; -1: not a source column
    const SourceRow* row_ = nullptr;
    tovrin::MysqlResult result_;
    unsigned passed_over_ = 0;
    const unsigned confirmations_;
    unsigned confirmed_ = 0;
    unsigned unconfirmed_ = 0;
    bool row_confirmed_ = false;  // the row being checked is read without an index
    std::string first_passed_over_;
};
