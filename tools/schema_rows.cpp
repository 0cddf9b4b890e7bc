#include "schema_rows.h"

#include <string>

#include "log_as.h"
#include "log_text.h"
#include "sql_text.h"

bool ReadSchemaRows(tovrin::CMysqlConn& conn, const char* select, const TableName& name,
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
