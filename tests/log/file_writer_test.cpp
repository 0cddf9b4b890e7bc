#include "log/file_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log_line.h"
#include "log_test_util.h"

namespace asynclog {
namespace {

using logtest::read_file;
using logtest::read_lines;
using logtest::TempDir;
using logtest::utc_date;
using logtest::write_file;

std::string log_name(const std::string& base, uint32_t n) {
    return base + "." + utc_date() + ".log." + std::to_string(n);
}

void write_line(FileWriter& writer, const std::string& text) {
    LogLine line(LogLevel::INFO, "file", "func", 1);
    line << text;
    writer.write(line);
}

long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

TEST(FileWriterTest, DirectoryWithOrWithoutSlashGivesTheSamePath) {
    TempDir dir;
    {
        FileWriter a(dir.path(), "app", 10);
        write_line(a, "one");
    }
    {
        FileWriter b(dir.path() + "/", "app", 10);
        write_line(b, "two");
    }
    EXPECT_EQ(std::set<std::string>{log_name("app", 0)}, dir.files());
    auto lines = read_lines(dir.file(log_name("app", 0)));
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("[file:func:1] one"));
    EXPECT_NE(std::string::npos, lines[1].find("[file:func:1] two"));
}

TEST(FileWriterTest, ContinuesTodaysHighestNumberedFile) {
    const std::string today = utc_date();
    struct Case {
        const char* name;
        std::vector<std::string> present;
        uint32_t expected;
    };
    const Case cases[] = {
        {"empty directory", {}, 0},
        {"0 to 3", {"app." + today + ".log.0", "app." + today + ".log.1",
                    "app." + today + ".log.3", "app." + today + ".log.2"}, 3},
        {"compressed file counts by its leading digits", {"app." + today + ".log.7.gz"}, 7},
        {"other dates and other names do not count",
         {"app.1999-01-01.log.9", "other." + today + ".log.9", "xapp." + today + ".log.9",
          "app." + today + ".log.x", "app." + today + ".log.2"},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& f : c.present) write_file(dir.file(f), "old\n");
        {
            FileWriter writer(dir.path(), "app", 10);
            write_line(writer, "new");
        }
        const std::string target = dir.file(log_name("app", c.expected));
        auto lines = read_lines(target);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(std::string::npos, lines.back().find("] new"));
        // Appended to, never truncated.
        bool existed = false;
        for (const auto& f : c.present) existed |= dir.file(f) == target;
        EXPECT_EQ(existed ? 2u : 1u, lines.size());
    }
}

// An empty directory text names the current directory, for the files and
// for the scan alike.
TEST(FileWriterTest, EmptyDirectoryIsTheCurrentDirectory) {
    TempDir dir;
    write_file(dir.file(log_name("app", 2)), "old\n");
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    testing::internal::CaptureStderr();
    {
        FileWriter writer("", "app", 10);
        write_line(writer, "new");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_EQ("", err);
    EXPECT_EQ(std::set<std::string>{log_name("app", 2)}, dir.files());
    const auto lines = read_lines(dir.file(log_name("app", 2)));
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[1].find("] new"));
}

TEST(FileWriterTest, BaseNameWithLeadingSlashIsNeverMatchedByTheScan) {
    TempDir dir;
    write_file(dir.file("scan_result-1." + utc_date() + ".log.5"), "old\n");
    {
        FileWriter writer(dir.path(), "/scan_result-1", 10);
        write_line(writer, "x");
    }
    EXPECT_EQ(1u, read_lines(dir.file(log_name("scan_result-1", 0))).size());
}

TEST(FileWriterTest, FileAlreadyAboveRollSizeRollsAfterItsFirstLine) {
    TempDir dir;
    write_file(dir.file(log_name("app", 3)), std::string(1048577, 'o'));
    FileWriter writer(dir.path(), "app", 1);
    write_line(writer, "first");
    write_line(writer, "second");
    const std::string third = read_file(dir.file(log_name("app", 3)));
    EXPECT_NE(std::string::npos, third.find("] first\n"));
    EXPECT_EQ(std::string::npos, third.find("second"));
    auto fourth = read_lines(dir.file(log_name("app", 4)));
    ASSERT_EQ(1u, fourth.size());
    EXPECT_NE(std::string::npos, fourth[0].find("] second"));
}

TEST(FileWriterTest, RollsAtTheFirstLineAboveTheRollSize) {
    TempDir dir;
    const std::string payload(1000, 'p');
    {
        FileWriter writer(dir.path(), "app", 1);
        for (int i = 0; i < 2500; i++) write_line(writer, payload);
    }
    const long line_length = static_cast<long>(read_lines(dir.file(log_name("app", 0)))[0].size() + 1);
    const long size0 = file_size(dir.file(log_name("app", 0)));
    const long size1 = file_size(dir.file(log_name("app", 1)));
    const long size2 = file_size(dir.file(log_name("app", 2)));
    EXPECT_GT(size0, 1048576);
    EXPECT_LE(size0 - line_length, 1048576);  // the line that went above is the last
    EXPECT_EQ(size0, size1);
    EXPECT_EQ(2500 * line_length, size0 + size1 + size2);
    EXPECT_EQ(3u, dir.files().size());
}

TEST(FileWriterTest, HugeRollSizesAreClampedInsteadOfWrappingToZero) {
    for (uint32_t mb : {4096u, 8192u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(mb);
        TempDir dir;
        {
            FileWriter writer(dir.path(), "app", mb);
            for (int i = 0; i < 3; i++) write_line(writer, "line");
        }
        EXPECT_EQ(std::set<std::string>{log_name("app", 0)}, dir.files());
        EXPECT_EQ(3u, read_lines(dir.file(log_name("app", 0))).size());
    }
}

// Lines are lost while the directory is missing, each said once; once it
// exists the writer opens its file and reports how many were lost.
TEST(FileWriterTest, MissingDirectoryLosesLinesUntilItExists) {
    TempDir parent;
    const std::string missing = parent.path() + "/no_such_dir";
    const std::string path = missing + "/" + log_name("app", 0);
    testing::internal::CaptureStderr();
    {
        FileWriter writer(missing, "app", 1);
        for (int i = 0; i < 5; i++) write_line(writer, "lost");
        ASSERT_EQ(0, mkdir(missing.c_str(), 0755));
        write_line(writer, "back");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("open log directory " + missing + " failed 2[No such file or directory]\n" +
                  "open log file " + path +
                  " failed: No such file or directory; lines are lost until writing works again\n" +
                  "log lines lost: 5; writing again to " + path + "\n",
              err);
    const auto lines = read_lines(path);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("] back"));
    unlink(path.c_str());
    rmdir(missing.c_str());
}

// A path holding a line feed or ESC (a plug-in's log_path) is written to
// standard error escaped, on one line per message.
TEST(FileWriterTest, PathsOnStandardErrorAreEscaped) {
    TempDir parent;
    const std::string missing = parent.path() + "/no\n[CRIT] forged\x1b[2J";
    const std::string shown = parent.path() + "/no\\n[CRIT] forged\\x1b[2J";
    testing::internal::CaptureStderr();
    {
        FileWriter writer(missing, "app", 1);
        write_line(writer, "lost");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("open log directory " + shown + " failed 2[No such file or directory]\n" +
                  "open log file " + shown + "/" + log_name("app", 0) +
                  " failed: No such file or directory; lines are lost until writing works again\n",
              err);
}

// A full disk: an operator frees space by removing the log file.  The
// writer must let go of the removed file (whose blocks stay taken while it
// is open) and write into a fresh one at the same path.  /dev/full behind a
// link at the file's path plays the full disk.
TEST(FileWriterTest, FullDiskIsWrittenAgainOnceTheFileIsRemoved) {
    TempDir dir;
    const std::string path = dir.file(log_name("app", 0));
    ASSERT_EQ(0, symlink("/dev/full", path.c_str()));
    testing::internal::CaptureStderr();
    {
        FileWriter writer(dir.path(), "app", 1);
        for (int i = 0; i < 3; i++) write_line(writer, "lost");
        ASSERT_EQ(0, unlink(path.c_str()));
        write_line(writer, "back");
        write_line(writer, "again");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("failed: No space left on device; lines are lost"))
        << err;
    EXPECT_NE(std::string::npos, err.find("log lines lost: 3; writing again to " + path)) << err;
    const auto lines = read_lines(path);
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("] back"));
    EXPECT_NE(std::string::npos, lines[1].find("] again"));
}

// A file that cannot take the next line (the process's file size cap here):
// the writer says so on standard error and goes on, without torn or doubled
// lines, in a fresh file when the old one cannot grow.  A line longer than
// the cap fits no file: it is reported and dropped, and the writer stays in
// its file, so a file is left only for a line that it cannot take and the
// next file can.  Runs in a child process so that the cap does not bind the
// test program.
TEST(FileWriterTest, RecoversFromFailedWrites) {
    struct Case {
        const char* name;
        rlim_t cap;
        std::vector<size_t> long_lines;  // indexes of lines longer than the cap
        std::vector<std::string> messages;  // each expected in stderr
    };
    const std::string dropped = " bytes dropped: larger than the file size limit of ";
    std::vector<size_t> every_tenth;
    for (size_t i = 5; i < 600; i += 10) every_tenth.push_back(i);
    const Case cases[] = {
        {"every file full in turn", 16384, {},
         {"write to log file ", "app." + utc_date() + ".log.0 failed: File too large; continued in ",
          "app." + utc_date() + ".log.1\n"}},
        {"a line larger than any file is dropped and reported", 4096, {20},
         {dropped + "4096 bytes\n"}},
        {"many lines larger than any file leave no file early", 16384, every_tenth,
         {dropped + "16384 bytes\n"}},
    };
    constexpr size_t kLines = 600;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string err_path = dir.path() + "/../stderr." + std::to_string(getpid());
        const pid_t pid = fork();
        ASSERT_NE(-1, pid);
        if (pid == 0) {
            const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err_fd < 0 || dup2(err_fd, 2) < 0) _exit(2);
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {c.cap, c.cap};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
            {
                FileWriter writer(dir.path(), "app", 1);
                for (size_t i = 0; i < kLines; i++) {
                    const bool too_long = std::count(c.long_lines.begin(), c.long_lines.end(), i);
                    const size_t pad = too_long ? c.cap + 100 : i % 50;
                    write_line(writer, "n=" + std::to_string(i) + " " + std::string(pad, 'p') + "|");
                }
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string err = read_file(err_path);
        unlink(err_path.c_str());

        std::vector<size_t> numbers;
        uint32_t n = 0;
        for (; dir.files().count(log_name("app", n)); n++) {
            const std::string path = dir.file(log_name("app", n));
            const auto lines = read_lines(path);
            ASSERT_FALSE(lines.empty()) << "empty file " << n;
            if (n > 0) {
                // The previous file was left because this line did not fit.
                const long previous = file_size(dir.file(log_name("app", n - 1)));
                EXPECT_GT(previous + static_cast<long>(lines[0].size() + 1),
                          static_cast<long>(c.cap))
                    << "file " << n - 1 << " left early";
            }
            for (const auto& line : lines) {
                const size_t at = line.find("] n=");
                ASSERT_NE(std::string::npos, at) << line;
                ASSERT_EQ('|', line.back()) << "torn line in file " << n << ": " << line;
                numbers.push_back(std::stoul(line.substr(at + 4)));
            }
        }
        EXPECT_EQ(dir.files().size(), n) << "files beyond a gap in the numbering";
        std::vector<size_t> expected;
        for (size_t i = 0; i < kLines; i++) {
            if (!std::count(c.long_lines.begin(), c.long_lines.end(), i)) expected.push_back(i);
        }
        EXPECT_EQ(expected, numbers);
        for (const auto& m : c.messages) {
            EXPECT_NE(std::string::npos, err.find(m)) << m << "\n" << err;
        }
        size_t drops = 0;
        for (size_t at = err.find(dropped); at != std::string::npos;
             at = err.find(dropped, at + 1)) {
            drops++;
        }
        EXPECT_EQ(c.long_lines.size(), drops) << err;
    }
}

}  // namespace
}  // namespace asynclog
