// A table's unique indexes as the source's catalogue lists them, and the key
// the table is read in the order of, in key-order pages.
//
// A key is paged only where the server's order on it is exact and cheap to
// seek in: a unique B-tree index that the optimizer may use (not IGNORED),
// every part a NOT NULL column taken whole (no prefix, no TEXT, BLOB, JSON
// or spatial column, no expression), and no part
//  - longer than the server's max_sort_length (a sort on a longer value
//    compares only its first max_sort_length bytes);
//  - an ENUM or SET with more values than a page statement lists;
//  - a FLOAT or DOUBLE with M and D (its index seeks a rounded value);
//  - a CHAR column whose collation is NO PAD and ignores characters (its
//    index holds apart values that every condition compares equal);
//  - a CHAR column whose collation ignores characters, in a character set
//    of a fixed two or more bytes a character (its index's range after a
//    value that fills the column and ends in an ignored character passes
//    over the rows of that value without it);
//  - a descending part whose collation ignores characters (a range through
//    the index passes over a text of only ignored characters);
//  - a text column of a collation whose traits could not be read.
// A collation's traits are read from the server by comparing texts under it
// (CollationTraits), whatever its name.  HASH indexes (a MEMORY table's,
// MariaDB's long unique keys on TEXT or long VARCHAR columns) keep no order
// at all.  A table without such a key is read by one streamed statement
// instead (see source_read.h).
//
// A row is looked up by the columns of the unique indexes whose every
// lookup finds its row: not by an index with an expression part, nor by one
// with a CHAR part of a NO PAD collation that ignores characters (a lookup
// through such an index can miss a row a scan finds).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/mysql_conn.h"

struct TableName;
struct TableColumns;

// An ENUM with more members than this, or a SET with more values (2 to the
// number of its members), is never an order key part: the values after a
// key are written out one by one (`e IN (3,4,5)`), the only form the server
// reads through the index for these types.
constexpr unsigned kListedKeyValues = 4096;

// How a collation compares, as the server answers.
struct CollationTraits {
    bool no_pad = false;   // 'a' and 'a ' differ
    // Some character compares as nothing: a text of only U+200B, U+00AD,
    // U+E0001, U+0000, U+0001 or a tab equals ''.
    bool ignores = false;
    // The character set takes the same number of bytes, more than one, for
    // every character (ucs2, utf32).
    bool fixed_wide = false;
};

// By collation name, as the catalogue lists a column's.
using CollationTraitsMap = std::map<std::string, CollationTraits>;

// Reads from `conn` the traits of the collations of `columns`; true on
// failure, logged under `function`.
bool ReadCollationTraits(tovrin::CMysqlConn& conn, const TableName& name,
                         const TableColumns& columns, CollationTraitsMap& traits,
                         const char* function);

struct OrderKeyPart {
    std::string column;
    bool descending = false;  // the index holds this part in descending order
    bool padded = false;      // a CHAR column of a NO PAD collation
};

struct OrderKey {
    std::string index;  // the index's name as the catalogue lists it
    std::vector<OrderKeyPart> parts;
    // The index, and each part's column, direction, type and collation: two
    // reads of one table give the same text as long as its rows sort the same.
    std::string definition;

    bool empty() const { return parts.empty(); }
};

// One unique index of a table.
struct UniqueIndex {
    std::string name;
    std::vector<std::string> columns;  // in index order; none for an expression part
    bool has_expression = false;       // a part without a column
    bool paged = true;                 // qualifies as an order key (see above)
    bool looked_up = true;             // a lookup by its columns finds every row
};

// The unique indexes of catalogue rows (one per index part; rows of other
// indexes are passed over), in the order the rows list them: NON_UNIQUE, INDEX_NAME, SEQ_IN_INDEX,
// COLUMN_NAME, NULLABLE, SUB_PART, INDEX_TYPE, COLLATION ('D' for a
// descending part), IGNORED (MariaDB) or IS_VISIBLE (MySQL), and of the
// part's column PART_DATA_TYPE, PART_TYPE (COLUMN_TYPE), PART_COLLATION and
// PART_OCTETS (CHARACTER_OCTET_LENGTH); a column missing from the rows reads
// as the harmless value.  A part's collation has its traits in `traits`.
// With `key`, also chooses the order key: the primary key if it qualifies,
// else the qualifying unique index with the fewest parts (the first by name
// among equals).  Parts on a column of `skipped` (a system-versioned table's
// period columns) are left out of the key.  The key is empty when no index
// qualifies.
std::vector<UniqueIndex> ReadUniqueIndexes(tovrin::MysqlResult& result,
                                           unsigned long max_sort_length,
                                           const CollationTraitsMap& traits,
                                           const std::set<std::string>& skipped, OrderKey* key);

// The order key alone of ReadUniqueIndexes.
OrderKey ChooseOrderKey(tovrin::MysqlResult& result, unsigned long max_sort_length,
                        const std::set<std::string>& skipped,
                        const CollationTraitsMap& traits = {});

// Reads the catalogue rows of `name`'s unique indexes that ReadUniqueIndexes
// takes, in one statement, and the server's max_sort_length; true on
// failure, logged under `function` as
// "get table: <table> primary/unique key column failed:".
bool ReadIndexRows(tovrin::CMysqlConn& conn, const TableName& name, tovrin::MysqlResult& result,
                   unsigned long& max_sort_length, const char* function);

// ReadIndexRows, then the order key of ChooseOrderKey.
bool ReadOrderKey(tovrin::CMysqlConn& conn, const TableName& name,
                  const std::set<std::string>& skipped, const CollationTraitsMap& traits,
                  OrderKey& key, const char* function);
