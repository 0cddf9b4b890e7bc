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

#include <algorithm>
#include <atomic>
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

// An assertion fails while another thread replaces the logger, and that
// replacement is still waiting for a hand-over in flight (another thread
// waiting for the queue to be written out).  The line explaining the failure
// went to the new logger, which starts only once the replacement has gone
// through, after the replaced logger has written out its queue: the hook
// waits for all of that, and the line is in the new logger's file.  The
// replaced logger's file is a pipe that the test reads only once the
// assertion is about to fail, so that the replacement is still waiting then.
TEST(AssertFlushTest, LineHandedOverDuringAReplacementIsWritten) {
    logtest::TempDir dir;
    const std::string piped = dir.file("piped." + logtest::utc_date() + ".log.0");
    ASSERT_EQ(0, mkfifo(piped.c_str(), 0644));
    const int reader = open(piped.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_LE(0, reader);
    const int capacity = fcntl(reader, F_GETPIPE_SZ);
    ASSERT_LT(0, capacity);
    const std::string pad(100, 'p');
    const int piped_lines = 2 * capacity / static_cast<int>(pad.size());  // more than it holds
    int notify[2];
    ASSERT_EQ(0, pipe(notify));

    const pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        close(reader);
        close(notify[0]);
        initialize(GuaranteedLogger(), dir.path(), "piped", 1024);
        Logger* const replaced = atomic_logger.load();
        for (int i = 0; i < piped_lines; i++) LOG_INFO << "line " << i << ' ' << pad;
        std::atomic<bool> waiting{false};
        std::thread writer_out([&waiting] {
            waiting = true;
            write_out_queued(std::chrono::minutes(10));
        });
        while (!waiting.load()) std::this_thread::yield();
        std::thread replacement(
            [&dir] { initialize(GuaranteedLogger(), dir.path(), "after", 1024); });
        while (atomic_logger.load() == replaced) std::this_thread::yield();
        LOG_CRIT << "last words";
        if (write(notify[1], "x", 1) != 1) _exit(3);
        TOVRIN_ASSERT(piped_lines < 0);
        _exit(0);
    }
    close(notify[1]);
    char byte;
    ASSERT_EQ(1, read(notify[0], &byte, 1)) << "the child stopped early";
    close(notify[0]);
    const std::string text = logtest::read_until_closed(reader);
    close(reader);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGABRT, WTERMSIG(status));

    EXPECT_EQ(static_cast<long>(piped_lines), std::count(text.begin(), text.end(), '\n'));
    const auto after = logtest::read_lines(dir.file("after." + logtest::utc_date() + ".log.0"));
    ASSERT_EQ(1u, after.size());
    EXPECT_NE(std::string::npos, after[0].find("[CRIT]"));
    EXPECT_NE(std::string::npos, after[0].find("] last words"));
}

// With a logger that drops (a ring), the hook cannot count what was handed
// over; threads that keep logging keep its writer busy.  The hook still ends,
// after at most a ring's worth of lines, and the process stops.  (The guard
// below only turns a process that never stops into a failure.)
TEST(AssertFlushTest, RingLoggerHookEndsWhileThreadsKeepLogging) {
    logtest::TempDir dir;
    constexpr int kThreads = 4;
    const pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        initialize(NonGuaranteedLogger(1), dir.path(), "ring", 1024);
        std::atomic<int> logging{0};
        for (int t = 0; t < kThreads; t++) {
            std::thread([&logging] {
                logging++;
                for (uint64_t i = 0;; i++) LOG_INFO << "line " << i;
            }).detach();
        }
        while (logging.load() < kThreads) std::this_thread::yield();
        LOG_CRIT << "last words";
        TOVRIN_ASSERT(kThreads < 0);
        _exit(0);
    }
    int status = 0;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    pid_t waited;
    while ((waited = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (waited == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the process did not stop";
    }
    ASSERT_EQ(pid, waited);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGABRT, WTERMSIG(status));
    EXPECT_FALSE(logtest::read_lines(dir.file("ring." + logtest::utc_date() + ".log.0")).empty());
}

}  // namespace
}  // namespace asynclog
