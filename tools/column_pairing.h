// Pairing a target's columns with the source's, as the target server pairs
// column names.
#pragma once

#include <vector>

#include "common/mysql_conn.h"
#include "table_shape.h"

// Each column of `source` as the server of `conn` takes its name in the
// table `name`: the server's own column of that name among `server.columns`
// (read from that server by ReadTableColumns), or null where the server has
// none.  The server compares column names by its system character set's
// case mapping alone (lower case, character by character): case-blind, but
// `résumé` is not `resume` and `ß` is not `s` there, which its collation
// utf8mb3_general_ci would make equal.  The server itself folds the names,
// so they match as it matches them in the lookups.  True on failure, logged
// under `function`.
bool ResolveColumns(tovrin::CMysqlConn& conn, const TableName& name, const TableShape& source,
                    const TableShape& server, std::vector<const TableColumn*>& own,
                    const char* function);
