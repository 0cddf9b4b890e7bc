// sync_audit's connection to a server of the dump job, against the MariaDB
// servers of the `mariadb` fixture.
#include "mysql_connect.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/core_test_support.h"

namespace {

using core_test::Servers;

// A job's address "localhost:<port>" reaches the server on that port over
// TCP, not the client library's default UNIX socket.
TEST(MysqlConnect, LocalhostWithAPortConnectsToThatPort) {
    ASSERT_TRUE(Servers().ok) << Servers().error;
    for (unsigned server : {1u, 2u}) {
        const std::string port = std::to_string(Servers().ports.at(server));
        tovrin::CMysqlConnPtr conn = GetMysqlConn(
            SqlParam("localhost:" + port, Servers().user, Servers().password, "", false));
        ASSERT_TRUE(conn) << "localhost:" << port;
        tovrin::MysqlResult result;
        ASSERT_FALSE(conn->sendStmtSafe("SELECT @@port AS port, @@server_id AS id", &result))
            << conn->getErr();
        ASSERT_EQ(1u, result.GetRowsNum());
        EXPECT_EQ(port, std::string(result[0]["port"]));
        EXPECT_EQ(std::to_string(server + 1), std::string(result[0]["id"]));
    }
}

}  // namespace
