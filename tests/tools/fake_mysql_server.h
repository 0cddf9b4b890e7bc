// A MySQL-protocol server on 127.0.0.1 whose every query breaks off after its
// columns: it sends one column, then an error in place of the rows, the way
// a real server answers a statement that fails while its rows are read
// (KILL QUERY, a time-out, an error raised by a row).  Statements starting
// with SET (the session set-up a client sends when it connects) succeed.
//
// Any user and password may log in.  Every other query text is recorded.
// Used where no real server can be made to fail at that point on purpose:
// the fixed statements of table listing and key discovery.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace core_test {

class BrokenRowsServer {
public:
    BrokenRowsServer(uint16_t error_code, std::string sql_state, std::string message)
        : code_(error_code), state_(std::move(sql_state)), message_(std::move(message)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(listen_fd_, 16);
        socklen_t len = sizeof(addr);
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~BrokenRowsServer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(listen_fd_);
        std::vector<std::thread> sessions;
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
            sessions.swap(sessions_);
        }
        for (std::thread& t : sessions) t.join();
        for (int fd : fds_) ::close(fd);
    }

    BrokenRowsServer(const BrokenRowsServer&) = delete;
    BrokenRowsServer& operator=(const BrokenRowsServer&) = delete;

    unsigned Port() const { return port_; }
    std::string HostText() const { return "127.0.0.1:" + std::to_string(port_); }

    // The query texts received so far (SET statements aside), in order.
    std::vector<std::string> Queries() {
        std::lock_guard<std::mutex> lock(mu_);
        return queries_;
    }

private:
    using Bytes = std::string;

    void acceptLoop() {
        for (;;) {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            fds_.push_back(fd);
            sessions_.emplace_back([this, fd] { serve(fd); });
        }
    }

    static bool readAll(int fd, char* buf, size_t n) {
        while (n > 0) {
            ssize_t got = ::recv(fd, buf, n, 0);
            if (got <= 0) return false;
            buf += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }

    static bool readPacket(int fd, Bytes& payload, uint8_t& seq) {
        unsigned char header[4];
        if (!readAll(fd, reinterpret_cast<char*>(header), 4)) return false;
        const size_t len = header[0] | (header[1] << 8) | (header[2] << 16);
        seq = header[3];
        payload.assign(len, '\0');
        return len == 0 || readAll(fd, &payload[0], len);
    }

    static void sendPacket(int fd, const Bytes& payload, uint8_t& seq) {
        Bytes packet;
        packet += static_cast<char>(payload.size() & 0xff);
        packet += static_cast<char>((payload.size() >> 8) & 0xff);
        packet += static_cast<char>((payload.size() >> 16) & 0xff);
        packet += static_cast<char>(seq++);
        packet += payload;
        ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    }

    static Bytes le16(unsigned v) { return Bytes{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
    static Bytes le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }
    static Bytes lenenc(const Bytes& s) { return static_cast<char>(s.size()) + s; }
    static Bytes ok() { return Bytes("\x00\x00\x00", 3) + le16(2) + le16(0); }

    // Greeting offering mysql_native_password; any answer logs in.
    bool login(int fd) {
        static const uint32_t kCaps = 0x1 | 0x2 | 0x4 | 0x8 | 0x200 | 0x2000 | 0x8000 |
                                      0x10000 | 0x20000 | 0x40000 | 0x80000 | 0x100000 |
                                      0x200000;
        const Bytes salt = "abcdefghijklmnopqrst";
        Bytes greeting = "\x0a" "5.7.99-broken-rows" + Bytes(1, '\0') + le32(1) + salt.substr(0, 8) +
                         Bytes(1, '\0') + le16(kCaps & 0xffff) + "\x21" + le16(2) +
                         le16(kCaps >> 16) + static_cast<char>(salt.size() + 1) + Bytes(10, '\0') +
                         salt.substr(8) + Bytes(1, '\0') + "mysql_native_password" + Bytes(1, '\0');
        uint8_t seq = 0;
        sendPacket(fd, greeting, seq);
        Bytes reply;
        if (!readPacket(fd, reply, seq)) return false;
        ++seq;
        // Client capabilities, then user, auth data, database and plug-in.
        if (reply.size() < 32) return false;
        const uint32_t caps = static_cast<unsigned char>(reply[0]) |
                              (static_cast<unsigned char>(reply[1]) << 8) |
                              (static_cast<unsigned char>(reply[2]) << 16) |
                              (static_cast<uint32_t>(static_cast<unsigned char>(reply[3])) << 24);
        size_t pos = reply.find('\0', 32);
        if (pos == Bytes::npos) return false;
        ++pos;
        if (pos >= reply.size()) return false;
        pos += 1 + static_cast<unsigned char>(reply[pos]);  // auth data (short length form)
        if ((caps & 0x8) && pos < reply.size()) pos = reply.find('\0', pos) + 1;
        std::string plugin = "mysql_native_password";
        if ((caps & 0x80000) && pos < reply.size() && pos != 0) plugin = reply.c_str() + pos;
        if (plugin != "mysql_native_password") {
            sendPacket(fd, "\xfe" "mysql_native_password" + Bytes(1, '\0') + salt + Bytes(1, '\0'),
                       seq);
            if (!readPacket(fd, reply, seq)) return false;
            ++seq;
        }
        sendPacket(fd, ok(), seq);
        return true;
    }

    void serve(int fd) {
        if (!login(fd)) return;
        Bytes packet;
        uint8_t seq = 0;
        while (readPacket(fd, packet, seq)) {
            seq = 1;
            if (packet.empty() || packet[0] == 1) return;  // COM_QUIT
            const std::string text = packet.substr(1);
            if (packet[0] != 3 || strncasecmp(text.c_str(), "SET", 3) == 0) {
                sendPacket(fd, ok(), seq);
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mu_);
                queries_.push_back(text);
            }
            sendPacket(fd, Bytes(1, '\x01'), seq);  // one column
            sendPacket(fd, lenenc("def") + lenenc("") + lenenc("") + lenenc("") + lenenc("x") +
                               lenenc("") + "\x0c" + le16(0x21) + le32(255) + "\xfd" + le16(0) +
                               Bytes(3, '\0'),
                       seq);
            sendPacket(fd, "\xfe" + le16(0) + le16(2), seq);  // end of the columns
            sendPacket(fd, "\xff" + le16(code_) + "#" + state_ + message_, seq);
        }
    }

    uint16_t code_;
    std::string state_;
    std::string message_;
    int listen_fd_ = -1;
    unsigned port_ = 0;
    std::thread acceptor_;
    std::mutex mu_;
    bool stopping_ = false;
    std::vector<int> fds_;
    std::vector<std::thread> sessions_;
    std::vector<std::string> queries_;
};

}  // namespace core_test
