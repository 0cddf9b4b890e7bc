// HTTP client outcomes when the kit cannot start its I/O thread or cannot
// give the request a session.  The link wraps those two kit calls (see
// CMakeLists.txt), so this program stays separate from the other tests.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "easy/easy_io.h"
#include "http/http_client.h"
#include "http/scripted_server.h"

namespace {
std::atomic<bool> g_fail_start{false};
std::atomic<bool> g_fail_session{false};
}  // namespace

// The kit's own functions, reached through the linker's --wrap.
extern "C" int __real__Z14easy_eio_startP9easy_io_t(easy_io_t* eio);
extern "C" easy_session_t* __real__Z19easy_session_createl(int64_t extra_size);

extern "C" int __wrap__Z14easy_eio_startP9easy_io_t(easy_io_t* eio) {
    if (g_fail_start.load()) return EASY_ERROR;
    return __real__Z14easy_eio_startP9easy_io_t(eio);
}

extern "C" easy_session_t* __wrap__Z19easy_session_createl(int64_t extra_size) {
    if (g_fail_session.load()) return nullptr;
    return __real__Z19easy_session_createl(extra_size);
}

namespace {

using tovrin::HttpClient;
using tovrin::HttpReq;

const std::string kBody = "{\"job_type\":\"get_leader\"}";

TEST(HttpClientFaults, IoThreadThatCannotStart) {
    ScriptedServer server;
    server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    HttpClient client(server.url(), 5000);
    HttpReq req("POST", "Content-Type:application/json", kBody);
    g_fail_start = true;
    const int rc = client.execute(&req);
    g_fail_start = false;
    EXPECT_EQ(rc, 1);
    EXPECT_STREQ(client.getErr(), "easy io start error.");
    EXPECT_EQ(client.get_errcode(), 0);
    EXPECT_EQ(client.get_resp(), "");
    EXPECT_TRUE(server.requests().empty());

    // The I/O object is free again for the next exchange.
    HttpClient next(server.url(), 5000);
    EXPECT_EQ(next.execute(&req), 0);
    EXPECT_EQ(next.get_resp(), "ok");
}

TEST(HttpClientFaults, NoSessionForTheRequest) {
    ScriptedServer server;
    server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    HttpClient client(server.url(), 60000);
    HttpReq req("POST", "Content-Type:application/json", kBody);
    g_fail_session = true;
    const int rc = client.execute(&req);
    g_fail_session = false;
    // The kit closes the connection: the exchange ends at once, not at the
    // reply time-out, and nothing was sent.
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(client.getErr(), "easy session create packet failed");
    EXPECT_EQ(client.get_errcode(), -1);
    EXPECT_EQ(client.get_resp(), "");
    for (const std::string& r : server.requests()) EXPECT_EQ(r, "");
}

}  // namespace
