#include "column_pairing.h"

#include <optional>
#include <string>
#include <string_view>

#include "common/util.h"
#include "schema_rows.h"
#include "sql_text.h"

namespace {

// A name as the server compares it with others: lower case by the case
// mapping of the catalogue's character set, then byte for byte.
std::string foldedName(const std::string& name_sql) {
    return "CAST(LOWER(" + name_sql + ") AS BINARY)";
}

}  // namespace

bool ResolveColumns(tovrin::CMysqlConn& conn, const TableName& name, const TableShape& source,
                    const TableShape& server, std::vector<const TableColumn*>& own,
                    const char* function) {
    own.assign(source.columns.size(), nullptr);
    if (source.columns.empty()) return false;
    // Each of the server's columns is paired with the source column whose
    // name it takes for its own.
    std::string select = "SELECT COLUMN_NAME,CASE " + foldedName("COLUMN_NAME");
    const SqlColumnType catalogue_text{"varchar", "utf8mb3"};
    for (size_t i = 0; i < source.columns.size(); ++i) {
        std::string literal;
        AppendSqlLiteral(nullptr, literal, source.columns[i].name, catalogue_text);
        select += " WHEN " + foldedName(literal) + " THEN " + std::to_string(i);
    }
    select += " END FROM INFORMATION_SCHEMA.COLUMNS";
    tovrin::MysqlResult result;
    if (ReadSchemaRows(conn, select.c_str(), name, " columns failed:", function, result)) {
        return true;
    }
    for (unsigned int i = 0; i < result.GetRowsNum(); ++i) {
        // The column's name, and the source column it pairs with (NULL:
        // none), by their places in the row.
        const tovrin::SqlResRow& row = result[i];
        const std::optional<std::string_view> column_name = row.ValueAt(0);
        const std::optional<std::string_view> source_column = row.ValueAt(1);
        if (!column_name || !source_column) continue;
        const size_t at =
            static_cast<size_t>(tovrin::LeadingInt(std::string(*source_column)));
        for (const TableColumn& column : server.columns) {
            if (column.name == *column_name && at < own.size()) own[at] = &column;
        }
    }
    return false;
}
