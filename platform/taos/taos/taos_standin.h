// Control interface of the stand-in TDengine client (libtaos.so built in
// platform/taos when no real client is configured).  Tests use it to read
// back every statement the code under test sent, to refuse connections and
// to make chosen statements fail.  Every function is thread-safe.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
#include <string>
#include <vector>
extern "C" {
#endif

// Forgets every recorded call, connection count and failure rule, undoes an
// earlier taos_cleanup (as if a new process started) and turns recording on.
// Handles opened before stay usable.
void taos_standin_reset(void);

// With 0 the statement texts are not kept (only counted): for benchmarks.
void taos_standin_set_recording(int on);

// The next `count` taos_connect calls fail (-1: every call until reset).
void taos_standin_refuse_connects(int count);

// The next `count` taos_query calls whose text contains `needle` (null or
// empty: any text) fail: with error number `code` and text `errstr`, or
// with a null result when `code` is 0.  -1 for `count`: until reset.
// Rules are tried in the order they were added.
void taos_standin_fail_queries(const char* needle, int count, int code, const char* errstr);

// Every taos_query call, in call order, failed ones included.
size_t taos_standin_query_count(void);
// Text of call `i` (valid until reset); null when out of range or when
// recording was off.
const char* taos_standin_query_text(size_t i);
// Error number the call got: 0 success, -1 a null result.
int taos_standin_query_code(size_t i);
// Number (1, 2, ...) of the connection the call was made on; 0 for none.
int taos_standin_query_conn(size_t i);

int taos_standin_connect_calls(void);
int taos_standin_open_connections(void);
int taos_standin_close_calls(void);
int taos_standin_cleanup_calls(void);
// taos_cleanup calls made while some connection was still open.
int taos_standin_cleanups_with_open_connections(void);

// Arguments of the last taos_connect call: `field` is "host", "user",
// "pass" or "db".  Valid until the next connect or reset.
const char* taos_standin_last_connect(const char* field);
int taos_standin_last_connect_port(void);

#ifdef __cplusplus
}

// The texts of the statements that went through (or of every call), in order.
inline std::vector<std::string> taos_standin_statements(bool succeeded_only = true) {
    std::vector<std::string> out;
    size_t n = taos_standin_query_count();
    for (size_t i = 0; i < n; ++i) {
        if (succeeded_only && taos_standin_query_code(i) != 0) continue;
        const char* t = taos_standin_query_text(i);
        out.emplace_back(t ? t : "");
    }
    return out;
}
#endif
