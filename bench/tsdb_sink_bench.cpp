// TDengine sink throughput.
//
//   BM_Execute/<plain|super>: rows per second from Execute to the stand-in
//     client (recording off: it only counts statements), 10 insert events of
//     100 rows of 10 columns per run, one thread.
//   BM_Build/<plain|super>: statement building alone: the rows packed and
//     every statement composed as the flush does, without sending.
//   BM_Snprintf/<plain|super>: the baseline: the same statements formatted
//     with snprintf, one call per row, into one buffer.
// Compare BM_Build with BM_Snprintf of the same table kind.
//
//   BM_ManySubTables: a super table with a new tag value on every row (one
//     sub-table per device), lists of 10 one-row events, 4,000 lists.
//     Counters: us_per_list_first / _last (median Execute time of lists
//     100-199 and of lists 3,900-3,999: medians, so that a thread switch
//     on a busy machine does not decide the figure), last_over_first (their
//     ratio), and
//     heap_per_sub_table (heap in use after the run less before it, per
//     sub-table; every row has been sent, so every sub-table is idle).
//
//   BM_RetriedFailedList: a host that runs a failing list again: 1,000
//     one-row insert events and an update event (which the sink refuses),
//     run 300 times, then one list of a single row.  Counters:
//     heap_growth_mb (heap in use after the 300 attempts less after the
//     first), pending_rows (rows still packed after the last attempt) and
//     inserts_after (statements the final one-row list sends).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/event_encoder.h"
#include "plugin/tsdb_sink/tsdb_sink.h"
#include "taos/taos_standin.h"

namespace {

using tovrin::testhost::BlockList;
using tovrin::testhost::Column;
using tovrin::testhost::EventDesc;
using tovrin::testhost::Insert;
using tovrin::testhost::Row;

// Each run covers 10 events x 100 rows = 1,000 rows of 10 columns.
constexpr int kEvents = 10, kRows = 100, kCols = 10;

// Plain: columns c0..c9.  Super: c0, loc (tag), c2..c8, grp (tag).
struct Workload {
    bool super;
    std::vector<EventDesc> events;
    BlockList blocks;
    // Declared after blocks, so it is destroyed first, while the list it parsed still exists.
    tovrin::ParallelParseEvent handle{2};

