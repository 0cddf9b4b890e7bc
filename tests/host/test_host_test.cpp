// The test host driving a minimal plug-in through the whole life cycle.
#include "host/test_host.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace tovrin;
using namespace tovrin::testhost;

namespace {

// Gives each test its own output file, which the probe plug-in appends a line to for each call and
// event, and reads it back.
class TestHost : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Test name plus process id keeps files from different tests and concurrent runs apart.
        // The unlink matters because the probe opens the file in append mode.
        out_path_ = std::string(TOVRIN_BINARY_DIR) + "/tests/host/" + info->name() + "-" +
                    std::to_string(getpid()) + ".out";
        unlink(out_path_.c_str());
    }
    void TearDown() override { unlink(out_path_.c_str()); }

    // A missing file reads as no lines.
    std::vector<std::string> Lines() {
        std::ifstream in(out_path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

    std::string out_path_;
};

const std::vector<Column> kCols = {{"id", 3}, {"name", 15}};

}  // namespace

TEST_F(TestHost, WholeLifeCycle) {
    SinkArgs args;
    args.udf_name = "probe";
    args.job_id = "job7@node2";
    args.source_type = SourceType::S_Maria;
    args.all_dump = true;
    PluginHost host(3, args);
    // Load, Create, Init and Execute return false on success, and error() holds the reason on
    // failure.
    ASSERT_FALSE(host.Load(TEST_PLUGIN_SO)) << host.error();
    ASSERT_FALSE(host.Create()) << host.error();
    ASSERT_FALSE(host.Init(out_path_)) << host.error();

    // Five events, matching the "execute 5" line expected below.
    BlockList first(ChunkLayout{{7}});
    first.Add(Insert("shop", "orders", kCols, {{"1", "alpha"}, {"2", "beta"}}));
    first.Add(Update("shop", "orders", kCols, {{"1", "alpha"}}, {{"1", "gamma"}}));
    first.Add(Ddl(EventType::T_ALTER_TABLE, "shop", "orders", "alter table orders"));
    first.Add(Delete("shop", "orders", kCols, {{"2", "beta"}}));
    first.Add(GtidSet("uuid:1-4"));
    ASSERT_FALSE(host.Execute(std::move(first))) << host.error();

    // An empty list still reaches the plug-in and writes "execute 0".
    ASSERT_FALSE(host.Execute(BlockList())) << host.error();  // an empty list
    // The skip line is written at once, before the next list.
    host.AddSkipGtid("uuid:9");
    ASSERT_FALSE(host.Execute({Insert("a", "b", {{"x", 3}}, {{"42"}})}, ChunkLayout{{1}}))
        << host.error();
    host.Close();
    host.Destroy();
    EXPECT_EQ(host.sink(), nullptr);

    // The init line prints the source type as a number and all_dump as 1. The DDL event prints no
    // columns, and the GTID-set event shows an empty database and table with one gtid_set column
    // and no rows.
    const std::vector<std::string> want = {
        "init test_channel probe job7@node2 1 1",
        "execute 5",
        "INSERT shop.orders (id,name) row 1|alpha row 2|beta",
        "UPDATE shop.orders (id,name) old 1|alpha row 1|gamma",
        "ALTER_TABLE shop.orders",
        "DELETE shop.orders (id,name) row 2|beta",
        "GTIDSET . (gtid_set)",
        "execute 0",
        "skip uuid:9",
        "execute 1",
        "INSERT a.b (x) row 42",
        "close",
    };
    EXPECT_EQ(Lines(), want);
}

TEST_F(TestHost, FailedInitLeavesAReason) {
    PluginHost host;
    ASSERT_FALSE(host.Load(TEST_PLUGIN_SO)) << host.error();
    ASSERT_FALSE(host.Create());
    EXPECT_TRUE(host.Init(""));
    EXPECT_EQ(host.error(), "no output file given");
    // The sink stays alive after a failed Init, so Close and Destroy still follow.
    EXPECT_STREQ(host.sink()->getErr(), "no output file given");
    host.Close();
    host.Destroy();
}

TEST_F(TestHost, FailedExecuteThenNextList) {
    PluginHost host(4);
    ASSERT_FALSE(host.Load(TEST_PLUGIN_SO)) << host.error();
    ASSERT_FALSE(host.Create());
    ASSERT_FALSE(host.Init(out_path_)) << host.error();

    std::vector<EventDesc> events;
    for (int i = 0; i < 2000; ++i) {
        events.push_back(Insert("d", i == 3 ? "refuse" : "t", {{"v", 3}}, {{std::to_string(i)}}));
    }
    // The probe writes events 0 to 2 and stops at index 3 with an error, so event 4 and later are
    // never written.
    EXPECT_TRUE(host.Execute(events, ChunkLayout{{9}}));
    EXPECT_EQ(host.error(), "refused event 3");
    // The abandoned list is released only after the next Parse; the next list
    // goes through normally.
    ASSERT_FALSE(host.Execute({Insert("d", "t", {{"v", 3}}, {{"ok"}})})) << host.error();
    host.Close();
    host.Destroy();
    const std::vector<std::string> lines = Lines();
    ASSERT_GE(lines.size(), 3u);
    // The last line is "close", so the line before it is the one event of the following list.
    EXPECT_EQ(lines[lines.size() - 2], "INSERT d.t (v) row ok");
}

TEST_F(TestHost, DestroyNullAndUninitialisedSinks) {
    PluginHost host;
    ASSERT_FALSE(host.Load(TEST_PLUGIN_SO)) << host.error();
    // The probe's Destroy deletes the pointer it gets, and deleting null does nothing.
    host.destroy_fn()(nullptr);  // ignored
    ASSERT_FALSE(host.Create());
    host.Destroy();  // never given Init
    ASSERT_FALSE(host.Create());  // and the host may create another one
    host.Destroy();
    host.Unload();
    EXPECT_EQ(host.create_fn(), nullptr);
}

// Ends with the sink initialised and neither Close nor Destroy called when the host goes out of
// scope.
TEST_F(TestHost, SinkStillAliveAtTheEndIsDestroyed) {
    PluginHost host;
    ASSERT_FALSE(host.Load(TEST_PLUGIN_SO));
    ASSERT_FALSE(host.Create());
    ASSERT_FALSE(host.Init(out_path_));
    ASSERT_FALSE(host.Execute({GtidSet("g:1")}));
}

TEST_F(TestHost, LoadFailuresAreReported) {
    PluginHost host;
    // Create before any Load fails and says why.
    EXPECT_TRUE(host.Create());
    EXPECT_EQ(host.error(), "no plug-in loaded");
    EXPECT_TRUE(host.Load("/nonexistent/libnothing.so"));
    EXPECT_NE(host.error().find("dlopen failed"), std::string::npos) << host.error();
}

TEST(TestHostProgram, ExportsTheAssertionRoutine) {
    // A plug-in resolves tovrin::cdc_assert from the program that loads it.
    EXPECT_NE(dlsym(RTLD_DEFAULT, "_ZN6tovrin10cdc_assertEb"), nullptr);
}
