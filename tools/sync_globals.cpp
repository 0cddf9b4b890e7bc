// What the set-up chain of sync_audit learns; read by the compare threads.
#include "sync_audit.h"

SqlParam src_db_param;
std::vector<SqlParam> dst_db_params;
std::vector<std::string> compare_dts;
