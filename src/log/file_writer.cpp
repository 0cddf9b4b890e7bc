#include "log/file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/loggable_text.h"
#include "log/log_line.h"

namespace asynclog {
namespace {

// A path as standard error shows it: it may hold any byte (a plug-in's
// log_path), so it is escaped onto the message's one line.
std::string shown(const std::string& path) { return tovrin::LoggableText(path); }

// Larger sizes would overflow the 32-bit byte count (4096 MiB gives 0, which
// would start a new file after every line).
constexpr uint32_t kMaxRollSizeMb = 4095;

std::string error_text(int err) {
    char buf[256];
    // GNU strerror_r: thread-safe, returns the message (maybe not in buf).
    return strerror_r(err, buf, sizeof(buf));
}

// The process's file size limit in bytes (RLIMIT_FSIZE), or UINT64_MAX.
uint64_t file_size_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(limit.rlim_cur);
}

std::string join_name(const std::string& directory, const std::string& file_name) {
    if (directory.empty()) return "./" + file_name;
    if (directory.back() == '/') return directory + file_name;
    return directory + "/" + file_name;
}

}  // namespace

FileWriter::LineBuffer::LineBuffer() : m_bytes(512) { reset(); }

void FileWriter::LineBuffer::grow(size_t needed) {
    const size_t used = size();
    m_bytes.resize(std::max(m_bytes.size() * 2, used + needed));
    reset();
    pbump(static_cast<int>(used));
}

FileWriter::LineBuffer::int_type FileWriter::LineBuffer::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    grow(1);
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
    return ch;
}

std::streamsize FileWriter::LineBuffer::xsputn(const char* s, std::streamsize n) {
    const size_t count = static_cast<size_t>(n);
    if (static_cast<size_t>(epptr() - pptr()) < count) grow(count);
    std::memcpy(pptr(), s, count);
    pbump(static_cast<int>(count));
    return n;
}

FileWriter::FileWriter(const std::string& log_directory, const std::string& log_file_name,
                       uint32_t log_file_roll_size_mb, bool defer_first_file)
    : m_log_file_roll_size_bytes(std::min(log_file_roll_size_mb, kMaxRollSizeMb) << 20),
      m_name(join_name(log_directory, log_file_name)),
      m_log_directory(log_directory),
      m_log_file_name(log_file_name),
      m_line_stream(&m_line) {
    if (!defer_first_file) start();
}

void FileWriter::start() {
    if (m_started) return;
    m_started = true;
    roll_file(true);
}

FileWriter::~FileWriter() { close_file(); }

void FileWriter::write(LogLine& logline) {
    start();
    m_line.reset();
    // A record can fail the stream (a null text sets badbit); that must not
    // silence the lines after it.
    m_line_stream.clear();
    logline.stringify(m_line_stream);
    const bool written = append_line(m_line.data(), m_line.size());
    if (written && m_lost_lines > 0) {
        std::fprintf(stderr, "log lines lost: %llu; writing again to %s\n",
                     static_cast<unsigned long long>(m_lost_lines), shown(m_path).c_str());
        m_lost_lines = 0;
    }
    if (m_bytes_written > m_log_file_roll_size_bytes) roll_file(false);
}

bool FileWriter::write_all(const char* data, size_t size, size_t& written, int& err) {
    written = 0;
    while (written < size) {
        const ssize_t n = ::write(m_fd, data + written, size - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            err = n < 0 ? errno : EIO;
            return false;
        }
    }
    return true;
}

bool FileWriter::append_line(const char* data, size_t size) {
    const char* failed_op = "write to";
    std::string failed_path;
    int err = 0;
    // A second attempt only in a fresh file, after the current one could not
    // take the line.
    for (int attempt = 0; attempt < 2; attempt++) {
        // A file that could not be opened is tried again with every line.
        if (m_fd < 0 && !open_file()) {
            failed_op = "open";
            failed_path = m_path;
            err = errno;
            break;
        }
        size_t written = 0;
        if (write_all(data, size, written, err)) {
            // Opened for appending: the position is the file's end, so the
            // roll test sees the whole file, whoever else appended to it.
            const off_t end = ::lseek(m_fd, 0, SEEK_CUR);
            if (end >= 0) m_bytes_written = end;
            if (!failed_path.empty() && m_lost_lines == 0) {
                std::fprintf(stderr, "write to log file %s failed: %s; continued in %s\n",
                             shown(failed_path).c_str(), error_text(err).c_str(),
                             shown(m_path).c_str());
            }
            return true;
        }
        failed_op = "write to";
        failed_path = m_path;
        // Take back the part of the line that reached the file, so that no
        // torn line is left for the next one to be glued to.
        bool torn = written > 0;
        bool holds_lines = true;
        const off_t end = ::lseek(m_fd, 0, SEEK_CUR);
        if (end >= 0) {
            const off_t line_start = end - static_cast<off_t>(written);
            holds_lines = line_start > 0;
            if (torn && ::ftruncate(m_fd, line_start) == 0) torn = false;
        }
        // A line longer than the file size limit fits no file, not even an
        // empty one: it is dropped here, since a fresh file would lose it too
        // and this one would be left before it is full.
        if (!torn && err == EFBIG) {
            const uint64_t limit = file_size_limit();
            if (size > limit) {
                std::fprintf(stderr,
                             "log line of %zu bytes dropped: larger than the file size limit of "
                             "%llu bytes\n",
                             size, static_cast<unsigned long long>(limit));
                return false;
            }
        }
        // Leave the file when it keeps a torn line, or when it cannot grow
        // and a fresh file would (this one holds earlier lines).
        if (!torn && !(err == EFBIG && holds_lines)) break;
        roll_file(false);
    }
    // The next line opens the path again.  Kept open, a file that was removed
    // to free a full disk would keep its blocks taken and take every later
    // line with it; reopened, the path gives a fresh file (or the same one).
    close_file();
    if (m_lost_lines++ == 0) {
        std::fprintf(stderr,
                     "%s log file %s failed: %s; lines are lost until writing works again\n",
                     failed_op, shown(failed_path).c_str(), error_text(err).c_str());
    }
    return false;
}

void FileWriter::close_file() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

void FileWriter::roll_file(bool need_scan) {
    close_file();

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
    m_path = m_name;
    m_path.append(".").append(date).append(".log.").append(std::to_string(m_file_number));
    open_file();
}

bool FileWriter::open_file() {
    // Appending: a missing file is created, an existing one continued.
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return m_fd >= 0;
}

void FileWriter::scan_log_directory(char* buff) {
    const char* directory = m_log_directory.empty() ? "." : m_log_directory.c_str();
    DIR* dir = opendir(directory);
    if (dir == nullptr) {
        const int err = errno;
        std::fprintf(stderr, "open log directory %s failed %d[%s]\n", shown(m_log_directory).c_str(),
                     err, error_text(err).c_str());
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
