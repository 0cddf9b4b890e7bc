// sync_audit: checks that every row of a dump job's source tables is present
// unchanged in each of the job's SQL targets.  It asks the CDC host for the
// job, compares the tables in parallel threads and writes its verdicts to a
// result log; it changes nothing anywhere.
#include <fcntl.h>
#include <mysql.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/program_options.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cdc_query.h"
#include "common/util.h"
#include "log/log.h"
#include "log_text.h"
#include "mysql_connect.h"
#include "sync_globals.h"
#include "table_compare.h"
#include "table_list.h"

namespace po = boost::program_options;

namespace {

// Why the result log could not be written into `dir`; empty when it can.
// The run's verdicts go nowhere else, so a run that cannot keep them does
// not start.  Writing is tried with a file that has no name (or, where the
// file system has no such files, one that is removed at once).
std::string ResultDirectoryProblem(const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return "does not exist";
        return std::string("cannot be read: ") + std::strerror(errno);
    }
    if (!S_ISDIR(st.st_mode)) return "is not a directory";
    int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        const std::string probe = dir + "/.sync_audit-" + std::to_string(getpid());
        fd = open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) unlink(probe.c_str());
    }
    if (fd < 0) return std::string("is not writable: ") + std::strerror(errno);
    close(fd);
    return std::string();
}

// Compares the tables at positions pos .. pos + delta - 1 of compare_dts (cut
// at its end), one after the other, and logs one verdict line for each.
void CompareSyncData(int pos, int delta) {
    const size_t size = compare_dts.size();
    // A negative start reads as a huge unsigned one and returns here.
    if (static_cast<uint64_t>(static_cast<int64_t>(pos)) > size) return;
    for (int i = 0; i < delta; ++i) {
        const size_t at = static_cast<size_t>(pos) + static_cast<size_t>(i);
        if (at >= size) return;
        const std::string& dt = compare_dts[at];
        // Names can hold any character: shown escaped, so that one cannot
        // add a line (a forged verdict) to the result log.
        const std::string shown = LoggableText(dt);
        LOG_INFO << "compare db.table: " << shown;
        if (CompareData(dt)) {
            if (const char* reason = NoConnectionReason(src_db_param)) {
                LOG_CRIT << "db.table: " << shown << " check failed: " << reason;
                continue;
            }
            LOG_CRIT << "db.table: " << shown << " check failed, check log ...";
        } else {
            LOG_INFO << "db.table: " << shown << " check ok ...";
        }
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    std::string cdc_server_iplist;
    std::string job_id;
    std::string result_log = "./log";
    int thread_num = 5;

    po::options_description desc("sync_audit");
    desc.add_options()
        ("help,h", "print usage message")
        ("cdc_server_iplist", po::value<std::string>(&cdc_server_iplist),
         "tovrin cdc server iplists, Format: ip1:port1,ip2:port2,... (no default; only the "
         "first is asked)")
        ("job_id", po::value<std::string>(&job_id), "check dump job id sync data (no default)")
        ("scan_result_log", po::value<std::string>(&result_log)->default_value(result_log),
         "scan result write to directory (must exist)")
        ("thread_num", po::value<int>(&thread_num)->default_value(thread_num),
         "threads for parallel compare");

    po::variables_map vm;
    try {
        // No positional arguments are declared: an empty description makes
        // the parser refuse any it meets instead of passing over them.
        po::positional_options_description no_positionals;
        po::store(po::command_line_parser(argc, argv).options(desc).positional(no_positionals).run(),
                  vm);
        po::notify(vm);
    } catch (const po::error& e) {
        // Nothing has been started yet: say what is wrong where the user looks.
        std::cerr << "sync_audit: " << LoggableText(e.what()) << "\n"
                  << "run sync_audit --help for the options\n";
        return 2;
    }

    if (vm.count("help") || argc <= 1) {
        std::cout << desc << "\n";
        return 0;
    }

    // Nothing would be compared, and the run would still end as a success.
    if (thread_num < 1) {
        std::cerr << "sync_audit: --thread_num must be 1 or more, not " << thread_num << "\n"
                  << "run sync_audit --help for the options\n";
        return 2;
    }
    // Checked before anything is asked: the log is where every verdict goes.
    const std::string problem = ResultDirectoryProblem(result_log);
    if (!problem.empty()) {
        std::cerr << "sync_audit: result directory " << LoggableText(result_log) << " " << problem
                  << " (--scan_result_log; it is not created)\n";
        return -1;
    }

    asynclog::initialize(asynclog::GuaranteedLogger(), result_log,
                         "/scan_result-" + std::to_string(tovrin::GetNowTs()), 500);

    std::vector<std::string> servers = tovrin::Tokenize(cdc_server_iplist, ",");
    if (servers.empty()) {
        LOG_CRIT << "input cdc_server iplists format wrong, please check";
        return -1;
    }
    // Only the first address is asked; there is no fail-over.
    std::string master_host;
    if (CdcMasterServer(servers[0], master_host)) return -1;
    if (CdcDumpParamById(master_host, job_id)) return -1;
    if (GetCompareDT()) return -1;

    // The client library's process-wide set-up is not safe to run in two
    // threads at once: finish it here before any compare thread connects.
    if (mysql_server_init(0, nullptr, nullptr) != 0) {
        LOG_CRIT << "mysql client library init failed";
        return -1;
    }

    // thread_num is 1 or more (checked with the command line).
    int result = 0;
    const int n = static_cast<int>(compare_dts.size());
    // Threads past the end of the list would compare nothing; starting
    // them could only fail (the system limits how many there are).
    if (thread_num > n) thread_num = n > 0 ? n : 1;
    const int delta = n / thread_num + 1;
    std::vector<std::thread> thds;
    for (int i = 0; i < thread_num; ++i) {
        // Starts past the end of the list compare nothing; keep them in
        // range of int for very large thread counts.
        const int64_t start = static_cast<int64_t>(delta) * i;
        const int pos = start > INT32_MAX ? INT32_MAX : static_cast<int>(start);
        try {
            thds.emplace_back(CompareSyncData, pos, delta);
        } catch (const std::system_error& e) {
            // The blocks of the threads not started stay unchecked: the
            // run cannot report success.
            LOG_CRIT << "start compare thread " << i << " failed: " << LoggableText(e.what());
            result = -1;
            break;
        }
    }
    for (std::thread& t : thds) t.join();
    return result;
}
