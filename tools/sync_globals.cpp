// What the set-up chain of sync_audit learns; read by the compare threads.
#include "sync_audit.h"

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
    host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) return true;
    port = static_cast<uint16_t>(value);
    return false;
}
