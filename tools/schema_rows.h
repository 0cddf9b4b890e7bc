// Reading what a server's information schema holds about one table.
#pragma once

#include "common/mysql_conn.h"
#include "table_name.h"

// Runs `statement` for the rows of table `name`: each "{v}" in it becomes
// the condition "v.TABLE_SCHEMA='<db>' AND v.TABLE_NAME='<table>'" on the
// view named v ("{}": on the one view of the statement), so that each view
// reads only this table's definition, not every table's on the server.
// True on failure, logged under `function` as "get table: <table>" `what`
// and the connection's error.
bool ReadSchemaStatement(tovrin::CMysqlConn& conn, const std::string& statement,
                         const TableName& name, const char* what, const char* function,
                         tovrin::MysqlResult& result);

// ReadSchemaStatement of `select` (columns FROM an information-schema view)
// WHERE the view's rows are those of `name`.
bool ReadSchemaRows(tovrin::CMysqlConn& conn, const char* select, const TableName& name,
                    const char* what, const char* function, tovrin::MysqlResult& result);
