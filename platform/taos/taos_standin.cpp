// Stand-in for the TDengine 2.x client library, used when no real libtaos
// is configured.  It talks to no server: it accepts or refuses connections
// and statements as a test asks (taos/taos_standin.h) and records every
// statement text so that the test can read it back.
//
// After taos_cleanup, statements on connections that were open at that time
// fail, and so does every later taos_connect: a real 2.x client initialises
// once per process and cannot be brought back after its clean-up.

#include "taos/taos.h"
#include "taos/taos_standin.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

// Exports each entry point with C linkage and default visibility, so callers can bind to them by
// their C names even when the rest of the build hides symbols by default.
#define STANDIN_API extern "C" __attribute__((visibility("default")))

namespace {

// One opened connection. Its address is the TAOS handle given out, and `id` counts from 1 in
// opening order; reset never clears the deque, so numbering continues across resets.
struct Conn {
    int id;
    bool open;
    bool stale;  // the library was cleaned up while this connection was open
};

// The object behind a TAOS_RES handle; `err` reads "success" when `code` is 0.
struct Res {
    int code;
    std::string err;
};

// One taos_query call as recorded: `code` is -1 for a null result, and `conn` is 0 when the handle
// matched no connection.
struct Call {
    std::string text;
    int code;
    int conn;
};

// A failure rule: `count` 0 means used up and it is skipped, a negative count never runs out, and
// an empty needle matches any text.
struct FailRule {
    std::string needle;
    int count;
    int code;
    std::string errstr;
};

// The one shared state; every entry point except taos_errno and taos_free_result, and taos_errstr
// with a result handle, takes `mu` first.
struct State {
    std::mutex mu;
    bool recording = true;
    int refuse_connects = 0;
    std::vector<FailRule> rules;
    std::deque<Call> calls;  // deque: recorded texts never move
    size_t call_count = 0;   // also counts calls not kept while recording is off
    std::deque<Conn> conns;  // deque: handles stay valid
    int connect_calls = 0, close_calls = 0, cleanup_calls = 0, dirty_cleanups = 0;
    bool cleaned_up = false;  // taos_cleanup ran: no connection can be opened
    std::string last_host, last_user, last_pass, last_db;
    int last_port = -1;
    // A literal, never a string written in place: taos_errstr(NULL) hands the
    // text out after the lock is released.
    const char* connect_err = "success";
};

// Function-local static initialisation runs once even under concurrent first calls, so every
// thread sees the same State.
State& state() {
    static State* s = new State;  // never destroyed: usable from any exit handler
    return *s;
}

int openCount(State& s) {
    int n = 0;
    for (const Conn& c : s.conns) n += c.open ? 1 : 0;
    return n;
}

// Matches by address, so a handle that is not one of these connections gives null instead of being
// dereferenced.
Conn* findConn(State& s, TAOS* taos) {
    for (Conn& c : s.conns)
        if (&c == taos) return &c;
    return nullptr;
}

}  // namespace

// The arguments are recorded before any check, so a test can read them back even after a refused
// call.
STANDIN_API TAOS* taos_connect(const char* ip, const char* user, const char* pass, const char* db,
                               uint16_t port) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.connect_calls++;
    s.last_host = ip ? ip : "";
    s.last_user = user ? user : "";
    s.last_pass = pass ? pass : "";
    s.last_db = db ? db : "";
    s.last_port = port;
    // Cleanup is checked first, so a refused call after cleanup leaves the refusal count
    // unchanged.
    if (s.cleaned_up) {
        s.connect_err = "client library was cleaned up";
        return nullptr;
    }
    // A negative count is never decremented, so -1 refuses until reset; with 2 the first two calls
    // fail and the third connects.
    if (s.refuse_connects != 0) {
        if (s.refuse_connects > 0) s.refuse_connects--;
        s.connect_err = "Unable to establish connection";
        return nullptr;
    }
    s.conns.push_back(Conn{static_cast<int>(s.conns.size()) + 1, true, false});
    return &s.conns.back();
}

