// The CDC host queries of sync_audit: which node leads the cluster, and the
// servers and tables of one dump job.  Both run on the main thread during
// the set-up chain; every failure is logged at CRIT before they return true.
#pragma once

#include <string>

// Asks the CDC host at `server_host` ("host:port") for the cluster's leader.
// False with `master_host` set to the leader's "host:port"; true on failure
// (`master_host` unchanged).
bool CdcMasterServer(std::string server_host, std::string& master_host);

// Asks the leader at `master_host` for its dump jobs and takes the first one
// whose identifier is `job_id`: its source server and table list go to
// src_db_param, the target of each of its "sql_sink" output plug-ins is
// appended to dst_db_params, in the plug-ins' order.  True on failure.
bool CdcDumpParamById(const std::string& master_host, const std::string& job_id);
