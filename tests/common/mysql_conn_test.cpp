// MySQL access layer against a real MariaDB server: statuses, retries,
// lost connections, result objects, the connection factory and the
// metadata master connection.
#include "common/mysql_conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "tools/core_test_support.h"

namespace {

using core_test::Admin;
using core_test::ClosedPort;
using core_test::Servers;

// Builds connection options for the test server at position `server` in the shared list.
// `ports.at` throws `std::out_of_range` for a position past the list. Every field not set here
// keeps its default; for example `time_zone_` stays unset unless a test sets it, as the reconnect
// test does.
tovrin::MysqlOption OptionFor(unsigned server) {
    tovrin::MysqlOption option;
    option.ip_ = Servers().host;
    option.port_num_ = Servers().ports.at(server);
    option.user_ = Servers().user;
    option.pwd_ = Servers().password;
    return option;
}

// Measures time on the monotonic clock, so a wall-clock change during a retry loop cannot shrink
// or stretch the delays that are checked against 4.5 and 9.0 seconds.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `compare(0, n, prefix)` compares at most the first n characters of `text`. A text shorter than
// the prefix is compared whole and differs, so "abc" against "abcd" gives false without reading
// past the text.
bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

class MysqlConnTest : public ::testing::Test {
protected:
    // Stops every test at once, with the servers' own error text, when the shared servers did not
    // come up. Otherwise each test would fail later with less useful connection errors.
    void SetUp() override { ASSERT_TRUE(Servers().ok) << Servers().error; }

