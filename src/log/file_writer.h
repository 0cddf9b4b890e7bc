// The log files of one logger: <dir>/<name>.<UTC date>.log.<n>, appended to,
// rolled to the next number once a file has grown beyond the roll size.
//
// Thread safety: none.  The thread that starts a logger constructs its writer
// (opening the first file); afterwards only that logger's writer thread uses it.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

namespace asynclog {

class LogLine;

class FileWriter {
public:
    // The roll size is clamped to 4095 MiB so that it fits its 32-bit byte count.
    FileWriter(const std::string& log_directory, const std::string& log_file_name,
               uint32_t log_file_roll_size_mb);

    // Renders one record into the current file; rolls when the file is now
    // larger than the roll size.
    void write(LogLine& logline);

private:
    void roll_file(bool need_scan);
    void scan_log_directory(char* buff);

    uint32_t m_file_number = 0;
    std::streamoff m_bytes_written = 0;
    const uint32_t m_log_file_roll_size_bytes;
    std::string m_name;
    std::unique_ptr<std::ofstream> m_os;
    std::string m_log_directory;
    std::string m_log_file_name;
};

}  // namespace asynclog
