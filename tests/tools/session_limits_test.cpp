// Every session sync_audit opens reads whole results, and values as they
// are stored, whatever the server's defaults.  The servers of the
// `mariadb_limits` fixture start every new session with sql_select_limit=20
// and max_statement_time=1, and server 1 with PAD_CHAR_TO_FULL_LENGTH in its
// sql_mode (no other test uses them).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/mariadb_env.h"
#include "fixtures/mariadb_sql.h"
#include "mysql_connect.h"
#include "sync_globals.h"
#include "table_compare.h"
#include "table_list.h"
#include "tools/core_test_support.h"
#include "tools/fake_cdc_host.h"
#include "tools/sync_audit_run.h"

namespace {

using Names = std::vector<std::string>;

const MariaDbServers& Limited() {
    static const MariaDbServers servers = LoadMariaDbServers("mariadb_limits");
    return servers;
}

std::string HostText(unsigned i) {
    return Limited().host + ":" + std::to_string(Limited().ports.at(i));
}

// Set-up SQL on limited server `i`, in a session that lifts the limits.
void Exec(unsigned i, const std::string& sql) {
    const MariaDbServers& s = Limited();
    std::string error = RunSqlOnServer(
        s.host, s.user, s.password, s.ports.at(i),
        "SET max_statement_time=0, sql_select_limit=18446744073709551615, sql_big_selects=1;" +
            sql);
    if (!error.empty()) throw std::runtime_error(error + " in: " + sql.substr(0, 200));
}

tovrin::MysqlOption OptionFor(unsigned i) {
    tovrin::MysqlOption option;
    option.ip_ = Limited().host;
    option.port_num_ = Limited().ports.at(i);
    option.user_ = Limited().user;
    option.pwd_ = Limited().password;
    return option;
}

// 50 rows over about 1.5 s: more rows than the default row limit lets
// through, and longer than the default statement time.
const std::string kLongRead = "SELECT seq, SLEEP(0.03) AS z FROM mysql.seq_1_to_50";

int Send(tovrin::CMysqlConn& conn, const std::string& sql, tovrin::MysqlResult* result) {
    return conn.sendStmt(sql.c_str(), sql.size(), result);
}

class SessionLimits : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Limited().ok) << Limited().error; }
};

TEST_F(SessionLimits, EverySessionReadsWholeResults) {
    // Each way of opening a session reads kLongRead into the result; the
    // text is the failure, empty on success.
    struct Opener {
        const char* name;
        std::function<std::string(tovrin::MysqlResult&)> read;
    } openers[] = {
        {"connection object",
         [](tovrin::MysqlResult& result) {
             tovrin::CMysqlConn conn(OptionFor(0));
             return Send(conn, kLongRead, &result) == 0 ? "" : std::string(conn.getErr());
         }},
        {"session opened again after a lost connection",
         [](tovrin::MysqlResult& result) {
             tovrin::CMysqlConn conn(OptionFor(0));
             if (Send(conn, "SELECT CONNECTION_ID() AS id", &result) != 0) return std::string(conn.getErr());
             Exec(0, "KILL CONNECTION " + std::string(result[0]["id"]));
             if (Send(conn, "SELECT 1", &result) != 2) return std::string("the lost connection went unseen");
             return Send(conn, kLongRead, &result) == 0 ? "" : std::string(conn.getErr());
         }},
        {"connection factory",
         [](tovrin::MysqlResult& result) {
             char errmsg[1024] = "";
             tovrin::CMysqlConnPtr conn =
                 tovrin::GetMysqlConn(Limited().host, static_cast<int>(Limited().ports[0]),
                                      Limited().user, Limited().password, "", errmsg, 10, 10);
             if (!conn) return std::string(errmsg);
             return Send(*conn, kLongRead, &result) == 0 ? "" : std::string(conn->getErr());
         }},
        {"metadata master connection",
         [](tovrin::MysqlResult& result) {
             tovrin::MetaMasterConn meta(HostText(0), Limited().user, Limited().password, "");
             return meta.sendStmt(kLongRead, &result) ? std::string(meta.getErr()) : "";
         }},
        {"sync_audit server connection",
         [](tovrin::MysqlResult& result) {
             tovrin::CMysqlConnPtr conn = GetMysqlConn(
                 SqlParam(HostText(1), Limited().user, Limited().password, "", false));
             if (!conn) return std::string("no connection");
             return Send(*conn, kLongRead, &result) == 0 ? "" : std::string(conn->getErr());
         }},
    };
    for (const Opener& opener : openers) {
        SCOPED_TRACE(opener.name);
        tovrin::MysqlResult result;
        EXPECT_EQ("", opener.read(result));
        EXPECT_EQ(50u, result.GetRowsNum());
        if (result.GetRowsNum() == 50) {
            EXPECT_STREQ("50", result[49]["seq"]);
        }
    }
}

