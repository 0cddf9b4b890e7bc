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

tovrin::CMysqlConnPtr GetMysqlConn(const SqlParam& db_param) {
    if (std::get<4>(db_param)) return tovrin::CMysqlConnPtr();

    const std::string& host = std::get<0>(db_param);
    tovrin::MysqlOption option;
    size_t colon = host.rfind(':');
    if (colon == std::string::npos) {
        option.ip_ = host;
        option.port_num_ = static_cast<uint32_t>(tovrin::LeadingInt(host));
    } else {
        option.ip_ = host.substr(0, colon);
        option.port_num_ = static_cast<uint32_t>(tovrin::LeadingInt(host.substr(colon + 1)));
    }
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