    // Passes the statement with its explicit length; `result` may be null for statements without
    // rows. The tests read the status as follows: 0 is success, 1 is an SQL error with the
    // connection kept, and 2 is a lost or absent connection.
    int Send(tovrin::CMysqlConn& conn, const std::string& sql, tovrin::MysqlResult* result) {
        return conn.sendStmt(sql.c_str(), sql.size(), result);
    }
};

TEST_F(MysqlConnTest, RowsReadNullMissingAndDuplicateNames) {
    tovrin::CMysqlConn conn(OptionFor(0));
    tovrin::MysqlResult result;
    // The escaped `'x\\0y'` reaches the server as `'x\0y'`, which it returns as three bytes with a
    // NUL in the middle. The single row has six columns, two of them named c.
    ASSERT_EQ(0, Send(conn,
                      "SELECT NULL AS a, 'NULL' AS b, 1 AS c, 2 AS c, 'x\\0y' AS d, '' AS e",
                      &result))
        << conn.getErr();
    ASSERT_EQ(1u, result.GetRowsNum());
    EXPECT_EQ(6u, result.GetFieldsNum());
    // `row` refers into `result`, so it is valid only until `result` is filled again.
    tovrin::SqlResRow& row = result[0];

    // SQL NULL, the text NULL and an unknown name all read "NULL"; only the
    // text is a value of its own.
    EXPECT_STREQ("NULL", row["a"]);
    EXPECT_STREQ("NULL", row["b"]);
    EXPECT_STREQ("NULL", row["no_such_column"]);
    EXPECT_TRUE(row.IsNull("a"));
    EXPECT_FALSE(row.IsNull("b"));
    EXPECT_TRUE(row.IsNull("no_such_column"));

    // Two columns of one name: the later wins.
    EXPECT_STREQ("2", row["c"]);

    // A value with a NUL inside is copied whole.
    EXPECT_STREQ("x", row["d"]);
    // `operator[]` yields C text, so `strcmp` stops at the NUL and sees "x". The value from
    // `GetValue` keeps all three bytes.
    EXPECT_EQ(std::string("x\0y", 3), std::string(row.GetValue("d")));
    EXPECT_EQ("", std::string(row.GetValue("e")));

    // Gives true only when every listed name is a column. The empty list is therefore true, and a
    // single unknown name such as "zz" makes the whole check false.
    EXPECT_TRUE(result.CheckFieldName({"a", "c", "e"}));
    EXPECT_TRUE(result.CheckFieldName({}));
    EXPECT_FALSE(result.CheckFieldName({"a", "zz"}));
}

TEST_F(MysqlConnTest, RowOfOneSetNeverReadsNamesOfAnotherSet) {
    tovrin::CMysqlConn conn(OptionFor(0));
    tovrin::MysqlResult result;
    // Both result sets land in one result: row 0 comes from the first set and row 1 from the
    // second.
    ASSERT_EQ(0, Send(conn, "SELECT 1 AS a, 2 AS b; SELECT 3 AS a", &result)) << conn.getErr();
    ASSERT_EQ(2u, result.GetRowsNum());
    EXPECT_STREQ("2", result[0]["b"]);
    EXPECT_STREQ("3", result[1]["a"]);
    // The second set has one column; "b" belongs to the first set only.
    EXPECT_STREQ("NULL", result[1]["b"]);
    EXPECT_TRUE(result[1].IsNull("b"));

    // Names of another set read "NULL" even where this row has a value at
    // that position; the result itself knows the names of both sets.
    ASSERT_EQ(0, Send(conn, "SELECT 1 AS a, 2 AS b; SELECT 3 AS c, 4 AS d", &result))
        << conn.getErr();
    // The same result object is filled again; a row count of 2, not 4, shows the earlier rows were
    // replaced rather than appended to.
    ASSERT_EQ(2u, result.GetRowsNum());
    EXPECT_STREQ("NULL", result[1]["a"]);
    EXPECT_STREQ("NULL", result[1]["b"]);
    EXPECT_STREQ("4", result[1]["d"]);
    EXPECT_STREQ("NULL", result[0]["c"]);
    EXPECT_STREQ("1", result[0]["a"]);
    // The name check looks across the column names of all sets, even though each row answers only
    // to its own set's names.
    EXPECT_TRUE(result.CheckFieldName({"a", "b", "c", "d"}));
}

TEST_F(MysqlConnTest, StatementsWithoutRowsYieldOnePairEachAndTheSum) {
    // Admin on server 0 creates a fresh table before the connection under test opens, so the
    // affected-row counts start from an empty table.
    Admin admin(0);
    admin.Exec("CREATE DATABASE IF NOT EXISTS mc_pairs; DROP TABLE IF EXISTS mc_pairs.t;"
               "CREATE TABLE mc_pairs.t (id INT PRIMARY KEY, v INT)");
    tovrin::CMysqlConn conn(OptionFor(0));
    tovrin::MysqlResult result;
    ASSERT_EQ(0, Send(conn,
                      "INSERT INTO mc_pairs.t VALUES (1,0),(2,0),(3,0);"
                      "UPDATE mc_pairs.t SET v=1 WHERE id<3;"
                      "DELETE FROM mc_pairs.t WHERE id=3",
                      &result))
        << conn.getErr();
    // Each statement gives one pair, whose second member is the affected-row count. INSERT gives
    // 3, UPDATE `id<3` gives 2 and DELETE `id=3` gives 1; `GetAffectedNum` sums them to 6.
    ASSERT_EQ(3u, result.GetAffectNumSize());
    EXPECT_EQ(tovrin::DmlResType(0, 3), result.GetAffectNumByIndex(0));
    EXPECT_EQ(tovrin::DmlResType(0, 2), result.GetAffectNumByIndex(1));
    EXPECT_EQ(tovrin::DmlResType(0, 1), result.GetAffectNumByIndex(2));
    EXPECT_EQ(6u, result.GetAffectedNum());

    // The write call appends to the caller's vector.
    std::vector<tovrin::DmlResType> pairs{tovrin::DmlResType(7, 0)};
    std::string write = "INSERT INTO mc_pairs.t VALUES (5,0);UPDATE mc_pairs.t SET v=9";
    // The three existing pairs, (7,0) included, stay in place. INSERT adds one row, giving (0,1),
    // and UPDATE then changes v on rows 1, 2 and 5, giving (0,3).
    ASSERT_EQ(0, conn.sendWrite(write.c_str(), write.size(), pairs)) << conn.getErr();
    ASSERT_EQ(3u, pairs.size());
    EXPECT_EQ(tovrin::DmlResType(7, 0), pairs[0]);
    EXPECT_EQ(tovrin::DmlResType(0, 1), pairs[1]);
    EXPECT_EQ(tovrin::DmlResType(0, 3), pairs[2]);
    admin.Exec("DROP DATABASE mc_pairs");
}

TEST_F(MysqlConnTest, SqlErrorIsStatusOneKeepsConnectionAndResult) {
    tovrin::CMysqlConn conn(OptionFor(0));
    tovrin::MysqlResult result;
    // Fills the result with two rows first, so the test can show that a refused statement leaves
    // them in place.
    ASSERT_EQ(0, Send(conn, "SELECT 1 AS a UNION ALL SELECT 2", &result));
    ASSERT_EQ(2u, result.GetRowsNum());
    // Records the raw handle; an unchanged pointer after each failure proves no reconnect
    // happened.
    MYSQL* handle = conn.GetRawMysql();
    ASSERT_NE(nullptr, handle);

    // An SQL syntax error is status 1, and `getLastErrno` gives the server's number.
    EXPECT_EQ(1, Send(conn, "SELEC 1", &result));
    EXPECT_EQ(1064, conn.getLastErrno());
    std::string err = conn.getErr();
    // The error text is laid out as the prefix, the server's text, then ", error number: N, sql:
    // <statement> ", ending in a space.
    EXPECT_TRUE(StartsWith(err, "execute query failed: ")) << err;
    EXPECT_NE(std::string::npos, err.find(", error number: 1064, sql: SELEC 1 ")) << err;
    EXPECT_EQ(' ', err.back());
    // Refused at once: the result keeps its rows and the connection stays.
    EXPECT_EQ(2u, result.GetRowsNum());
    EXPECT_EQ(handle, conn.GetRawMysql());
    EXPECT_EQ(0, Send(conn, "SELECT 3", &result));

    // A later statement of a text fails: status 1 as well.
    EXPECT_EQ(1, Send(conn, "SELECT 1; SELECT * FROM mc_no_such_db.t", &result));
    // Either of two server numbers is accepted for a table in a schema that does not exist.
    EXPECT_TRUE(conn.getLastErrno() == 1146 || conn.getLastErrno() == 1049) << conn.getErr();
    EXPECT_EQ(handle, conn.GetRawMysql());
}

// A statement that sent its columns and then failed while its rows were
// read is a failed statement with the server's own text, never an empty
// result; the connection stays open.
TEST_F(MysqlConnTest, RowsThatBreakOffAfterTheColumnsFailTheStatement) {
    Admin admin(0);
    // The view's scalar subquery reads a two-row table. The server therefore sends the column list
    // and only then fails while producing rows.
    admin.Exec("CREATE DATABASE IF NOT EXISTS mc_broken;"
               "CREATE OR REPLACE TABLE mc_broken.two (i INT); INSERT INTO mc_broken.two VALUES (1),(2);"
               "CREATE OR REPLACE VIEW mc_broken.v AS"
               " SELECT i, (SELECT i FROM mc_broken.two) AS s FROM mc_broken.two");
    // Each case is SQL that fails after its columns were sent, together with the errno and text
    // the error must carry.
    struct Case {
        const char* name;
        std::string sql;
        bool killed;  // interrupted by KILL QUERY once it runs
        int server_errno;
        const char* server_text;
    } cases[] = {
        {"a row raises an error", "SELECT * FROM mc_broken.v", false, 1242,
         "Subquery returns more than 1 row"},
        {"a later statement of the text", "SELECT 1 AS a; SELECT * FROM mc_broken.v", false, 1242,
         "Subquery returns more than 1 row"},
        {"statement time-out",
         "SET STATEMENT max_statement_time=0.2 FOR SELECT i, SLEEP(600) AS z FROM mc_broken.two",
         false, 1969, "max_statement_time exceeded"},
        {"KILL QUERY", "SELECT i, SLEEP(600) AS z FROM mc_broken.two", true, 1317,
         "Query execution was interrupted"},
    };
    // A fresh connection per case keeps one case's session state or failure from reaching the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tovrin::CMysqlConn conn(OptionFor(0));
        tovrin::MysqlResult result;
        // The connection id is needed to find this session in the process list and to kill its
        // query.
        ASSERT_EQ(0, Send(conn, "SELECT CONNECTION_ID() AS id", &result)) << conn.getErr();
        const std::string id = result[0]["id"];
        MYSQL* handle = conn.GetRawMysql();

        // The statement runs on another thread so this thread can watch it and kill it. The lambda
        // captures `conn`, `result` and `c` by reference, which is sound because `status.get()`
        // waits before they go out of scope.
        std::future<int> status =
            std::async(std::launch::async, [&] { return Send(conn, c.sql, &result); });
        if (c.killed) {
            // Killed once the server is sleeping in it (its columns are out).
            const std::string state =
                "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=" + id +
                " AND STATE='User sleep'";
            // Polls every 20 ms. The assertion ends the loop if the statement finished before it
            // was seen sleeping; without it, the loop would spin forever on a state that never
            // comes.
            while (admin.Scalar(state) != "1") {
                ASSERT_NE(std::future_status::ready,
                          status.wait_for(std::chrono::milliseconds(20)));
            }
            admin.Exec("KILL QUERY " + id);
        }
        // A killed query, not a killed connection, so even that case is status 1 with the
        // connection kept.
        EXPECT_EQ(1, status.get());
        EXPECT_EQ(c.server_errno, conn.getLastErrno());
        const std::string err = conn.getErr();
        EXPECT_TRUE(StartsWith(err, "execute query failed: ")) << err;
        EXPECT_NE(std::string::npos, err.find(c.server_text)) << err;
        EXPECT_NE(std::string::npos, err.find(c.sql)) << err;
        // The same handle and a working follow-up statement show that a failure after the columns
        // leaves the connection usable.
        EXPECT_EQ(handle, conn.GetRawMysql());
        EXPECT_EQ(0, Send(conn, "SELECT 3 AS n", &result)) << conn.getErr();
        ASSERT_EQ(1u, result.GetRowsNum());
        EXPECT_STREQ("3", result[0]["n"]);
    }