// Pattern expansion sees every database and every table of the source.
TEST_F(SessionLimits, PatternExpansionSeesEveryDatabaseAndTable) {
    std::string sql = "DROP DATABASE IF EXISTS sll_many; CREATE DATABASE sll_many;";
    Names tables, databases;
    for (int i = 0; i < 50; ++i) {
        const std::string t = "t" + std::to_string(100 + i);
        sql += "CREATE TABLE sll_many." + t + " (i INT);";
        tables.push_back("sll_many." + t);
    }
    for (int i = 0; i < 30; ++i) {
        const std::string db = "sll_d" + std::to_string(100 + i);
        sql += "DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + ";";
        databases.push_back(db + ".t");
    }
    Exec(0, sql);

    struct Case {
        std::string list;
        Names expected;
    } cases[] = {
        {"sll_many.*", tables},
        {"sll_d[0-9]*.t", databases},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        compare_dts.clear();
        src_db_param = SqlParam(HostText(0), Limited().user, Limited().password, c.list, false);
        EXPECT_FALSE(GetCompareDT());
        Names sorted = compare_dts;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(c.expected, sorted);
    }

    std::string drop = "DROP DATABASE sll_many;";
    for (int i = 0; i < 30; ++i) drop += "DROP DATABASE sll_d" + std::to_string(100 + i) + ";";
    Exec(0, drop);
}

// CHAR values are read as stored (without the blanks that pad them to the
// column's length) from a server that would pad them: equal tables pass,
// whatever their key, and a changed value is still found.
TEST_F(SessionLimits, CharValuesCompareAsStored) {
    src_db_param = SqlParam(HostText(0), Limited().user, Limited().password, "", false);
    dst_db_params = {SqlParam(HostText(1), Limited().user, Limited().password, "", false)};
    const char* const tables[] = {
        "CREATE TABLE sll_char.t (k CHAR(8) PRIMARY KEY, v CHAR(8))",
        "CREATE TABLE sll_char.t (k CHAR(8), v CHAR(8))",
    };
    for (const char* create : tables) {
        SCOPED_TRACE(create);
        const std::string sql = std::string("DROP DATABASE IF EXISTS sll_char;"
                                            "CREATE DATABASE sll_char;") +
                                create + "; INSERT INTO sll_char.t VALUES ('a', 'b'), ('c', '')";
        for (unsigned i = 0; i < 2; ++i) Exec(i, sql);
        EXPECT_FALSE(CompareData("sll_char.t"));
        Exec(1, "UPDATE sll_char.t SET v='d' WHERE k='c'");
        EXPECT_TRUE(CompareData("sll_char.t"));
    }
    for (unsigned i = 0; i < 2; ++i) Exec(i, "DROP DATABASE sll_char");
}

