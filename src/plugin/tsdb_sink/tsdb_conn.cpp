// The connection steps of CEventTd (declared in tsdb_sink.h): connecting on
// first use, sending a statement with its attempts, closing; and the client
// library's process-wide state.

#include "plugin/tsdb_sink/tsdb_conn.h"

#include <atomic>

#include "common/loggable_text.h"
#include "log/log.h"
#include "plugin/tsdb_sink/tsdb_sink.h"

namespace tovrin {

namespace {

// Released at unload rather than by an instance (see TaosClientUsed): there
// no sink of this library can connect again, and the client's own threads
// must stop before its code may go with this library.
class TaosClientState {
public:
    void used() { used_.store(true, std::memory_order_relaxed); }
    ~TaosClientState() {
        if (used_.load(std::memory_order_relaxed)) taos_cleanup();
    }

private:
    std::atomic<bool> used_{false};
};

TaosClientState g_taos_client;

}  // namespace

void TaosClientUsed() { g_taos_client.used(); }

bool CEventTd::initTaosConn() {
    if (taos_conn_) return false;
    TaosClientUsed();
    taos_conn_ = taos_connect(conf_.hostaddr_.c_str(), conf_.user_.c_str(), conf_.pwd_.c_str(),
                              conf_.db_.c_str(), static_cast<uint16_t>(conf_.port_ & 0xFFFF));
    if (taos_conn_) return false;
    const char* why = taos_errstr(nullptr);
    setErr("connect tdengine server %s:%d, db: %s failed: %s",
           LoggableText(conf_.hostaddr_).c_str(), conf_.port_, LoggableText(conf_.db_).c_str(),
           LoggableText(why != nullptr ? why : "").c_str());
    LOG_CRIT << getErr();
    return true;
}

bool CEventTd::writeDmlSql() {
    if (initTaosConn()) {
        write_ret_ = 1;
        return true;
    }
    // DynamicStr keeps a NUL behind its content; make sure a block exists.
    if (!batch_dml_.str()) batch_dml_.appendMem(nullptr, 0);
    const char* sql = batch_dml_.str();
    for (int attempt = 0; attempt < conf_.retry_num_; ++attempt) {
        TAOS_RES* res = taos_query(taos_conn_, sql);
        // The statement carries the rows' values as the source wrote them.
        if (!res) {
            setErr("execute sql %s, failed", LoggableText(sql, batch_dml_.length()).c_str());
            LOG_CRIT << getErr();
            continue;
        }
        if (taos_errno(res) != 0) {
            const char* why = taos_errstr(res);
            setErr("execute sql %s, failed: %s", LoggableText(sql, batch_dml_.length()).c_str(),
                   LoggableText(why != nullptr ? why : "").c_str());
            LOG_CRIT << getErr();
            taos_free_result(res);
            continue;
        }
        taos_free_result(res);
        return false;
    }
    return true;
}

void CEventTd::closeTaosConn() {
    if (!taos_conn_) return;
    taos_close(taos_conn_);
    taos_conn_ = nullptr;
}

}  // namespace tovrin
