// Connections of sync_audit to the servers of the dump job, and the reading
// of a server address "host:port".
#pragma once

#include <cstdint>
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

// Splits a server address "host:port" (the host not empty, the port 1 to
// 65535 written in decimal digits only; an IPv6 host between brackets, which
// `host` gets without them).  True when `address` is not such an address:
// it is refused rather than read as another port, or as none (the client
// library would then take its default UNIX socket, another server).
bool SplitHostPort(const std::string& address, std::string& host, uint16_t& port);
