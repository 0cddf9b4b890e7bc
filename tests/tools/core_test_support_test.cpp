// The result-log capture the verification-core tests read their findings
// through.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core_test_support.h"

namespace {

using core_test::LogCapture;
using core_test::Messages;

// Process ids are reused, and the logs directory outlives the test runs: a
// capture must return the lines logged during it and nothing that an earlier
// process with the same id left behind, under whichever name it took.
TEST(LogCaptureTest, LinesLeftByAnEarlierProcessWithTheSameIdAreNotRead) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(TOVRIN_BINARY_DIR) / "tests/tools/logs";
    fs::create_directories(root);
    const std::string stale = "[2026-01-01 00:00:00.000000][CRIT][1][t.cpp:Compare:1] stale line\n";
    const std::string base = "lc_stale-" + std::to_string(::getpid());
    std::vector<fs::path> planted;
    for (int n = 0; n < 4; ++n) {
        const std::string capture = base + "-" + std::to_string(n);
        // One file per capture in the logs directory itself, and one in a
        // directory of the capture's own.
        planted.push_back(root / (capture + ".2026-01-01.log.0"));
        std::ofstream(planted.back()) << stale;
        planted.push_back(root / capture);
        fs::create_directories(planted.back());
        std::ofstream(planted.back() / "lc_stale.2026-01-01.log.0") << stale;
    }

    LogCapture log("lc_stale");
    LOG_CRIT << "fresh line";
    EXPECT_EQ(std::vector<std::string>{"fresh line"}, Messages(log.Finish(), "CRIT"));
    for (const fs::path& path : planted) fs::remove_all(path);
}

}  // namespace