    explicit Workload(bool is_super) : super(is_super), blocks(tovrin::testhost::ChunkLayout{}) {
        std::vector<Column> cols;
        for (int c = 0; c < kCols; ++c) cols.push_back({"c" + std::to_string(c)});
        if (super) {
            cols[1].name = "loc";
            cols[9].name = "grp";
        }
        long ts = 1700000000000L;
        for (int e = 0; e < kEvents; ++e) {
            std::vector<Row> rows;
            // ts rises on every row across all events, so each of the 1,000 rows has its own first
            // column.
            for (int r = 0; r < kRows; ++r, ++ts) {
                Row row{std::to_string(ts)};
                for (int c = 1; c < kCols; ++c) row.push_back(std::to_string((ts * 7 + c) % 100000) + ".25");
                // In the super table, loc cycles through ten values by r % 10 and grp is always 3,
                // so the rows fall under ten loc values, which the s_${loc} rule in Param names as
                // sub-tables.
                if (super) {
                    row[1] = "'city" + std::to_string(r % 10) + "'";
                    row[9] = "3";
                }
                rows.push_back(row);
            }
            events.push_back(Insert("bench", super ? "st" : "t", cols, rows));
        }
        for (const EventDesc& ev : events) blocks.Add(ev);
        handle.Init();
        handle.Parse(blocks.list());
        // Polls each slot every millisecond until its state is set; Execute and the builders then
        // read the parsed statements directly.
        for (size_t i = 0; i < handle.sql_buf_->used_num_; ++i)
            while (!handle.sql_buf_->GetElemByPos(i)->GetState())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

// Init parameters: the log goes under the bench directory. For the super table, sub_tables maps
// bench.st to sub-tables named by its loc tag, with loc and grp as tags.
std::string Param(bool super) {
    std::string p = R"({"log_path":")" TSDB_BENCH_DIR R"(","hostaddr":"h","port":"6030",)"
                    R"("user":"u","password":"p")";
    if (super)
        p += R"(,"sub_tables":[{"dt":"bench.st","tags":"loc,grp","gen_regex":"s_${loc}"}])";
    return p + "}";
}

// The directory is made first because the log goes there; mkdir on an existing directory fails
// without effect. Any Init failure aborts the program, since no benchmark can run without a sink.
void StartSink(tovrin::CEventTd& sink, bool super) {
    mkdir(TSDB_BENCH_DIR, 0755);
    if (sink.Init("bench", "bench", Param(super), "job@x", tovrin::SourceType::S_Mysql, false)) {
        fprintf(stderr, "Init failed: %s\n", sink.getErr());
        abort();
    }
}

// Client recording is off, so only statement counts are kept; the same parsed handle is executed
// on every iteration, and each iteration counts 1,000 rows.
void BM_Execute(benchmark::State& state) {
    const bool super = state.range(0) != 0;
    Workload w(super);
    tovrin::CEventTd sink;
    StartSink(sink, super);
    taos_standin_reset();
    taos_standin_set_recording(0);
    for (auto _ : state) {
        // The slots stay ready, so every Execute writes the whole list again.
        if (sink.Execute("ch", "bench", &w.handle)) state.SkipWithError(sink.getErr());
    }
    state.SetItemsProcessed(state.iterations() * kEvents * kRows);
    state.SetLabel(super ? "super" : "plain");
    sink.Close("ch", "bench");
    // Recording is turned back on for the benchmarks that run later.
    taos_standin_set_recording(1);
}

// packRow composes one statement into dml per call and returns nonzero once the set has nothing
// left. rowSent is called after each statement, as after a send, so the inner loop drains each
// set; setStr(nullptr) empties dml before every statement.
void BM_Build(benchmark::State& state) {
    const bool super = state.range(0) != 0;
    Workload w(super);
    tovrin::CEventTd sink;
    StartSink(sink, super);
    tovrin::DynamicStr dml;
    dml.initStr("", 1024);
    size_t bytes = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < w.handle.sql_buf_->used_num_; ++i)
            sink.packInsertSql(w.handle.sql_buf_->GetElemByPos(i)->sql_ev_, 0);
        for (auto& kv : sink.dt_msgs_) {
            for (tovrin::TdTag* set : kv.second.sub_tags_) {
                while (true) {
                    dml.setStr(nullptr);
                    if (set->packRow(&dml, kv.second.col_list_)) break;
                    bytes += dml.length();
                    set->rowSent();
                }
            }
        }
    }
    // Keeps the summed statement length observable so the building is not optimised away.
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations() * kEvents * kRows);
    state.SetLabel(super ? "super" : "plain");
}

