// The table comparison compares the bytes the servers store, whatever the
// character sets of the sessions and columns, the servers' session defaults
// (init_connect, autocommit, a server that ignores the client's character
// set) and the spelling and definitions of the targets' columns.
//
// The cases run on the servers of the `mariadb_session` fixture, which
// ignore the client's character set (their own is utf8mb3) and have a user
// `plain` for whom init_connect runs.  The cases change those servers'
// global settings, so they all run in one test, one after the other.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "core_test_support.h"
#include "fixtures/mariadb_sql.h"
#include "sync_globals.h"
#include "table_compare.h"

namespace {

using core_test::LogCapture;
using core_test::LogEntry;
using core_test::Messages;

using Names = std::vector<std::string>;

const MariaDbServers& SessionServers() {
    static const MariaDbServers servers = LoadMariaDbServers("mariadb_session");
    return servers;
}

std::string HostText(unsigned i) {
    return SessionServers().host + ":" + std::to_string(SessionServers().ports.at(i));
}

// Runs `sql` as root on server `i`; throws on failure.
void Exec(unsigned i, const std::string& sql) {
    const MariaDbServers& s = SessionServers();
    const std::string error = RunSqlOnServer(s.host, s.user, s.password, s.ports.at(i), sql);
    if (!error.empty()) throw std::runtime_error(error + " in: " + sql.substr(0, 300));
}

// Points the comparison at the servers as `user`.
void UseServers(const std::string& user) {
    const MariaDbServers& s = SessionServers();
    auto param = [&](unsigned i) { return SqlParam(HostText(i), user, s.password, "", false); };
    src_db_param = param(0);
    dst_db_params = {param(1), param(2)};
}

// The settings a case changes on the servers, back to their defaults.
void ResetSessionServers() {
    for (unsigned i = 0; i < 3; ++i) {
        Exec(i, "SET GLOBAL init_connect='', GLOBAL autocommit=1");
    }
}

bool Compare(const std::string& dt, std::vector<LogEntry>* lines) {
    LogCapture log("tcb");
    const bool failed = CompareData(dt);
    *lines = log.Finish();
    return failed;
}

struct BytesCase {
    const char* name;
    const char* user;
    // Global settings of each server (source, target 1, target 2), run
    // before the table is made; empty for none.
    const char* settings[3];
    const char* create_src;  // CREATE TABLE t ... on the source
    const char* create_dst;  // on the targets; null: as on the source
    const char* rows;        // on every server
    const char* change;      // on target 1; null for none
    bool fails;              // the verdict: a finding on target 1
};

const BytesCase kBytesCases[] = {
    // Bytes without a counterpart in utf8mb4 (a user-defined gbk character,
    // 0x98 in cp1251, 0x81 in cp1250) reach the program as they are stored.
    {"gbk_key_unmapped", "root", {},
     "CREATE TABLE t (k VARCHAR(8) CHARACTER SET gbk PRIMARY KEY, v INT)", nullptr,
     "INSERT INTO t VALUES (_gbk X'4C69A140', 1), ('b', 2)", "DELETE FROM t WHERE v=1", true},
    {"cp1251_key_unmapped", "root", {},
     "CREATE TABLE t (k VARCHAR(8) CHARACTER SET cp1251 PRIMARY KEY, v INT)", nullptr,
     "INSERT INTO t VALUES (_cp1251 X'419842', 1), ('b', 2)", "DELETE FROM t WHERE v=1", true},
    {"cp1251_no_key", "root", {},
     "CREATE TABLE t (a VARCHAR(8) CHARACTER SET cp1251, v INT)", nullptr,
     "INSERT INTO t VALUES (_cp1251 X'D098D0B2D0B0D0BD', 1), ('b', 2)",
     "UPDATE t SET v=7 WHERE v=1", true},
    {"cp1250_unmapped_byte", "root", {},
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET cp1250)", nullptr,
     "INSERT INTO t VALUES (1, _cp1250 X'418142')", "UPDATE t SET a=_cp1250 X'418342'", true},
    {"cp1250_unmapped_byte_no_key", "root", {},
     "CREATE TABLE t (id INT, a VARCHAR(8) CHARACTER SET cp1250)", nullptr,
     "INSERT INTO t VALUES (1, _cp1250 X'418142')", "UPDATE t SET a=_cp1250 X'418342'", true},
    // Sessions whose character set the server sets: init_connect, and a
    // server that ignores the client's (every server of the fixture).
    {"init_connect_utf8mb3_key", "plain",
     {"SET GLOBAL init_connect='SET NAMES utf8mb3'", "SET GLOBAL init_connect='SET NAMES utf8mb3'",
      "SET GLOBAL init_connect='SET NAMES utf8mb3'"},
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET utf8mb4)", nullptr,
     "INSERT INTO t VALUES (1, _utf8mb4 X'F09F9880')", "UPDATE t SET a=_utf8mb4 X'F09F9881'",
     true},
    {"init_connect_utf8mb3_no_key", "plain",
     {"SET GLOBAL init_connect='SET NAMES utf8mb3'", "SET GLOBAL init_connect='SET NAMES utf8mb3'",
      "SET GLOBAL init_connect='SET NAMES utf8mb3'"},
     "CREATE TABLE t (id INT, a VARCHAR(8) CHARACTER SET utf8mb4)", nullptr,
     "INSERT INTO t VALUES (1, _utf8mb4 X'F09F9880')", "UPDATE t SET a=_utf8mb4 X'F09F9881'",
     true},
    {"server_charset_utf8mb3_key", "root", {},
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET utf8mb4)", nullptr,
     "INSERT INTO t VALUES (1, _utf8mb4 X'F09F9880')", "UPDATE t SET a=_utf8mb4 X'F09F9881'",
     true},
    {"server_charset_utf8mb3_no_key", "root", {},
     "CREATE TABLE t (id INT, a VARCHAR(8) CHARACTER SET utf8mb4)", nullptr,
     "INSERT INTO t VALUES (1, _utf8mb4 X'F09F9880')", "UPDATE t SET a=_utf8mb4 X'F09F9881'",
     true},
    // 'Ωmega', equal everywhere; one target's sessions start in latin1.
    {"init_connect_latin1_one_target", "plain",
     {"", "SET GLOBAL init_connect='SET NAMES latin1'", ""},
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET utf8mb4)", nullptr,
     "INSERT INTO t VALUES (1, _utf8mb4 X'CEA96D656761')", nullptr, false},
    // Column names differ in case only between source and targets.
    {"name_case_equal_key", "root", {},
     "CREATE TABLE t (id INT PRIMARY KEY, Name VARCHAR(8))",
     "CREATE TABLE t (id INT PRIMARY KEY, NAME VARCHAR(8))", "INSERT INTO t VALUES (1, 'a')",
     nullptr, false},
    {"name_case_equal_no_key", "root", {},
     "CREATE TABLE t (id INT, Name VARCHAR(8))", "CREATE TABLE t (id INT, NAME VARCHAR(8))",
     "INSERT INTO t VALUES (1, 'a')", nullptr, false},
    // The server's own case-blind match, beyond Latin-1 letters.
    {"name_case_beyond_latin1_equal_key", "root", {},
     "CREATE TABLE t (id INT PRIMARY KEY, `Łódź` VARCHAR(8))",
     "CREATE TABLE t (id INT PRIMARY KEY, `łÓDŹ` VARCHAR(8))",
     "INSERT INTO t VALUES (1, 'a')", nullptr, false},
    {"name_case_beyond_latin1_equal_no_key", "root", {},
     "CREATE TABLE t (id INT, `Łódź` VARCHAR(8))",
     "CREATE TABLE t (id INT, `łÓDŹ` VARCHAR(8))",
     "INSERT INTO t VALUES (1, 'a')", nullptr, false},
    {"name_case_null_against_value", "root", {},
     "CREATE TABLE t (id INT PRIMARY KEY, Name VARCHAR(8))",
     "CREATE TABLE t (id INT PRIMARY KEY, NAME VARCHAR(8))", "INSERT INTO t VALUES (1, NULL)",
     "UPDATE t SET NAME='b'", true},
    // The targets' own column definitions: INVISIBLE there, FLOAT there.
    {"invisible_on_target_equal", "root", {},
     "CREATE TABLE t (id INT PRIMARY KEY, h VARCHAR(8))",
     "CREATE TABLE t (id INT PRIMARY KEY, h VARCHAR(8) INVISIBLE)",
     "INSERT INTO t (id, h) VALUES (1, 'x')", nullptr, false},
    {"invisible_on_target_null_against_value", "root", {},
     "CREATE TABLE t (id INT PRIMARY KEY, h VARCHAR(8))",
     "CREATE TABLE t (id INT PRIMARY KEY, h VARCHAR(8) INVISIBLE)",
     "INSERT INTO t (id, h) VALUES (1, NULL)", "UPDATE t SET h='y'", true},
    {"double_source_float_target", "root", {},
     "CREATE TABLE t (id INT PRIMARY KEY, f DOUBLE)", "CREATE TABLE t (id INT PRIMARY KEY, f FLOAT)",
     "INSERT INTO t VALUES (1, 123457)", "UPDATE t SET f=123456.7", true},
};

