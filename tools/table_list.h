// Table list discovery: the job's table list, with every "db.table" pattern
// expanded against the source server, becomes compare_dts.
#pragma once

#include <string>
#include <vector>

#include "common/mysql_conn.h"

// Appends the table list of src_db_param, patterns expanded against the
// source server, to compare_dts.  True on failure (already logged).
bool GetCompareDT();

// Appends the base tables of `db` to `tables`.  True on failure (logged).
bool GetTablesByDb(tovrin::CMysqlConnPtr mysqlconn, const std::string& db,
                   std::vector<std::string>& tables);
