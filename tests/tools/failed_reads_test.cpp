// A statement whose rows break off after its columns is a failure for every
// caller: retried like any failed statement, then reported with the
// server's own text, never read as an empty result.  The server here fails
// every query that way (see fake_mysql_server.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync_globals.h"
#include "table_compare.h"
#include "table_list.h"
#include "tools/core_test_support.h"
#include "tools/fake_mysql_server.h"

namespace {

using core_test::BrokenRowsServer;
using core_test::LogCapture;
using core_test::Messages;

const char kServerText[] = "Subquery returns more than 1 row";

TEST(FailedReads, EveryCallerRetriesThenReportsTheServersText) {
    BrokenRowsServer server(1242, "21000", kServerText);
    const SqlParam param(server.HostText(), "u", "p", "", false);

    // Each caller runs against the server; true when it reported a failure,
    // with the text it reported in `why` (its CRIT lines, or getErr()).
    struct Case {
        const char* name;
        std::function<bool(std::string& why)> run;
    } cases[] = {
        {"database list",
         [&](std::string&) {
             compare_dts.clear();
             src_db_param = param;
             std::get<3>(src_db_param) = "db[0-9]*.t";
             return GetCompareDT();
         }},
        {"table list",
         [&](std::string&) {
             tovrin::MysqlOption option;
             option.ip_ = "127.0.0.1";
             option.port_num_ = server.Port();
             std::vector<std::string> tables;
             return GetTablesByDb(std::make_shared<tovrin::CMysqlConn>(option), "db", tables);
         }},
        {"table comparison",
         [&](std::string&) {
             src_db_param = param;
             dst_db_params = {param};
             return CompareData("db.t");
         }},
        {"metadata master",
         [&](std::string& why) {
             tovrin::MetaMasterConn meta(server.HostText() + "," + server.HostText(), "u", "p", "");
             bool failed = meta.Init();
             why = meta.getErr();
             return failed;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = server.Queries().size();
        LogCapture log("failed_reads");
        std::string why;
        EXPECT_TRUE(c.run(why));
        for (const std::string& line : Messages(log.Finish(), "CRIT")) why += line + "\n";
        EXPECT_NE(std::string::npos, why.find(kServerText)) << why;

        // The statement that failed was tried five times.
        std::vector<std::string> sent = server.Queries();
        ASSERT_GT(sent.size(), before);
        EXPECT_EQ(5, std::count(sent.begin() + static_cast<long>(before), sent.end(), sent.back()))
            << sent.back();
    }
}

}  // namespace
