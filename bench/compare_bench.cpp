// Rows verified per second by CompareData for tables of 100,000 and
// 1,000,000 rows with a primary key, one source and two targets on loopback,
// next to the floor of the algorithm: a minimal C loop that streams the same
// source statement (the whole table in key order) and sends the same per-row
// key lookups through the same client library.  A scan whose cost per row
// does not grow with the table verifies the larger table at about the rate
// of the smaller one.
//
// Also the handler reads the source server makes per row while CompareData
// checks a table of 40,000 rows for each shape of key: INT, ENUM, FLOAT,
// (a DESC, b), a SET of 12 members, a CHAR key of a NO PAD collation, a
// MEMORY table's HASH primary key, and a table whose smallest unique index
// is IGNORED (from the server's Handler_read% counters, which only this
// program's sessions move).  The MEMORY table is not read in key-order
// pages: read by one statement, it costs one read per row and is held for
// the whole check.
//
// And the peak memory of the process (resident set, sampled every
// millisecond) above what it held before, and the rows the source sent, while
// CompareData checks a keyed table of 400 rows of 512 KB, and one of 64 small
// rows followed by 200 rows of 512 KB (the first page's rows say nothing of
// the rows after them).
//
// And what a check holds on the source: a change of a table's definition
// (ALTER TABLE ... COMMENT) sent to the source 3 s into the check of a keyed
// table of 200,000 rows of 250 bytes and of a key-less table of 8,000 rows
// of 2 KB, and an instant ALTER TABLE ... ADD COLUMN 3 s into the check of
// the keyed table of 1,000,000 rows, with an application's read of the table
// sent 0.1 s behind it: how long each waited, and the table's verdict.
//
// The program starts its own three MariaDB servers with the test fixture's
// script (under the build tree) and stops them when it ends.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "sync_globals.h"
#include "table_compare.h"

namespace {

constexpr int kSmallRows = 100000;
constexpr int kLargeRows = 1000000;
constexpr int kKeyedRows = 40000;
constexpr int kLargeRowRows = 400;
constexpr int kLargeRowBytes = 512 * 1024;
constexpr int kMixedSmallRows = 64;
constexpr int kMixedWideRows = 200;

// The tables of BM_SourceReadsPerRow: name, columns, values from seq.
struct KeyShape {
    const char* table;
    const char* columns;
    const char* values;
    const char* engine = "InnoDB";
};
const KeyShape kKeyShapes[] = {
    {"int_key", "n INT NOT NULL PRIMARY KEY, v VARCHAR(16)", "seq, CONCAT('v', seq)"},
    {"enum_key", "e ENUM('z','a','m') NOT NULL, n INT NOT NULL, v VARCHAR(16), PRIMARY KEY (e, n)",
     "ELT(seq % 3 + 1, 'z', 'a', 'm'), seq, CONCAT('v', seq)"},
    {"float_key", "k FLOAT NOT NULL PRIMARY KEY, v VARCHAR(16)", "seq / 10 + 0.1, CONCAT('v', seq)"},
    {"desc_key", "a INT NOT NULL, b INT NOT NULL, v VARCHAR(16), PRIMARY KEY (a DESC, b)",
     "seq % 7, seq, CONCAT('v', seq)"},
    {"set12_key",
     "s SET('m','l','k','j','i','h','g','f','e','d','c','b') NOT NULL, n INT NOT NULL,"
     " v VARCHAR(16), PRIMARY KEY (s, n)",
     "seq % 4096, seq, CONCAT('v', seq)"},
    {"char_nopad_key",
     "k CHAR(12) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL PRIMARY KEY,"
     " v VARCHAR(16)",
     "CONCAT('k', CHAR(9 USING utf8mb4), LPAD(seq, 6, '0')), CONCAT('v', seq)"},
    {"memory_hash_key", "n INT NOT NULL PRIMARY KEY, v VARCHAR(16)", "seq, CONCAT('v', seq)",
     "MEMORY"},
    {"ignored_key",
     "a INT NOT NULL, b INT NOT NULL, c INT NOT NULL, v VARCHAR(16), UNIQUE KEY u1 (a, b),"
     " UNIQUE KEY u2 (c) IGNORED",
     "seq % 7, seq, seq, CONCAT('v', seq)"},
};
constexpr int kHoldKeyedRows = 200000;
constexpr int kHoldKeylessRows = 8000;

struct Servers {
    std::string host, user, password;
    std::vector<unsigned> ports;
};

Servers g_servers;
// Rows per second by table size.
std::map<int, double> g_compare_rate;
std::map<int, double> g_loop_rate;

std::string TableName(int rows) { return "bench_cmp.t" + std::to_string(rows); }

std::string FixtureDir() { return std::string(TOVRIN_BINARY_DIR) + "/bench/mariadb"; }
std::string FixtureScript() {
    return std::string(TOVRIN_SOURCE_DIR) + "/tests/fixtures/mariadb.sh";
}

Servers StartServers() {
    std::string cmd = "bash '" + FixtureScript() + "' start '" + FixtureDir() + "' 3";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("could not start MariaDB servers");
    std::ifstream in(FixtureDir() + "/servers.env");
    std::map<std::string, std::string> kv;
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    Servers s{kv["MARIADB_HOST"], kv["MARIADB_USER"], kv["MARIADB_PASSWORD"], {}};
    for (int i = 0; i < 3; ++i) {
        s.ports.push_back(static_cast<unsigned>(std::stoul(kv["MARIADB_PORT_" + std::to_string(i)])));
    }
    return s;
}

void StopServers() {
    std::string cmd = "bash '" + FixtureScript() + "' stop '" + FixtureDir() + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "stopping the servers failed\n");
}

