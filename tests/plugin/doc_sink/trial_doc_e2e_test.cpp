// libdoc_sink.so end to end: extended-JSON values whose text holds a zero
// byte, which the driver reads only up to it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/doc_sink/doc_e2e.h"

using namespace doc_e2e;

namespace {

// A $code or $binary text that holds a zero byte would be stored cut at it:
// the rows are refused, the reason naming the value, and nothing of the list
// reaches the server.
TEST_F(DocSinkE2e, ZeroByteInsideACodeOrBinaryTextIsRefused) {
    const std::vector<std::string> values = {
        R"({"$code":"return 1;\u0000return 2;"})",
        R"({"$code":"f\u0000g","$scope":{"x":1}})",
        R"({"$binary":{"base64":"YWJj\u0000ZGVm","subType":"00"}})",
        R"({"$binary":"YWJj\u0000ZGVm","$type":"00"})",
    };
    stub_.reset("ds_trial");
    PluginHost host;
    start(host);
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        const std::string doc = R"({"k":1,"v":)" + value + "}";
        EXPECT_TRUE(executeReady(host, {Insert("ds_trial", "t", kCols,
                                               {R("1", "insert", R"({"k":0})"),
                                                R("2", "insert", doc)})}));
        EXPECT_NE(std::string(host.sink()->getErr()).find("of \"v\" would not be stored as written"),
                  std::string::npos)
            << host.sink()->getErr();
    }
    EXPECT_EQ(stub_.writes("ds_trial.t"), Docs{})
        << ::testing::PrintToString(stub_.received("ds_trial.t", ""));
    host.Close();
    host.Destroy();
}

}  // namespace
