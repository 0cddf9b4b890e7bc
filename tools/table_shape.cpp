/*
 * Fills a TableShape from the source: columns and collation traits first, since the index step is
 * passed the collations and period columns, then the looked-up unique indexes as keys.
 */
#include "table_shape.h"

namespace {

// `names` without the period columns of `shape`.
std::vector<std::string> withoutPeriodColumns(const std::vector<std::string>& names,
                                              const TableShape& shape) {
    std::vector<std::string> kept;
    for (const std::string& name : names) {
        // Columns named in period_columns are dropped, and the rest keep their order.
        if (shape.period_columns.count(name) == 0) kept.push_back(name);
    }
    return kept;
}

}  // namespace

// Linear scan: the first column SameColumnName matches wins.
int TableShape::PositionOf(std::string_view name) const {
    for (size_t i = 0; i < columns.size(); ++i) {
        if (SameColumnName(columns[i].name, name)) return static_cast<int>(i);
    }
    return -1;
}


bool ReadTableShape(tovrin::CMysqlConn& conn, const TableName& name, TableShape& shape,
                    const char* function) {
    if (ReadTableColumns(conn, name, shape, function) ||
        ReadCollationTraits(conn, name, shape, shape.collations, function)) {
        return true;
    }
    tovrin::MysqlResult result;
    unsigned long max_sort_length = 0;
    if (ReadIndexRows(conn, name, result, max_sort_length, function)) return true;
    const std::vector<UniqueIndex> indexes = ReadUniqueIndexes(
        result, max_sort_length, shape.collations, shape.period_columns, &shape.order_key);
    // Cleared first so that a reused shape keeps no keys from an earlier read.
    shape.expression_key = false;
    shape.key_names.clear();
    shape.unique_keys.clear();
    for (const UniqueIndex& index : indexes) {
        if (index.has_expression) shape.expression_key = true;
        // An expression index only sets expression_key; like an index that is not looked up, it
        // adds no key columns.
        if (index.has_expression || !index.looked_up) continue;
        // A system-versioned table's primary key holds its ROW END column,
        // which is no part of the row; the rest of the key names one current
        // row.
        std::vector<std::string> columns = withoutPeriodColumns(index.columns, shape);
        shape.key_names.insert(shape.key_names.end(), columns.begin(), columns.end());
        // An index of period columns alone adds nothing, so unique_keys never holds an empty key.
        if (!columns.empty()) shape.unique_keys.push_back(std::move(columns));
    }
    return false;
}