    // The retrying call tries such a statement five times, then fails with
    // the server's text.
    tovrin::CMysqlConn conn(OptionFor(0));
    tovrin::MysqlResult result;
    // The session variable counts attempts. A null result is accepted for a statement that returns
    // no rows.
    ASSERT_EQ(0, Send(conn, "SET @attempts = 0", nullptr));
    // `sendStmtSafe` returns true on failure and false on success, as the later `ASSERT_FALSE` on
    // a good statement shows.
    EXPECT_TRUE(conn.sendStmtSafe("SET @attempts = @attempts + 1; SELECT * FROM mc_broken.v",
                                  &result));
    EXPECT_NE(std::string::npos, std::string(conn.getErr()).find("Subquery returns more than 1 row"))
        << conn.getErr();
    // The session survives every attempt, so the counter reads the number of tries made.
    ASSERT_FALSE(conn.sendStmtSafe("SELECT @attempts AS n", &result)) << conn.getErr();
    EXPECT_STREQ("5", result[0]["n"]);
    admin.Exec("DROP DATABASE mc_broken");
}

TEST_F(MysqlConnTest, RetryingCallMakesFiveAttemptsOneSecondApart) {
    tovrin::CMysqlConn conn(OptionFor(0));
    tovrin::MysqlResult result;
    ASSERT_EQ(0, Send(conn, "SET @attempts = 0", nullptr));
    // Each attempt counts itself in a session variable, then fails.
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(conn.sendStmtSafe("SET @attempts = @attempts + 1; SELECT * FROM mc_nowhere.t",
                                  &result));
    // The lower bound shows the five attempts are spaced out in time rather than repeated at once.
    EXPECT_GE(SecondsSince(start), 4.5);
    EXPECT_TRUE(StartsWith(conn.getErr(), "execute query failed: ")) << conn.getErr();
    // An SQL error keeps the connection (and its session) open.
    ASSERT_FALSE(conn.sendStmtSafe("SELECT @attempts AS n", &result)) << conn.getErr();
    ASSERT_EQ(1u, result.GetRowsNum());
    EXPECT_STREQ("5", result[0]["n"]);
}

