// Logger costs, each next to its baseline in the same run:
// - hand-over of a typical record from 1 and 4 threads, against the same
//   push without the guard that makes replacement safe, and against spdlog's
//   asynchronous logger writing to a file;
// - the file writer's lines per second, against an append-mode std::ofstream
//   writing the same pre-rendered line with the same per-line flush and
//   position reads;
// - a burst through the queue with its writer thread, and the chain length
//   once the writer has caught up;
// - the time a replacement of the logger takes while threads keep logging,
//   against a replacement that waits for the replaced logger's queue to be
//   written out (as a replacement once did).
//
// A hand-over run here is a burst far faster than the writer, so the queue
// grows by fresh 8 MiB buffers whose first-touch page faults are part of the
// figure and dominate it from 4 threads.  spdlog is run twice: with a queue
// that holds the whole run (allocated and touched in its setup, outside the
// timing; producers never wait) and with its default capacity of 8192
// records (producers wait for the worker once it is full).  Both use the
// block policy, so neither drops a record, and every run hands over the same
// number of records.  To see this logger's hand-over on reused memory, run with
//   GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=4294967295
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/file_writer.h"
#include "log/log.h"
#include "log/logger.h"

namespace {

namespace fs = std::filesystem;

constexpr int kHandoffsPerThread = 100000;
constexpr int kRepetitions = 15;
constexpr uint32_t kRollMb = 4095;  // no roll during a run
// Waiting for queued lines gives up only when no line is written for this long.
constexpr std::chrono::seconds kStallLimit(60);

const std::string& bench_dir() {
    static const std::string dir = [] {
        std::string d = std::string(LOG_BENCH_DIR);
        fs::remove_all(d);
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

const std::string kTable = "db1.orders";  // the short std::string of a typical record

// ---------------------------------------------------------------------------
// Hand-over: this logger

void SetupAsynclog(const benchmark::State&) {
    // A fresh logger, and the previous run's queue written out, so that
    // every run starts with an idle writer and one buffer.
    asynclog::initialize(asynclog::GuaranteedLogger(), bench_dir(), "asynclog", kRollMb);
    asynclog::write_out_queued(kStallLimit);
}

void BM_Handoff_asynclog(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        LOG_INFO << "rows written to table: " << i << ' ' << kTable;
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handoff_asynclog)
    ->Setup(SetupAsynclog)
    ->Threads(1)
    ->Threads(4)
    ->Iterations(kHandoffsPerThread)
    ->Repetitions(kRepetitions)
    ->UseRealTime();

// Baseline for the hand-over's guard against replacement: the same record
// moved straight into the current logger, as a hand-over did before
// replacement was made safe (one acquire load, then the push).  Run
// interleaved with BM_Handoff_asynclog (--benchmark_enable_random_interleaving)
// so that both see the same machine.
void BM_Handoff_asynclog_unguarded(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        if (asynclog::is_logged(asynclog::LogLevel::INFO)) {
            asynclog::LogLine line(asynclog::LogLevel::INFO, __FILE__, __func__, __LINE__);
            line << "rows written to table: " << i << ' ' << kTable;
            asynclog::atomic_logger.load(std::memory_order_acquire)->add(std::move(line));
        }
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handoff_asynclog_unguarded)
    ->Setup(SetupAsynclog)
    ->Threads(1)
    ->Threads(4)
    ->Iterations(kHandoffsPerThread)
    ->Repetitions(kRepetitions)
    ->UseRealTime();

// ---------------------------------------------------------------------------
// Hand-over: spdlog's asynchronous logger

std::shared_ptr<spdlog::details::thread_pool> spdlog_pool;
std::shared_ptr<spdlog::async_logger> spdlog_logger;

void SetupSpdlog(const benchmark::State& state) {
    // Argument 0: a queue that holds a whole run, so producers never block on
    // the worker (as this logger's never do); spdlog allocates and touches it
    // here, outside the timing, while this logger takes fresh buffers as its
    // queue grows.  Otherwise the queue's capacity in records (spdlog's
    // default is 8192); with the block policy producers then wait for the
    // worker once it is full, and nothing is dropped either.
    const size_t queue_items = state.range(0) > 0
                                   ? static_cast<size_t>(state.range(0))
                                   : static_cast<size_t>(kHandoffsPerThread) * state.threads();
    spdlog_pool = std::make_shared<spdlog::details::thread_pool>(queue_items, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(bench_dir() + "/spdlog.log");
    spdlog_logger = std::make_shared<spdlog::async_logger>(
        "bench", sink, spdlog_pool, spdlog::async_overflow_policy::block);
}

void TeardownSpdlog(const benchmark::State&) {
    spdlog_logger.reset();
    spdlog_pool.reset();  // joins the worker once the queue is written out
}

void BM_Handoff_spdlog(benchmark::State& state) {
    int i = 0;
    spdlog::async_logger* logger = spdlog_logger.get();
    for (auto _ : state) {
        logger->info("rows written to table: {} {}", i, kTable);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handoff_spdlog)
    ->Setup(SetupSpdlog)
    ->Teardown(TeardownSpdlog)
    ->Arg(0)
    ->Arg(static_cast<int64_t>(spdlog::details::default_async_q_size))
    ->Threads(1)
    ->Threads(4)
    ->Iterations(kHandoffsPerThread)
    ->Repetitions(kRepetitions)
    ->UseRealTime();

// ---------------------------------------------------------------------------
// File writer against the ofstream baseline

asynclog::LogLine typical_record() {
    asynclog::LogLine line(asynclog::LogLevel::INFO, __FILE__, __func__, __LINE__);
    line << "rows written to table: " << 12345 << ' ' << kTable;
    return line;
}

void BM_Write_FileWriter(benchmark::State& state) {
    fs::remove_all(bench_dir() + "/writer");
    fs::create_directories(bench_dir() + "/writer");
    asynclog::LogLine line = typical_record();
    {
        asynclog::FileWriter writer(bench_dir() + "/writer", "writer", kRollMb);
        for (auto _ : state) writer.write(line);
    }
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(bench_dir() + "/writer");
}
BENCHMARK(BM_Write_FileWriter)->MinTime(1.0)->Repetitions(5)->UseRealTime();

void BM_Write_ofstream_baseline(benchmark::State& state) {
    asynclog::LogLine record = typical_record();
    std::ostringstream rendered;
    record.stringify(rendered);
    std::string line = rendered.str();
    line.pop_back();  // the newline comes from std::endl, as in the writer

    const std::string path = bench_dir() + "/baseline.log";
    fs::remove(path);
    {
        std::ofstream os(path, std::ofstream::out | std::ofstream::app);
        std::streamoff bytes_written = 0;
        const std::streamoff roll_size = std::streamoff(kRollMb) << 20;
        for (auto _ : state) {
            const std::streamoff pos = os.tellp();
            os << line << std::endl;
            const std::streamoff new_pos = os.tellp();
            if (pos >= 0 && new_pos >= pos) bytes_written += new_pos - pos;
            if (bytes_written > roll_size) bytes_written = 0;
        }
        benchmark::DoNotOptimize(bytes_written);
    }
    state.SetItemsProcessed(state.iterations());
    fs::remove(path);
}
BENCHMARK(BM_Write_ofstream_baseline)->MinTime(1.0)->Repetitions(5)->UseRealTime();

// ---------------------------------------------------------------------------
// A burst of 100,000 records from 4 threads through the queue while a writer
// thread (as the logger's) writes them out; the chain must be back to one
// buffer (8 MiB) once the writer has caught up.

void BM_Burst_QueueToFile(benchmark::State& state) {
    constexpr int kThreads = 4;
    constexpr int kEach = 25000;
    fs::remove_all(bench_dir() + "/burst");
    fs::create_directories(bench_dir() + "/burst");
    size_t peak_buffers = 0;
    size_t buffers_after = 0;
    for (auto _ : state) {
        asynclog::QueueBuffer queue;
        asynclog::FileWriter writer(bench_dir() + "/burst", "burst", kRollMb);
        std::atomic<bool> producing{true};
        std::thread consumer([&] {
            asynclog::LogLine line(asynclog::LogLevel::INFO, nullptr, nullptr, 0);
            int written = 0;
            while (written < kThreads * kEach) {
                if (queue.try_pop(line)) {
                    writer.write(line);
                    ++written;
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
            }
        });
        std::vector<std::thread> producers;
        for (int t = 0; t < kThreads; t++) {
            producers.emplace_back([&queue] {
                for (int i = 0; i < kEach; i++) {
                    asynclog::LogLine line(asynclog::LogLevel::INFO, __FILE__, __func__, __LINE__);
                    line << "rows written to table: " << i << ' ' << kTable;
                    queue.push(std::move(line));
                }
            });
        }
        for (auto& p : producers) p.join();
        peak_buffers = std::max(peak_buffers, queue.buffer_count());
        consumer.join();
        buffers_after = queue.buffer_count();
    }
    state.SetItemsProcessed(state.iterations() * kThreads * kEach);
    state.counters["buffers_at_burst_end"] = static_cast<double>(peak_buffers);
    state.counters["buffers_after_drain"] = static_cast<double>(buffers_after);
    fs::remove_all(bench_dir() + "/burst");
}
BENCHMARK(BM_Burst_QueueToFile)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Replacing the logger while a host's threads log: 8 threads each log 10
// lines, then sleep 100 us, while the logger (same name, so the same file) is
// replaced every 3 ms.  Time per replacement:
// - BM_Replace_SteadyLogging: `initialize` as it is, which returns while the
//   replaced logger writes out its queue, unless kMaxReplacedWritingOut
//   replaced loggers are still writing out: then it first waits for the
//   oldest; 40 replacements.
// - BM_Replace_SteadyLogging_WaitingForQueue, the baseline: `initialize`,
//   then waiting until the replaced logger's queue (and the few lines handed
//   to the new one meanwhile) is written out, which is what a replacement
//   used to wait for.  When the threads log faster than the file takes, each
//   wait lets the next queue grow, and the waits grow round by round without
//   end; so only 6 replacements.
// Counters: the slowest and the last replacement (ms), the replacements that
// waited for a replaced logger, the lines logged per second, and the lines
// still queued when the logging stopped.  When the threads log faster than
// the file takes, the queues grow whatever a replacement does, and once the
// bound is reached each wait lets the current queue grow further.

void replace_while_logging(benchmark::State& state, bool wait_for_queue) {
    constexpr int kThreads = 8;
    const std::string dir = bench_dir() + "/steady";
    fs::remove_all(dir);
    fs::create_directories(dir);
    asynclog::initialize(asynclog::GuaranteedLogger(), dir, "steady", kRollMb);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> logged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&stop, &logged, t] {
            uint64_t i = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                for (int k = 0; k < 10; k++, i++) {
                    LOG_INFO << "rows written to table: " << i << ' ' << kTable << " t" << t;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            logged.fetch_add(i);
        });
    }

    double slowest = 0;
    double last = 0;
    const uint64_t waits_before = asynclog::replacements_waited();
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        const auto start = std::chrono::steady_clock::now();
        asynclog::initialize(asynclog::GuaranteedLogger(), dir, "steady", kRollMb);
        if (wait_for_queue) asynclog::write_out_queued(kStallLimit);
        last = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(last);
        slowest = std::max(slowest, last);
    }
    stop = true;
    for (auto& th : threads) th.join();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    uint64_t in_files = 0;
    for (const auto& f : fs::directory_iterator(dir)) {
        std::ifstream in(f.path());
        in_files += static_cast<uint64_t>(std::count(std::istreambuf_iterator<char>(in),
                                                     std::istreambuf_iterator<char>(), '\n'));
    }
    state.counters["slowest_ms"] = slowest * 1000;
    state.counters["last_ms"] = last * 1000;
    state.counters["waited"] =
        static_cast<double>(asynclog::replacements_waited() - waits_before);
    state.counters["lines_per_s"] = static_cast<double>(logged.load()) / elapsed;
    state.counters["queued_at_stop"] = static_cast<double>(logged.load() - in_files);
    asynclog::initialize(asynclog::GuaranteedLogger(), bench_dir(), "idle", kRollMb);
    asynclog::write_out_queued(kStallLimit);
    fs::remove_all(dir);
}

void BM_Replace_SteadyLogging(benchmark::State& state) { replace_while_logging(state, false); }
BENCHMARK(BM_Replace_SteadyLogging)
    ->Iterations(40)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Replace_SteadyLogging_WaitingForQueue(benchmark::State& state) {
    replace_while_logging(state, true);
}
BENCHMARK(BM_Replace_SteadyLogging_WaitingForQueue)
    ->Iterations(6)
    ->Repetitions(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    bench_dir();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Write out the last logger's lines before its files are removed.
    asynclog::initialize(asynclog::GuaranteedLogger(), bench_dir(), "last", kRollMb);
    asynclog::write_out_queued(kStallLimit);
    fs::remove_all(bench_dir());
    return 0;
}
