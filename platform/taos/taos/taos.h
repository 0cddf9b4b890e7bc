// The calls of the TDengine 2.x C client (libtaos) that the TDengine sink
// makes, declared here because no client package is installed on the build
// machines.  The declarations follow the 2.x C interface, so the sink links
// unchanged against a real libtaos or against the stand-in in this directory.
//
// Configure with TAOS_INCLUDE_DIR to compile against an installed client's
// own header instead (TOVRIN_TAOS_SYSTEM_HEADER is then defined).
#pragma once

#ifdef TOVRIN_TAOS_SYSTEM_HEADER
#include <taos.h>
#else

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Connection and result handles are opaque to callers.
typedef void TAOS;
typedef void TAOS_RES;

// Opens a connection; null when it fails (the reason: taos_errstr(NULL)).
// `db` may be the empty text for no default database.
TAOS* taos_connect(const char* ip, const char* user, const char* pass, const char* db,
                   uint16_t port);

// Runs one statement.  Returns a result handle that the caller releases with
// taos_free_result, or null.
TAOS_RES* taos_query(TAOS* taos, const char* sql);

// 0 when the statement of `res` succeeded, else the error number.
int taos_errno(TAOS_RES* res);

// Text of the error of `res`; with a null handle, of the last failed connect.
// Valid until `res` is released.
const char* taos_errstr(TAOS_RES* res);

void taos_free_result(TAOS_RES* res);

void taos_close(TAOS* taos);

// Releases the library's process-wide state.
void taos_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif  // TOVRIN_TAOS_SYSTEM_HEADER
