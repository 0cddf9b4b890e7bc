// The TDengine sink's only contact with the server, through the TDengine 2.x
// C client.  The steps are members of CEventTd (tsdb_sink.h: initTaosConn,
// writeDmlSql, closeTaosConn), defined in tsdb_conn.cpp:
//   - the connection is opened when the first statement is sent and kept
//     until Close; a failed connect is tried again by the next statement;
//   - a statement gets up to TdConfig::retry_num_ attempts, one after the
//     other, on the same connection.
//
// The client's process-wide state is shared by every sink instance of this
// library and outlives them all (see TaosClientUsed).
#pragma once

#include "taos/taos.h"

namespace tovrin {

// Records that this library uses the client.  A 2.x client sets up its
// process-wide state once per process, on the first connect, and cannot set
// it up again after taos_cleanup; so no instance releases it on Close, where
// an instance made earlier or later may still connect.  It is released when
// this library is unloaded (or the process ends), and only when it was used.
void TaosClientUsed();

}  // namespace tovrin
