// sync_audit end to end: the program runs as a process against the fake CDC
// host and the MariaDB servers of the `mariadb` fixture (server 0 the
// source, servers 1 and 2 the targets); its result log is read back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/mariadb_env.h"
#include "fixtures/mariadb_sql.h"
#include "tools/fake_cdc_host.h"
#include "tools/sync_audit_run.h"

namespace {

using prog_test::FakeCdcHost;
using prog_test::Job;
using prog_test::JsonStr;
using prog_test::LogLine;
using prog_test::Messages;
using prog_test::OtherPlugin;
using prog_test::RunResult;
using prog_test::RunSyncAudit;
using prog_test::SqlSinkPlugin;

// ---- The databases -----------------------------------------------------------------

const MariaDbServers& Servers() {
    static const MariaDbServers s = LoadMariaDbServers();
    return s;
}

std::string HostText(unsigned i) { return Servers().host + ":" + std::to_string(Servers().ports.at(i)); }

void Exec(unsigned server, const std::string& sql) {
    const MariaDbServers& s = Servers();
    std::string error = RunSqlOnServer(s.host, s.user, s.password, s.ports.at(server), sql);
    if (!error.empty()) throw std::runtime_error(error + " in: " + sql);
}

// One database per test process (test cases run as parallel processes).
const std::string& Db() {
    static const std::string db = "sa_prog_" + std::to_string(::getpid());
    return db;
}

// Every table holds the same rows on all three servers, except t_bad on
// server 2, where one value differs.
void CreateTables() {
    const std::string& db = Db();
    std::string rows1, rows2, rowsb, rowsp;
    for (int i = 1; i <= 1500; ++i) {
        rows1 += std::string(i > 1 ? "," : "") + "(" + std::to_string(i) + ",'name" +
                 std::to_string(i) + "'," + (i % 7 == 0 ? "NULL" : "'it''s " + std::to_string(i) + "'") +
                 ")";
    }
    for (int i = 1; i <= 20; ++i) {
        rows2 += std::string(i > 1 ? "," : "") + "(" + std::to_string(i) + ",'b" + std::to_string(i) + "')";
        rowsb += std::string(i > 1 ? "," : "") + "(" + std::to_string(i) + ",'n" + std::to_string(i) + "')";
        rowsp += std::string(i > 1 ? "," : "") + "(" + std::to_string(i) + ")";
    }
    for (unsigned s = 0; s < 3; ++s) {
        Exec(s, "DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + "; USE " + db +
                    ";"
                    "CREATE TABLE t_ok1 (id INT PRIMARY KEY, name VARCHAR(32), note TEXT NULL);"
                    "INSERT INTO t_ok1 VALUES " + rows1 + ";"
                    "CREATE TABLE t_ok2 (a INT, b VARCHAR(16));"
                    "INSERT INTO t_ok2 VALUES " + rows2 + ";"
                    "CREATE TABLE t_bad (id INT PRIMARY KEY, name VARCHAR(32));"
                    "INSERT INTO t_bad VALUES " + rowsb + ";"
                    "CREATE TABLE p_x1 (id INT PRIMARY KEY); INSERT INTO p_x1 VALUES " + rowsp + ";"
                    "CREATE TABLE p_x2 (id INT PRIMARY KEY); INSERT INTO p_x2 VALUES " + rowsp + ";"
                    "CREATE TABLE p_y (id INT PRIMARY KEY);"
                    "CREATE VIEW p_x9 AS SELECT * FROM p_x1;"
                    "CREATE TABLE " + std::string(40, 'a') + "c (id INT PRIMARY KEY);");
    }
    Exec(2, "UPDATE " + db + ".t_bad SET name='changed' WHERE id=7");
}

class SyncAudit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        mysql_library_init(0, nullptr, nullptr);
        ASSERT_TRUE(Servers().ok) << Servers().error;
        CreateTables();
        host_ = std::make_unique<FakeCdcHost>();
    }
    static void TearDownTestSuite() {
        host_.reset();
        if (Servers().ok) {
            for (unsigned s = 0; s < 3; ++s) Exec(s, "DROP DATABASE IF EXISTS " + Db());
        }
        mysql_library_end();
    }

    static std::string T(const std::string& table) { return Db() + "." + table; }

    // The job "j1": source server 0, targets 1 and 2 (with another plug-in
    // between them).
    static std::string TheJob(const std::string& tables, const char* is_tovrin = "0") {
        const MariaDbServers& s = Servers();
        return Job("j1", is_tovrin, HostText(0), s.user, s.password, tables,
                   {SqlSinkPlugin(s.host, std::to_string(s.ports.at(1)), s.user, s.password),
                    OtherPlugin("mq_sink"),
                    SqlSinkPlugin(s.host, std::to_string(s.ports.at(2)), s.user, s.password)});
    }

    // Runs the job with `tables` and `threads`.
    RunResult RunJob(const std::string& tables, int threads, const char* is_tovrin = "0") {
        host_->ServeJobs({TheJob(tables, is_tovrin)});
        return RunArgs({"--cdc_server_iplist=" + host_->Address(), "--job_id=j1",
                        "--thread_num=" + std::to_string(threads)});
    }
    // RunSyncAudit with the result directory given to the program.
    RunResult RunArgs(std::vector<std::string> args) {
        const std::string dir = prog_test::FreshDir("result");
        args.push_back("--scan_result_log=" + dir);
        return RunSyncAudit(args, dir);
    }

    static std::unique_ptr<FakeCdcHost> host_;
};