MYSQL* Connect(unsigned server) {
    MYSQL* m = mysql_init(nullptr);
    if (mysql_real_connect(m, g_servers.host.c_str(), g_servers.user.c_str(),
                           g_servers.password.c_str(), nullptr, g_servers.ports[server], nullptr,
                           CLIENT_MULTI_STATEMENTS) == nullptr) {
        throw std::runtime_error(std::string("connect failed: ") + mysql_error(m));
    }
    return m;
}

void Exec(MYSQL* m, const std::string& sql) {
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
        throw std::runtime_error(std::string("statement failed: ") + mysql_error(m));
    }
    do {
        MYSQL_RES* r = mysql_store_result(m);
        if (r) mysql_free_result(r);
    } while (mysql_next_result(m) == 0);
}

// COMPARE_BENCH_NO_LARGE set: the table of 1,000,000 rows is not loaded (for
// runs filtered to the other benchmarks).
bool SkipLargeTable() { return std::getenv("COMPARE_BENCH_NO_LARGE") != nullptr; }

// Both tables on every server, the servers loaded side by side.
void LoadTables() {
    std::vector<std::thread> loaders;
    std::vector<std::string> errors(3);
    for (unsigned i = 0; i < 3; ++i) {
        loaders.emplace_back([i, &errors] {
            try {
                MYSQL* m = Connect(i);
                Exec(m, "DROP DATABASE IF EXISTS bench_cmp; CREATE DATABASE bench_cmp");
                for (int rows : {kSmallRows, kLargeRows}) {
                    if (rows == kLargeRows && SkipLargeTable()) continue;
                    const std::string t = TableName(rows);
                    Exec(m, "CREATE TABLE " + t + " (id INT PRIMARY KEY, name VARCHAR(32),"
                            " amount DECIMAL(10,2), at DATETIME, note VARCHAR(64));"
                            "INSERT INTO " + t + " SELECT seq, CONCAT('name-', seq), seq / 100,"
                            " '2024-01-01 00:00:00' + INTERVAL seq SECOND, IF(seq % 7 = 0, NULL,"
                            " REPEAT('n', seq % 50)) FROM bench_cmp.seq_1_to_" +
                                std::to_string(rows));
                }
                // One table per shape of key.
                for (const KeyShape& shape : kKeyShapes) {
                    const std::string t = std::string("bench_cmp.") + shape.table;
                    Exec(m, "SET SESSION max_heap_table_size=268435456;"
                            "CREATE TABLE " + t + " (" + shape.columns + ") ENGINE=" + shape.engine + ";"
                            "INSERT INTO " + t + " SELECT " + shape.values +
                            " FROM bench_cmp.seq_1_to_" + std::to_string(kKeyedRows));
                }
                // Keyed rows of 512 KB.
                Exec(m, "CREATE TABLE bench_cmp.large_rows (id INT PRIMARY KEY, b LONGBLOB);"
                        "INSERT INTO bench_cmp.large_rows SELECT seq, REPEAT(CHAR(65 + seq % 26), " +
                            std::to_string(kLargeRowBytes) + ") FROM bench_cmp.seq_1_to_" +
                            std::to_string(kLargeRowRows));
                // Small rows, then rows of 512 KB.
                Exec(m, "CREATE TABLE bench_cmp.mixed_rows (id INT PRIMARY KEY, b LONGBLOB);"
                        "INSERT INTO bench_cmp.mixed_rows SELECT seq, IF(seq <= " +
                            std::to_string(kMixedSmallRows) + ", 'small', REPEAT('w', " +
                            std::to_string(kLargeRowBytes) + ")) FROM bench_cmp.seq_1_to_" +
                            std::to_string(kMixedSmallRows + kMixedWideRows));
                // The tables a definition change is sent to during the check.
                Exec(m, "CREATE TABLE bench_cmp.hold_keyed (id INT PRIMARY KEY, v VARCHAR(250));"
                        "INSERT INTO bench_cmp.hold_keyed SELECT seq, REPEAT('v', 240)"
                        " FROM bench_cmp.seq_1_to_" + std::to_string(kHoldKeyedRows) + ";"
                        "CREATE TABLE bench_cmp.hold_keyless (id INT, v VARCHAR(2048));"
                        "INSERT INTO bench_cmp.hold_keyless SELECT seq, REPEAT('v', 2000)"
                        " FROM bench_cmp.seq_1_to_" + std::to_string(kHoldKeylessRows));
                // Read every table once, so that the first case measured
                // does not pay alone for the caches the load left cold.
                for (int rows : {kLargeRows, kSmallRows}) {
                    if (rows == kLargeRows && SkipLargeTable()) continue;
                    Exec(m, "SELECT COUNT(*), SUM(LENGTH(note)) FROM " + TableName(rows));
                }
                mysql_close(m);
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    }
    for (std::thread& t : loaders) t.join();
    for (const std::string& e : errors) {
        if (!e.empty()) throw std::runtime_error(e);
    }
}

// The floor: the same source statement and one key lookup per row on each
// target, result read and dropped; no comparison.
void BM_MinimalCLoop(benchmark::State& state) {
    const int rows_expected = static_cast<int>(state.range(0));
    const std::string table = TableName(rows_expected);
    MYSQL* src = Connect(0);
    MYSQL* dst[2] = {Connect(1), Connect(2)};
    char stmt[256];
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        long rows = 0;
        int n = std::snprintf(stmt, sizeof(stmt), "SELECT * FROM %s ORDER BY id", table.c_str());
        if (mysql_real_query(src, stmt, static_cast<unsigned long>(n)) != 0) {
            state.SkipWithError(mysql_error(src));
            return;
        }
        MYSQL_RES* stream = mysql_use_result(src);
        while (MYSQL_ROW row = mysql_fetch_row(stream)) {
            n = std::snprintf(stmt, sizeof(stmt), "SELECT * FROM %s WHERE id=%s", table.c_str(),
                              row[0]);
            for (MYSQL* d : dst) {
                if (mysql_real_query(d, stmt, static_cast<unsigned long>(n)) != 0) {
                    state.SkipWithError(mysql_error(d));
                    return;
                }
                MYSQL_RES* r = mysql_store_result(d);
                if (r == nullptr || mysql_num_rows(r) != 1) {
                    state.SkipWithError("lookup found no row");
                    return;
                }
                mysql_free_result(r);
            }
            ++rows;
        }
        mysql_free_result(stream);
        if (rows != rows_expected) state.SkipWithError("not every row was read");
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_loop_rate[rows_expected] =
        static_cast<double>(rows_expected) * static_cast<double>(state.iterations()) / seconds;
    state.counters["rows_per_second"] =
        benchmark::Counter(rows_expected, benchmark::Counter::kIsIterationInvariantRate);
    mysql_close(src);
    for (MYSQL* d : dst) mysql_close(d);
}

// Server 0 the source, servers 1 and 2 the targets.
void UseBenchServers() {
    src_db_param = SqlParam(g_servers.host + ":" + std::to_string(g_servers.ports[0]),
                            g_servers.user, g_servers.password, "", false);
    dst_db_params.clear();
    for (unsigned i = 1; i < 3; ++i) {
        dst_db_params.emplace_back(g_servers.host + ":" + std::to_string(g_servers.ports[i]),
                                   g_servers.user, g_servers.password, "", false);
    }
}

void BM_CompareData(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    UseBenchServers();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (CompareData(TableName(rows))) state.SkipWithError("the table failed its comparison");
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_compare_rate[rows] = static_cast<double>(rows) * static_cast<double>(state.iterations()) / seconds;
    state.counters["rows_per_second"] =
        benchmark::Counter(rows, benchmark::Counter::kIsIterationInvariantRate);
}

// The sum of the source server's Handler_read% counters.
double SourceHandlerReads(MYSQL* m) {
    const char* sql = "SHOW GLOBAL STATUS LIKE 'Handler_read%'";
    if (mysql_real_query(m, sql, std::strlen(sql)) != 0) {
        throw std::runtime_error(std::string("statement failed: ") + mysql_error(m));
    }
    MYSQL_RES* r = mysql_store_result(m);
    double sum = 0;
    while (MYSQL_ROW row = mysql_fetch_row(r)) sum += std::atof(row[1]);
    mysql_free_result(r);
    return sum;
}

// Handler reads on the source per row of a keyed table while CompareData
// checks it, for the key shape kKeyShapes[arg].
void BM_SourceReadsPerRow(benchmark::State& state) {
    const KeyShape& shape = kKeyShapes[state.range(0)];
    const std::string table = std::string("bench_cmp.") + shape.table;
    state.SetLabel(shape.table);
    UseBenchServers();
    MYSQL* admin = Connect(0);
    double reads = 0;
    for (auto _ : state) {
        const double before = SourceHandlerReads(admin);
        if (CompareData(table)) state.SkipWithError("the table failed its comparison");
        reads += SourceHandlerReads(admin) - before;
    }
    state.counters["source_reads_per_row"] =
        reads / static_cast<double>(state.iterations()) / kKeyedRows;
    mysql_close(admin);
}

// The process's resident set in bytes.
long ResidentBytes() {
    std::ifstream in("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    in >> pages >> resident;
    return resident * 4096;
}

// The source server's Rows_sent counter (every session's, only this
// program's sessions move it).
double SourceRowsSent(MYSQL* m) {
    const char* sql = "SHOW GLOBAL STATUS LIKE 'Rows_sent'";
    if (mysql_real_query(m, sql, std::strlen(sql)) != 0) {
        throw std::runtime_error(std::string("statement failed: ") + mysql_error(m));
    }
    MYSQL_RES* r = mysql_store_result(m);
    double sent = 0;
    if (MYSQL_ROW row = mysql_fetch_row(r)) sent = std::atof(row[1]);
    mysql_free_result(r);
    return sent;
}

// The process's peak resident set above what it held before, and the rows
// the source sent, while CompareData checks a table of rows of 512 KB (0),
// or of small rows followed by rows of 512 KB (1).
void BM_PeakMemoryLargeRows(benchmark::State& state) {
    const bool mixed = state.range(0) == 1;
    const char* table = mixed ? "bench_cmp.mixed_rows" : "bench_cmp.large_rows";
    const int rows = mixed ? kMixedSmallRows + kMixedWideRows : kLargeRowRows;
    state.SetLabel(mixed ? "mixed_rows" : "large_rows");
    UseBenchServers();
    MYSQL* admin = Connect(0);
    for (auto _ : state) {
        const long before = ResidentBytes();
        std::atomic<bool> done{false};
        long peak = before;
        std::thread sampler([&] {
            while (!done.load()) {
                peak = std::max(peak, ResidentBytes());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // Less the one row of each SHOW STATUS.
        const double sent_before = SourceRowsSent(admin) + 1;
        const bool failed = CompareData(table);
        const double sent = SourceRowsSent(admin) - sent_before;
        done = true;
        sampler.join();
        if (failed) state.SkipWithError("the table failed its comparison");
        state.counters["peak_rss_growth_mb"] = static_cast<double>(peak - before) / 1048576.0;
        state.counters["source_rows_sent"] = sent;
        std::printf("%s, %d rows: peak resident set %.1f MB above the %.1f MB before;"
                    " the source sent %.0f rows\n",
                    mixed ? "mixed_rows" : "large_rows", rows,
                    static_cast<double>(peak - before) / 1048576.0,
                    static_cast<double>(before) / 1048576.0, sent);
    }
    mysql_close(admin);
}

// Seconds `sql` took on server `server`.
double TimedExec(unsigned server, const std::string& sql) {
    MYSQL* m = Connect(server);
    const auto start = std::chrono::steady_clock::now();
    Exec(m, sql);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    mysql_close(m);
    return seconds;
}

// A definition change 3 s into the check: 0 a comment on the keyed table,
// 1 on the key-less one, 2 a column added to the large keyed table (taken
// away again after the check).
void BM_DefinitionChangeDuringCheck(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const std::string table = which == 0   ? "bench_cmp.hold_keyed"
                              : which == 1 ? "bench_cmp.hold_keyless"
                                           : TableName(kLargeRows);
    const std::string change = which == 2 ? " ADD COLUMN added_during_check INT"
                                          : " COMMENT 'changed during the check'";
    UseBenchServers();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto check = std::async(std::launch::async, [&table] { return CompareData(table); });
        std::this_thread::sleep_for(std::chrono::seconds(3));
        auto alter = std::async(std::launch::async, [&table, &change] {
            return TimedExec(0, "ALTER TABLE " + table + change);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double read = TimedExec(0, "SELECT id FROM " + table + " LIMIT 1");
        const double alter_seconds = alter.get();
        const bool failed = check.get();
        if (which == 2) TimedExec(0, "ALTER TABLE " + table + " DROP COLUMN added_during_check");
        const double check_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["alter_wait_s"] = alter_seconds;
        state.counters["app_read_wait_s"] = read;
        state.counters["check_s"] = check_seconds;
        state.counters["table_failed"] = failed ? 1 : 0;
        std::printf("%s: ALTER took %.2f s, the application's read behind it %.2f s, the check"
                    " %.1f s, verdict: %s\n",
                    table.c_str(), alter_seconds, read, check_seconds,
                    failed ? "check failed" : "check ok");
    }
}

// One pass over the large table takes about a minute; two over the small one.
BENCHMARK(BM_MinimalCLoop)->Arg(kSmallRows)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_CompareData)->Arg(kSmallRows)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_MinimalCLoop)->Arg(kLargeRows)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CompareData)->Arg(kLargeRows)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SourceReadsPerRow)->DenseRange(0, sizeof(kKeyShapes) / sizeof(kKeyShapes[0]) - 1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PeakMemoryLargeRows)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DefinitionChangeDuringCheck)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    mysql_library_init(0, nullptr, nullptr);
    asynclog::initialize(asynclog::GuaranteedLogger(), std::string(TOVRIN_BINARY_DIR) + "/bench",
                         "/compare_bench", 500);
    int status = 0;
    try {
        g_servers = StartServers();
        LoadTables();
        benchmark::RunSpecifiedBenchmarks();
        for (const auto& [rows, rate] : g_compare_rate) {
            if (g_loop_rate.count(rows) == 0 || g_loop_rate[rows] <= 0) continue;
            std::printf("%d rows: CompareData %.0f rows/s, minimal C loop %.0f rows/s, ratio %.3f\n",
                        rows, rate, g_loop_rate[rows], rate / g_loop_rate[rows]);
        }
        if (g_compare_rate[kSmallRows] > 0 && g_compare_rate[kLargeRows] > 0) {
            std::printf("CompareData rate at %d rows / at %d rows: %.3f\n", kLargeRows,
                        kSmallRows, g_compare_rate[kLargeRows] / g_compare_rate[kSmallRows]);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "compare_bench: %s\n", e.what());
        status = 1;
    }
    StopServers();
    benchmark::Shutdown();
    mysql_library_end();
    return status;
}
