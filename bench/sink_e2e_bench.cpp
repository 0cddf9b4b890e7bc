// Both sinks end to end, driven as a host drives them: each block list is
// parsed and handed to Execute at once, while the parse workers are still
// decoding it, so Execute meets slots that are not ready yet.
//
//   BM_TsdbEndToEnd/<pause>/<events>: libtsdb_sink.so and the stand-in
//     TDengine client (recording off).
//   BM_DocEndToEnd/<pause>/<events>: libdoc_sink.so and the real MongoDB C
//     driver against the wire-protocol stand-in (tests/fixtures/mongo_stub.py,
//     started and stopped here).
//
// <pause> 0 is the baseline: the same sink built to wait in fixed 20 ms
// steps for a slot that is not ready; 1 is the sink as shipped.  <events>
// is the list length, one row per event.  Rows per second are the items
// processed; the counter wait_share is the part of the time the host thread
// spent pausing inside Execute for slots to be decoded.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "sink_e2e_driver.h"
#include "taos/taos_standin.h"

namespace {

// Pauses of the benchmark thread, counted by the nanosleep below.
thread_local bool t_count_pauses = false;
std::atomic<long long> g_paused_ns{0};

}  // namespace

// The sinks pause with std::this_thread::sleep_for, which calls nanosleep;
// this program exports its symbols (the test host needs that), so the
// plug-ins bind to this definition and the pauses of the host thread are
// timed.  Every other thread goes straight through.
extern "C" int nanosleep(const struct timespec* req, struct timespec* rem) {
    using Fn = int (*)(const struct timespec*, struct timespec*);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "nanosleep"));
    if (!t_count_pauses) return real(req, rem);
    auto t0 = std::chrono::steady_clock::now();
    int r = real(req, rem);
    g_paused_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - t0)
                       .count();
    return r;
}

namespace {

constexpr int kLists = 16;  // distinct lists, fed in turn

std::string LogDir() {
    mkdir(SINK_E2E_DIR, 0755);
    return SINK_E2E_DIR;
}

// The MongoDB stand-in, started on first use and stopped at exit.
class MongoStub {
public:
    static const std::string& port() {
        static MongoStub stub;
        return stub.port_;
    }

private:
    MongoStub() {
        const std::string dir = LogDir();
        port_file_ = dir + "/mongo.port";
        pid_file_ = dir + "/mongo.pid";
        std::remove(port_file_.c_str());
        std::string cmd = "/usr/bin/python3 " MONGO_STUB_PY " --daemon --port-file " + port_file_ +
                          " --pid-file " + pid_file_ + " --log " + dir + "/mongo.log";
        if (std::system(cmd.c_str()) != 0) return;
        std::ifstream f(port_file_);
        std::getline(f, port_);
    }
    ~MongoStub() {
        std::string cmd = "/usr/bin/python3 " MONGO_STUB_PY " --stop --pid-file " + pid_file_;
        if (std::system(cmd.c_str()) != 0) fprintf(stderr, "could not stop the MongoDB stand-in\n");
    }
    std::string port_file_, pid_file_, port_;
};

void Run(benchmark::State& state, const char* so, const std::string& param, SinkE2eRows rows,
         const char* db) {
    const int events = static_cast<int>(state.range(1));
    char err[512] = "";
    SinkE2e* e2e = SinkE2eOpen(so, param.c_str(), 2, rows, db, kLists, events, err, sizeof(err));
    if (!e2e) {
        state.SkipWithError(err);
        return;
    }
    g_paused_ns = 0;
    t_count_pauses = true;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (SinkE2eRunList(e2e, err, sizeof(err))) {
            state.SkipWithError(err);
            break;
        }
    }
    const double total_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - t0)
                                .count();
    t_count_pauses = false;
    state.counters["wait_share"] = total_ns > 0 ? g_paused_ns.load() / total_ns : 0;
    state.SetItemsProcessed(state.iterations() * events);
    state.SetLabel(state.range(0) ? "growing pause" : "fixed 20 ms pause (baseline)");
    SinkE2eClose(e2e);
}

void BM_TsdbEndToEnd(benchmark::State& state) {
    const std::string param = R"({"log_path":")" + LogDir() +
                              R"(","hostaddr":"h","port":"6030","user":"u","password":"p"})";
    taos_standin_reset();
    taos_standin_set_recording(0);
    Run(state, state.range(0) ? TSDB_SINK_SO : TSDB_SINK_FIXED_PAUSE_SO, param, kSinkE2eTsdbRows,
        "bench");
    taos_standin_set_recording(1);
}

void BM_DocEndToEnd(benchmark::State& state) {
    const std::string& port = MongoStub::port();
    if (port.empty()) {
        state.SkipWithError("the MongoDB stand-in did not start");
        return;
    }
    const std::string param = R"({"log_path":")" + LogDir() + R"(","mongo_url":"127.0.0.1:)" +
                              port + R"("})";
    Run(state, state.range(0) ? DOC_SINK_SO : DOC_SINK_FIXED_PAUSE_SO, param, kSinkE2eDocRows,
        "bench_$$_e2e");
}

// Iterations are bounded: the MongoDB stand-in keeps every document.
BENCHMARK(BM_TsdbEndToEnd)->ArgsProduct({{0, 1}, {10, 100}})->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DocEndToEnd)
    ->ArgsProduct({{0, 1}, {10, 100}})
    ->UseRealTime()
    ->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
