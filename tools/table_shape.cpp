#include "table_shape.h"

#include <map>

#include "common/util.h"
#include "log_as.h"
#include "log_text.h"
#include "order_key.h"
#include "schema_rows.h"

namespace {

// Unique indexes of an index-statistics result, by name.
struct UniqueIndex {
    bool has_expression = false;
    std::map<int, std::string> columns;  // by position in the index
};

std::map<std::string, UniqueIndex> uniqueIndexes(tovrin::MysqlResult& result) {
    std::map<std::string, UniqueIndex> indexes;
    for (unsigned int i = 0; i < result.GetRowsNum(); ++i) {
        tovrin::SqlResRow& row = result[i];
        if (row.GetValue("NON_UNIQUE") != "0") continue;
        UniqueIndex& index = indexes[std::string(row.GetValue("INDEX_NAME"))];
        if (row.IsNull("COLUMN_NAME")) {
            index.has_expression = true;
            continue;
        }
        const int seq = tovrin::LeadingInt(std::string(row.GetValue("SEQ_IN_INDEX")));
        index.columns[seq] = std::string(row.GetValue("COLUMN_NAME"));
    }
    return indexes;
}

}  // namespace

const TableColumn* TableShape::Find(std::string_view name) const {
    const int pos = PositionOf(name);
    return pos < 0 ? nullptr : &columns[static_cast<size_t>(pos)];
}

int TableShape::PositionOf(std::string_view name) const {
    for (size_t i = 0; i < columns.size(); ++i) {
        if (SameColumnName(columns[i].name, name)) return static_cast<int>(i);
    }
    return -1;
}

std::vector<std::string> WithoutPeriodColumns(std::vector<std::string> names,
                                              const TableShape& shape) {
    std::vector<std::string> kept;
    for (std::string& name : names) {
        if (shape.period_columns.count(name) == 0) kept.push_back(std::move(name));
    }
    return kept;
}

bool ReadTableShape(tovrin::CMysqlConn& conn, const TableName& name, TableShape& shape,
                    const char* function) {
    if (ReadTableColumns(conn, name, shape, function)) return true;
    tovrin::MysqlResult result;
    if (ReadSchemaRows(conn,
                       "SELECT NON_UNIQUE,COLUMN_NAME,INDEX_NAME,SEQ_IN_INDEX,NULLABLE,SUB_PART"
                       " FROM INFORMATION_SCHEMA.STATISTICS",
                       name, " primary/unique key column failed:", function, result)) {
        return true;
    }
    std::vector<std::string> key_names;
    shape.expression_key = CollectUniqueKeyColumns(result, key_names);
    // A system-versioned table's primary key holds its ROW END column, which
    // is no part of the row; the rest of the key names one current row.
    shape.key_names = WithoutPeriodColumns(std::move(key_names), shape);
    OrderKey order;
    if (ReadOrderKey(conn, name, shape.period_columns, order, function)) return true;
    shape.order_key.clear();
    shape.order_descending.clear();
    for (const OrderKeyPart& part : order.parts) {
        shape.order_key.push_back(part.column);
        shape.order_descending.push_back(part.descending);
    }
    shape.order_index = order.index;
    shape.order_definition = order.definition;
    shape.unique_keys.clear();
    for (auto& [index_name, index] : uniqueIndexes(result)) {
        if (index.has_expression) continue;
        std::vector<std::string> columns;
        for (auto& [seq, column] : index.columns) columns.push_back(column);
        columns = WithoutPeriodColumns(std::move(columns), shape);
        if (!columns.empty()) shape.unique_keys.push_back(std::move(columns));
    }
    return false;
}

bool CollectUniqueKeyColumns(tovrin::MysqlResult& result, std::vector<std::string>& key_names) {
    bool has_expression = false;
    for (unsigned int i = 0; i < result.GetRowsNum(); ++i) {
        tovrin::SqlResRow& row = result[i];
        if (row.GetValue("NON_UNIQUE") != "0") continue;
        if (row.IsNull("COLUMN_NAME")) {
            has_expression = true;
            continue;
        }
        key_names.emplace_back(row.GetValue("COLUMN_NAME"));
    }
    return has_expression;
}
