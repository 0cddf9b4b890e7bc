// Address text to address and back.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "easy/easy_io.h"

namespace {

// Host texts longer than 63 characters are refused before any parsing or lookup.
constexpr size_t kMaxHostLen = 63;

// Accepts 1 to 5 decimal digits only, with no sign or spaces. Five digits keep the value under
// 100000, so it cannot overflow; "65536" parses but fails the range check, and "0" is accepted.
bool parsePort(const std::string& text, uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        value = value * 10 + static_cast<unsigned>(ch - '0');
    }
    if (value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// Asks the resolver for stream addresses of one family and takes only the first result; the caller
// keeps its port. False when the lookup fails or that result is neither IPv4 nor IPv6.
bool resolve(const std::string& host, int family, easy_addr_t& out) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
    bool ok = false;
    if (res->ai_family == AF_INET) {
        out.family = AF_INET;
        out.u.addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
        ok = true;
    } else if (res->ai_family == AF_INET6) {
        out.family = AF_INET6;
        std::memcpy(out.u.addr6, &reinterpret_cast<const sockaddr_in6*>(res->ai_addr)->sin6_addr, 16);
        ok = true;
    }
    freeaddrinfo(res);
    return ok;
}

}  // namespace

// Accepts "host", "host:port", "[v6]" and "[v6]:port"; a bare text with two or more colons is
// taken as IPv6 with the default port. Every failure returns the zeroed address, whose family 0
// easy_connection_connect refuses.
easy_addr_t easy_inet_str_to_addr(const char* text, int default_port) {
    easy_addr_t empty;
    std::memset(&empty, 0, sizeof(empty));
    if (text == nullptr || default_port < 0 || default_port > 65535) return empty;

    const std::string s(text);
    std::string host;
    uint16_t port = static_cast<uint16_t>(default_port);
    bool bracketed = false;
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close == std::string::npos) return empty;
        // For "[::1]:80" close is 4, so host is "::1" and rest is ":80"; "[]" leaves an empty
        // host, refused below.
        host = s.substr(1, close - 1);
        bracketed = true;
        std::string rest = s.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':' || !parsePort(rest.substr(1), port)) return empty;
        }
    } else {
        size_t colon = s.find(':');
        // "fe80::1" has a second colon, so the whole text is the host; "db:8080" has one, so it
        // splits into host "db" and port 8080.
        if (colon != std::string::npos && s.find(':', colon + 1) != std::string::npos) {
            host = s;  // a bare IPv6 address, no port
        } else {
            host = s.substr(0, colon);
            if (colon != std::string::npos && !parsePort(s.substr(colon + 1), port)) return empty;
        }
    }
    if (host.empty() || host.size() > kMaxHostLen) return empty;

    easy_addr_t addr = empty;
    addr.port = port;
    in_addr v4;
    in6_addr v6;
    // Bracketed text must be IPv6: a dotted quad in brackets skips this, fails the IPv6 parse and
    // is refused below without lookup.
    if (!bracketed && inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        addr.family = AF_INET;
        addr.u.addr = v4.s_addr;
        return addr;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        addr.family = AF_INET6;
        std::memcpy(addr.u.addr6, &v6, 16);
        return addr;
    }
    if (bracketed) return empty;
    // Names are tried as IPv4 first, then IPv6; the lookup blocks the calling thread.
    if (resolve(host, AF_INET, addr) || resolve(host, AF_INET6, addr)) return addr;
    return empty;
}

char* easy_inet_addr_to_str(const easy_addr_t* addr, char* buffer, int len) {
    if (buffer == nullptr || len <= 0) return buffer;
    if (addr != nullptr && addr->family == AF_INET6) {
        char text[INET6_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET6, addr->u.addr6, text, sizeof(text));
        snprintf(buffer, static_cast<size_t>(len), "[%s]:%d", text, addr->port);
        return buffer;
    }
    uint32_t a = addr != nullptr ? addr->u.addr : 0;
    int port = addr != nullptr ? addr->port : 0;
    // u.addr holds s_addr in network byte order, so its bytes in memory are already in dotted-quad
    // order on any host.
    const auto* b = reinterpret_cast<const unsigned char*>(&a);
    if (port != 0) {
        snprintf(buffer, static_cast<size_t>(len), "%d.%d.%d.%d:%d", b[0], b[1], b[2], b[3], port);
    } else {
        snprintf(buffer, static_cast<size_t>(len), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    }
    return buffer;
}
