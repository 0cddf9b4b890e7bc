// Connections of sync_audit to the servers of the dump job.
#pragma once

#include <string>
#include <tuple>

#include "common/mysql_conn.h"

// One server of the dump job: host text (address ":" port), user, password,
// table-list text (source only), is_tovrin flag (set: no connection).
using SqlParam = std::tuple<std::string, std::string, std::string, std::string, bool>;

// Why the server of `db_param` gets no connection whatever it answers (its
// is_tovrin flag is set), for the lines that report it; null when it may
// be connected.
const char* NoConnectionReason(const SqlParam& db_param);

// A connected connection to the server of `db_param`, or an empty pointer
// after five attempts one second apart (each failure logged), or at once
// when the is_tovrin flag is set.
tovrin::CMysqlConnPtr GetMysqlConn(const SqlParam& db_param);