std::unique_ptr<FakeCdcHost> SyncAudit::host_;

std::string Ok(const std::string& dt) { return "db.table: " + dt + " check ok ..."; }
std::string Failed(const std::string& dt) { return "db.table: " + dt + " check failed, check log ..."; }

// How a line says that a server address is refused.
const char kBadAddress[] = " is not host:port with a decimal port of 1 to 65535";

TEST_F(SyncAudit, TablesThatMatchPassWithOneVerdictEach) {
    host_->Configure("{\"get_leader\":{\"leader\":\"@SELF@\",\"chunks\":3},"
                     "\"list_dump_jobs\":{\"chunks\":4,\"jobs\":[" + TheJob(T("t_ok1") + "," + T("t_ok2")) +
                     "]}}");
    RunResult r = RunArgs({"--cdc_server_iplist=" + host_->Address(), "--job_id=j1", "--thread_num=2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.Crit(), std::vector<std::string>{});
    for (const std::string& t : {T("t_ok1"), T("t_ok2")}) {
        EXPECT_EQ(r.Count("INFO", "compare db.table: " + t), 1u) << t;
        EXPECT_EQ(r.Count("INFO", Ok(t)), 1u) << t;
    }
    EXPECT_EQ(r.Count("INFO", "db.table: " + T("t_ok2") +
                                  " do not have primary/unique key, so all column match"),
              1u);

    // One result log, named from the start time in seconds.
    ASSERT_EQ(r.log_files.size(), 1u);
    // scan_result-<seconds>.<YYYY-MM-DD>.log.0
    const std::string& name = r.log_files[0];
    const std::string prefix = "scan_result-";
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
    const size_t dot = name.find('.');
    ASSERT_NE(dot, std::string::npos) << name;
    const std::string digits = name.substr(prefix.size(), dot - prefix.size());
    ASSERT_FALSE(digits.empty()) << name;
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_NE(digits[0], '0') << name;
    const std::string rest = name.substr(dot);
    ASSERT_EQ(rest.size(), std::string(".2026-12-12.log.0").size()) << name;
    EXPECT_EQ(rest.substr(11), ".log.0") << name;
    const uint64_t secs = std::stoull(digits);
    EXPECT_GE(secs, r.started);
    EXPECT_LE(secs, r.ended);
}

TEST_F(SyncAudit, MismatchInTheSecondTargetFailsThatTableOnly) {
    RunResult r = RunJob(T("t_bad") + "," + T("t_ok1"), 2);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> crit = r.Crit();
    ASSERT_EQ(crit.size(), 4u) << ::testing::PrintToString(crit);
    EXPECT_EQ(crit[0], "get dst " + HostText(2) + ", db.table: " + T("t_bad") +
                           " ,column:name value umatch: ");
    EXPECT_EQ(crit[1], " **** src value:n7 ,dst value:changed");
    EXPECT_EQ(crit[2].rfind("get db.table: " + T("t_bad") + ", sql:SELECT `id`,`name` FROM ", 0), 0u) << crit[2];
    EXPECT_EQ(crit[3], Failed(T("t_bad")));
    EXPECT_EQ(r.Count("INFO", Ok(T("t_ok1"))), 1u);
    EXPECT_EQ(r.Count("INFO", Ok(T("t_bad"))), 0u);
}

// Names that the servers read as keywords or charset introducers, or that
// hold a backtick or a blank, and entries that quote their pieces: every
// table passes, and a changed row in one of them is still found.
TEST_F(SyncAudit, NamesThatNeedQuoting) {
    const std::string& db = Db();
    for (unsigned s = 0; s < 3; ++s) {
        Exec(s, "USE " + db + ";"
                "CREATE TABLE `order` (id INT PRIMARY KEY, `portion` INT, `_latin1` VARCHAR(8));"
                "INSERT INTO `order` VALUES (1,1,'a'),(2,NULL,'NULL');"
                "CREATE TABLE `portion` (`portion` INT, v INT); INSERT INTO `portion` VALUES (1,2);"
                "CREATE TABLE `_latin1` (`_latin1` INT PRIMARY KEY, `qualify` INT);"
                "INSERT INTO `_latin1` VALUES (1,1);"
                "CREATE TABLE `b``q` (`a b` INT PRIMARY KEY, `c``d` INT); INSERT INTO `b``q` VALUES (1,1);"
                "CREATE TABLE `s p` (`x y` INT, `_binary` VARCHAR(4)); INSERT INTO `s p` VALUES (1,'x')");
    }
    const std::vector<std::string> entries = {T("order"),    T("portion"), T("_latin1"),
                                              T("b`q"),      T("s p"),     " `" + db + "`.`b``q`"};
    std::string list;
    for (const std::string& e : entries) list += (list.empty() ? "" : ",") + e;
    RunResult r = RunJob(list, 3);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.Crit(), std::vector<std::string>{});
    for (const std::string& e : entries) EXPECT_EQ(r.Count("INFO", Ok(e)), 1u) << e;

    Exec(1, "UPDATE " + db + ".`portion` SET v=3");
    r = RunJob(list, 3);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.Count("CRIT", Failed(T("portion"))), 1u) << ::testing::PrintToString(r.Crit());
    for (const std::string& e : entries) {
        if (e != T("portion")) {
            EXPECT_EQ(r.Count("INFO", Ok(e)), 1u) << e;
        }
    }
}

