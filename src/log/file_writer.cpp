#include "log/file_writer.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log/log_line.h"

namespace asynclog {
namespace {

// Larger sizes would overflow the 32-bit byte count (4096 MiB gives 0, which
// would start a new file after every line).
constexpr uint32_t kMaxRollSizeMb = 4095;

std::string join_name(const std::string& directory, const std::string& file_name) {
    if (directory.empty()) return "./" + file_name;
    if (directory.back() == '/') return directory + file_name;
    return directory + "/" + file_name;
}

}  // namespace

FileWriter::FileWriter(const std::string& log_directory, const std::string& log_file_name,
                       uint32_t log_file_roll_size_mb)
    : m_log_file_roll_size_bytes(std::min(log_file_roll_size_mb, kMaxRollSizeMb) << 20),
      m_name(join_name(log_directory, log_file_name)),
      m_log_directory(log_directory),
      m_log_file_name(log_file_name) {
    roll_file(true);
}

void FileWriter::write(LogLine& logline) {
    const std::streamoff pos = m_os->tellp();
    logline.stringify(*m_os);
    const std::streamoff new_pos = m_os->tellp();
    // A stream that failed has no position: nothing is counted for it.
    if (pos >= 0 && new_pos >= pos) m_bytes_written += new_pos - pos;

    if (m_bytes_written > m_log_file_roll_size_bytes) roll_file(false);
}

void FileWriter::roll_file(bool need_scan) {
    if (m_os) {
        m_os->flush();
        m_os->close();
    }

    // gmtime_r: other threads may convert times at the same moment.
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm gmtime;
    char date[16] = {0};
    if (gmtime_r(&now, &gmtime) != nullptr) std::strftime(date, sizeof(date), "%Y-%m-%d", &gmtime);

    if (need_scan) {
        scan_log_directory(date);
    } else {
        m_file_number++;
    }

    m_bytes_written = 0;
    m_os.reset(new std::ofstream());
    std::string log_file_name = m_name;
    log_file_name.append(".").append(date).append(".log.").append(std::to_string(m_file_number));
    m_os->open(log_file_name, std::ofstream::out | std::ofstream::app);
    // Opening for append may leave the position at the file's end; from 0,
    // the first line counts everything the file already holds, so the roll
    // test compares the file's whole size (every write still goes to the end).
    if (m_os->is_open()) m_os->seekp(0);
}

void FileWriter::scan_log_directory(char* buff) {
    const char* directory = m_log_directory.empty() ? "." : m_log_directory.c_str();
    DIR* dir = opendir(directory);
    if (dir == nullptr) {
        const int err = errno;
        char msg[256];
        // GNU strerror_r: thread-safe, returns the message (maybe not in msg).
        const char* text = strerror_r(err, msg, sizeof(msg));
        std::fprintf(stderr, "open log directory %s failed %d[%s]\n", m_log_directory.c_str(), err,
                     text);
        return;
    }

    std::string pattern = m_log_file_name;
    pattern.append(".").append(buff).append(".log.");

    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (std::strncmp(name, pattern.c_str(), pattern.size()) != 0) continue;
        // As atoi reads it: "7.gz" counts as 7, no digits as 0.
        const uint32_t number =
            static_cast<uint32_t>(static_cast<int>(std::strtol(name + pattern.size(), nullptr, 10)));
        if (number > m_file_number) m_file_number = number;
    }
    closedir(dir);
}

}  // namespace asynclog
