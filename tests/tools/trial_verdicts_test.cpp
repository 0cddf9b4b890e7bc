// Verdicts a user met on real servers: tables whose target really differs
// from the source, which the check must fail.  The cases run on two MariaDB
// servers of their own (the `mariadb_trial` fixture: source 0, target 1),
// since some change server-wide settings.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "fixtures/mariadb_sql.h"
#include "sync_audit.h"

namespace {

using core_test::LogCapture;
using core_test::Messages;

using Names = std::vector<std::string>;

const MariaDbServers& TrialServers() {
    static const MariaDbServers servers = LoadMariaDbServers("mariadb_trial");
    return servers;
}

void Exec(unsigned i, const std::string& sql) {
    const MariaDbServers& s = TrialServers();
    const std::string error = RunSqlOnServer(s.host, s.user, s.password, s.ports.at(i), sql);
    if (!error.empty()) throw std::runtime_error(error + " in: " + sql.substr(0, 300));
}

void UseServers() {
    const MariaDbServers& s = TrialServers();
    auto param = [&](unsigned i) {
        return SqlParam(s.host + ":" + std::to_string(s.ports.at(i)), s.user, s.password, "",
                        false);
    };
    src_db_param = param(0);
    dst_db_params = {param(1)};
}

struct Verdict {
    bool failed = false;
    Names crit;
    Names warn;
};

Verdict Compare(const std::string& dt) {
    LogCapture log("trial");
    Verdict v;
    v.failed = CompareData(dt);
    const auto entries = log.Finish();
    v.crit = Messages(entries, "CRIT");
    v.warn = Messages(entries, "WARN");
    return v;
}

std::string First(const Names& lines) { return lines.empty() ? "(none)" : lines.front(); }

// A source whose server runs with sql_mode=ORACLE (LENGTH() counts
// characters there): a key-less table's long multi-byte value is matched by
// its CRC32 and length, which then finds the row neither on the target nor
// on the source.  A target that lacks the row must fail the table; the
// source still holds the row, so nothing is passed over.
TEST(TrialVerdictsTest, SourceSqlModeOracleTargetLacksRow) {
    ASSERT_TRUE(TrialServers().ok) << TrialServers().error;
    UseServers();
    for (unsigned i = 0; i < 2; ++i) {
        Exec(i,
             "SET GLOBAL sql_mode=DEFAULT; DROP DATABASE IF EXISTS trial_om;"
             " CREATE DATABASE trial_om;"
             " CREATE TABLE trial_om.t (v VARCHAR(1000) CHARACTER SET utf8mb4, n INT)");
    }
    Exec(0, "INSERT INTO trial_om.t VALUES (REPEAT(_utf8mb4 X'C3A9', 300), 1)");
    Exec(0, "SET GLOBAL sql_mode='ORACLE'");
    Verdict v;
    try {
        v = Compare("trial_om.t");
    } catch (...) {
        Exec(0, "SET GLOBAL sql_mode=DEFAULT");
        throw;
    }
    Exec(0, "SET GLOBAL sql_mode=DEFAULT");
    EXPECT_TRUE(v.failed) << "a row the target lacks passed; WARN: " << First(v.warn);
    EXPECT_TRUE(v.warn.empty()) << First(v.warn);
    for (unsigned i = 0; i < 2; ++i) Exec(i, "DROP DATABASE IF EXISTS trial_om");
}

// A CHAR key part of a PAD SPACE Unicode collation of a fixed-width
// character set (ucs2, utf32), read in key-order pages: the index's range
// after the key 'a' + blank + U+200B (ignored by the collation, so equal
// to 'a') passes over the row ('a', 2) that follows it.  The first page
// (64 rows) ends at that key; the row after it differs on the target.
TEST(TrialVerdictsTest, FixedWidthUnicodeCharKeyEndingInIgnoredCharacter) {
    ASSERT_TRUE(TrialServers().ok) << TrialServers().error;
    UseServers();
    struct Case {
        const char* charset;
        const char* collation;
        const char* engine;
    };
    const Case cases[] = {
        {"ucs2", "ucs2_unicode_ci", "InnoDB"},
        {"ucs2", "ucs2_czech_ci", "MyISAM"},
        {"utf32", "utf32_uca1400_ai_ci", "InnoDB"},
        {"utf32", "utf32_unicode_520_ci", "Aria"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.collation) + " " + c.engine);
        for (unsigned i = 0; i < 2; ++i) {
            Exec(i, std::string("DROP DATABASE IF EXISTS trial_pg; CREATE DATABASE trial_pg;"
                                " USE trial_pg;"
                                " CREATE TABLE t (k CHAR(3) CHARACTER SET ") +
                        c.charset + " COLLATE " + c.collation +
                        " NOT NULL, n TINYINT NOT NULL, v VARCHAR(10), PRIMARY KEY (k, n))"
                        " ENGINE=" + c.engine + ";"
                        " INSERT INTO t SELECT CHAR(48 + seq DIV 10), seq MOD 10, 'x'"
                        " FROM seq_0_to_62;"
                        " INSERT INTO t VALUES (CONVERT(_utf8mb4 X'6120E2808B' USING " +
                        c.charset + "), 0, 'x'), ('a', 2, '" + (i == 0 ? "source" : "changed") +
                        "'), ('b', 0, 'x'), ('c', 0, 'x')");
        }
        const Verdict v = Compare("trial_pg.t");
        EXPECT_TRUE(v.failed) << "the row ('a', 2) differs on the target; WARN: " << First(v.warn);
    }
    for (unsigned i = 0; i < 2; ++i) Exec(i, "DROP DATABASE IF EXISTS trial_pg");
}

}  // namespace