// Checks run in order: unknown or closed handle, then a handle made stale by cleanup, then the
// rules. For example, with the rule ("INSERT", 2, 5, "x") the first two INSERT statements get code
// 5 and the third succeeds.
STANDIN_API TAOS_RES* taos_query(TAOS* taos, const char* sql) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    Conn* c = findConn(s, taos);
    std::string text = sql ? sql : "";
    int code = 0;
    std::string err;
    bool null_res = false;
    if (!c || !c->open) {
        code = 0x0B;
        err = "Invalid connection";
    } else if (c->stale) {
        code = 0x0C;
        err = "Client library was cleaned up";
    } else {
        // Only the first rule that still has a count and matches the text applies; the loop stops
        // there.
        for (FailRule& r : s.rules) {
            if (r.count == 0) continue;
            if (!r.needle.empty() && text.find(r.needle) == std::string::npos) continue;
            if (r.count > 0) r.count--;
            if (r.code == 0) {
                null_res = true;
            } else {
                code = r.code;
                err = r.errstr;
            }
            break;
        }
    }
    // Counted even when recording is off, so the count can pass the number of kept calls and
    // query_text then returns null past them.
    s.call_count++;
    if (s.recording) {
        s.calls.push_back(Call{std::move(text), null_res ? -1 : code, c ? c->id : 0});
    }
    if (null_res) return nullptr;
    // The caller owns the result and releases it with taos_free_result.
    return new Res{code, code ? err : std::string("success")};
}

// A null result reads as the invalid-connection error, so a failure that returned null still shows
// a non-zero code.
STANDIN_API int taos_errno(TAOS_RES* res) {
    return res ? static_cast<Res*>(res)->code : 0x0B;
}

STANDIN_API const char* taos_errstr(TAOS_RES* res) {
    if (res) return static_cast<Res*>(res)->err.c_str();
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.connect_err;
}

STANDIN_API void taos_free_result(TAOS_RES* res) { delete static_cast<Res*>(res); }

// Only marks the connection closed and keeps its entry, so later queries on the handle get the
// invalid-connection code.
STANDIN_API void taos_close(TAOS* taos) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.close_calls++;
    if (Conn* c = findConn(s, taos)) c->open = false;
}

// Marks every open connection stale and counts at most one dirty cleanup per call, however many
// connections were open.
STANDIN_API void taos_cleanup(void) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.cleanup_calls++;
    s.cleaned_up = true;
    bool dirty = false;
    for (Conn& c : s.conns) {
        if (c.open) {
            c.stale = true;
            dirty = true;
        }
    }
    if (dirty) s.dirty_cleanups++;
}

// ---- control interface ----

STANDIN_API void taos_standin_reset(void) {
    // Connections are not touched: open handles keep working, open_connections still counts them,
    // and stale ones stay stale.
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.recording = true;
    s.refuse_connects = 0;
    s.rules.clear();
    s.calls.clear();
    s.call_count = 0;
    s.connect_calls = s.close_calls = s.cleanup_calls = s.dirty_cleanups = 0;
    s.cleaned_up = false;
    s.last_host.clear();
    s.last_user.clear();
    s.last_pass.clear();
    s.last_db.clear();
    s.last_port = -1;
}

STANDIN_API void taos_standin_set_recording(int on) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.recording = on != 0;
}

STANDIN_API void taos_standin_refuse_connects(int count) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.refuse_connects = count;
}

// Appended, never replacing: an older rule with a matching needle and count left is tried before
// this one.
STANDIN_API void taos_standin_fail_queries(const char* needle, int count, int code,
                                          const char* errstr) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.rules.push_back(FailRule{needle ? needle : "", count, code, errstr ? errstr : ""});
}

STANDIN_API size_t taos_standin_query_count(void) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.call_count;
}

// Points into a deque element, which later calls do not move; only reset's clear invalidates it.
STANDIN_API const char* taos_standin_query_text(size_t i) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return i < s.calls.size() ? s.calls[i].text.c_str() : nullptr;
}

// -1 also stands for an index out of range.
STANDIN_API int taos_standin_query_code(size_t i) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return i < s.calls.size() ? s.calls[i].code : -1;
}

STANDIN_API int taos_standin_query_conn(size_t i) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return i < s.calls.size() ? s.calls[i].conn : 0;
}

STANDIN_API int taos_standin_connect_calls(void) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.connect_calls;
}

STANDIN_API int taos_standin_open_connections(void) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return openCount(s);
}

STANDIN_API int taos_standin_close_calls(void) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.close_calls;
}

STANDIN_API int taos_standin_cleanup_calls(void) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.cleanup_calls;
}

STANDIN_API int taos_standin_cleanups_with_open_connections(void) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.dirty_cleanups;
}

// Null for a null or unknown field name.
STANDIN_API const char* taos_standin_last_connect(const char* field) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    std::string f = field ? field : "";
    if (f == "host") return s.last_host.c_str();
    if (f == "user") return s.last_user.c_str();
    if (f == "pass") return s.last_pass.c_str();
    if (f == "db") return s.last_db.c_str();
    return nullptr;
}

STANDIN_API int taos_standin_last_connect_port(void) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.last_port;
}