// A server-wide max_join_size below a table's row count refuses every
// statement that may read more rows, in sessions that do not lift it: the
// comparison lifts it and reads the whole table, keyed or not.
TEST_F(SessionLimits, ServerWideJoinSizeLimitHidesNoRow) {
    src_db_param = SqlParam(HostText(0), Limited().user, Limited().password, "", false);
    dst_db_params = {SqlParam(HostText(1), Limited().user, Limited().password, "", false)};
    struct JoinSizeLimit {
        JoinSizeLimit() {
            for (unsigned i = 0; i < 2; ++i) Exec(i, "SET GLOBAL max_join_size=100");
        }
        ~JoinSizeLimit() {
            for (unsigned i = 0; i < 2; ++i) {
                Exec(i, "SET GLOBAL max_join_size=DEFAULT, GLOBAL sql_big_selects=1");
            }
        }
    };
    const char* const tables[] = {
        "CREATE TABLE sll_join.t (k INT PRIMARY KEY, v INT)",
        "CREATE TABLE sll_join.t (k INT, v INT)",
    };
    for (const char* create : tables) {
        SCOPED_TRACE(create);
        const std::string sql = std::string("DROP DATABASE IF EXISTS sll_join;"
                                            "CREATE DATABASE sll_join;") +
                                create + "; INSERT INTO sll_join.t SELECT seq, seq FROM"
                                         " mysql.seq_1_to_300";
        for (unsigned i = 0; i < 2; ++i) Exec(i, sql);
        {
            JoinSizeLimit limit;
            EXPECT_FALSE(CompareData("sll_join.t"));
            Exec(1, "UPDATE sll_join.t SET v=0 WHERE k=250");
            EXPECT_TRUE(CompareData("sll_join.t"));
        }
    }
    for (unsigned i = 0; i < 2; ++i) Exec(i, "DROP DATABASE sll_join");
}

// sync_audit end to end, source and target both limited: a pattern over 50
// tables of 30 rows each names all 50, and the one row that differs (past
// the 20th) is found.
TEST_F(SessionLimits, SyncAuditComparesEveryTableAndRow) {
    const MariaDbServers& s = Limited();
    const std::string db = "sll_run_" + std::to_string(::getpid());
    std::string rows;
    for (int id = 1; id <= 30; ++id) {
        rows += std::string(id > 1 ? "," : "") + "(" + std::to_string(id) + ",0)";
    }
    std::string sql = "DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + ";";
    Names tables;
    for (int i = 100; i < 150; ++i) {
        const std::string t = db + ".t" + std::to_string(i);
        sql += "CREATE TABLE " + t + " (id INT PRIMARY KEY, v INT); INSERT INTO " + t +
               " VALUES " + rows + ";";
        tables.push_back(t);
    }
    for (unsigned i = 0; i < 2; ++i) Exec(i, sql);
    const std::string differs = db + ".t137";
    Exec(1, "UPDATE " + differs + " SET v=1 WHERE id=25");

    prog_test::FakeCdcHost host;
    host.ServeJobs({prog_test::Job(
        "j1", "0", HostText(0), s.user, s.password, db + ".t[0-9]*",
        {prog_test::SqlSinkPlugin(s.host, std::to_string(s.ports[1]), s.user, s.password)})});
    const std::string result_dir = prog_test::FreshDir("result");
    prog_test::RunResult r = prog_test::RunSyncAudit(
        {"--cdc_server_iplist=" + host.Address(), "--job_id=j1", "--thread_num=4",
         "--scan_result_log=" + result_dir},
        result_dir);
    EXPECT_EQ(r.status, 0) << r.err;
    Names compared;
    for (const std::string& m : r.Info()) {
        if (m.rfind("compare db.table: ", 0) == 0) compared.push_back(m.substr(18));
    }
    std::sort(compared.begin(), compared.end());
    EXPECT_EQ(tables, compared);
    for (const std::string& t : tables) {
        EXPECT_EQ(t == differs ? 0u : 1u, r.Count("INFO", "db.table: " + t + " check ok ..."))
            << t;
    }
    EXPECT_EQ(1u, r.Count("CRIT", "db.table: " + differs + " check failed, check log ..."))
        << ::testing::PrintToString(r.Crit());
    for (unsigned i = 0; i < 2; ++i) Exec(i, "DROP DATABASE " + db);
}

}  // namespace
