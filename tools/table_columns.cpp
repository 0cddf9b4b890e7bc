#include "table_columns.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>

#include "log_as.h"
#include "log_text.h"
#include "schema_rows.h"

namespace {

// The server's answers to a statement that reads a column, or every column
// (SELECT *), the account may not read.
constexpr int kTableAccessDeniedErrno = 1142;   // ER_TABLEACCESS_DENIED_ERROR
constexpr int kColumnAccessDeniedErrno = 1143;  // ER_COLUMNACCESS_DENIED_ERROR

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

// The catalogue's columns read by ReadTableColumns, by their places in its
// rows.
enum CatalogueItem : size_t {
    kColumnName,
    kDataType,
    kColumnType,
    kCharacterSetName,
    kCollationName,
    kCharacterMaximumLength,
    kExtra,
    kGenerationExpression,
    kPrivileges,
};

// The catalogue's text at `item` of `row`; empty for SQL NULL.
std::string_view catalogueText(const tovrin::SqlResRow& row, CatalogueItem item) {
    return row.ValueAt(item).value_or(std::string_view());
}

// True when the catalogue's list of the account's privileges on a column
// ("select,insert,update") holds SELECT.
bool maySelect(std::string_view privileges) {
    size_t start = 0;
    while (start <= privileges.size()) {
        size_t end = privileges.find(',', start);
        if (end == std::string_view::npos) end = privileges.size();
        if (privileges.substr(start, end - start) == "select") return true;
        start = end + 1;
    }
    return false;
}

// True, logged, when the account cannot read every column of the table on
// `conn`.  The catalogue lists a column the account holds some privilege on
// with those privileges, and leaves out a column it holds none on; a
// SELECT * is refused unless every column, INVISIBLE ones too, may be read.
bool unreadableColumns(tovrin::CMysqlConn& conn, const TableName& name,
                       tovrin::MysqlResult& catalogue, const char* function) {
    for (unsigned int i = 0; i < catalogue.GetRowsNum(); ++i) {
        const tovrin::SqlResRow& row = catalogue[i];
        const std::string_view privileges = catalogueText(row, kPrivileges);
        if (maySelect(privileges)) continue;
        LOG_CRIT_AS(function) << "db.table: " << name.dt
                              << " cannot be checked: the account cannot read column "
                              << LoggableText(catalogueText(row, kColumnName)) << " on "
                              << LoggableText(conn.GetMysqlHost())
                              << " (its privileges on it there: "
                              << LoggableText(privileges.empty() ? "none" : privileges) << ")";
        return true;
    }
    const std::string probe = "SELECT * FROM " + name.ref + " LIMIT 0";
    tovrin::MysqlResult result;
    if (conn.sendStmtBatch(probe.data(), probe.size(), &result) == 0) return false;
    const int err = conn.getLastErrno();
    if (err != kTableAccessDeniedErrno && err != kColumnAccessDeniedErrno) {
        // Not a question of privileges (no such table, a lost connection):
        // the statements of the check meet it and report it themselves.
        return false;
    }
    LOG_CRIT_AS(function) << "db.table: " << name.dt
                          << " cannot be checked: the account cannot read every column of the"
                             " table on "
                          << LoggableText(conn.GetMysqlHost())
                          << " (the server's catalogue lists only the columns it may read): "
                          << LoggableText(conn.getErr());
    return true;
}

}  // namespace

unsigned CountEnumMembers(std::string_view column_type, bool* defines_empty) {
    unsigned members = 0;
    bool quoted = false;
    size_t opened = 0;  // where the value being read starts
    if (defines_empty != nullptr) *defines_empty = false;
    for (size_t i = 0; i < column_type.size(); ++i) {
        if (column_type[i] != '\'') continue;
        if (quoted && i + 1 < column_type.size() && column_type[i + 1] == '\'') {
            ++i;  // a doubled quote inside a value
            continue;
        }
        if (!quoted) {
            ++members;
            opened = i + 1;
        } else if (i == opened && defines_empty != nullptr) {
            *defines_empty = true;
        }
        quoted = !quoted;
    }
    return members;
}

bool SameColumnName(std::string_view a, std::string_view b) {
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (foldedCodePoint(a, i) != foldedCodePoint(b, j)) return false;
    }
    return i == a.size() && j == b.size();
}

bool ReadTableColumns(tovrin::CMysqlConn& conn, const TableName& name, TableColumns& shape,
                      const char* function) {
    tovrin::MysqlResult result;
    // The items in the order of CatalogueItem.
    if (ReadSchemaRows(conn,
                       "SELECT COLUMN_NAME,DATA_TYPE,COLUMN_TYPE,CHARACTER_SET_NAME,"
                       "COLLATION_NAME,CHARACTER_MAXIMUM_LENGTH,EXTRA,GENERATION_EXPRESSION,"
                       "PRIVILEGES FROM INFORMATION_SCHEMA.COLUMNS",
                       name, " columns failed:", function, result)) {
        return true;
    }
    if (unreadableColumns(conn, name, result, function)) return true;
    std::map<std::string, TableColumn> by_name;
    for (unsigned int i = 0; i < result.GetRowsNum(); ++i) {
        const tovrin::SqlResRow& row = result[i];
        std::string column_name(catalogueText(row, kColumnName));
        const std::string_view extra = catalogueText(row, kExtra);
        const std::string_view generation = catalogueText(row, kGenerationExpression);
        if (extra.find("GENERATED") != std::string_view::npos &&
            (generation == "ROW START" || generation == "ROW END")) {
            shape.period_columns.insert(column_name);
            continue;
        }
        TableColumn column;
        column.name = column_name;
        column.sql_name = QuoteSqlName(column_name);
        column.type.data_type = std::string(catalogueText(row, kDataType));
        for (char& c : column.type.data_type) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (row.ValueAt(kCharacterSetName)) {
            column.type.charset = std::string(catalogueText(row, kCharacterSetName));
        }
        const std::string& type = column.type.data_type;
        // A FLOAT widens to a DOUBLE exactly, and a DOUBLE read as a DOUBLE
        // is printed with the digits that read back into it; a column with
        // M and D would be printed rounded to D decimals.
        column.is_float = type == "float" || type == "double";
        column.has_scale =
            column.is_float && catalogueText(row, kColumnType).find('(') != std::string_view::npos;
        column.is_char = type == "char";
        column.is_enum = type == "enum" || type == "set";
        column.is_set = type == "set";
        if (column.is_char) {
            column.char_length = std::strtoul(
                std::string(catalogueText(row, kCharacterMaximumLength)).c_str(), nullptr, 10);
        }
        if (column.is_enum) {
            column.members =
                CountEnumMembers(catalogueText(row, kColumnType), &column.defines_empty);
        }
        column.definition = std::string(catalogueText(row, kColumnType));
        if (row.ValueAt(kCollationName)) {
            column.collation = std::string(catalogueText(row, kCollationName));
            column.definition += " COLLATE " + column.collation;
        }
        by_name[column_name] = std::move(column);
    }
    shape.columns.clear();
    for (auto& [column_name, column] : by_name) shape.columns.push_back(std::move(column));
    return false;
}
