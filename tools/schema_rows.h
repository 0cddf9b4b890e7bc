// Reading what a server's information schema holds about one table.
#pragma once

#include "common/mysql_conn.h"
#include "table_name.h"

// Runs `select` (columns FROM an information-schema view) for the rows of
// table `name`; true on failure, logged under `function` as
// "get table: <table>" `what` and the connection's error.
bool ReadSchemaRows(tovrin::CMysqlConn& conn, const char* select, const TableName& name,
                    const char* what, const char* function, tovrin::MysqlResult& result);
