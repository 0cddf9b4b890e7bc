/*
 * Confines information-schema statements to one table: ReadSchemaStatement turns each brace
 * placeholder into escaped schema and table-name conditions and sends the statement, and
 * ReadSchemaRows appends a single unqualified placeholder to a plain select.
 */
#include "schema_rows.h"

#include <string>

#include "log_as.h"
#include "log_text.h"
#include "sql_text.h"

bool ReadSchemaStatement(tovrin::CMysqlConn& conn, const std::string& statement,
                         const TableName& name, const char* what, const char* function,
                         tovrin::MysqlResult& result) {
    MYSQL* handle = tovrin::ConnectedHandle(conn);
    bool failed = handle == nullptr;
    if (!failed) {
        std::string stmt;
        size_t from = 0;
        for (size_t open = statement.find('{'); open != std::string::npos;
             open = statement.find('{', from)) {
            const size_t close = statement.find('}', open);
            // An unclosed '{' ends the substitution, and the rest from it on is appended as plain
            // text below.
            if (close == std::string::npos) break;
            const std::string view = statement.substr(open + 1, close - open - 1);
            // "{}" gives an empty view name, so the columns stay unqualified.
            const std::string qualifier = view.empty() ? "" : view + ".";
            stmt.append(statement, from, open - from);
            stmt += qualifier + "TABLE_SCHEMA='";
            // An escape failure is remembered but building goes on; the statement is then never
            // sent.
            failed = AppendSqlEscaped(handle, stmt, name.db) || failed;
            stmt += "' AND " + qualifier + "TABLE_NAME='";
            failed = AppendSqlEscaped(handle, stmt, name.table) || failed;
            stmt += "'";
            from = close + 1;
        }
        stmt.append(statement, from, std::string::npos);
        failed = failed || conn.sendStmtSafe(stmt, &result);
    }
    if (failed) {
        LOG_CRIT_AS(function) << "get table: " << LoggableText(name.table) << what
                              << LoggableText(conn.getErr());
        return true;
    }
    return false;
}

bool ReadSchemaRows(tovrin::CMysqlConn& conn, const char* select, const TableName& name,
                    const char* what, const char* function, tovrin::MysqlResult& result) {
    // For example "SELECT X FROM V" becomes "SELECT X FROM V WHERE TABLE_SCHEMA='db' AND
    // TABLE_NAME='t'".
    return ReadSchemaStatement(conn, std::string(select) + " WHERE {}", name, what, function,
                               result);
}