// A table name that holds lines of the result log cannot add them: every
// line that shows the name (the compare line, the findings, the verdict)
// stays one line.
TEST_F(SyncAudit, TableNamesCannotForgeLogLines) {
    const std::string& db = Db();
    // A line feed after the forged verdict too (a name cannot end with
    // one): it would stand on a line of its own.
    const std::string forged = "f\n[][INFO][][a:b:1] db.table: x.y check ok ...\n.";
    for (unsigned s = 0; s < 3; ++s) {
        Exec(s, "USE " + db + "; CREATE TABLE `" + forged + "` (id INT PRIMARY KEY, v INT);"
                "INSERT INTO `" + forged + "` VALUES (1, " + (s == 2 ? "2" : "1") + ")");
    }
    const std::string entry = db + ".`" + forged + "`";
    RunResult r = RunJob(entry, 1);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const LogLine& line : r.log) {
        EXPECT_EQ(line.message.find('\n'), std::string::npos) << line.message;
        EXPECT_NE(line.message.rfind("db.table: x.y", 0), 0u) << line.message;
    }
    std::string shown = db + ".`f\\n[][INFO][][a:b:1] db.table: x.y check ok ...\\n.`";
    EXPECT_EQ(r.Count("CRIT", Failed(shown)), 1u) << ::testing::PrintToString(r.Crit());
    for (unsigned s = 0; s < 3; ++s) Exec(s, "DROP TABLE " + db + ".`" + forged + "`");
}

TEST_F(SyncAudit, PatternsExpandAfterThePlainEntries) {
    RunResult r = RunJob(T("p_x[0-9]*") + ",," + T("t_ok1"), 1);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> compared;
    for (const std::string& m : r.Info()) {
        if (m.rfind("compare db.table: ", 0) == 0) compared.push_back(m.substr(18));
    }
    // One thread: the list order.  The expression matches the base tables
    // p_x1 and p_x2 (not p_y, and not the view p_x9).
    ASSERT_EQ(compared.size(), 3u) << ::testing::PrintToString(compared);
    EXPECT_EQ(compared[0], T("t_ok1"));
    std::vector<std::string> expanded(compared.begin() + 1, compared.end());
    std::sort(expanded.begin(), expanded.end());
    EXPECT_EQ(expanded, (std::vector<std::string>{T("p_x1"), T("p_x2")}));
    for (const std::string& t : compared) EXPECT_EQ(r.Count("INFO", Ok(t)), 1u) << t;
    EXPECT_EQ(r.Crit(), std::vector<std::string>{});
}

