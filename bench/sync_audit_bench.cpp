// End-to-end wall time of sync_audit verifying 12 tables of 50,000 rows (one
// source, two targets) with 1, 2, 4 and 8 compare threads.
//
// The program starts three MariaDB servers of its own (with the test
// fixture's script, under the build tree), loads the tables, answers the
// CDC host queries with the fake CDC host, and runs sync_audit as a process
// once per iteration.  After the runs it prints rows per second and the
// speed-up against one thread.
//
//   sync_audit_bench [--rows=N] [--tables=N] [google benchmark flags]
#include <fcntl.h>
#include <mysql.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "fixtures/mariadb_sql.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The process environment, passed unchanged to every child started by posix_spawn.
extern char** environ;

namespace {

// Defaults for the row and table counts; main replaces them from --rows= and --tables= before any
// benchmark runs.
int g_rows = 50000;
int g_tables = 12;
const char kDb[] = "sa_bench";

// Filled from servers.env; ports[0] is the job's metadata server and ports[1] and ports[2] are the
// two sink targets.
struct Servers {
    std::string host, user, password;
    std::vector<unsigned> ports;
};

std::string BenchDir() { return std::string(TOVRIN_BINARY_DIR) + "/bench/sync_audit_bench.data"; }

// Reads the whole file as bytes; a file that cannot be opened yields an empty string rather than
// an error.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs argv[0] as a path, since posix_spawn does no PATH search, with stdout and stderr both sent
// to out_file, truncated first. In the foreground it returns the exit status, or 128 plus the
// signal number, so a child killed by signal 9 gives 137. With background set it stores the pid
// and returns 0 at once, and the caller must reap it.
int RunCommand(const std::vector<std::string>& args, const std::string& out_file = "/dev/null",
               pid_t* background = nullptr) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    if (background != nullptr) {
        *background = pid;
        return 0;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts three servers with the fixture script, then parses its KEY=VALUE output; splitting at the
// first '=' keeps any '=' inside a value. A missing port key makes stoul throw, which main
// reports.
Servers StartServers() {
    const std::string dir = BenchDir() + "/mariadb";
    const std::string script = std::string(TOVRIN_SOURCE_DIR) + "/tests/fixtures/mariadb.sh";
    if (RunCommand({"/bin/bash", script, "start", dir, "3"}, BenchDir() + "/mariadb-start.log") != 0) {
        throw std::runtime_error("MariaDB servers did not start; see " + BenchDir() + "/mariadb-start.log");
    }
    std::map<std::string, std::string> kv;
    std::istringstream in(ReadFile(dir + "/servers.env"));
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    Servers s;
    s.host = kv["MARIADB_HOST"];
    s.user = kv["MARIADB_USER"];
    s.password = kv["MARIADB_PASSWORD"];
    for (int i = 0; i < 3; ++i) s.ports.push_back(std::stoul(kv["MARIADB_PORT_" + std::to_string(i)]));
    return s;
}

void StopServers() {
    const std::string script = std::string(TOVRIN_SOURCE_DIR) + "/tests/fixtures/mariadb.sh";
    // The exit status is ignored; main calls this on both its success and failure paths.
    RunCommand({"/bin/bash", script, "stop", BenchDir() + "/mariadb"});
}

void Exec(const Servers& s, unsigned server, const std::string& sql) {
    // ports.at throws for an index past the three servers instead of reading out of range.
    std::string error = RunSqlOnServer(s.host, s.user, s.password, s.ports.at(server), sql);
    if (!error.empty()) throw std::runtime_error(error);
}

// The same rows on all three servers, loaded in parallel.
void LoadTables(const Servers& s) {
    // One multi-statement script per server; dropping the database first makes every run start
    // from the same contents.
    std::string sql = std::string("DROP DATABASE IF EXISTS ") + kDb + "; CREATE DATABASE " + kDb +
                      "; USE " + kDb + ";";
    for (int t = 0; t < g_tables; ++t) {
        const std::string name = "t" + std::to_string(t);
        // Rows come from MariaDB's seq_1_to_N sequence table: for seq = 25 the row is (25,
        // 'name-25', 31.25, 25 x's), and every tenth row has a NULL note.
        sql += "CREATE TABLE " + name +
               " (id INT PRIMARY KEY, name VARCHAR(32), amount DECIMAL(12,2), note TEXT NULL);"
               "INSERT INTO " + name + " SELECT seq, CONCAT('name-', seq), seq * 1.25,"
               " IF(seq % 10 = 0, NULL, REPEAT('x', seq % 40)) FROM seq_1_to_" +
               std::to_string(g_rows) + ";";
    }
    std::vector<std::thread> loaders;
    // Each thread writes only its own slot, so no lock is needed; the slots are checked after
    // every thread is joined, and the first error found is thrown.
    std::vector<std::string> errors(3);
    for (unsigned i = 0; i < 3; ++i) {
        loaders.emplace_back([&, i] {
            try {
                Exec(s, i, sql);
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    }
    for (auto& t : loaders) t.join();
    for (const auto& e : errors) {
        if (!e.empty()) throw std::runtime_error("loading tables: " + e);
    }
}

// Quotes a string for JSON, escaping only double quotes and backslashes: a"b becomes "a\"b".
std::string JsonStr(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\"";
}

std::string SqlSink(const Servers& s, unsigned i) {
    const std::string param = "{\"hostaddr\":" + JsonStr(s.host) + ",\"port\":" +
                              JsonStr(std::to_string(s.ports[i])) + ",\"user\":" + JsonStr(s.user) +
                              ",\"password\":" + JsonStr(s.password) + "}";
    // plugin_param is a JSON string holding JSON, so the parameter object is escaped a second time
    // by JsonStr.
    return "{\"plugin_name\":\"sql_sink\",\"plugin_param\":" + JsonStr(param) + "}";
}

// The fake CDC host, serving one job over every table.
class CdcHost {
public:
    // Writes a one-job config over the three servers, starts the Python fixture in the background
    // and waits up to 600 x 50 ms = 30 s for its port file. dump_tables is comma-separated, e.g.
    // sa_bench.t0,sa_bench.t1.
    explicit CdcHost(const Servers& s) {
        dir_ = BenchDir() + "/cdc_host";
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::string tables;
        for (int t = 0; t < g_tables; ++t) {
            tables += std::string(t ? "," : "") + kDb + ".t" + std::to_string(t);
        }
        const std::string job = "{\"job_id\":\"bench\",\"is_tovrin\":\"0\",\"output_plugins\":[" +
                                SqlSink(s, 1) + "," + SqlSink(s, 2) + "],\"metadb\":" +
                                JsonStr(s.host + ":" + std::to_string(s.ports[0])) +
                                ",\"meta_user\":" + JsonStr(s.user) + ",\"meta_passwd\":" +
                                JsonStr(s.password) + ",\"dump_tables\":" + JsonStr(tables) + "}";
        std::ofstream(dir_ + "/config.json") << "{\"list_dump_jobs\":{\"jobs\":[" << job << "]}}";
        const std::string script = std::string(TOVRIN_SOURCE_DIR) + "/tests/fixtures/cdc_host.py";
        RunCommand({"/usr/bin/python3", script, dir_}, dir_ + "/stdout", &pid_);
        for (int i = 0; i < 600 && !std::filesystem::exists(dir_ + "/port"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        address_ = "127.0.0.1:" + ReadFile(dir_ + "/port");
    }
    // SIGTERM, then waitpid reaps the background child so it does not outlive the benchmark.
    ~CdcHost() {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
    const std::string& Address() const { return address_; }

private:
    std::string dir_;
    std::string address_;
    pid_t pid_ = -1;
};

// Point at locals of main and are valid only while RunSpecifiedBenchmarks runs.
Servers* g_servers = nullptr;
CdcHost* g_host = nullptr;
std::map<int, double> g_seconds;  // thread count -> wall time of the last run

// Counts matching lines over every file in dir; a line that contains the text twice still counts
// once.
size_t CountLines(const std::string& dir, const std::string& text) {
    size_t n = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
        std::istringstream in(ReadFile(f.path().string()));
        std::string line;
        while (std::getline(in, line)) {
            if (line.find(text) != std::string::npos) ++n;
        }
    }
    return n;
}

// Times the whole sync_audit process with steady_clock and reports it as manual time. A run counts
// only if the exit status is 0 and exactly g_tables lines report a check ok; otherwise the
// benchmark is skipped and the loop stops.
void BM_SyncAudit(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const std::string dir = BenchDir() + "/result-" + std::to_string(threads);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        auto start = std::chrono::steady_clock::now();
        int rc = RunCommand({SYNC_AUDIT_PATH, "--cdc_server_iplist=" + g_host->Address(),
                             "--job_id=bench", "--scan_result_log=" + dir,
                             "--thread_num=" + std::to_string(threads)},
                            dir + ".out");
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(secs);
        g_seconds[threads] = secs;
        const size_t ok = CountLines(dir, " check ok ...");
        if (rc != 0 || ok != static_cast<size_t>(g_tables)) {
            state.SkipWithError(("sync_audit exit " + std::to_string(rc) + ", " + std::to_string(ok) +
                                 " tables ok; see " + dir).c_str());
            break;
        }
    }
    // The kIsRate counter divides rows by the measured time; with the defaults one iteration
    // covers 12 x 50,000 = 600,000 rows.
    const double rows = static_cast<double>(g_rows) * g_tables;
    state.counters["rows_per_s"] =
        benchmark::Counter(rows * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["threads"] = threads;
}

BENCHMARK(BM_SyncAudit)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Iterations(1)->Unit(
    benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        // Custom flags are removed before benchmark::Initialize sees the rest; argv[0] is kept
        // because i starts at 0, and atoi gives 0 for a non-numeric value.
        if (a.rfind("--rows=", 0) == 0) {
            g_rows = std::atoi(a.c_str() + 7);
        } else if (a.rfind("--tables=", 0) == 0) {
            g_tables = std::atoi(a.c_str() + 9);
        } else {
            rest.push_back(argv[i]);
        }
    }
    int rest_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());

    std::filesystem::create_directories(BenchDir());
    mysql_library_init(0, nullptr, nullptr);
    int status = 0;
    try {
        Servers servers = StartServers();
        g_servers = &servers;
        LoadTables(servers);
        {
            CdcHost host(servers);
            g_host = &host;
            benchmark::RunSpecifiedBenchmarks();
            g_host = nullptr;
        }
        const double rows = static_cast<double>(g_rows) * g_tables;
        std::printf("\n%d tables x %d rows, one source and two targets, %u cores\n", g_tables, g_rows,
                    std::thread::hardware_concurrency());
        std::printf("%8s %10s %14s %9s %14s\n", "threads", "seconds", "rows/s", "speed-up",
                    "ideal (blocks)");
        // With no one-thread run, for instance when a filter excludes it, the speed-up column
        // prints 0.
        const double base = g_seconds.count(1) ? g_seconds[1] : 0;
        for (const auto& [threads, secs] : g_seconds) {
            // The largest block decides the wall time: ceil-like split of
            // n / threads + 1 tables per thread.
            const int delta = g_tables / threads + 1;
            // With 12 tables, 1 thread gives delta 13, capped at 12, ideal 1; 4 threads give 4,
            // ideal 3; 8 threads give 2, ideal 6.
            const int largest = std::min(delta, g_tables);
            std::printf("%8d %10.2f %14.0f %9.2f %14.2f\n", threads, secs, rows / secs,
                        base > 0 ? base / secs : 0.0, static_cast<double>(g_tables) / largest);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sync_audit_bench: %s\n", e.what());
        status = 1;
    }
    StopServers();
    benchmark::Shutdown();
    return status;
}
