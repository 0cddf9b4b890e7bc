/*
 * Runs a sink plug-in end to end through the test host. SinkE2eOpen loads and initialises the
 * plug-in and builds every block list up front. SinkE2eRunList parses one list and executes the
 * sink on it, taking the lists in turn. SinkE2eClose tears the sink down. The host and its lists
 * live together in one SinkE2e that the caller owns from Open to Close.
 */
#include "sink_e2e_driver.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/test_host.h"

using tovrin::testhost::BlockList;
using tovrin::testhost::ChunkLayout;
using tovrin::testhost::Column;
using tovrin::testhost::EventDesc;
using tovrin::testhost::Insert;
using tovrin::testhost::PluginHost;

struct SinkE2e {
    explicit SinkE2e(int workers) : host(workers) {}
    // Lists are declared before the host so that they outlive its workers.
    std::vector<std::unique_ptr<BlockList>> lists;
    PluginHost host;
    size_t next = 0;
};

namespace {

// snprintf truncates to err_len - 1 characters plus the terminator; a zero length leaves err
// untouched.
void copyErr(const std::string& why, char* err, size_t err_len) {
    if (err_len > 0) snprintf(err, err_len, "%s", why.c_str());
}

// n makes every row distinct: for n = 7 the table row has a = 7, b = 7.25, c = 'text 7', and the
// document has age 20 + 7 % 60 = 27.
EventDesc makeEvent(SinkE2eRows rows, const std::string& db, long n) {
    const std::string id = std::to_string(n);
    if (rows == kSinkE2eTsdbRows) {
        static const std::vector<Column> cols = {{"ts"}, {"a"}, {"b"}, {"c"}};
        return Insert(db, "t", cols,
                      {{std::to_string(1700000000000L + n), id, id + ".25", "'text " + id + "'"}});
    }
    static const std::vector<Column> cols = {{"id", 3}, {"optype", 253}, {"doc", 252}};
    const std::string doc = "{\"__sys_obj_id__\":\"o" + id + "\",\"name\":\"customer " + id +
                            "\",\"age\":" + std::to_string(20 + n % 60) + ",\"active\":true}";
    return Insert(db, "orders", cols, {{id, "'insert'", "'" + doc + "'"}});
}

}  // namespace

SinkE2e* SinkE2eOpen(const char* so_path, const char* param, int workers, SinkE2eRows rows,
                     const char* db, int lists, int events, char* err, size_t err_len) {
    // Held by unique_ptr so each failure return frees the host; release hands ownership to the
    // caller, who must end with SinkE2eClose.
    std::unique_ptr<SinkE2e> e2e(new SinkE2e(workers));
    PluginHost& host = e2e->host;
    if (host.Load(so_path) || host.Create() || host.Init(param)) {
        copyErr(host.error(), err, err_len);
        return nullptr;
    }
    long n = 0;
    for (int l = 0; l < lists; ++l) {
        // Events in one chunk each, in order: the host's usual layout.
        ChunkLayout layout;
        layout.placement = tovrin::testhost::Placement::kInOrder;
        layout.max_gap = 0;
        e2e->lists.emplace_back(new BlockList(layout));
        for (int e = 0; e < events; ++e) e2e->lists.back()->Add(makeEvent(rows, db, n++));
    }
    return e2e.release();
}

int SinkE2eRunList(SinkE2e* e2e, char* err, size_t err_len) {
    PluginHost& host = e2e->host;
    BlockList& list = *e2e->lists[e2e->next];
    // Advanced before parsing, so a failing list is not run again on the next call; with three
    // lists the order is 0, 1, 2, 0.
    e2e->next = (e2e->next + 1) % e2e->lists.size();
    if (host.handle().Parse(list.list())) {
        copyErr(host.handle().getErr(), err, err_len);
        return 1;
    }
    if (host.sink()->Execute(host.args().channel_name, host.args().udf_name, &host.handle())) {
        host.handle().StopParse();
        copyErr(host.sink()->getErr(), err, err_len);
        return 1;
    }
    return 0;
}

void SinkE2eClose(SinkE2e* e2e) {
    e2e->host.Close();
    e2e->host.Destroy();
    delete e2e;
}