// Formats the same statements with one snprintf per row into a 4 MiB buffer reused on every
// iteration; off restarts at 0 each time.
void BM_Snprintf(benchmark::State& state) {
    const bool super = state.range(0) != 0;
    Workload w(super);
    std::vector<char> buf(4 << 20);
    for (auto _ : state) {
        size_t off = 0;
        for (const EventDesc& ev : w.events) {
            for (const Row& r : ev.rows) {
                int n;
                if (!super) {
                    n = snprintf(buf.data() + off, buf.size() - off,
                                 "INSERT INTO %s.%s (%s,%s,%s,%s,%s,%s,%s,%s,%s,%s) VALUES  "
                                 "(%s,%s,%s,%s,%s,%s,%s,%s,%s,%s) ;",
                                 ev.db.c_str(), ev.table.c_str(), ev.columns[0].name.c_str(),
                                 ev.columns[1].name.c_str(), ev.columns[2].name.c_str(),
                                 ev.columns[3].name.c_str(), ev.columns[4].name.c_str(),
                                 ev.columns[5].name.c_str(), ev.columns[6].name.c_str(),
                                 ev.columns[7].name.c_str(), ev.columns[8].name.c_str(),
                                 ev.columns[9].name.c_str(), r[0].c_str(), r[1].c_str(),
                                 r[2].c_str(), r[3].c_str(), r[4].c_str(), r[5].c_str(),
                                 r[6].c_str(), r[7].c_str(), r[8].c_str(), r[9].c_str());
                } else {
                    // The tag value without its quotes names the sub-table: 'city3' gives city3
                    // and so s_city3. Tags go in grp, loc order, and the value list skips columns
                    // 1 and 9, which hold them.
                    std::string name = r[1].substr(1, r[1].size() - 2);
                    n = snprintf(buf.data() + off, buf.size() - off,
                                 "INSERT INTO %s.s_%s USING %s.%s (grp,loc) TAGS (%s,%s) "
                                 "(%s,%s,%s,%s,%s,%s,%s,%s) VALUES  (%s,%s,%s,%s,%s,%s,%s,%s) ;",
                                 ev.db.c_str(), name.c_str(), ev.db.c_str(), ev.table.c_str(),
                                 r[9].c_str(), r[1].c_str(), ev.columns[0].name.c_str(),
                                 ev.columns[2].name.c_str(), ev.columns[3].name.c_str(),
                                 ev.columns[4].name.c_str(), ev.columns[5].name.c_str(),
                                 ev.columns[6].name.c_str(), ev.columns[7].name.c_str(),
                                 ev.columns[8].name.c_str(), r[0].c_str(), r[2].c_str(),
                                 r[3].c_str(), r[4].c_str(), r[5].c_str(), r[6].c_str(),
                                 r[7].c_str(), r[8].c_str());
                }
                // snprintf returns the formatted length, so the next statement starts right after
                // this one's text, overwriting its terminator.
                off += static_cast<size_t>(n);
            }
        }
        benchmark::DoNotOptimize(buf.data());
        benchmark::DoNotOptimize(off);
    }
    state.SetItemsProcessed(state.iterations() * kEvents * kRows);
    state.SetLabel(super ? "super" : "plain");
}

// Takes a copy, since nth_element reorders it; for the 100-value windows it returns the element at
// index 50.
double Median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// glibc's mallinfo2: bytes in allocated chunks plus bytes in mmapped blocks, so large allocations
// are counted too.
size_t HeapInUse() {
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// Every row carries a new loc, so the 4,000 lists of 10 rows leave n at 40,000 sub-tables in one
// sink; the two timing windows compare Execute early and late as these accumulate.
void BM_ManySubTables(benchmark::State& state) {
    constexpr int kLists = 4000, kPerList = 10, kWindow = 100;
    const std::vector<Column> cols = {{"ts"}, {"loc"}, {"v"}};
    tovrin::ParallelParseEvent handle(2);
    handle.Init();
    taos_standin_reset();
    taos_standin_set_recording(0);
    for (auto _ : state) {
        tovrin::CEventTd sink;
        StartSink(sink, true);
        // Lists stay alive until the next Parse has returned.
        std::list<BlockList> lists;
        std::vector<double> first_ns, last_ns;
        const size_t heap_before = HeapInUse();
        long n = 0;
        for (int l = 0; l < kLists; ++l) {
            lists.emplace_back(tovrin::testhost::ChunkLayout{});
            for (int e = 0; e < kPerList; ++e, ++n) {
                const std::string id = std::to_string(n);
                lists.back().Add(Insert("bench", "st", cols, {{id, "'dev" + id + "'", id}}));
            }
            handle.Parse(lists.back().list());
            // Keeps only the list just parsed and the one before it.
            if (lists.size() > 2) lists.pop_front();
            for (size_t i = 0; i < handle.sql_buf_->used_num_; ++i)
                while (!handle.sql_buf_->GetElemByPos(i)->GetState()) std::this_thread::yield();
            // Only Execute is timed; building, parsing and waiting for slots fall outside the
            // window.
            auto t0 = std::chrono::steady_clock::now();
            if (sink.Execute("ch", "bench", &handle)) {
                state.SkipWithError(sink.getErr());
                return;
            }
            const double ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - t0)
                                  .count();
            // Lists 0 to 99 fall in neither window.
            if (l >= kWindow && l < 2 * kWindow) first_ns.push_back(ns);
            if (l >= kLists - kWindow) last_ns.push_back(ns);
        }
        const size_t heap_after = HeapInUse();
        const double first = Median(first_ns), last = Median(last_ns);
        state.counters["us_per_list_first"] = first / 1000;
        state.counters["us_per_list_last"] = last / 1000;
        state.counters["last_over_first"] = last / first;
        // Divided by n, the count of rows and so of sub-tables: a growth of 40,000,000 bytes over
        // 40,000 would give 1,000 bytes each.
        state.counters["heap_per_sub_table"] =
            (static_cast<double>(heap_after) - static_cast<double>(heap_before)) / n;
        state.SetItemsProcessed(n);
        sink.Close("ch", "bench");
    }
    taos_standin_set_recording(1);
}