// A session set up with a time zone keeps it over the reconnect.
TEST_F(MysqlConnTest, ServerGoneBetweenCallsClosesThenReconnects) {
    tovrin::MysqlOption option = OptionFor(0);
    option.time_zone_ = "+05:00";
    tovrin::CMysqlConn conn(option);
    tovrin::MysqlResult result;
    // The new connection id reveals the reconnect, while the time zone shows the session setup was
    // applied again.
    const std::string ask = "SELECT CONNECTION_ID() AS id, @@session.time_zone AS tz";
    ASSERT_EQ(0, Send(conn, ask, &result)) << conn.getErr();
    std::string first_id = result[0]["id"];
    EXPECT_STREQ("+05:00", result[0]["tz"]);

    Admin admin(0);
    // Killing the whole connection from another session makes the next call find the server gone.
    admin.Exec("KILL CONNECTION " + first_id);

    // A lost connection gives status 2: the handle is closed (null) and the text carries the
    // closed-connection prefix.
    EXPECT_EQ(2, Send(conn, "SELECT 1", &result));
    EXPECT_TRUE(StartsWith(conn.getErr(), "execute query failed [this lead to connection closed]: "))
        << conn.getErr();
    EXPECT_TRUE(tovrin::IsConnectionLostErrno(conn.getLastErrno())) << conn.getLastErrno();
    EXPECT_EQ(nullptr, conn.GetRawMysql());

    // The next statement reconnects by itself, with no explicit `connect` call.
    ASSERT_EQ(0, Send(conn, ask, &result)) << conn.getErr();
    EXPECT_NE(first_id, std::string(result[0]["id"]));
    EXPECT_STREQ("+05:00", result[0]["tz"]);
}

