// Shared declarations of the verification program sync_audit: what the
// set-up chain learns (the servers of the dump job and the tables to
// compare), and the table list discovery and table comparison that the
// compare threads run.
//
// The globals are written only on the main thread before the first compare
// thread starts; afterwards every thread only reads them, without a lock.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "common/mysql_conn.h"
#include "mysql_connect.h"

// A column of a source row: its position in the row and its type code.
using RowType = std::tuple<int32_t, enum_field_types>;

// The dump job's source server and table list.
extern SqlParam src_db_param;
// One target per SQL output plug-in of the job, in the job's order.
extern std::vector<SqlParam> dst_db_params;
// The "db.table" names to compare; duplicates are compared twice.
extern std::vector<std::string> compare_dts;

// Splits a server address "host:port" (the host not empty, the port 1 to
// 65535 written in decimal digits only; an IPv6 host between brackets, which
// `host` gets without them).  True when `address` is not such an address:
// it is refused rather than read as another port, or as none (the client
// library would then take its default UNIX socket, another server).
bool SplitHostPort(const std::string& address, std::string& host, uint16_t& port);

// Table list discovery: appends the table list of src_db_param, patterns
// expanded against the source server, to compare_dts.  True on failure
// (already logged).
bool GetCompareDT();
// Appends the base tables of `db` to `tables`.  True on failure (logged).
bool GetTablesByDb(tovrin::CMysqlConnPtr mysqlconn, const std::string& db,
                   std::vector<std::string>& tables);

// Compares one "db.table": true when the table failed the comparison or the
// comparison could not run (findings logged), false when every source row
// was found unchanged in every target.
bool CompareData(std::string dt);
// Source row count of `dt`; true on failure (`count` untouched).
bool GetDbTableCount(tovrin::CMysqlConnPtr src_conn, const std::string& dt, uint32_t& count);
// Reads the source table (in key-order pages where a unique key has no
// NULL-able part, else by one streamed statement) and looks each row up by
// `key_names` in every target, comparing it byte for byte.  A row the key
// cannot name (NULL in each unique key) must be held as often as the source
// holds it.  True at the first finding or failure (logged).
bool CompareDataByKey(tovrin::CMysqlConnPtr src_conn, const std::string& dt,
                      std::vector<std::string> key_names,
                      const std::vector<tovrin::CMysqlConnPtr>& dst_conns);
// Reads the source table as CompareDataByKey does and looks each row up by
// all its columns in every target, which must hold as many exact copies
// of it as the source does.  True at the first finding or failure (logged).
bool CompareDataAllColumn(tovrin::CMysqlConnPtr src_conn, const std::string& dt,
                          const std::vector<tovrin::CMysqlConnPtr>& dst_conns);