// Sums used_num_ - pack_pos_ over every sub-table set of every table: the rows still packed.
size_t PendingRows(const tovrin::CEventTd& sink) {
    size_t n = 0;
    for (const auto& kv : sink.dt_msgs_)
        for (const tovrin::TdTag* set : kv.second.sub_tags_)
            n += static_cast<size_t>(set->used_num_ - set->pack_pos_);
    return n;
}

// The same failing list of 1,000 inserts and one update is parsed and executed 300 times; every
// Execute must fail, or the benchmark is skipped.
void BM_RetriedFailedList(benchmark::State& state) {
    constexpr int kGood = 1000, kAttempts = 300;
    const std::vector<Column> cols = {{"ts"}, {"v"}};
    BlockList failing(tovrin::testhost::ChunkLayout{});
    for (int i = 0; i < kGood; ++i) {
        const std::string id = std::to_string(1700000000000L + i);
        failing.Add(Insert("bench", "t", cols, {{id, "1.5"}}));
    }
    failing.Add(tovrin::testhost::Update("bench", "t", cols, {{"1", "1"}}, {{"1", "2"}}));
    BlockList next(tovrin::testhost::ChunkLayout{});
    next.Add(Insert("bench", "t", cols, {{"1800000000000", "2.5"}}));
    tovrin::ParallelParseEvent handle(2);
    handle.Init();
    taos_standin_reset();
    taos_standin_set_recording(0);
    for (auto _ : state) {
        tovrin::CEventTd sink;
        StartSink(sink, false);
        size_t heap_first = 0;
        for (int a = 0; a < kAttempts; ++a) {
            handle.Parse(failing.list());
            for (size_t i = 0; i < handle.sql_buf_->used_num_; ++i)
                while (!handle.sql_buf_->GetElemByPos(i)->GetState()) std::this_thread::yield();
            if (!sink.Execute("ch", "bench", &handle)) {
                state.SkipWithError("the failing list went through");
                return;
            }
            // The baseline is taken after the first attempt, so allocations that a first run makes
            // are not counted as growth.
            if (a == 0) heap_first = HeapInUse();
        }
        const size_t heap_last = HeapInUse();
        state.counters["heap_growth_mb"] =
            (static_cast<double>(heap_last) - static_cast<double>(heap_first)) / (1 << 20);
        state.counters["pending_rows"] = static_cast<double>(PendingRows(sink));
        // The query count before the last list, so inserts_after counts only the statements its
        // Execute sends.
        const size_t before = taos_standin_query_count();
        handle.Parse(next.list());
        while (!handle.sql_buf_->GetElemByPos(0)->GetState()) std::this_thread::yield();
        if (sink.Execute("ch", "bench", &handle)) {
            state.SkipWithError(sink.getErr());
            return;
        }
        state.counters["inserts_after"] = static_cast<double>(taos_standin_query_count() - before);
        sink.Close("ch", "bench");
    }
    taos_standin_set_recording(1);
}

// Benchmarks run in the order registered here; the two single-iteration ones report their counters
// once.
BENCHMARK(BM_Execute)->Arg(0)->Arg(1);
BENCHMARK(BM_RetriedFailedList)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManySubTables)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build)->Arg(0)->Arg(1);
BENCHMARK(BM_Snprintf)->Arg(0)->Arg(1);

}  // namespace

// Provides main, which parses the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
