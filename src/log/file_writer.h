// The log files of one logger: <dir>/<name>.<UTC date>.log.<n>, appended to,
// rolled to the next number once a file has grown beyond the roll size.
//
// Each line is rendered in memory and goes to the file in one write, so a
// line that cannot be written is known exactly: the writer takes back any
// part of it that reached the file, says once on standard error what failed,
// and carries on -- in the next file when the current one cannot grow (or
// cannot be cleaned up), else at the same path, opened again for the next
// line (so a file removed to free a full disk is let go of).  Lines that
// cannot be written anywhere are counted and reported once writing works
// again.  A line longer than the process's file size limit fits no file: it
// is reported and dropped, and the current file is kept.
//
// Thread safety: none.  The thread that starts a logger constructs its writer
// (opening the first file, unless told to wait); afterwards only that
// logger's writer thread uses it.
#pragma once

#include <cstdint>
#include <ios>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace asynclog {

class LogLine;

class FileWriter {
public:
    // The roll size is clamped to 4095 MiB so that it fits its 32-bit byte count.
    // With `defer_first_file` the first file is picked (today's highest
    // number, found by listing the directory) only by start() or the first
    // write, not here: a logger that replaces another picks its file once
    // the replaced one has written out and rolled for the last time, so that
    // two writers never number the files of one name at once.
    FileWriter(const std::string& log_directory, const std::string& log_file_name,
               uint32_t log_file_roll_size_mb, bool defer_first_file = false);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Picks and opens the first file, if not done yet.
    void start();

    // Renders one record into the current file; rolls when the file is now
    // larger than the roll size.
    void write(LogLine& logline);

private:
    // Growable memory a line is rendered into; reused from line to line.
    class LineBuffer : public std::streambuf {
    public:
        LineBuffer();
        void reset() { setp(m_bytes.data(), m_bytes.data() + m_bytes.size()); }
        const char* data() const { return pbase(); }
        size_t size() const { return static_cast<size_t>(pptr() - pbase()); }

    protected:
        int_type overflow(int_type ch) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;

    private:
        void grow(size_t needed);
        std::vector<char> m_bytes;
    };

    void roll_file(bool need_scan);
    void scan_log_directory(char* buff);
    // Opens m_path for appending; false (errno set) when it cannot be opened.
    bool open_file();
    void close_file();
    // Writes the rendered line; true when it is in the file whole.
    bool append_line(const char* data, size_t size);
    // Writes all bytes to the open file; on failure `written` tells how many
    // made it and `err` why the rest did not.
    bool write_all(const char* data, size_t size, size_t& written, int& err);

    bool m_started = false;  // the first file has been picked
    uint32_t m_file_number = 0;
    std::streamoff m_bytes_written = 0;
    const uint32_t m_log_file_roll_size_bytes;
    std::string m_name;
    int m_fd = -1;
    std::string m_path;  // of the current file
    std::string m_log_directory;
    std::string m_log_file_name;
    LineBuffer m_line;
    std::ostream m_line_stream;
    // Lines lost since writing last failed; reported when it works again.
    uint64_t m_lost_lines = 0;
};

}  // namespace asynclog
