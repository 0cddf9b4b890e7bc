// Replies whose framing never ends: a chunk line or a trailer that goes on
// without its line end.  The client must stop reading such a reply at its
// limits, as it does for a head or a body that is too large, and say why.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "http/http_client.h"

namespace {

// Answers one request with `head`, then with blocks of filler until `cap`
// bytes are sent or the client goes away; counts what it could send.
class EndlessReplyServer {
public:
    EndlessReplyServer(std::string head, size_t cap) : head_(std::move(head)), cap_(cap) {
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
    ~EndlessReplyServer() {
        thread_.join();
        close(listen_fd_);
    }

    std::string url() const { return "127.0.0.1:" + std::to_string(port_); }
    size_t sent() const { return sent_; }

private:
    void run() {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
        }
        const std::string filler(1 << 20, 'a');
        if (send(fd, head_.data(), head_.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(head_.size())) {
            size_t total = 0;
            while (total < cap_) {
                ssize_t n = send(fd, filler.data(), filler.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                total += static_cast<size_t>(n);
            }
            sent_ = total;
        }
        shutdown(fd, SHUT_WR);
        while (recv(fd, buf, sizeof(buf), 0) > 0) {
        }
        close(fd);
    }

    std::string head_;
    size_t cap_;
    int listen_fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<size_t> sent_{0};
    std::thread thread_;
};

// More than the body limit (256 MiB), so that no limit of the client is
// left out whichever it applies to such a line.
constexpr size_t kFiller = size_t{300} << 20;

TEST(HttpClientEndlessFraming, ChunkLineOrTrailerWithoutEndIsRefusedWithTheReason) {
    const char* heads[] = {
        // A chunk extension that never reaches its line end.
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;",
        // A trailer field after the last chunk that never ends.
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-A: ",
    };
    for (const char* head : heads) {
        SCOPED_TRACE(head);
        EndlessReplyServer server(head, kFiller);
        // A time-out far beyond what reading the limits takes: the reply
        // must end on its size, not on the clock.
        tovrin::HttpClient client(server.url(), 120000);
        tovrin::HttpReq req("POST", "Content-Type:application/json", "{}");
        EXPECT_EQ(client.execute(&req), 0);
        EXPECT_EQ(client.get_resp(), "");
        EXPECT_NE(std::string(client.getErr()).find("larger than"), std::string::npos)
            << "error text: \"" << client.getErr() << "\"";
        // The client stopped reading: the server could not write it all.
        EXPECT_LT(server.sent(), kFiller);
    }
}

}  // namespace
