/*
 * Tests the HTTP client against local servers on 127.0.0.1. Each Exchange builds a fresh client
 * and request, times only execute and collects the return code, the HTTP status, the body and the
 * error text. ScriptedServer plays fixed replies or closes, while StreamingServer keeps writing a
 * never-ending reply to push the client into its size limits. Across these cases execute returns 1
 * only when the exchange cannot start (an address that does not resolve, an I/O object that cannot
 * be created). Every reply, time-out or closed connection returns 0 and is told apart only by
 * err_code, resp and err_text.
 */
#include "http/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "easy/easy_io.h"
#include "http/scripted_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using tovrin::HttpClient;
using tovrin::HttpReq;

// Its length is the Content-Length of 104 expected in the first test below.
const std::string kLeaderBody =
    "{\"version\":\"1.0\",\"job_id\":\"\",\"job_type\":\"get_leader\",\"timestamp\":\"1435749309\","
    "\"user_name\":\"tovrin_test\"}";

// seconds is the wall time of execute alone, used to tell a close or connect time-out from the
// reply time-out.
struct Outcome {
    int rc;
    int err_code;
    std::string resp;
    std::string err_text;
    double seconds;
};

// A new client for each call, so no state carries over between exchanges in one test.
Outcome Exchange(const std::string& url, int timeout_ms, const std::string& body = kLeaderBody,
                 const std::string& method = "POST") {
    HttpClient client(url, timeout_ms);
    HttpReq req(method, "Content-Type:application/json", body);
    auto start = Clock::now();
    Outcome o;
    o.rc = client.execute(&req);
    o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    o.err_code = client.get_errcode();
    o.resp = client.get_resp();
    o.err_text = client.getErr();
    return o;
}

// A port on 127.0.0.1 where nothing listens (bound, then released).
unsigned short UnusedPort() {
    // Binding to port 0 lets the kernel pick a free port, and closing the socket leaves it unused,
    // so a connect there is refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

TEST(HttpClient, SendsExactlyTheRequestLineTwoHeadersAndTheBody) {
    ScriptedServer server;
    server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    Outcome o = Exchange(server.url(), 5000);
    ASSERT_EQ(o.rc, 0);
    ASSERT_EQ(server.requests().size(), 1u);
    // The path is fixed and the Content-Type header is the client's own, not the one given to
    // HttpReq.
    EXPECT_EQ(server.requests()[0],
              "POST /HttpService/Emit HTTP/1.1\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 104\r\n"
              "\r\n" + kLeaderBody);
}

TEST(HttpClient, BodyIsSentUpToItsFirstNulByte) {
    ScriptedServer server;
    // The body holds 5 bytes, but only "ab" goes out, with Content-Length 2.
    Outcome o = Exchange(server.url(), 5000, std::string("ab\0cd", 5));
    ASSERT_EQ(o.rc, 0);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0],
              "POST /HttpService/Emit HTTP/1.1\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 2\r\n\r\nab");
}

TEST(HttpClient, OtherMethodsAreSentAsGetWithTheBodyAsQuery) {
    ScriptedServer server;
    // A PUT goes out as a GET with the body appended after "?" and no headers at all.
    Outcome o = Exchange(server.url(), 5000, "a=1", "PUT");
    ASSERT_EQ(o.rc, 0);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "GET /HttpService/Emit?a=1 HTTP/1.1\r\n\r\n");
}

// pieces are written one by one, so a reply may arrive split anywhere; err_code and resp are the
// expected outcome.
struct ReplyCase {
    const char* name;
    std::vector<std::string> pieces;
    int err_code;
    std::string resp;
};

// Makes gtest name a failing case by its name instead of dumping its bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class HttpClientReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(HttpClientReplies, OutcomeFollowsTheReply) {
    const ReplyCase& c = GetParam();
    ScriptedServer server;
    server.Reply(c.pieces, 20);
    Outcome o = Exchange(server.url(), 10000);
    // Every reply gives rc 0; a non-200 status shows only in err_code, and its body is dropped
    // (404 with "not found" gives an empty resp).
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.err_code, c.err_code);
    EXPECT_EQ(o.resp, c.resp);
}