void VerdictsFollowTheStoredBytes() {
    for (const BytesCase& c : kBytesCases) {
        SCOPED_TRACE(c.name);
        ResetSessionServers();
        const std::string db = std::string("tcb_") + c.name;
        for (unsigned i = 0; i < 3; ++i) {
            const char* create = i == 0 || c.create_dst == nullptr ? c.create_src : c.create_dst;
            Exec(i,
                 "DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + "; USE " + db +
                     "; " + create + "; " + c.rows);
        }
        if (c.change != nullptr) Exec(1, "USE " + db + "; " + c.change);
        for (unsigned i = 0; i < 3; ++i) {
            if (c.settings[i] != nullptr && *c.settings[i] != '\0') {
                Exec(i, c.settings[i]);
            }
        }
        UseServers(c.user);
        std::vector<LogEntry> lines;
        const bool failed = Compare(db + ".t", &lines);
        ResetSessionServers();
        const Names crit = Messages(lines, "CRIT");
        EXPECT_EQ(c.fails, failed) << (crit.empty() ? "" : crit.front());
        if (c.fails) {
            EXPECT_TRUE(!crit.empty() && crit[0].find("get dst " + HostText(1)) == 0)
                << (crit.empty() ? "no CRIT line" : crit[0]);
        } else {
            EXPECT_TRUE(crit.empty()) << crit.front();
        }
        for (unsigned i = 0; i < 3; ++i) Exec(i, "DROP DATABASE " + db);
    }
}

