#include "table_shape.h"

#include <map>

#include "common/util.h"
#include "log_as.h"
#include "log_text.h"
#include "order_key.h"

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

// Runs `select` (columns FROM an information-schema view) for the rows of
// table `name`; true on failure, logged as "get table: <table>" `what`.
bool readSchemaRows(tovrin::CMysqlConn& conn, const char* select, const TableName& name,
                    const char* what, const char* function, tovrin::MysqlResult& result) {
    MYSQL* handle = tovrin::ConnectedHandle(conn);
    bool failed = handle == nullptr;
    if (!failed) {
        std::string stmt = select;
        stmt += " WHERE TABLE_SCHEMA='";
        failed = AppendSqlEscaped(handle, stmt, name.db);
        stmt += "' AND TABLE_NAME='";
        failed = AppendSqlEscaped(handle, stmt, name.table) || failed;
        stmt += "'";
        failed = failed || conn.sendStmtSafe(stmt, &result);
    }
    if (failed) {
        LOG_CRIT_AS(function) << "get table: " << LoggableText(name.table) << what
                              << LoggableText(conn.getErr());
        return true;
    }
    return false;
}

// The number of values an ENUM or SET column type ("enum('a','b''c')")
// defines.
unsigned countMembers(std::string_view column_type) {
    unsigned members = 0;
    bool quoted = false;
    for (size_t i = 0; i < column_type.size(); ++i) {
        if (column_type[i] != '\'') continue;
        if (quoted && i + 1 < column_type.size() && column_type[i + 1] == '\'') {
            ++i;  // a doubled quote inside a value
            continue;
        }
        if (!quoted) ++members;
        quoted = !quoted;
    }
    return members;
}

// One code point of UTF-8 text from `i`, folded to upper case where the
// server's name comparison folds it (ASCII, Latin-1, Greek, Cyrillic);
// other code points and bytes as they are.
uint32_t foldedCodePoint(std::string_view s, size_t& i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xC0 && c < 0xE0 && i + 1 < s.size()) {
        cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
        len = 2;
    }
    i += len;
    if (cp >= 'a' && cp <= 'z') return cp - 0x20;
    if (len == 1) return cp;
    if (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) return cp - 0x20;
    if (cp >= 0x3B1 && cp <= 0x3C9 && cp != 0x3C2) return cp - 0x20;
    if (cp >= 0x430 && cp <= 0x44F) return cp - 0x20;
    if (cp >= 0x450 && cp <= 0x45F) return cp - 0x50;
    return cp;
}

}  // namespace

bool SplitTableName(const std::string& dt, TableName& name) {
    std::vector<TableEntryPiece> pieces;
    if (!SplitTableEntry(dt, pieces) || pieces.size() != 2) return false;
    name.dt = LoggableText(dt);
    name.db = std::move(pieces[0].name);
    name.table = std::move(pieces[1].name);
    name.ref = SqlTableRef(name.db, name.table);
    return true;
}

bool SameColumnName(std::string_view a, std::string_view b) {
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (foldedCodePoint(a, i) != foldedCodePoint(b, j)) return false;
    }
    return i == a.size() && j == b.size();
}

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

bool ReadTableColumns(tovrin::CMysqlConn& conn, const TableName& name, TableShape& shape,
                      const char* function) {
    tovrin::MysqlResult result;
    if (readSchemaRows(conn,
                       "SELECT COLUMN_NAME,DATA_TYPE,COLUMN_TYPE,CHARACTER_SET_NAME,"
                       "COLLATION_NAME,CHARACTER_MAXIMUM_LENGTH,EXTRA,GENERATION_EXPRESSION"
                       " FROM INFORMATION_SCHEMA.COLUMNS",
                       name, " columns failed:", function, result)) {
        return true;
    }
    std::map<std::string, TableColumn> by_name;
    for (unsigned int i = 0; i < result.GetRowsNum(); ++i) {
        tovrin::SqlResRow& row = result[i];
        std::string column_name(row.GetValue("COLUMN_NAME"));
        const std::string_view extra = row.GetValue("EXTRA");
        const std::string_view generation = row.GetValue("GENERATION_EXPRESSION");
        if (extra.find("GENERATED") != std::string_view::npos &&
            (generation == "ROW START" || generation == "ROW END")) {
            shape.period_columns.insert(column_name);
            continue;
        }
        TableColumn column;
        column.name = column_name;
        column.sql_name = QuoteSqlName(column_name);
        column.type.data_type = std::string(row.GetValue("DATA_TYPE"));
        for (char& c : column.type.data_type) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (!row.IsNull("CHARACTER_SET_NAME")) {
            column.type.charset = std::string(row.GetValue("CHARACTER_SET_NAME"));
        }
        const std::string& type = column.type.data_type;
        column.is_float = type == "float";
        column.is_char = type == "char";
        column.is_enum = type == "enum" || type == "set";
        column.is_set = type == "set";
        if (column.is_char) {
            column.char_length = std::strtoul(
                std::string(row.GetValue("CHARACTER_MAXIMUM_LENGTH")).c_str(), nullptr, 10);
        }
        if (column.is_enum) column.members = countMembers(row.GetValue("COLUMN_TYPE"));
        column.definition = std::string(row.GetValue("COLUMN_TYPE"));
        if (!row.IsNull("COLLATION_NAME")) {
            column.definition += " COLLATE " + std::string(row.GetValue("COLLATION_NAME"));
        }
        by_name[column_name] = std::move(column);
    }
    shape.columns.clear();
    for (auto& [column_name, column] : by_name) shape.columns.push_back(std::move(column));
    return false;
}

bool ResolveColumns(tovrin::CMysqlConn& conn, const TableName& name, const TableShape& source,
                    const TableShape& server, std::vector<const TableColumn*>& own,
                    const char* function) {
    own.assign(source.columns.size(), nullptr);
    if (source.columns.empty()) return false;
    // The server's catalogue compares column names as the server does (its
    // names' collation): each of its columns is paired with the source
    // column whose name it takes for its own.
    std::string select = "SELECT COLUMN_NAME,CASE";
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < source.columns.size(); ++i) {
        select += " WHEN COLUMN_NAME=_utf8mb3 X'";
        for (unsigned char c : source.columns[i].name) {
            select.push_back(kHex[c >> 4]);
            select.push_back(kHex[c & 0x0f]);
        }
        select += "' THEN " + std::to_string(i);
    }
    select += " END AS SOURCE_COLUMN FROM INFORMATION_SCHEMA.COLUMNS";
    tovrin::MysqlResult result;
    if (readSchemaRows(conn, select.c_str(), name, " columns failed:", function, result)) {
        return true;
    }
    for (unsigned int i = 0; i < result.GetRowsNum(); ++i) {
        tovrin::SqlResRow& row = result[i];
        if (row.IsNull("SOURCE_COLUMN")) continue;
        const size_t at = static_cast<size_t>(
            tovrin::LeadingInt(std::string(row.GetValue("SOURCE_COLUMN"))));
        const std::string_view column_name = row.GetValue("COLUMN_NAME");
        for (const TableColumn& column : server.columns) {
            if (column.name == column_name && at < own.size()) own[at] = &column;
        }
    }
    return false;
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
    if (readSchemaRows(conn,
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
