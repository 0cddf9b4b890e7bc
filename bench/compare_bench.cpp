// Rows verified per second by CompareData for a 100,000-row table with a
// primary key, one source and two targets on loopback, next to the floor
// of the algorithm: a minimal C loop that streams the same pages and sends
// the same per-row key lookups through the same client library.
//
// The program starts its own three MariaDB servers with the test fixture's
// script (under the build tree) and stops them when it ends.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/log.h"
#include "sync_audit.h"

namespace {

constexpr int kRows = 100000;
const char* const kTable = "bench_cmp.t";

struct Servers {
    std::string host, user, password;
    std::vector<unsigned> ports;
};

Servers g_servers;
double g_compare_rate = 0;
double g_loop_rate = 0;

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

void LoadTable() {
    for (unsigned i = 0; i < 3; ++i) {
        MYSQL* m = Connect(i);
        Exec(m, "DROP DATABASE IF EXISTS bench_cmp; CREATE DATABASE bench_cmp;"
                "CREATE TABLE bench_cmp.t (id INT PRIMARY KEY, name VARCHAR(32),"
                " amount DECIMAL(10,2), at DATETIME, note VARCHAR(64));"
                "INSERT INTO bench_cmp.t SELECT seq, CONCAT('name-', seq), seq / 100,"
                " '2024-01-01 00:00:00' + INTERVAL seq SECOND, IF(seq % 7 = 0, NULL,"
                " REPEAT('n', seq % 50)) FROM bench_cmp.seq_1_to_" +
                    std::to_string(kRows));
        mysql_close(m);
    }
}

// The floor: the same page statements on the source and one key lookup per
// row on each target, result read and dropped; no comparison.
void BM_MinimalCLoop(benchmark::State& state) {
    MYSQL* src = Connect(0);
    MYSQL* dst[2] = {Connect(1), Connect(2)};
    char stmt[256];
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        long rows = 0;
        for (unsigned pos = 0; pos <= static_cast<unsigned>(kRows); pos += 1000) {
            int n = std::snprintf(stmt, sizeof(stmt), "SELECT * FROM %s limit %u, 1000", kTable, pos);
            if (mysql_real_query(src, stmt, static_cast<unsigned long>(n)) != 0) {
                state.SkipWithError(mysql_error(src));
                return;
            }
            MYSQL_RES* page = mysql_use_result(src);
            while (MYSQL_ROW row = mysql_fetch_row(page)) {
                n = std::snprintf(stmt, sizeof(stmt), "SELECT * FROM %s WHERE id=%s", kTable, row[0]);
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
            mysql_free_result(page);
        }
        if (rows != kRows) state.SkipWithError("not every row was read");
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_loop_rate = static_cast<double>(kRows) * static_cast<double>(state.iterations()) / seconds;
    state.counters["rows_per_second"] =
        benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
    mysql_close(src);
    for (MYSQL* d : dst) mysql_close(d);
}

void BM_CompareData(benchmark::State& state) {
    src_db_param = SqlParam(g_servers.host + ":" + std::to_string(g_servers.ports[0]),
                            g_servers.user, g_servers.password, "", false);
    dst_db_params.clear();
    for (unsigned i = 1; i < 3; ++i) {
        dst_db_params.emplace_back(g_servers.host + ":" + std::to_string(g_servers.ports[i]),
                                   g_servers.user, g_servers.password, "", false);
    }
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (CompareData(kTable)) state.SkipWithError("the table failed its comparison");
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_compare_rate = static_cast<double>(kRows) * static_cast<double>(state.iterations()) / seconds;
    state.counters["rows_per_second"] =
        benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_MinimalCLoop)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_CompareData)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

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
        LoadTable();
        benchmark::RunSpecifiedBenchmarks();
        if (g_loop_rate > 0 && g_compare_rate > 0) {
            std::printf("CompareData: %.0f rows/s, minimal C loop: %.0f rows/s, ratio %.3f\n",
                        g_compare_rate, g_loop_rate, g_compare_rate / g_loop_rate);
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