TEST_F(MysqlConnTest, ConnectStatesAndTexts) {
    tovrin::CMysqlConn conn(OptionFor(0));
    // `connect` returns false on success and true on failure, or when a connection already exists.
    ASSERT_FALSE(conn.connect()) << conn.getErr();
    MYSQL* handle = conn.GetRawMysql();
    // A second `connect` fails with its own text but keeps the open handle, so statements still
    // run.
    EXPECT_TRUE(conn.connect());
    EXPECT_STREQ("connection to mysql already established", conn.getErr());
    EXPECT_EQ(handle, conn.GetRawMysql());
    tovrin::MysqlResult result;
    EXPECT_EQ(0, Send(conn, "SELECT 1", &result));

    tovrin::MysqlOption refused = OptionFor(0);
    refused.port_num_ = ClosedPort();
    tovrin::CMysqlConn closed(refused);
    EXPECT_TRUE(closed.connect());
    // Either of two client error numbers is accepted for a port with no listener.
    EXPECT_TRUE(StartsWith(closed.getErr(), "mysql_real_connect faild, Errno: 2002, info: ") ||
                StartsWith(closed.getErr(), "mysql_real_connect faild, Errno: 2003, info: "))
        << closed.getErr();
    EXPECT_EQ(nullptr, closed.GetRawMysql());
    // A statement without a connection is status 2, with connect's text.
    EXPECT_EQ(2, Send(closed, "SELECT 1", &result));
    EXPECT_TRUE(StartsWith(closed.getErr(), "mysql_real_connect faild")) << closed.getErr();

    tovrin::MysqlOption bad_password = OptionFor(0);
    bad_password.pwd_ = "wrong";
    tovrin::CMysqlConn denied(bad_password);
    EXPECT_TRUE(denied.connect());
    // The server refuses the login, and its number comes back through `getLastErrno`.
    EXPECT_EQ(1045, denied.getLastErrno());

    tovrin::MysqlOption no_port;
    no_port.ip_ = "db7";
    // `GetMysqlHost` is "ip:port" built from the options alone, so the default port 0 gives
    // "db7:0" without connecting.
    EXPECT_EQ("db7:0", tovrin::CMysqlConn(no_port).GetMysqlHost());
    EXPECT_EQ(Servers().host + ":" + std::to_string(Servers().ports[0]), conn.GetMysqlHost());
}

