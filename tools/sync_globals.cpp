// What the set-up chain of sync_audit learns; read by the compare threads.
#include "sync_audit.h"

#include <string>

SqlParam src_db_param;
std::vector<SqlParam> dst_db_params;
std::vector<std::string> compare_dts;

bool SplitHostPort(const std::string& address, std::string& host, uint16_t& port) {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0) return true;
    const size_t digits = address.size() - colon - 1;
    if (digits == 0 || digits > 5) return true;
    uint32_t value = 0;
    for (size_t i = colon + 1; i < address.size(); ++i) {
        const char c = address[i];
        if (c < '0' || c > '9') return true;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value < 1 || value > 65535) return true;
    std::string name = address.substr(0, colon);
    // An IPv6 host stands between brackets: without them its last group
    // would read as the port ("::1:3306"), and another reader (the HTTP
    // client's) takes such a text as an address without a port.
    const bool bracketed = name.size() >= 2 && name.front() == '[' && name.back() == ']';
    if (bracketed) name = name.substr(1, name.size() - 2);
    if (name.empty()) return true;
    for (const char c : name) {
        // Blanks and control characters are no part of a host name; a
        // resolver may cut the name at them and reach another host.  A
        // bracket or colon is only right inside the brackets.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= ' ' || u == 0x7f || c == '[' || c == ']') return true;
        if (c == ':' && !bracketed) return true;
    }
    host = name;
    port = static_cast<uint16_t>(value);
    return false;
}
