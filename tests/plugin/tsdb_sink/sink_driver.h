// Drives one TDengine sink the way the CDC host does: Init, then for every
// list of events Parse on a parse handle and Execute, then Close.
//
// Built two ways from the same tests: DirectSinkDriver calls the sink code
// linked into the test (default ABI); with TSDB_VIA_HOST the driver loads
// libtsdb_sink.so through the test host instead (old ABI), so the same cases
// run end to end against the deliverable.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "block_util.h"
#include "host/event_encoder.h"

namespace tsdbtest {

using tovrin::testhost::EventDesc;

// A fresh directory for one test's log files, under the build tree.
inline std::string MakeLogDir() {
    std::string tmpl = std::string(TOVRIN_BINARY_DIR) + "/tests/plugin/tsdb_sink/logs.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return "";
    return std::string(buf.data());
}

// Names of the files in `dir` whose name starts with `prefix`.
inline std::vector<std::string> FilesStartingWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.compare(0, prefix.size(), prefix) == 0) out.push_back(n);
        }
        closedir(d);
    }
    return out;
}

// Everything the log files in `dir` hold.
inline std::string ReadLogs(const std::string& dir) {
    std::string all;
    for (const std::string& n : FilesStartingWith(dir, "")) {
        if (n == "." || n == "..") continue;
        std::ifstream f(dir + "/" + n);
        std::stringstream ss;
        ss << f.rdbuf();
        all += ss.str();
    }
    return all;
}

inline size_t CountOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

// Waits (generously: the logger writes from its own thread) until the logs
// hold `needle` at least `times` times; returns how many they hold.
inline size_t WaitForLog(const std::string& dir, const std::string& needle, size_t times) {
    size_t n = 0;
    for (int i = 0; i < 500; ++i) {
        n = CountOf(ReadLogs(dir), needle);
        if (n >= times) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return n;
}

class SinkDriver {
public:
    virtual ~SinkDriver() {}
    virtual bool Init(const std::string& udf_name, const std::string& param,
                      const std::string& job_id, bool all_dump) = 0;
    // With `settle` the events are all decoded before Execute is called, so
    // that they form one run; without it Execute meets slots still being
    // decoded and waits for them.
    virtual bool Execute(const std::vector<EventDesc>& events, bool settle = true) = 0;
    virtual void Close() = 0;
    // The sink is destroyed without Close, as a host that skips it would.
    virtual void DestroyWithoutClose() = 0;
    virtual std::string Err() = 0;
    // INSERT rows the sink holds packed but not sent, and the row buffers it
    // keeps for them; -1 where the driver cannot look inside the sink (a
    // plug-in loaded by the host shows only its interface).
    virtual long PendingRows() { return -1; }
    virtual long RowBuffers() { return -1; }
};

std::unique_ptr<SinkDriver> NewSinkDriver();

// Waits (generously) until every slot of the handle's current list is ready.
inline void WaitAllReady(tovrin::ParallelParseEvent& handle) {
    for (int i = 0; i < 30000; ++i) {
        bool all = true;
        for (size_t k = 0; k < handle.sql_buf_->used_num_ && all; ++k)
            all = handle.sql_buf_->GetElemByPos(k)->GetState();
        if (all) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace tsdbtest