TEST_F(MysqlConnTest, FactoryConnectsOrGivesUpAfterFiveAttempts) {
    // Pre-filled so the test can prove a successful call never writes the buffer.
    char errmsg[1024];
    strcpy(errmsg, "untouched");
    // This call passes the port as text; the failing call below passes it as an int.
    tovrin::CMysqlConnPtr ok =
        tovrin::GetMysqlConn(Servers().host, std::to_string(Servers().ports[0]), Servers().user,
                             Servers().password, "", errmsg, 10, 10);
    ASSERT_TRUE(ok);
    EXPECT_NE(nullptr, ok->GetRawMysql());
    EXPECT_STREQ("untouched", errmsg);

    auto start = std::chrono::steady_clock::now();
    tovrin::CMysqlConnPtr none = tovrin::GetMysqlConn(
        Servers().host, static_cast<int>(ClosedPort()), Servers().user, Servers().password, "",
        errmsg, 10, 10);
    EXPECT_FALSE(none);
    EXPECT_GE(SecondsSince(start), 9.0);  // five attempts, two seconds apart
    // The failure text names host and port joined by "_", followed by the detail.
    std::string expected =
        "connect host: " + Servers().host + "_" + std::to_string(ClosedPort()) + " mysql failed: ";
    EXPECT_TRUE(StartsWith(errmsg, expected)) << errmsg;
}

TEST_F(MysqlConnTest, MetaMasterFromOneNodeConfigurationOrChannel) {
    const std::string node0 = core_test::HostText(0);
    const std::string node1 = core_test::HostText(1);
    Admin admin0(0), admin1(1);
    // Both nodes get an empty configuration table. Later rows go to node 1 only, which is listed
    // first.
    for (Admin* admin : {&admin0, &admin1}) {
        admin->Exec("CREATE DATABASE IF NOT EXISTS tovrin_metadata_db;"
                    "CREATE OR REPLACE TABLE tovrin_metadata_db.global_configuration (value VARCHAR(16))");
    }

    // One node reachable: it is the master whatever the configuration says.
    {
        // `@@server_id` tells which node answered: 1 for node 0 and 2 for node 1 in these tests.
        // `sendStmt` returns false on success.
        tovrin::MetaMasterConn meta(node0, Servers().user, Servers().password, "");
        tovrin::MysqlResult result;
        ASSERT_FALSE(meta.sendStmt("SELECT @@server_id AS id", &result)) << meta.getErr();
        EXPECT_STREQ("1", result[0]["id"]);
    }
    // Two nodes, "no_rep": the first node listed.
    admin1.Exec("INSERT INTO tovrin_metadata_db.global_configuration VALUES ('no_rep')");
    {
        tovrin::MetaMasterConn meta(node1 + "," + node0, Servers().user, Servers().password, "");
        tovrin::MysqlResult result;
        ASSERT_FALSE(meta.sendStmt("SELECT @@server_id AS id", &result)) << meta.getErr();
        EXPECT_STREQ("2", result[0]["id"]);
        // A failing statement forgets the master; the next call finds it again.
        EXPECT_TRUE(meta.sendStmt("SELECT * FROM mc_nowhere.t", &result));
        EXPECT_TRUE(StartsWith(meta.getErr(), "execute query failed: ")) << meta.getErr();
        ASSERT_FALSE(meta.sendStmt("SELECT @@server_id AS id", &result)) << meta.getErr();
        EXPECT_STREQ("2", result[0]["id"]);
    }
    // "rbr" where no node reports a replication source: no master, no text.
    admin1.Exec("UPDATE tovrin_metadata_db.global_configuration SET value='rbr'");
    {
        tovrin::MetaMasterConn meta(node1 + "," + node0, Servers().user, Servers().password, "");
        // `Init` returns true when it selects no master; here the text stays empty.
        EXPECT_TRUE(meta.Init());
        EXPECT_STREQ("", meta.getErr());
    }
    // Any other mode selects no master, and Init says so.
    admin1.Exec("UPDATE tovrin_metadata_db.global_configuration SET value='other'");
    {
        tovrin::MetaMasterConn meta(node1 + "," + node0, Servers().user, Servers().password, "");
        tovrin::MysqlResult result;
        // With no master, `sendStmt` fails with `Init`'s configuration text.
        EXPECT_TRUE(meta.sendStmt("SELECT 1", &result));
        EXPECT_TRUE(StartsWith(meta.getErr(), "get meta global configuration failed")) << meta.getErr();
    }
    // Not one row of configuration.
    admin1.Exec("DELETE FROM tovrin_metadata_db.global_configuration");
    {
        tovrin::MetaMasterConn meta(node1 + "," + node0, Servers().user, Servers().password, "");
        EXPECT_TRUE(meta.Init());
        EXPECT_STREQ("get meta global configuration failed", meta.getErr());
    }
    // No node at all.
    {
        // The list holds only empty node names, so no node can be connected.
        tovrin::MetaMasterConn meta(",,", Servers().user, Servers().password, "");
        EXPECT_TRUE(meta.Init());
        EXPECT_TRUE(StartsWith(meta.getErr(), "connect meta dbs failed: ")) << meta.getErr();
    }
    for (Admin* admin : {&admin0, &admin1}) admin->Exec("DROP DATABASE tovrin_metadata_db");
}

