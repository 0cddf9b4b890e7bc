// Both plug-ins loaded by the test host: an Init parameter nested deeper
// than any stack holds is refused with a reason, and the host goes on.
#include <gtest/gtest.h>

#include <string>

#include "host/test_host.h"

namespace {

using tovrin::testhost::PluginHost;

std::string Nested(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

TEST(PluginParam, DeepNestingFailsInitWithAReason) {
    struct {
        const char* name;
        std::string param;
        const char* reason;  // a piece of the reason
    } params[] = {
        {"arrays", Nested(300000), "not a"},
        {"member", "{\"hostaddr\":" + Nested(300000) + ",\"mongo_url\":" + Nested(300000) + "}",
         "not a string"},
        {"objects", std::string(300000, '{'), "parse param "},
        {"unclosed", "{\"log_path\":" + std::string(300000, '['), "parse param "},
    };
    for (const char* so : {TSDB_SINK_SO, DOC_SINK_SO}) {
        PluginHost host;
        ASSERT_FALSE(host.Load(so)) << host.error();
        for (const auto& p : params) {
            ASSERT_FALSE(host.Create()) << so;
            EXPECT_TRUE(host.Init(p.param)) << so << " " << p.name;
            EXPECT_NE(host.error().find(p.reason), std::string::npos)
                << so << " " << p.name << ": " << host.error().substr(0, 200);
            host.Destroy();
        }
    }
}

}  // namespace