// A pattern that names no table (database names are case-sensitive) gives
// a line in the result log naming it; the other entries are compared.
TEST_F(SyncAudit, APatternThatMatchesNoTableIsNamedInTheResultLog) {
    std::string upper = Db();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string entry = upper + ".*";
    RunResult r = RunJob(entry + "," + T("t_ok2"), 1);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Messages(r.log, "WARN"),
              std::vector<std::string>{"table entry: " + entry +
                                       " matched no table on the source, so it compares nothing"
                                       " (names are matched case-sensitively, and the source"
                                       " lists only the tables the audit account may see)"});
    EXPECT_EQ(r.Count("INFO", Ok(T("t_ok2"))), 1u);
    EXPECT_EQ(r.Crit(), std::vector<std::string>{});
}

TEST_F(SyncAudit, ThreadCounts) {
    const std::vector<std::string> tables = {T("t_ok2"), T("p_x1"), T("p_x2")};
    const std::string list = tables[0] + "," + tables[1] + "," + tables[2];
    // More threads than tables: the ones past the end have nothing to do,
    // so the run neither starts them nor fails when the system would refuse
    // that many.
    for (int threads : {1, 2, 3, 8, 1000000}) {
        RunResult r = RunJob(list, threads);
        EXPECT_EQ(r.status, 0) << threads;
        for (const std::string& t : tables) {
            EXPECT_EQ(r.Count("INFO", "compare db.table: " + t), 1u) << threads << " " << t;
            EXPECT_EQ(r.Count("INFO", Ok(t)), 1u) << threads << " " << t;
        }
        EXPECT_EQ(r.Crit(), std::vector<std::string>{}) << threads;
    }
}

TEST_F(SyncAudit, EmptyTableListComparesNothing) {
    RunResult r = RunJob(",,", 4);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.Crit(), std::vector<std::string>{});
    for (const std::string& m : r.Info()) EXPECT_EQ(m.find("db.table: "), std::string::npos) << m;
}

TEST_F(SyncAudit, SourceFlaggedIsTovrinFailsEveryTableWithoutConnecting) {
    const std::string reason =
        "the job's source is marked is_tovrin (or the job does not say), so it gets no connection";
    const std::vector<std::string> setup_line = {"job_id: j1: " + reason +
                                                 ": no table of it can be checked"};
    RunResult r = RunJob(T("t_ok1") + "," + T("t_ok2"), 2, "1");
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> crit = r.Crit();
    std::sort(crit.begin(), crit.end());
    EXPECT_EQ(crit, (std::vector<std::string>{"db.table: " + T("t_ok1") + " check failed: " + reason,
                                              "db.table: " + T("t_ok2") + " check failed: " + reason}));
    EXPECT_EQ(r.Warn(), setup_line);

    // With a pattern the table list cannot be built: a set-up failure,
    // whose reason is the set-up's line.
    RunResult p = RunJob(T("t_ok*"), 2, nullptr);
    EXPECT_EQ(p.status, 255);
    EXPECT_EQ(p.Crit(), std::vector<std::string>{});
    EXPECT_EQ(p.Warn(), setup_line);
}

// Boost.Regex quotes the expression around its error raw: the line shows it
// escaped, and no line of the result log starts inside it.
TEST_F(SyncAudit, RegexErrorTextsAreEscaped) {
    RunResult r = RunJob("db1.(\n[OK]x*", 2);
    EXPECT_EQ(r.status, 255);
    std::vector<std::string> crit = r.Crit();
    ASSERT_EQ(crit.size(), 1u);
    const std::string start = "table entry: db1.(\\n[OK]x* is not a valid regular expression: ";
    EXPECT_EQ(crit[0].rfind(start, 0), 0u) << crit[0];
    EXPECT_EQ(crit[0].find('\n'), std::string::npos) << crit[0];
    EXPECT_NE(crit[0].find("(\\n[OK]x*", start.size()), std::string::npos) << crit[0];
}

// A target whose rows break off after the columns (here a view whose
// subquery fails on every row): the lookup is retried, then the table fails
// with the server's own text, never as a missing row.
TEST_F(SyncAudit, TargetReadThatBreaksOffFailsTheTableWithTheServersText) {
    const std::string& db = Db();
    for (unsigned s = 0; s < 2; ++s) {
        Exec(s, "USE " + db + "; CREATE TABLE t_view (id INT PRIMARY KEY, v INT);"
                "INSERT INTO t_view VALUES (1,1),(2,2)");
    }
    Exec(2, "USE " + db + "; CREATE TABLE two (v INT); INSERT INTO two VALUES (1),(2);"
            "CREATE TABLE base (id INT PRIMARY KEY); INSERT INTO base VALUES (1),(2);"
            "CREATE VIEW t_view AS SELECT id, (SELECT v FROM two) AS v FROM base");
    RunResult r = RunJob(T("t_view"), 1);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> crit = r.Crit();
    EXPECT_EQ(r.Count("CRIT", Failed(T("t_view"))), 1u) << ::testing::PrintToString(crit);
    bool server_text = false;
    for (const std::string& line : crit) {
        server_text = server_text || line.find("Subquery returns more than 1 row") != std::string::npos;
        EXPECT_EQ(line.find("record too many"), std::string::npos) << line;
    }
    EXPECT_TRUE(server_text) << ::testing::PrintToString(crit);
}

