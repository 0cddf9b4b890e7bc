// A plug-in's own condition fails where the host's assertion routine decides
// (a text piece of the plug-in's event code cannot be allocated): the
// plug-in's queued log lines, the CRIT line that explains the failure among
// them, reach its log file before the host stops the process.  The host and
// the plug-in run in a child process, so that it can abort on its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/test_host.h"
#include "log/log_test_util.h"

using namespace tovrin::testhost;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kLines = 100000;  // the thread sanitizer makes each line far slower
#else
constexpr int kLines = 1000000;
#endif

TEST(PluginAssert, QueuedLinesAreWrittenBeforeTheHostStopsTheProcess) {
    const logtest::TempDir temp;
    const std::string& dir = temp.path();
    const std::string out = dir + "/probe.out";
    const std::string err = dir + "/stderr";

    const pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 2) < 0) _exit(3);
        PluginHost host(2);
        if (host.Load(TEST_PLUGIN_SO) || host.Create() || host.Init(out)) _exit(4);
        host.Execute({Insert("db", "fail_alloc", {{"lines", 3}}, {{std::to_string(kLines)}})});
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGABRT, WTERMSIG(status));

    std::stringstream err_text;
    err_text << std::ifstream(err).rdbuf();
    EXPECT_NE(std::string::npos, err_text.str().find("cdc_assert")) << err_text.str();
    const std::string log = dir + "/probe." + logtest::utc_date() + ".log.0";
    const auto lines = logtest::read_lines(log);
    ASSERT_EQ(static_cast<size_t>(kLines + 1), lines.size());
    EXPECT_NE(std::string::npos, lines.front().find("] line 0"));
    EXPECT_NE(std::string::npos, lines.back().find("[CRIT]"));
    EXPECT_NE(std::string::npos, lines.back().find("] a text piece cannot be allocated"));

}

}  // namespace