const std::string kBigBody(200000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientReplies,
    ::testing::Values(
        ReplyCase{"ok_with_body", {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"a\":\"b\"} x"}, 0,
                  "{\"a\":\"b\"} x"},
        ReplyCase{"not_found_with_body", {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"},
                  404, ""},
        ReplyCase{"server_error", {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"},
                  500, ""},
        ReplyCase{"ok_empty", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, 0, ""},
        ReplyCase{"chunked_joined",
                  {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
                   "1\r\n \r\n6\r\nworld!\r\n", "0\r\n\r\n"},
                  0, "hello world!"},
        ReplyCase{"split_inside_the_head",
                  {"HTTP/1.1 200 O", "K\r\nContent-Le", "ngth: 4\r\n\r", "\nab", "cd"}, 0, "abcd"},
        ReplyCase{"body_until_close", {"HTTP/1.1 200 OK\r\n\r\nto the end"}, 0, "to the end"},
        ReplyCase{"nul_bytes_in_body",
                  {std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\na\0b", 41)}, 0,
                  std::string("a\0b", 3)},
        ReplyCase{"large_body", {"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + kBigBody}, 0,
                  kBigBody},
        // Replies the decoder rejects count as no reply.
        ReplyCase{"not_http", {"HELLO\r\n\r\n"}, 0, ""},
        ReplyCase{"bad_chunk_size", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n"},
                  0, ""},
        ReplyCase{"head_too_large",
                  {"HTTP/1.1 200 OK\r\nX-Filler: " + std::string(70000, 'f') +
                   "\r\nContent-Length: 2\r\n\r\nok"},
                  0, ""},
        ReplyCase{"cut_short", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, 0, ""}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// A reply refused for its size leaves the reason in the error text, also
// for a length beyond 32 bits.
TEST(HttpClient, RepliesOverTheLimitsSayWhy) {
    // With a 32-bit count, 4294967299 would wrap to 3, the length of "abc", and 2147483649 would
    // turn negative; both must still be refused by size. A length exactly at the limit is accepted
    // and then ends cut short, with no error text.
    const std::string body_too_large = "the reply body is larger than 268435456 bytes";
    struct {
        std::string reply;
        std::string err_text;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 268435457\r\n\r\nabc", body_too_large},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2147483649\r\n\r\nabc", body_too_large},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4294967299\r\n\r\nabc", body_too_large},
        {"HTTP/1.1 200 OK\r\nContent-Length: 268435456\r\n\r\nabc", ""},  // cut short
        {"HTTP/1.1 200 OK\r\nX-Filler: " + std::string(70000, 'f') + "\r\n\r\nok",
         "the reply head is larger than 65535 bytes"},
    };
    for (const auto& c : cases) {
        ScriptedServer server;
        server.Reply({c.reply});
        Outcome o = Exchange(server.url(), 10000);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.resp, "");
        EXPECT_EQ(o.err_text, c.err_text) << c.reply.substr(0, 60);
    }
}

// Answers one request with `head`, then with `block` again and again until
// `cap` bytes are sent or the client goes away; counts what it could send.
class StreamingServer {
public:
    // Binds a kernel-chosen loopback port and starts serving at once. The destructor joins, so it
    // returns only after run has finished with the one client.
    StreamingServer(std::string head, std::string block, size_t cap)
        : head_(std::move(head)), block_(std::move(block)), cap_(cap) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa;
        std::memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        EXPECT_EQ(listen(listen_fd_, 4), 0);
        socklen_t len = sizeof(sa);
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~StreamingServer() {
        thread_.join();
        close(listen_fd_);
    }

    std::string url() const { return "127.0.0.1:" + std::to_string(port_); }
    size_t sent() const { return sent_; }

private:
    void run() {
        // Serves exactly one connection.
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string req;
        char buf[4096];
        // Reads only up to the end of the request head; any body left unread is drained after the
        // reply.
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
        }
        // sent_ is set only if the whole head went out; otherwise it stays 0.
        if (send(fd, head_.data(), head_.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(head_.size())) {
            size_t total = 0;
            // Stops at the cap or when send fails because the client has gone. MSG_NOSIGNAL turns
            // a write to a closed peer into an error return rather than SIGPIPE. total may pass
            // cap_ by up to one block.
            while (total < cap_) {
                ssize_t n = send(fd, block_.data(), block_.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                total += static_cast<size_t>(n);
            }
            sent_ = total;
        }
        // Ends the reply and then waits for the client to close, so the connection is not reset
        // under the client's last reads.
        shutdown(fd, SHUT_WR);
        while (recv(fd, buf, sizeof(buf), 0) > 0) {
        }
        close(fd);
    }

    std::string head_;
    std::string block_;
    size_t cap_;
    int listen_fd_ = -1;
    unsigned short port_ = 0;
    // Written by the server thread and read by the test thread.
    std::atomic<size_t> sent_{0};
    std::thread thread_;
};

// Replies whose framing never ends: a chunk line or a trailer that goes on
// without its line end, or chunks that carry one byte of body each behind a
// long chunk extension.  The client stops reading at its limits (its own
// count of the bytes, whatever way they arrive) and says why; the server
// could not write all it had, more than the body limit, so the client
// buffered no more than its limits allow.
TEST(HttpClient, FramingThatNeverEndsIsRefusedAtTheLimits) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string line_too_large =
        "a chunk line or trailer of the reply is larger than 1048576 bytes";
    struct {
        std::string head;
        std::string block;
        std::string err_text;
    } cases[] = {
        // A chunk extension that never reaches its line end.
        {chunked + "1;", std::string(1 << 20, 'a'), line_too_large},
        // A trailer field after the last chunk that never ends.
        {chunked + "1\r\nx\r\n0\r\nX-A: ", std::string(1 << 20, 'a'), line_too_large},
        // Each chunk line under the line limit, the reply over its limit.
        {chunked, "1;" + std::string(1 << 19, 'a') + "\r\nx\r\n",
         "the reply is larger than 285212672 bytes"},
    };
    // 314572800 bytes, more than the 285212672-byte reply limit, so the client must refuse before
    // the server runs out.
    constexpr size_t kCap = size_t{300} << 20;
    for (const auto& c : cases) {
        // Labels failures with the case's framing.
        SCOPED_TRACE(c.head.substr(chunked.size()) + c.block.substr(0, 8));
        // In the third case each chunk carries a 524290-byte extension line, under the line limit,
        // for one body byte, so the total reply limit is reached first.
        StreamingServer server(c.head, c.block, kCap);
        // A time-out far beyond what reading the limits takes: the reply
        // ends on its size, not on the clock.
        Outcome o = Exchange(server.url(), 120000);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.resp, "");
        EXPECT_EQ(o.err_text, c.err_text);
        // A count below the cap shows the client stopped reading rather than buffering everything.
        EXPECT_LT(server.sent(), kCap);
    }
}

TEST(HttpClient, NoReplyWithinTheTimeOutReturnsAfterIt) {
    ScriptedServer server;
    // The server reads the request but never answers, so only the 400 ms time-out can end the
    // exchange; 0.39 leaves slack for clock rounding.
    server.Set(ScriptedServer::Action::kSilent);
    Outcome o = Exchange(server.url(), 400);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.err_code, 0);
    EXPECT_EQ(o.resp, "");
    EXPECT_GE(o.seconds, 0.39);
    EXPECT_LT(o.seconds, 60.0);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, ConnectionClosedWithoutReply) {
    // Both ways of closing must end the exchange well inside the 10-second time-out.
    for (auto action : {ScriptedServer::Action::kCloseAfterRequest, ScriptedServer::Action::kCloseAtOnce}) {
        ScriptedServer server;
        server.Set(action);
        Outcome o = Exchange(server.url(), 10000);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.err_code, 0);
        EXPECT_EQ(o.resp, "");
        EXPECT_LT(o.seconds, 9.0) << "ended by the close, not by the time-out";
    }
}

TEST(HttpClient, PeerClosingDuringALargeWriteDoesNotEndTheProcess) {
    ScriptedServer server;
    server.Set(ScriptedServer::Action::kCloseAtOnce);
    // A 16 MiB body to a peer that closes at once makes the writes fail. The process surviving is
    // the check.
    Outcome o = Exchange(server.url(), 10000, std::string(16 * 1024 * 1024, 'p'));
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.err_code, 0);
    EXPECT_EQ(o.resp, "");
}

