// What the table comparison knows of a table before it reads a row: its
// columns (table_columns.h) and, from the source's information schema, its
// unique keys and the traits of its columns' collations (order_key.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/mysql_conn.h"
#include "order_key.h"
#include "table_columns.h"
#include "table_name.h"

// A table's columns (TableColumns: the row's columns in name order, and
// the period columns that are no part of it) and keys on one server.
struct TableShape : TableColumns {
    // The lookup key: the columns of every unique index a lookup finds each
    // row by (UniqueIndex::looked_up), as listed, without the period
    // columns; empty for a lookup by every column.
    std::vector<std::string> key_names;
    // The columns of each such index without an expression part: a row with
    // a value in each column of one of them is the only row of its key.
    std::vector<std::vector<std::string>> unique_keys;
    // The key the source is read in the order of; empty: the table's own.
    OrderKey order_key;
    // The traits of the collations of the columns, which chose the key.
    CollationTraitsMap collations;
    // A unique index has an expression part.
    bool expression_key = false;

    // The position in `columns` of the column named `name` (case-blind); -1
    // when there is none.
    int PositionOf(std::string_view name) const;
};

// Reads the columns and unique indexes of `name` from the source; true on
// failure (logged under `function`).
bool ReadTableShape(tovrin::CMysqlConn& conn, const TableName& name, TableShape& shape,
                    const char* function);
