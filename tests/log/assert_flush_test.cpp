// A failed assertion stops the process; the log lines handed over before it
// (the CRIT line that explains it included) must reach the file first.  The
// logger runs in a child process, started before this program has any other
// thread, so that the child can abort on its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/always_assert.h"
#include "log/log.h"
#include "log_test_util.h"

namespace asynclog {
namespace {

TEST(AssertFlushTest, QueuedLinesAreWrittenBeforeTheProcessStops) {
    logtest::TempDir dir;
    constexpr int kLines = 50000;
    const pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        initialize(GuaranteedLogger(), dir.path(), "assert", 100);
        for (int i = 0; i < kLines; i++) LOG_INFO << "line " << i;
        LOG_CRIT << "last words";
        TOVRIN_ASSERT(kLines < 0);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGABRT, WTERMSIG(status));

    const auto lines =
        logtest::read_lines(dir.file("assert." + logtest::utc_date() + ".log.0"));
    ASSERT_EQ(static_cast<size_t>(kLines + 1), lines.size());
    EXPECT_NE(std::string::npos, lines.back().find("[CRIT]"));
    EXPECT_NE(std::string::npos, lines.back().find("] last words"));
}

// However long the queue takes to write out, the process stops only once it
// is written, as long as the file keeps taking lines; a file that takes
// nothing more (a hung disk, played by a pipe nobody reads) stops waiting.
#if defined(__SANITIZE_THREAD__)
constexpr int kManyLines = 100000;  // the thread sanitizer makes each line far slower
#else
constexpr int kManyLines = 1000000;
#endif

TEST(AssertFlushTest, WaitsForTheWriterWhileItMakesProgress) {
    enum class Sink { kFile, kSlowPipe, kHungPipe };
    struct Case {
        const char* name;
        Sink sink;
        int lines;
    };
    const Case cases[] = {
        {"a million lines to a file", Sink::kFile, kManyLines},
        // Read 4 KiB every 5 ms: writing these out takes longer than a second.
        {"a pipe read slowly", Sink::kSlowPipe, 20000},
        {"a pipe never read", Sink::kHungPipe, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logtest::TempDir dir;
        const std::string path = dir.file("assert." + logtest::utc_date() + ".log.0");
        int reader = -1;
        if (c.sink != Sink::kFile) {
            ASSERT_EQ(0, mkfifo(path.c_str(), 0644));
            reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_LE(0, reader);
        }
        const pid_t pid = fork();
        ASSERT_NE(-1, pid);
        if (pid == 0) {
            if (reader >= 0) close(reader);
            initialize(GuaranteedLogger(), dir.path(), "assert", 1024);  // one file
            for (int i = 0; i < c.lines; i++) LOG_INFO << "line " << i;
            LOG_CRIT << "last words";
            TOVRIN_ASSERT(c.lines < 0);
            _exit(0);
        }

        std::string text;
        auto read_available = [&text, reader] {
            char buf[4096];
            ssize_t n;
            while ((n = read(reader, buf, sizeof(buf))) > 0) {
                text.append(buf, static_cast<size_t>(n));
            }
        };
        if (c.sink == Sink::kSlowPipe) {
            // Until the child has gone and closed the pipe.
            for (;;) {
                pollfd pfd = {reader, POLLIN, 0};
                ASSERT_EQ(1, poll(&pfd, 1, -1));
                char buf[4096];
                const ssize_t n = read(reader, buf, sizeof(buf));
                if (n == 0) break;
                if (n > 0) text.append(buf, static_cast<size_t>(n));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(SIGABRT, WTERMSIG(status));
        if (c.sink == Sink::kHungPipe) read_available();
        if (reader >= 0) close(reader);
        if (c.sink == Sink::kFile) text = logtest::read_file(path);

        std::vector<std::string> lines;
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            lines.push_back(text.substr(at, end - at));
        }
        for (size_t i = 0; i < lines.size() && i < static_cast<size_t>(c.lines); i++) {
            const std::string end = "] line " + std::to_string(i);
            ASSERT_TRUE(lines[i].size() > end.size() &&
                        lines[i].compare(lines[i].size() - end.size(), end.size(), end) == 0)
                << lines[i];
        }
        if (c.sink == Sink::kHungPipe) {
            // What the pipe held when the writer blocked: a start, in order.
            EXPECT_LT(lines.size(), static_cast<size_t>(c.lines));
            continue;
        }
        EXPECT_EQ(static_cast<size_t>(c.lines + 1), lines.size());
        EXPECT_NE(std::string::npos, lines.back().find("[CRIT]"));
        EXPECT_NE(std::string::npos, lines.back().find("] last words"));
    }
}

}  // namespace
}  // namespace asynclog
