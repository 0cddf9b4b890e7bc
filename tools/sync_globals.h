// What the set-up chain of sync_audit learns and the compare threads read:
// the servers of the dump job and the tables to compare.
//
// The globals are written only on the main thread before the first compare
// thread starts; afterwards every thread only reads them, without a lock.
#pragma once

#include <string>
#include <vector>

#include "mysql_connect.h"

// The dump job's source server and table list.
extern SqlParam src_db_param;
// One target per SQL output plug-in of the job, in the job's order.
extern std::vector<SqlParam> dst_db_params;
// The "db.table" names to compare; duplicates are compared twice.
extern std::vector<std::string> compare_dts;
