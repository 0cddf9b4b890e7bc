// A one-connection-at-a-time HTTP server for client tests: records each
// request's bytes and answers with the bytes a test scripts (or not at all).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One background thread accepts and serves connections one after another, so a second client waits
// in the listen backlog until the first is done. Tests script replies with Reply or Set and read
// requests().
class ScriptedServer {
public:
    enum class Action {
        kReply,         // write `pieces` (with `pause_ms` between them), then close
        kSilent,        // read the request and wait until the client goes away
        kCloseAtOnce,   // close as soon as the connection is accepted
        kCloseAfterRequest,  // read the request, close without a reply
    };

    // Port 0 on loopback lets the kernel pick a free port, which getsockname reads back; the
    // thread starts only once port_ is set.
    ScriptedServer() {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa;
        std::memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = 0;
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
            listen(listen_fd_, 16) != 0) {
            std::abort();
        }
        socklen_t len = sizeof(sa);
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    // run rechecks stop_ every 50 ms of polling, so join returns soon unless a scripted pause or a
    // blocking send is under way; the listening socket closes after the thread is done.
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        close(listen_fd_);
    }

    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // A script applies only to connections accepted later, since run copies it under mu_ at accept
    // time; pause_ms is slept only between pieces.
    void Reply(std::vector<std::string> pieces, int pause_ms = 0) {
        std::lock_guard<std::mutex> lock(mu_);
        action_ = Action::kReply;
        pieces_ = std::move(pieces);
        pause_ms_ = pause_ms;
    }
    void Reply(const std::string& whole) { Reply(std::vector<std::string>{whole}); }
    // Changes only the action; the pieces and pause from the last Reply stay.
    void Set(Action action) {
        std::lock_guard<std::mutex> lock(mu_);
        action_ = action;
    }

    unsigned short port() const { return port_; }
    std::string url() const { return "127.0.0.1:" + std::to_string(port_); }

    // Requests received so far, each as raw bytes.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

private:
    // Reads one request: the head and Content-Length bytes of body.
    std::string readRequest(int fd) {
        std::string got;
        char buf[65536];
        // need stays npos until the head is complete, then holds the total expected; "\r\n\r\n"
        // found at offset 40 with Content-Length 5 gives 40 + 4 + 5 = 49.
        size_t need = std::string::npos;
        while (!stop_) {
            size_t head_end = got.find("\r\n\r\n");
            if (head_end != std::string::npos && need == std::string::npos) {
                need = head_end + 4;
                const std::string key = "Content-Length: ";
                size_t at = got.find(key);
                // Only this exact spelling inside the head counts; without it the body is taken as
                // empty.
                if (at != std::string::npos && at < head_end) {
                    need += std::strtoul(got.c_str() + at + key.size(), nullptr, 10);
                }
            }
            if (need != std::string::npos && got.size() >= need) break;
            pollfd p{fd, POLLIN, 0};
            // The 50 ms poll keeps the loop rechecking stop_ instead of blocking in recv.
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            // On end of stream or an error, whatever arrived is returned.
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    void waitForClose(int fd) {
        char buf[4096];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            if (recv(fd, buf, sizeof(buf), 0) <= 0) return;
        }
    }

    void run() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            Action action;
            std::vector<std::string> pieces;
            int pause_ms;
            {
                std::lock_guard<std::mutex> lock(mu_);
                action = action_;
                pieces = pieces_;
                pause_ms = pause_ms_;
            }
            // kCloseAtOnce reads nothing, so it adds no entry to requests_.
            if (action != Action::kCloseAtOnce) {
                std::string req = readRequest(fd);
                std::lock_guard<std::mutex> lock(mu_);
                requests_.push_back(req);
            }
            if (action == Action::kReply) {
                for (size_t i = 0; i < pieces.size(); ++i) {
                    if (i > 0 && pause_ms > 0) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
                    }
                    // MSG_NOSIGNAL makes a write to a vanished client return an error instead of
                    // raising SIGPIPE; later pieces are still tried.
                    send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
                }
                // Half-closing marks the end of the reply; the server then waits for the client to
                // close before closing its own side.
                shutdown(fd, SHUT_WR);
                waitForClose(fd);
            } else if (action == Action::kSilent) {
                waitForClose(fd);
            }
            close(fd);
        }
    }

    int listen_fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    Action action_ = Action::kReply;
    std::vector<std::string> pieces_{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
    int pause_ms_ = 0;
    std::vector<std::string> requests_;
};