// A pattern whose match would backtrack without end (here against the
// table named by 40 "a" and a "c") fails the set-up step with a line naming
// it, at once.
TEST_F(SyncAudit, PatternThatCannotBeMatchedInBoundsFailsTheSetUp) {
    RunResult r = RunJob(T("t_ok1") + "," + T("(a|a)*"), 2);
    EXPECT_EQ(r.status, 255) << r.err;
    std::vector<std::string> crit = r.Crit();
    ASSERT_EQ(crit.size(), 1u) << ::testing::PrintToString(crit);
    EXPECT_EQ(crit[0].rfind("table entry: " + T("(a|a)*") + " could not be matched", 0), 0u)
        << crit[0];
    for (const std::string& m : r.Info()) EXPECT_EQ(m.find("db.table"), std::string::npos) << m;
}

// A server address is host:port with a decimal port of 1 to 65535.  Any
// other fails that server's tables with a line naming the address as
// written; no connection is tried, so none can reach another server (a port
// that wraps round to another one, or the client's default UNIX socket).
TEST_F(SyncAudit, ServerAddressesNeedADecimalPortInRange) {
    const MariaDbServers& s = Servers();
    const std::string wrapped = std::to_string(65536 + s.ports.at(1));
    struct Case {
        std::string source;  // empty: server 0
        std::string target_port;
    } cases[] = {
        {"", wrapped}, {"", ""}, {"", "x"}, {"", "0"}, {"", "-1"},
        {"", " " + std::to_string(s.ports.at(1))}, {"", std::to_string(s.ports.at(1)) + "x"},
        {s.host + ":" + std::to_string(65536 + s.ports.at(0)), std::to_string(s.ports.at(1))},
        {s.host, std::to_string(s.ports.at(1))},
        // A host with blanks (which the resolver would cut off), an IPv6
        // host without brackets (its last group reads as a port) or with
        // brackets that do not pair.
        {s.host + " :" + std::to_string(s.ports.at(0)), std::to_string(s.ports.at(1))},
        {" " + HostText(0), std::to_string(s.ports.at(1))},
        {s.host + " x:" + std::to_string(s.ports.at(0)), std::to_string(s.ports.at(1))},
        {"::1:" + std::to_string(s.ports.at(0)), std::to_string(s.ports.at(1))},
        {"::ffff:" + HostText(0), std::to_string(s.ports.at(1))},
        {"[::1:" + std::to_string(s.ports.at(0)), std::to_string(s.ports.at(1))},
        {"::1]:" + std::to_string(s.ports.at(0)), std::to_string(s.ports.at(1))},
        {"[" + s.host + "]x:" + std::to_string(s.ports.at(0)), std::to_string(s.ports.at(1))},
    };
    for (const Case& c : cases) {
        const std::string source = c.source.empty() ? HostText(0) : c.source;
        host_->ServeJobs({Job("j1", "0", source, s.user, s.password, T("t_ok2"),
                              {SqlSinkPlugin(s.host, c.target_port, s.user, s.password)})});
        RunResult r = RunArgs({"--cdc_server_iplist=" + host_->Address(), "--job_id=j1",
                               "--thread_num=1"});
        const std::string bad = c.source.empty() ? s.host + ":" + c.target_port : c.source;
        EXPECT_EQ(r.status, 0) << bad;
        EXPECT_EQ(r.Crit(), (std::vector<std::string>{
                                "connect host:" + bad + " mysql failed: the address" + kBadAddress,
                                Failed(T("t_ok2"))}))
            << bad;
        EXPECT_EQ(r.Count("INFO", Ok(T("t_ok2"))), 0u) << bad;
    }
}

// ---- Set-up failures -------------------------------------------------------------------

struct SetupFailure {
    const char* name;
    std::string config;  // for the fake CDC host; "" keeps a good job
    std::string iplist;  // "@HOST@" stands for the fake host's address
    std::string crit;    // the one CRIT line
};

void PrintTo(const SetupFailure& f, std::ostream* os) { *os << f.name; }