TEST(HttpClient, NothingListening) {
    // A refused connection still returns 0, unlike an address that does not resolve.
    Outcome o = Exchange("127.0.0.1:" + std::to_string(UnusedPort()), 5000);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.err_code, 0);
    EXPECT_EQ(o.resp, "");
}

TEST(HttpClient, ConnectThatDoesNotCompleteGivesUpAfterFourSeconds) {
    // A listener whose accept queue is full drops further connection
    // attempts, so they neither succeed nor fail.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    // A backlog of 0 plus the filler connection fill the queue, so the client's attempt stays
    // pending.
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t len = sizeof(sa);
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);

    // The 60-second reply time-out against the 3.9 to 50 second bounds shows which limit ended the
    // exchange.
    Outcome o = Exchange("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), 60000);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.err_code, 0);
    EXPECT_EQ(o.resp, "");
    EXPECT_GE(o.seconds, 3.9);
    EXPECT_LT(o.seconds, 50.0) << "ended by the connect time-out, not the reply time-out";
    close(filler);
    close(listener);
}

TEST(HttpClient, AddressThatDoesNotResolveCannotStart) {
    for (const char* url : {"no-such-host.invalid:8080", "", "127.0.0.1:notaport",
                            "127.0.0.1:70000"}) {
        Outcome o = Exchange(url, 5000);
        EXPECT_EQ(o.rc, 1) << url;
        EXPECT_EQ(o.err_text, "connection failure: 0.0.0.0\n") << url;
        EXPECT_EQ(o.err_code, 0);
        EXPECT_EQ(o.resp, "");
    }
}

