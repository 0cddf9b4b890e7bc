/*
 * Defines the globals that the main thread fills before the compare threads read them.
 */
#include "sync_globals.h"

SqlParam src_db_param;
std::vector<SqlParam> dst_db_params;
std::vector<std::string> compare_dts;
