// Address text handling of the network I/O kit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <ostream>

#include "easy/easy_io.h"

namespace {

std::string RoundTrip(const char* text, int default_port = 0) {
    easy_addr_t a = easy_inet_str_to_addr(text, default_port);
    char buf[32] = {0};
    easy_inet_addr_to_str(&a, buf, sizeof(buf));
    return buf;
}

TEST(EasyInet, AddressTexts) {
    struct {
        const char* in;
        int default_port;
        const char* out;
    } cases[] = {
        {"127.0.0.1:8080", 0, "127.0.0.1:8080"},
        {"10.1.2.3", 0, "10.1.2.3"},
        {"10.1.2.3", 99, "10.1.2.3:99"},
        {"localhost:3306", 0, "127.0.0.1:3306"},
        {"[::1]:8080", 0, "[::1]:8080"},
        // The empty address: nothing to resolve or a malformed port.
        {"no-such-host.invalid:80", 0, "0.0.0.0"},
        {"", 0, "0.0.0.0"},
        {":80", 0, "0.0.0.0"},
        {"127.0.0.1:", 0, "0.0.0.0"},
        {"127.0.0.1:8x", 0, "0.0.0.0"},
        {"127.0.0.1:65536", 0, "0.0.0.0"},
        {"[::1", 0, "0.0.0.0"},
        {"[example]:80", 0, "0.0.0.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(RoundTrip(c.in, c.default_port), c.out) << c.in;
}

TEST(EasyInet, HostLongerThan63CharactersIsEmpty) {
    // Refused before any lookup (a name of this length would be tried).
    EXPECT_EQ(easy_inet_str_to_addr((std::string(64, 'a') + ":80").c_str(), 0).family, 0);
}

TEST(EasyInet, NullHost) {
    EXPECT_EQ(easy_inet_str_to_addr(nullptr, 0).family, 0);
}

}  // namespace
