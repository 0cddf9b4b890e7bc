// Test helpers for sync_audit: the fake CDC host (tests/fixtures/cdc_host.py)
// started per test on a free port, JSON builders for its job descriptions,
// and reading a result log back.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace prog_test {

// A fresh directory under the build tree for one test's files.
inline std::string FreshDir(const std::string& name) {
    static std::atomic<int> counter{0};
    std::string dir = std::string(TOVRIN_BINARY_DIR) + "/tests/tools/prog/" + name + "-" +
                      std::to_string(::getpid()) + "-" + std::to_string(counter++);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFileAtomically(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::filesystem::rename(tmp, path);
}

// JSON string literal of `s`.
inline std::string JsonStr(const std::string& s) {
    std::string out = "\"";
    for (unsigned char ch : s) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (ch < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof(buf), "\\u%04x", ch);
                    out += buf;
                } else {
                    out += static_cast<char>(ch);
                }
        }
    }
    return out + "\"";
}

// An "sql_sink" output plug-in whose parameter names one target server.
inline std::string SqlSinkPlugin(const std::string& host, const std::string& port,
                                 const std::string& user, const std::string& password) {
    const std::string param = "{\"hostaddr\":" + JsonStr(host) + ",\"port\":" + JsonStr(port) +
                              ",\"user\":" + JsonStr(user) + ",\"password\":" +
                              JsonStr(password) + "}";
    return "{\"plugin_name\":\"sql_sink\",\"plugin_param\":" + JsonStr(param) + "}";
}

inline std::string OtherPlugin(const std::string& name) {
    return "{\"plugin_name\":" + JsonStr(name) + ",\"plugin_param\":\"{}\"}";
}

// A job object.  `is_tovrin` null leaves the member out.
inline std::string Job(const std::string& job_id, const char* is_tovrin, const std::string& metadb,
                       const std::string& user, const std::string& password,
                       const std::string& dump_tables, const std::vector<std::string>& plugins) {
    std::string out = "{\"job_id\":" + JsonStr(job_id);
    if (is_tovrin != nullptr) out += ",\"is_tovrin\":" + JsonStr(is_tovrin);
    out += ",\"output_plugins\":[";
    for (size_t i = 0; i < plugins.size(); ++i) out += (i ? "," : "") + plugins[i];
    out += "],\"metadb\":" + JsonStr(metadb) + ",\"meta_user\":" + JsonStr(user) +
           ",\"meta_passwd\":" + JsonStr(password) + ",\"dump_tables\":" + JsonStr(dump_tables) + "}";
    return out;
}

// The fake CDC host, one process per object, stopped by its own pid.
class FakeCdcHost {
public:
    FakeCdcHost() : dir_(FreshDir("cdc_host")) {
        const std::string script = std::string(TOVRIN_SOURCE_DIR) + "/tests/fixtures/cdc_host.py";
        const char* argv[] = {"/usr/bin/python3", script.c_str(), dir_.c_str(), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            throw std::runtime_error("cannot start the fake CDC host");
        }
        const std::string port_file = dir_ + "/port";
        for (int i = 0; i < 600 && !std::filesystem::exists(port_file); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        port_ = ReadFile(port_file);
        if (port_.empty()) throw std::runtime_error("the fake CDC host did not start");
    }
    ~FakeCdcHost() {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
    FakeCdcHost(const FakeCdcHost&) = delete;
    FakeCdcHost& operator=(const FakeCdcHost&) = delete;

    std::string Address() const { return "127.0.0.1:" + port_; }

    // Sets the answers (see cdc_host.py); read anew for every request.
    void Configure(const std::string& config_json) {
        WriteFileAtomically(dir_ + "/config.json", config_json);
    }
    // Answers "list_dump_jobs" with these jobs; the leader is this host.
    void ServeJobs(const std::vector<std::string>& jobs) {
        std::string list;
        for (size_t i = 0; i < jobs.size(); ++i) list += (i ? "," : "") + jobs[i];
        Configure("{\"list_dump_jobs\":{\"jobs\":[" + list + "]}}");
    }

    // The bodies of the requests received so far, in order.
    std::vector<std::string> RequestBodies() const {
        return Requests("body");
    }
    std::vector<std::string> RequestHeads() const { return Requests("head"); }

private:
    std::vector<std::string> Requests(const char* field) const {
        std::vector<std::string> out;
        std::istringstream in(ReadFile(dir_ + "/requests.log"));
        std::string line;
        while (std::getline(in, line)) {
            rapidjson::Document d;
            d.Parse(line.c_str());
            if (!d.HasParseError() && d.IsObject() && d.HasMember(field)) {
                out.emplace_back(d[field].GetString(), d[field].GetStringLength());
            }
        }
        return out;
    }

    std::string dir_;
    std::string port_;
    pid_t pid_ = -1;
};

// One line of a result log.
struct LogLine {
    std::string level;
    std::string function;
    std::string message;
};

// Splits "[time][LEVEL][thread][file:function:line] message"; false for a
// line that does not start a record.
inline bool ParseLogLine(const std::string& line, LogLine& out) {
    if (line.empty() || line[0] != '[') return false;
    size_t time_end = line.find("][");
    if (time_end == std::string::npos) return false;
    size_t level_end = line.find("][", time_end + 2);
    if (level_end == std::string::npos) return false;
    size_t thread_end = line.find("][", level_end + 2);
    if (thread_end == std::string::npos) return false;
    size_t where_end = line.find("] ", thread_end + 2);
    if (where_end == std::string::npos) return false;
    const std::string where = line.substr(thread_end + 2, where_end - thread_end - 2);
    size_t last = where.rfind(':');
    size_t before = last == std::string::npos || last == 0 ? std::string::npos : where.rfind(':', last - 1);
    if (before == std::string::npos) return false;
    out.level = line.substr(time_end + 2, level_end - time_end - 2);
    out.function = where.substr(before + 1, last - before - 1);
    out.message = line.substr(where_end + 2);
    return true;
}

// The lines of every file of `dir` whose name starts with `prefix`.  A line
// that does not start a record continues the message before it.
inline std::vector<LogLine> ReadLog(const std::string& dir, const std::string& prefix) {
    std::vector<LogLine> lines;
    std::vector<std::filesystem::path> files;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
        if (f.path().filename().string().rfind(prefix, 0) == 0) files.push_back(f.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        std::istringstream in(ReadFile(path.string()));
        std::string line;
        while (std::getline(in, line)) {
            LogLine entry;
            if (ParseLogLine(line, entry)) {
                lines.push_back(entry);
            } else if (!lines.empty()) {
                lines.back().message += "\n" + line;
            }
        }
    }
    return lines;
}

inline std::vector<std::string> Messages(const std::vector<LogLine>& lines, const std::string& level) {
    std::vector<std::string> out;
    for (const LogLine& l : lines) {
        if (l.level == level) out.push_back(l.message);
    }
    return out;
}

}  // namespace prog_test