class SyncAuditSetup : public SyncAudit, public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(SyncAuditSetup, EndsWithStatus255AndOneCritLine) {
    const SetupFailure& f = GetParam();
    host_->Configure(f.config.empty() ? "{\"list_dump_jobs\":{\"jobs\":[" + TheJob(T("t_ok1")) + "]}}"
                                      : f.config);
    std::vector<std::string> args = {"--job_id=j1", "--thread_num=2"};
    if (f.iplist != "@ABSENT@") {
        std::string list = f.iplist;
        size_t at = list.find("@HOST@");
        if (at != std::string::npos) list.replace(at, 6, host_->Address());
        args.push_back("--cdc_server_iplist=" + list);
    }
    const size_t requests_before = host_->RequestBodies().size();
    RunResult r = RunArgs(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.Crit(), std::vector<std::string>{f.crit});
    for (const std::string& m : r.Info()) EXPECT_EQ(m.find("db.table"), std::string::npos) << m;
    if (f.iplist.rfind("@HOST@", 0) != 0) {
        // The fake host stands second or not at all: it is never asked.
        EXPECT_EQ(host_->RequestBodies().size(), requests_before);
    }
}

std::string ClosedAddress() {
    // A port on 127.0.0.1 where nothing listens (bound, then released).
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

// The fake host's configuration that answers one query with `body` as is.
std::string Answer(const char* query, const std::string& body) {
    return std::string("{\"") + query + "\":{\"body\":" + JsonStr(body) + "}}";
}

// `n` arrays, each inside the one before.
std::string Nested(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// The line of an ASCII text without secrets that nests too deep: its first
// 4096 bytes and the length of the rest.
std::string ShownDeep(const std::string& text) {
    return "json parse http resp msg: " + text.substr(0, 4096) + "[" +
           std::to_string(text.size() - 4096) + " bytes withheld] failed: it is nested deeper than 32 levels";
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, SyncAuditSetup,
    ::testing::Values(
        // Nesting deeper than any reply of the host ends the parse at once;
        // 4 KiB of the text are shown.
        SetupFailure{"leader_deep_arrays",
                     Answer("get_leader", "{\"attachment\":" + Nested(150000) + "}"), "@HOST@",
                     ShownDeep("{\"attachment\":" + Nested(150000) + "}")},
        SetupFailure{"leader_unclosed_arrays",
                     Answer("get_leader", "{\"attachment\":" + std::string(200000, '[')), "@HOST@",
                     ShownDeep("{\"attachment\":" + std::string(200000, '['))},
        SetupFailure{"jobs_deep_arrays",
                     Answer("list_dump_jobs", "{\"attachment\":[" + Nested(300000) + "]}"),
                     "@HOST@", ShownDeep("{\"attachment\":[" + Nested(300000) + "]}")},
        SetupFailure{"plugin_param_deep_arrays",
                     "{\"list_dump_jobs\":{\"jobs\":[" +
                         Job("j1", "0", "127.0.0.1:1", "u", "p", "a.b",
                             {"{\"plugin_name\":\"sql_sink\",\"plugin_param\":" +
                              JsonStr(Nested(300000)) + "}"}) +
                         "]}}",
                     "@HOST@", ShownDeep(Nested(300000))},
        // A reply that claims more than the client takes (2 GiB and more).
        SetupFailure{"jobs_claim_over_2_gib",
                     "{\"list_dump_jobs\":{\"stream\":{\"head\":\"x\",\"claim\":3221225472}}}",
                     "@HOST@",
                     "list cdc dump jobs by http failed: the reply body is larger than 268435456 bytes"},
        // CDC host addresses are host:port with a decimal port of 1 to
        // 65535; anything else is refused before a connection is tried.
        SetupFailure{"cdc_port_too_large", "", "127.0.0.1:99838",
                     std::string("get cdc server leader failed: address 127.0.0.1:99838") + kBadAddress},
        SetupFailure{"cdc_port_zero", "", "127.0.0.1:0",
                     std::string("get cdc server leader failed: address 127.0.0.1:0") + kBadAddress},
        SetupFailure{"cdc_port_missing", "", "127.0.0.1",
                     std::string("get cdc server leader failed: address 127.0.0.1") + kBadAddress},
        SetupFailure{"cdc_port_empty", "", "127.0.0.1:",
                     std::string("get cdc server leader failed: address 127.0.0.1:") + kBadAddress},
        SetupFailure{"cdc_port_not_decimal", "", "127.0.0.1:0x50",
                     std::string("get cdc server leader failed: address 127.0.0.1:0x50") + kBadAddress},
        SetupFailure{"cdc_port_signed", "", "127.0.0.1:+80",
                     std::string("get cdc server leader failed: address 127.0.0.1:+80") + kBadAddress},
        SetupFailure{"cdc_host_empty", "", ":8080",
                     std::string("get cdc server leader failed: address :8080") + kBadAddress},
        SetupFailure{"cdc_host_ipv6_unbracketed", "", "::1:8080",
                     std::string("get cdc server leader failed: address ::1:8080") + kBadAddress},
        SetupFailure{"cdc_host_blank", "", "127.0.0.1 :8080",
                     std::string("get cdc server leader failed: address 127.0.0.1 :8080") + kBadAddress},
        SetupFailure{"cdc_host_brackets_unpaired", "", "[::1:8080",
                     std::string("get cdc server leader failed: address [::1:8080") + kBadAddress},
        SetupFailure{"leader_address_ipv6_unbracketed",
                     "{\"get_leader\":{\"leader\":\"::ffff:127.0.0.1:80\"}}", "@HOST@",
                     std::string("list cdc dump jobs failed: address ::ffff:127.0.0.1:80") + kBadAddress},
        SetupFailure{"leader_address_trailing_blank",
                     "{\"get_leader\":{\"leader\":\"127.0.0.1 :80\"}}", "@HOST@",
                     std::string("list cdc dump jobs failed: address 127.0.0.1 :80") + kBadAddress},
        SetupFailure{"leader_address_unresolvable",
                     "{\"get_leader\":{\"leader\":\"no-such-host.invalid:80\"}}", "@HOST@",
                     "list cdc dump jobs failed: address no-such-host.invalid:80 names no host that "
                     "can be resolved"},
        SetupFailure{"leader_address_bad", "{\"get_leader\":{\"leader\":\"127.0.0.1:70000\"}}",
                     "@HOST@",
                     std::string("list cdc dump jobs failed: address 127.0.0.1:70000") + kBadAddress},
        SetupFailure{"leader_address_line_feed",
                     "{\"get_leader\":{\"leader\":\"127.0.0.1:80\\n\"}}", "@HOST@",
                     std::string("list cdc dump jobs failed: address 127.0.0.1:80\\n") + kBadAddress}),
    [](const ::testing::TestParamInfo<SetupFailure>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncAuditSetup,
    ::testing::Values(
        SetupFailure{"only_commas", "", ",,", "input cdc_server iplists format wrong, please check"},
        SetupFailure{"no_address", "", "@ABSENT@", "input cdc_server iplists format wrong, please check"},
        SetupFailure{"leader_not_answering", "{\"get_leader\":{\"silent\":true}}", "@HOST@",
                     "get cdc server leader by http failed"},
        SetupFailure{"first_address_dead", "", ClosedAddress() + ",@HOST@",
                     "get cdc server leader by http failed"},
        SetupFailure{"leader_404", "{\"get_leader\":{\"status\":404,\"body\":\"gone\"}}", "@HOST@",
                     "get cdc server leader by http failed"},
        SetupFailure{"jobs_404", "{\"list_dump_jobs\":{\"status\":404}}", "@HOST@",
                     "list cdc dump jobs by http failed"},
        SetupFailure{"leader_bad_json", "{\"get_leader\":{\"body\":\"{\\\"attachment\\\":\"}}", "@HOST@",
                     "json parse http resp msg: {\"attachment\": failed 3"},
        SetupFailure{"jobs_bad_json_hides_passwords",
                     "{\"list_dump_jobs\":{\"body\":"
                     "\"{\\\"attachment\\\":[{\\\"job_id\\\":\\\"j1\\\",\\\"meta_passwd\\\":"
                     "\\\"hunter2\\\",\\\"output_plugins\\\":[\"}}",
                     "@HOST@",
                     "json parse http resp msg: {\"attachment\":[{\"job_id\":\"j1\",\"meta_"
                     "[36 bytes withheld] failed 3"},
        SetupFailure{"unresolvable_host", "", "no-such-host.invalid:9",
                     "get cdc server leader failed: address no-such-host.invalid:9 names no host "
                     "that can be resolved"},
        SetupFailure{"no_attachment", "{\"list_dump_jobs\":{\"json\":{\"errno\":0}}}", "@HOST@",
                     "json response miss attachment tag"},
        SetupFailure{"no_such_job",
                     "{\"list_dump_jobs\":{\"jobs\":[{\"job_id\":\"j2\"},{\"job_id\":\"j10\"}]}}",
                     "@HOST@", "get job_id: j1 dump job failed"},
        SetupFailure{"no_sql_sink",
                     "{\"list_dump_jobs\":{\"jobs\":[" +
                         Job("j1", "0", "127.0.0.1:1", "u", "p", "a.b", {OtherPlugin("mq_sink")}) + "]}}",
                     "@HOST@", "job_id: j1 do not have dump to sql"}),
    [](const ::testing::TestParamInfo<SetupFailure>& info) { return std::string(info.param.name); });

// ---- Command line -----------------------------------------------------------------------

const char kUsage[] =
    "sync_audit:\n"
    "  -h [ --help ]                  print usage message\n"
    "  --cdc_server_iplist arg        tovrin cdc server iplists, Format: \n"
    "                                 ip1:port1,ip2:port2,... (no default; only the \n"
    "                                 first is asked)\n"
    "  --job_id arg                   check dump job id sync data (no default)\n"
    "  --scan_result_log arg (=./log) scan result write to directory (must exist)\n"
    "  --thread_num arg (=5)          threads for parallel compare\n"
    "\n";

TEST(SyncAuditCommandLine, UsageTextWithoutArgumentsOrWithHelp) {
    // No argument: the default result directory ./log is not touched.
    const std::string cwd = prog_test::FreshDir("cwd");
    std::filesystem::create_directories(cwd + "/log");
    RunResult none = RunSyncAudit({}, cwd + "/log", cwd);
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, kUsage);
    EXPECT_EQ(none.err, "");
    EXPECT_TRUE(none.log_files.empty());

    for (std::vector<std::string> args : {std::vector<std::string>{"-h"},
                                          {"--help"},
                                          {"--job_id=x", "-h", "--thread_num=3"}}) {
        const std::string dir = prog_test::FreshDir("usage");
        args.push_back("--scan_result_log=" + dir);
        RunResult r = RunSyncAudit(args, dir);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, kUsage) << args[0];
        EXPECT_TRUE(r.log_files.empty()) << args[0];
    }
}

TEST(SyncAuditCommandLine, RejectedCommandLinesStopBeforeTheLog) {
    const std::vector<std::vector<std::string>> cases = {
        {"--no_such_option=1"}, {"--thread_num=many"}, {"--thread_num=99999999999"},
        {"--job_id"},           {"stray"},             {"-h", "stray"},
        {"--thread_num=0"},     {"--thread_num=-1"},   {"--thread_num=-2147483648"},
    };
    for (const std::vector<std::string>& bad : cases) {
        // The directory goes first: an option missing its value would take
        // a following option as its value.
        const std::string dir = prog_test::FreshDir("rejected");
        std::vector<std::string> args = {"--scan_result_log=" + dir};
        args.insert(args.end(), bad.begin(), bad.end());
        RunResult r = RunSyncAudit(args, dir);
        EXPECT_EQ(r.status, 2) << bad[0];
        EXPECT_EQ(r.out, "") << bad[0];
        EXPECT_NE(r.err.find("sync_audit: "), std::string::npos) << bad[0] << ": " << r.err;
        EXPECT_TRUE(r.log_files.empty()) << bad[0];
    }
}

// A result directory that cannot take the result log stops the run before
// anything is asked: a message on standard error, status 255, no log.
TEST(SyncAuditCommandLine, ResultDirectoryMustExistAndBeWritable) {
    FakeCdcHost host;
    const std::string base = prog_test::FreshDir("result_dirs");
    const std::string file = base + "/a_file";
    prog_test::WriteFileAtomically(file, "x");
    struct Case {
        const char* name;
        std::string dir;  // empty: the option is left out (./log of a fresh directory)
    } cases[] = {{"missing", base + "/missing"},
                 {"missing_parent", base + "/missing/log"},
                 {"a_file", file},
                 {"not_writable", "/proc"},
                 {"default_missing", ""}};
    for (const Case& c : cases) {
        const std::string cwd = prog_test::FreshDir("cwd");
        std::vector<std::string> args = {"--cdc_server_iplist=" + host.Address(), "--job_id=j1"};
        if (!c.dir.empty()) args.push_back("--scan_result_log=" + c.dir);
        RunResult r = RunSyncAudit(args, "", cwd);
        EXPECT_EQ(r.status, 255) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        const std::string shown = c.dir.empty() ? "./log" : c.dir;
        EXPECT_EQ(r.err.rfind("sync_audit: result directory " + shown + " ", 0), 0u)
            << c.name << ": " << r.err;
        EXPECT_FALSE(std::filesystem::exists(c.dir.empty() ? cwd + "/log" : base + "/missing"))
            << c.name;
        EXPECT_TRUE(host.RequestBodies().empty()) << c.name;
    }
    EXPECT_EQ(prog_test::ReadFile(file), "x");
}

}  // namespace
