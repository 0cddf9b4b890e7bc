// The sink's Init and lifecycle, called directly (no server).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plugin/doc_sink/captured_stderr.h"
#include "plugin/doc_sink/init_fixture.h"

namespace tovrin {
namespace {

TEST_F(DocSinkInit, DefaultLogNameAndStartLine) {
    ASSERT_FALSE(sink_.Init("ch", "sink1", param(R"("mongo_url":"127.0.0.1:1")"), "job7@node2",
                            SourceType::S_Mysql, false))
        << sink_.getErr();
    std::string log = logText("init ok ...");
    EXPECT_NE(log.find("doc_sink plugin udf_name sink1 init ok ..."), std::string::npos) << log;
    std::vector<std::string> names = files();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("sink1-doc_sink-job7.", 0), 0u) << names[0];
}

TEST_F(DocSinkInit, LogNameFromParamAndJobWithoutAt) {
    ASSERT_FALSE(sink_.Init("ch", "s", param(R"("log_name":"mine","mongo_url":"127.0.0.1:1")"),
                            "job9", SourceType::S_Mysql, true));
    logText("init ok");
    std::vector<std::string> names = files();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("mine.", 0), 0u) << names[0];
}

TEST_F(DocSinkInit, RejectedParamStartsNoLogger) {
    EXPECT_TRUE(sink_.Init("ch", "s", param(R"("log_name":"x")"), "j", SourceType::S_Mysql, false));
    EXPECT_STREQ(sink_.getErr(), "miss mongo_url in the plugin param");
    usleep(100000);
    EXPECT_TRUE(files().empty());
}

// The driver's own warnings quote outside text (an option name it does not
// know, which it accepts): on standard error it shows escaped, on the
// driver's own line; a message with nothing to escape is written as the
// driver writes it.
TEST_F(DocSinkInit, DriverWarningsShowOutsideTextEscaped) {
    CapturedStderr captured;
    const bool failed = sink_.Init(
        "ch", "s", param(R"("mongo_url":"127.0.0.1:1/?x\u001b[2J\nFORGED LINE=1&zzplain=1")"), "j",
        SourceType::S_Mysql, false);
    const std::string written = captured.text();
    EXPECT_FALSE(failed) << sink_.getErr();
    ExpectDriverWarningsEscaped(written);
}

TEST(DocSinkLifecycle, CloseWithoutClientAndNullDestroy) {
    CDispatchEvent* p = Create();
    ASSERT_NE(p, nullptr);
    p->AddSkipGtid("uuid:1-5");
    p->Close("ch", "udf");
    p->Close("ch", "udf");
    Destroy(p);
    Destroy(nullptr);
}

}  // namespace
}  // namespace tovrin
