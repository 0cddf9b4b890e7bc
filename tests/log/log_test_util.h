// Helpers shared by the logger tests: a look inside records, temporary
// directories and reading log files back.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log_line.h"

namespace asynclog {

struct LogLineTestAccess {
    static size_t bytes_used(const LogLine& l) { return l.m_bytes_used; }
    static size_t buffer_size(const LogLine& l) { return l.m_buffer_size; }
    static bool on_heap(const LogLine& l) { return l.m_heap_buffer != nullptr; }
    static char* data(LogLine& l) { return l.m_heap_buffer ? l.m_heap_buffer.get() : l.m_stack_buffer; }

    // Header offsets: timestamp 0, thread id 8, file 16, function 24, line 32, level 36.
    static void set_timestamp(LogLine& l, uint64_t t) { std::memcpy(data(l), &t, 8); }
    static void set_thread(LogLine& l, uint64_t id) { std::memcpy(data(l) + 8, &id, 8); }
    static uint64_t thread(LogLine& l) {
        uint64_t id;
        std::memcpy(&id, data(l) + 8, 8);
        return id;
    }
    // Appends raw bytes (for malformed encodings).
    static void append_raw(LogLine& l, const void* bytes, size_t n) {
        l.resize_buffer_if_needed(n);
        std::memcpy(data(l) + l.m_bytes_used, bytes, n);
        l.m_bytes_used += n;
    }
    // The int64 of a record whose first argument is one (tag 4).
    static int64_t first_int64(LogLine& l) {
        EXPECT_EQ(4, data(l)[37]);
        int64_t v;
        std::memcpy(&v, data(l) + 38, 8);
        return v;
    }
};

}  // namespace asynclog

namespace logtest {

inline std::string render(asynclog::LogLine& line) {
    std::ostringstream os;
    line.stringify(os);
    return os.str();
}

// Everything read from `fd` (a pipe's read end, non-blocking) until every
// writer has closed it.
inline std::string read_until_closed(int fd) {
    std::string text;
    for (;;) {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, -1) != 1) break;
        char buf[65536];
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n == 0) break;
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// Today's UTC date as the log file names carry it.
inline std::string utc_date() {
    std::time_t now = std::time(nullptr);
    std::tm tm;
    gmtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
    return buf;
}

// A fresh directory under the build tree, removed with its files.
class TempDir {
public:
    TempDir() {
        std::string tmpl = std::string(TOVRIN_BINARY_DIR) + "/tests/log/tmp.XXXXXX";
        mkdir((std::string(TOVRIN_BINARY_DIR) + "/tests/log").c_str(), 0755);
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        EXPECT_NE(nullptr, mkdtemp(buf.data()));
        path_ = buf.data();
    }
    ~TempDir() {
        for (const auto& f : files()) unlink((path_ + "/" + f).c_str());
        rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::set<std::string> files() const {
        std::set<std::string> names;
        if (DIR* d = opendir(path_.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") names.insert(n);
            }
            closedir(d);
        }
        return names;
    }

private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace logtest
