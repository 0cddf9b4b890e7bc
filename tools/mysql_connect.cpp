#include "mysql_connect.h"

#include <chrono>
#include <memory>
#include <thread>

#include "common/util.h"
#include "log/log.h"
#include "log_text.h"

namespace {

// Attempts to open a server's connection, and the pause after each failed one.
constexpr int kConnectAttempts = 5;
constexpr std::chrono::seconds kConnectPause{1};

}  // namespace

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

const char* NoConnectionReason(const SqlParam& db_param) {
    if (!std::get<4>(db_param)) return nullptr;
    return "the job's source is marked is_tovrin (or the job does not say), so it gets no "
           "connection";
}

tovrin::CMysqlConnPtr GetMysqlConn(const SqlParam& db_param) {
    // The reason is logged once by the set-up and on each table's line.
    if (NoConnectionReason(db_param) != nullptr) return tovrin::CMysqlConnPtr();

    const std::string& host = std::get<0>(db_param);
    tovrin::MysqlOption option;
    uint16_t port = 0;
    // With a port the connection is always TCP (the client library never
    // takes its default UNIX socket instead): an address without a port in
    // range is refused, not tried.
    if (SplitHostPort(host, option.ip_, port)) {
        LOG_CRIT << "connect host:" << LoggableText(host)
                 << " mysql failed: the address is not host:port with a decimal port of 1 to 65535";
        return tovrin::CMysqlConnPtr();
    }
    option.port_num_ = port;
    option.user_ = std::get<1>(db_param);
    option.pwd_ = std::get<2>(db_param);
    // TIMESTAMP values are instants that a session shows in its time zone,
    // which is each server's own unless set: one zone for every server
    // makes equal instants equal texts, and different ones different.
    option.time_zone_ = "+00:00";

    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        tovrin::CMysqlConnPtr conn = std::make_shared<tovrin::CMysqlConn>(option);
        if (!conn->connect()) return conn;
        LOG_CRIT << "connect host:" << LoggableText(host) << " mysql failed: "
                 << LoggableText(conn->getErr());
        conn.reset();
        std::this_thread::sleep_for(kConnectPause);
    }
    return tovrin::CMysqlConnPtr();
}