// "localhost" with a port reaches the server on that port over TCP, through
// every way of opening a connection (the client library would otherwise
// take its default UNIX socket and ignore the port).
TEST_F(MysqlConnTest, LocalhostWithAPortConnectsToThatPort) {
    const unsigned port = Servers().ports.at(1);
    const std::string ask = "SELECT @@port AS port, @@server_id AS id";
    struct Opener {
        const char* name;
        std::function<std::string(tovrin::MysqlResult&)> read;  // "" on success
    };
    // Each opener builds its own connection from nothing and fills the caller's result, so every
    // way is tested from a cold start.
    const Opener openers[] = {
        {"connection object",
         [&](tovrin::MysqlResult& result) {
             tovrin::MysqlOption option = OptionFor(1);
             option.ip_ = "localhost";
             tovrin::CMysqlConn conn(option);
             // A true return means failure, so the connection's text is returned; an empty string
             // means success.
             return conn.sendStmtSafe(ask, &result) ? std::string(conn.getErr()) : "";
         }},
        {"factory, numeric port",
         [&](tovrin::MysqlResult& result) {
             char errmsg[1024] = "";
             tovrin::CMysqlConnPtr conn =
                 tovrin::GetMysqlConn("localhost", static_cast<int>(port), Servers().user,
                                      Servers().password, "", errmsg, 10, 10);
             // The factory returns null on failure and leaves the reason in `errmsg`.
             if (!conn) return std::string(errmsg);
             return conn->sendStmtSafe(ask, &result) ? std::string(conn->getErr()) : "";
         }},
        {"factory, port text",
         [&](tovrin::MysqlResult& result) {
             char errmsg[1024] = "";
             tovrin::CMysqlConnPtr conn =
                 tovrin::GetMysqlConn("localhost", std::to_string(port), Servers().user,
                                      Servers().password, "", errmsg, 10, 10);
             if (!conn) return std::string(errmsg);
             return conn->sendStmtSafe(ask, &result) ? std::string(conn->getErr()) : "";
         }},
        {"metadata master connection",
         [&](tovrin::MysqlResult& result) {
             // This connection takes its node as "host:port" text.
             tovrin::MetaMasterConn meta("localhost:" + std::to_string(port), Servers().user,
                                         Servers().password, "");
             return meta.sendStmt(ask, &result) ? std::string(meta.getErr()) : "";
         }},
    };
    for (const Opener& opener : openers) {
        SCOPED_TRACE(opener.name);
        tovrin::MysqlResult result;
        EXPECT_EQ("", opener.read(result));
        EXPECT_EQ(1u, result.GetRowsNum());
        // Skips the row checks when the opener failed, since indexing row 0 of an empty result
        // would be invalid.
        if (result.GetRowsNum() != 1) continue;
        // The port equals the one asked for, and server id 2 is the id server 1 reports, so the
        // connection reached that server over TCP.
        EXPECT_EQ(std::to_string(port), std::string(result[0]["port"]));
        EXPECT_STREQ("2", result[0]["id"]);
    }
}

}  // namespace