TEST(HttpClient, HostNamesResolve) {
    ScriptedServer server;
    server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
    Outcome o = Exchange("localhost:" + std::to_string(server.port()), 5000);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.resp, "hi");
}

TEST(HttpClient, IoObjectThatCannotBeCreated) {
    // The kit's single I/O object is already in use.
    ASSERT_NE(easy_eio_create(&easy_io_var, 1), nullptr);
    ScriptedServer server;
    Outcome o = Exchange(server.url(), 5000);
    easy_eio_destroy(&easy_io_var);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.err_text, "easy_io_init error.");
    EXPECT_EQ(o.err_code, 0);
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, ExchangesOneAfterTheOtherEachCreateTheIoObjectAnew) {
    ScriptedServer server;
    server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
    EXPECT_EQ(Exchange(server.url(), 5000).resp, "first");
    // A null impl after the exchange shows the client destroyed the I/O object it created.
    EXPECT_EQ(easy_io_var.impl, nullptr);
    // A failed start leaves the I/O object free as well.
    EXPECT_EQ(Exchange("no-such-host.invalid:1", 5000).rc, 1);
    server.Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(Exchange(server.url(), 5000).err_code, 404);
    server.Reply("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
    EXPECT_EQ(Exchange(server.url(), 5000).resp, "second");
    // Three, because the exchange with the unresolvable host never reached the server.
    EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
