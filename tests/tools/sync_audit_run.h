// Runs the sync_audit program as a process and reads its result log back.
// The test program is built with SYNC_AUDIT_PATH naming the program.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/fake_cdc_host.h"

#ifndef SYNC_AUDIT_PATH
#error "tests that run sync_audit are built with SYNC_AUDIT_PATH defined"
#endif

namespace prog_test {

// What one run left: exit status, captured standard output and error, the names in the result
// directory and the parsed log lines.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
    std::string result_dir;
    std::vector<std::string> log_files;
    std::vector<LogLine> log;
    // The two times bracket the run, so a start time in the log's file name can be checked to lie
    // between them.
    uint64_t started = 0;  // seconds since the epoch around the run
    uint64_t ended = 0;

    // Each level helper keeps that level's messages; Count counts exact matches only.
    std::vector<std::string> Crit() const { return Messages(log, "CRIT"); }
    std::vector<std::string> Info() const { return Messages(log, "INFO"); }
    std::vector<std::string> Warn() const { return Messages(log, "WARN"); }
    size_t Count(const std::string& level, const std::string& message) const {
        std::vector<std::string> m = Messages(log, level);
        return static_cast<size_t>(std::count(m.begin(), m.end(), message));
    }
};

// Runs sync_audit with `args` in the working directory `cwd` (a fresh one
// when empty); stdout and stderr are kept apart from the result directory.
inline RunResult RunSyncAudit(const std::vector<std::string>& args, const std::string& result_dir,
                              std::string cwd = "") {
    RunResult run;
    run.result_dir = result_dir;
    // A fresh directory each run keeps the stdout and stderr files apart from the result log
    // files.
    const std::string io_dir = FreshDir("io");
    if (cwd.empty()) cwd = io_dir;
    std::vector<std::string> argv_s = {SYNC_AUDIT_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of argv_s, which must stay alive and unchanged until
    // posix_spawn returns.
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (io_dir + "/stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (io_dir + "/stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child changes into cwd before it runs, so the program's relative ./log default resolves
    // there.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    run.started = static_cast<uint64_t>(std::time(nullptr));
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start sync_audit");
    }
    posix_spawn_file_actions_destroy(&fa);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    run.ended = static_cast<uint64_t>(std::time(nullptr));
    // A run ended by a signal reads as 1000 plus its number, never as an exit code.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
    run.out = ReadFile(io_dir + "/stdout");
    run.err = ReadFile(io_dir + "/stderr");
    // With no result directory, or none left behind, log_files and log stay empty.
    if (!result_dir.empty() && std::filesystem::exists(result_dir)) {
        for (const auto& f : std::filesystem::directory_iterator(result_dir)) {
            run.log_files.push_back(f.path().filename().string());
        }
        run.log = ReadLog(result_dir, "scan_result-");
    }
    return run;
}

}  // namespace prog_test
