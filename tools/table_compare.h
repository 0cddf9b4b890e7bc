// Table comparison: whether every row of a source table is present unchanged
// in every target.  CompareData reads the table's columns and unique indexes
// once and hands them to the comparison it chooses: by key where a unique
// key names every row, else by every column.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/mysql_conn.h"
#include "table_name.h"
#include "table_shape.h"

// Compares one "db.table" of compare_dts between src_db_param and every
// server of dst_db_params: true when the table failed the comparison or the
// comparison could not run (findings logged), false when every source row
// was found unchanged in every target.
bool CompareData(std::string dt);

// Source row count of `name`; true on failure (logged, `count` untouched).
bool GetDbTableCount(tovrin::CMysqlConn& src, const TableName& name, uint32_t& count);

// Checks every source row of `name` (columns and keys as `shape` holds
// them) in every target: each row is looked up by the columns of
// `shape.key_names` and the row found compared with it column by column
// (row_check.h).  A row the key cannot name (NULL in each unique key) must
// be held as often as the source holds it.  True at the first finding or
// failure (logged).
bool CompareDataByKey(const tovrin::CMysqlConnPtr& src_conn, const TableName& name,
                      const TableShape& shape,
                      const std::vector<tovrin::CMysqlConnPtr>& dst_conns);

// Counts the source rows for its first line (GetDbTableCount), then checks
// every source row as CompareDataByKey does, each looked up by all its
// columns: every target must hold as many exact copies of it as the source
// does.  True at the first finding or failure (logged).
bool CompareDataAllColumn(const tovrin::CMysqlConnPtr& src_conn, const TableName& name,
                          const TableShape& shape,
                          const std::vector<tovrin::CMysqlConnPtr>& dst_conns);
