// What the table comparison knows of a table before it reads a row: its
// columns (table_columns.h) and, from the source's information schema, its
// unique keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/mysql_conn.h"
#include "table_columns.h"
#include "table_name.h"

// A table's columns (TableColumns: the row's columns in name order, and
// the period columns that are no part of it) and keys on one server.
struct TableShape : TableColumns {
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
