// A table's columns as one server's catalogue shows them, and what the
// audit account may read of them.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/mysql_conn.h"
#include "sql_text.h"
#include "table_name.h"

// A column whose value is part of the row.
struct TableColumn {
    std::string name;
    SqlColumnType type;        // how its values are written as literals
    std::string sql_name;      // between backticks
    std::string collation;     // a text's collation; empty for others
    bool is_float = false;     // FLOAT or DOUBLE: read through its exact double
    bool has_scale = false;    // FLOAT(M,D) or DOUBLE(M,D): an index rounds what it seeks
    bool is_char = false;      // CHAR: stored padded with blanks
    bool is_enum = false;      // ENUM or SET: sorted by its number, not its text
    bool is_set = false;
    unsigned long char_length = 0;  // CHAR: its length in characters
    unsigned members = 0;           // ENUM or SET: how many values it defines
    bool defines_empty = false;     // ENUM or SET: '' is one of its values
    std::string definition;         // its type and collation: how its values sort
};

// The number of values an ENUM or SET column type ("enum('a','b''c')")
// defines; with `defines_empty`, whether '' is one of them.
unsigned CountEnumMembers(std::string_view column_type, bool* defines_empty = nullptr);

// True when `a` and `b` name the same column of one server's table, as its
// catalogue spells them in different views (case-blind for ASCII, Latin-1,
// Greek and Cyrillic letters).  Names of two servers are paired by the
// server itself (ResolveColumns).
bool SameColumnName(std::string_view a, std::string_view b);

// The columns of one table on one server, in name order.  The period
// columns of a system-versioned table (ROW START, ROW END) are no part of
// the row: each server sets them itself.
struct TableColumns {
    std::vector<TableColumn> columns;
    std::set<std::string> period_columns;
};

// Reads the columns of `name` from `conn`'s information schema into
// `shape.columns`; true on failure, logged under `function`: as
// "get table: <table> columns failed:" when the catalogue cannot be read,
// and with a line naming the server and the column (or, where the catalogue
// hides it, the table) when the account cannot read every column.  A
// catalogue lists only the columns the account holds a privilege on, so a
// check that went by it alone would pass over the others unseen.
bool ReadTableColumns(tovrin::CMysqlConn& conn, const TableName& name, TableColumns& shape,
                      const char* function);
