// What the table comparison knows of a table before it reads a row: its
// name, and from a server's information schema its columns and unique keys.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/mysql_conn.h"
#include "sql_text.h"

// A "db.table" entry, split into its names once.
struct TableName {
    std::string dt;  // the entry as listed, escaped for the log lines (LoggableText)
    std::string db;
    std::string table;
    std::string ref;  // both names quoted, for the statements
};

// Splits a "db.table" entry into its two names; false when it has not
// exactly two.
bool SplitTableName(const std::string& dt, TableName& name);

// A column whose value is part of the row.
struct TableColumn {
    std::string name;
    SqlColumnType type;        // how its values are written as literals
    std::string sql_name;      // between backticks
    bool is_float = false;     // read through its exact double
    bool is_char = false;      // CHAR: stored padded with blanks
    bool is_enum = false;      // ENUM or SET: sorted by its number, not its text
    bool is_set = false;
    unsigned long char_length = 0;  // CHAR: its length in characters
    unsigned members = 0;           // ENUM or SET: how many values it defines
    std::string definition;         // its type and collation: how its values sort
};

// True when `a` and `b` name the same column of one server's table, as its
// catalogue spells them in different views (case-blind for ASCII, Latin-1,
// Greek and Cyrillic letters).  Names of two servers are paired by the
// server itself (ResolveColumns).
bool SameColumnName(std::string_view a, std::string_view b);

// A table's columns and keys on one server.
struct TableShape {
    // The row's columns in name order.  The period columns of a
    // system-versioned table (ROW START, ROW END) are no part of the row:
    // each server sets them itself.
    std::vector<TableColumn> columns;
    std::set<std::string> period_columns;
    // The lookup key: the columns of every unique index, as listed; empty
    // for a lookup by every column.
    std::vector<std::string> key_names;
    // The columns of each unique index without an expression part: a row
    // with a value in each column of one of them is the only row of its key.
    std::vector<std::vector<std::string>> unique_keys;
    // The columns the source is read in the order of; empty: the table's own.
    std::vector<std::string> order_key;
    // The index they come from (see order_key.h), whether each part is held
    // in descending order, and the key's definition when it was chosen.
    std::string order_index;
    std::vector<bool> order_descending;
    std::string order_definition;
    // A unique index has an expression part.
    bool expression_key = false;

    // The column named `name` (case-blind); null when there is none.
    const TableColumn* Find(std::string_view name) const;
    // Its position in `columns`; -1 when there is none.
    int PositionOf(std::string_view name) const;
};

// Reads the columns of `name` from `conn`'s information schema into
// `shape.columns`; true on failure, logged under `function` as
// "get table: <table> columns failed:".
bool ReadTableColumns(tovrin::CMysqlConn& conn, const TableName& name, TableShape& shape,
                      const char* function);

// Each column of `source` as the server of `conn` takes its name in the
// table `name`: the server's own column of that name among `server.columns`
// (read from that server by ReadTableColumns), or null where the server has
// none.  The server's own catalogue pairs the names, so they match as the
// server matches them in the lookups.  True on failure, logged under
// `function`.
bool ResolveColumns(tovrin::CMysqlConn& conn, const TableName& name, const TableShape& source,
                    const TableShape& server, std::vector<const TableColumn*>& own,
                    const char* function);

// Reads the columns and unique indexes of `name` from the source; true on
// failure (logged under `function`).
bool ReadTableShape(tovrin::CMysqlConn& conn, const TableName& name, TableShape& shape,
                    const char* function);

// `names` without the period columns of `shape`.
std::vector<std::string> WithoutPeriodColumns(std::vector<std::string> names,
                                              const TableShape& shape);

// Appends to `key_names` the COLUMN_NAME of every row of an index-statistics
// result whose NON_UNIQUE is "0", in the order received.  Returns true when
// a unique index has a key part without a column name (an expression): no
// column lookup can stand for that index.
bool CollectUniqueKeyColumns(tovrin::MysqlResult& result, std::vector<std::string>& key_names);