// A server whose sessions start with autocommit=0: a second session that
// asks the source again must see the source as it is now, not as it was at
// its first question.  Row 2 changes on every server while the check is
// between row 1 and row 2 (the source statement still shows the old row 2,
// the targets the new one); the change is no difference.
void SourceAskedAgainSeesTheSourceAsItIsNow() {
    ASSERT_TRUE(SessionServers().ok) << SessionServers().error;
    ResetSessionServers();
    for (unsigned i = 0; i < 3; ++i) {
        Exec(i,
             "DROP DATABASE IF EXISTS tcb_autocommit; CREATE DATABASE tcb_autocommit;"
             "CREATE TABLE tcb_autocommit.t (id INT, b VARCHAR(8)) ENGINE=InnoDB;"
             "INSERT INTO tcb_autocommit.t VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    }
    Exec(0, "SET GLOBAL autocommit=0");
    UseServers("root");

    // Row 1's lookup on target 2 waits behind this lock, after the source
    // was asked about row 1.
    const MariaDbServers& s = SessionServers();
    MYSQL* lock = mysql_init(nullptr);
    ASSERT_NE(nullptr, mysql_real_connect(lock, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                                          nullptr, s.ports[2], nullptr, CLIENT_MULTI_STATEMENTS));
    auto query = [](MYSQL* m, const std::string& sql) {
        if (mysql_query(m, sql.c_str()) != 0) throw std::runtime_error(mysql_error(m));
        MYSQL_RES* r = mysql_store_result(m);
        const bool rows = r != nullptr && mysql_num_rows(r) > 0;
        if (r != nullptr) mysql_free_result(r);
        return rows;
    };
    query(lock, "LOCK TABLES tcb_autocommit.t WRITE");
    LogCapture log("tcb_autocommit");
    auto check = std::async(std::launch::async, [] { return CompareData("tcb_autocommit.t"); });

    MYSQL* watcher = mysql_init(nullptr);
    ASSERT_NE(nullptr, mysql_real_connect(watcher, s.host.c_str(), s.user.c_str(),
                                          s.password.c_str(), nullptr, s.ports[2], nullptr, 0));
    bool waiting = false;
    while (!waiting && check.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        waiting = query(watcher,
                        "SELECT ID FROM INFORMATION_SCHEMA.PROCESSLIST WHERE INFO LIKE 'SELECT %"
                        "tcb_autocommit%' AND STATE LIKE 'Waiting for table metadata lock%'");
    }
    if (waiting) {
        // The source's sessions, this one too, start with autocommit=0.
        Exec(0, "UPDATE tcb_autocommit.t SET b='new' WHERE id=2; COMMIT");
        Exec(1, "UPDATE tcb_autocommit.t SET b='new' WHERE id=2");
        query(lock, "UPDATE tcb_autocommit.t SET b='new' WHERE id=2");
    }
    query(lock, "UNLOCK TABLES");
    const bool failed = check.get();
    const Names crit = Messages(log.Finish(), "CRIT");
    mysql_close(watcher);
    mysql_close(lock);
    ResetSessionServers();
    ASSERT_TRUE(waiting) << "the lookup on target 2 was never seen waiting";
    EXPECT_FALSE(failed) << (crit.empty() ? "" : crit.front());
    for (unsigned i = 0; i < 3; ++i) Exec(i, "DROP DATABASE tcb_autocommit");
}

TEST(TableCompareBytes, VerdictsFollowTheStoredBytesAndTheSourceAsItIsNow) {
    ASSERT_TRUE(SessionServers().ok) << SessionServers().error;
    VerdictsFollowTheStoredBytes();
    SourceAskedAgainSeesTheSourceAsItIsNow();
}

}  // namespace
