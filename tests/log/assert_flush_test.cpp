// A failed assertion stops the process; the log lines handed over before it
// (the CRIT line that explains it included) must reach the file first.  The
// logger runs in a child process, started before this program has any other
// thread, so that the child can abort on its own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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

}  // namespace
}  // namespace asynclog
