// The key a source table is read in the order of, in key-order pages.
//
// A key qualifies only where the server's order on it is exact and cheap to
// seek in: a unique B-tree index that the optimizer may use (not IGNORED),
// every part a NOT NULL column taken whole (no prefix, no TEXT or BLOB
// column, no expression), no part longer than the server's max_sort_length,
// no ENUM or SET part with more values than a page statement lists, and no
// CHAR part of a NO PAD Unicode collation (whose index holds apart values
// that every condition compares equal).
// HASH indexes (a MEMORY table's, MariaDB's long unique keys on TEXT or long
// VARCHAR columns) keep no order at all; a sort on a longer value compares
// only its first max_sort_length bytes.  A table without such a key is read
// by one streamed statement instead (see source_read.h).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "common/mysql_conn.h"

struct TableName;

// An ENUM with more members than this, or a SET with more values (2 to the
// number of its members), is never an order key part: the values after a
// key are written out one by one (`e IN (3,4,5)`), the only form the server
// reads through the index for these types.
constexpr unsigned kListedKeyValues = 4096;

struct OrderKeyPart {
    std::string column;
    bool descending = false;  // the index holds this part in descending order
};

struct OrderKey {
    std::string index;  // the index's name as the catalogue lists it
    std::vector<OrderKeyPart> parts;
    // The index, and each part's column, direction, type and collation: two
    // reads of one table give the same text as long as its rows sort the same.
    std::string definition;

    bool empty() const { return parts.empty(); }
};

// Chooses the order key from catalogue rows (one per unique index part):
// NON_UNIQUE, INDEX_NAME, SEQ_IN_INDEX, COLUMN_NAME, NULLABLE, SUB_PART,
// INDEX_TYPE, COLLATION ('D' for a descending part), IGNORED (MariaDB) or
// IS_VISIBLE (MySQL), and of the part's column PART_DATA_TYPE, PART_TYPE
// (COLUMN_TYPE), PART_COLLATION and PART_OCTETS (CHARACTER_OCTET_LENGTH); a
// column missing from the rows reads as the harmless value.  The primary key
// if it qualifies, else the qualifying unique index with the fewest parts
// (the first by name among equals).  Parts on a column of `skipped` (a
// system-versioned table's period columns) are left out of the key.  Empty
// when no index qualifies.
OrderKey ChooseOrderKey(tovrin::MysqlResult& result, unsigned long max_sort_length,
                        const std::set<std::string>& skipped);

// Reads the catalogue rows of `name` that ChooseOrderKey needs from `conn`
// and chooses; true on failure, logged under `function` as
// "get table: <table> primary/unique key column failed:".
bool ReadOrderKey(tovrin::CMysqlConn& conn, const TableName& name,
                  const std::set<std::string>& skipped, OrderKey& key, const char* function);
