// Table list discovery against a real MariaDB source.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
// GCC 12 reports a false -Wmaybe-uninitialized inside <regex>'s automaton
// (std::function moves); the pragma covers the header's own locations.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>

#include "core_test_support.h"
#include "sync_globals.h"
#include "table_list.h"

namespace {

using core_test::Admin;
using core_test::LogCapture;
using core_test::Messages;
using core_test::Servers;

using Names = std::vector<std::string>;

class TableListTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Servers().ok) << Servers().error;
        compare_dts.clear();
        dst_db_params.clear();
    }

    // Runs GetCompareDT on the list with the first fixture server as source.
    bool Expand(const std::string& list, bool is_tovrin = false) {
        src_db_param = SqlParam(core_test::HostText(0), Servers().user, Servers().password,
                                list, is_tovrin);
        return GetCompareDT();
    }
};

TEST_F(TableListTest, GlobalsStartEmpty) {
    // Nothing has run yet in this fresh process state.
    SqlParam empty;
    EXPECT_EQ("", std::get<0>(empty));
    EXPECT_FALSE(std::get<4>(empty));
    EXPECT_TRUE(dst_db_params.empty());
    EXPECT_TRUE(compare_dts.empty());
}

TEST_F(TableListTest, PlainEntriesNeedNoServer) {
    LogCapture log("tl_plain");
    // The source does not exist: a list without "*" never contacts it.
    src_db_param = SqlParam("127.0.0.1:" + std::to_string(core_test::ClosedPort()), "u", "p",
                            "b.t2,,a.t1,", false);
    EXPECT_FALSE(GetCompareDT());
    EXPECT_EQ((Names{"b.t2", "a.t1"}), compare_dts);

    compare_dts.clear();
    std::get<3>(src_db_param) = "shop.t1, shop.t2";
    EXPECT_FALSE(GetCompareDT());
    EXPECT_EQ((Names{"shop.t1", " shop.t2"}), compare_dts);

    compare_dts.clear();
    std::get<3>(src_db_param) = "x.y";
    std::get<4>(src_db_param) = true;
    EXPECT_FALSE(GetCompareDT());
    EXPECT_EQ((Names{"x.y"}), compare_dts);
    EXPECT_TRUE(log.Finish().empty());
}

TEST_F(TableListTest, PatternsExpandAfterPlainEntries) {
    Admin admin(0);
    admin.Exec("DROP DATABASE IF EXISTS tla; CREATE DATABASE tla;"
               "CREATE TABLE tla.x (i INT); CREATE TABLE tla.x1 (i INT); CREATE TABLE tla.z (i INT);"
               "CREATE VIEW tla.xv AS SELECT * FROM tla.x;"
               "CREATE TABLE tla.xh (i INT) WITH SYSTEM VERSIONING; CREATE SEQUENCE tla.xs");
    EXPECT_FALSE(Expand("tla.x[0-9]*,b.y"));
    EXPECT_EQ((Names{"b.y", "tla.x", "tla.x1"}), compare_dts);

    // "*" takes every table that holds rows, a system-versioned one too;
    // the view and the sequence are never listed.
    compare_dts.clear();
    EXPECT_FALSE(Expand("tla.*"));
    Names sorted = compare_dts;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ((Names{"tla.x", "tla.x1", "tla.xh", "tla.z"}), sorted);

    // Listed twice, compared twice.
    compare_dts.clear();
    EXPECT_FALSE(Expand("tla.z,tla.[z]*"));
    EXPECT_EQ((Names{"tla.z", "tla.z"}), compare_dts);
    admin.Exec("DROP DATABASE tla");
}

// A database piece is the same name with blanks around it or between
// backticks, in the statement that lists its tables as well; a name the
// server lists with a "." in it comes back quoted, so that it stays one piece.
TEST_F(TableListTest, BlankPaddedAndQuotedDatabasePieces) {
    Admin admin(0);
    admin.Exec("DROP DATABASE IF EXISTS tlt; CREATE DATABASE tlt;"
               "CREATE TABLE tlt.x (i INT); CREATE TABLE tlt.x1 (i INT);"
               "CREATE TABLE tlt.`a.b` (i INT)");
    struct Case {
        std::string list;
        Names expected;
    } cases[] = {
        {" tlt.x[0-9]*", {"tlt.x", "tlt.x1"}},
        {"`tlt`.x[0-9]*", {"tlt.x", "tlt.x1"}},
        {" `tlt` . x[0-9]*", {"tlt.x", "tlt.x1"}},
        {"tlt.*", {"tlt.`a.b`", "tlt.x", "tlt.x1"}},
        {"tl[t]*.`a.b`", {"tlt.`a.b`"}},
    };
    for (const Case& c : cases) {
        compare_dts.clear();
        EXPECT_FALSE(Expand(c.list)) << c.list;
        Names sorted = compare_dts;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(c.expected, sorted) << c.list;
    }
    admin.Exec("DROP DATABASE tlt");
}

TEST_F(TableListTest, ExpressionsMatchWholeNamesCaseSensitively) {
    Admin admin(0);
    admin.Exec("DROP DATABASE IF EXISTS tlc; CREATE DATABASE tlc;"
               "CREATE TABLE tlc.orders (i INT); CREATE TABLE tlc.orders_2024 (i INT);"
               "CREATE TABLE tlc.orders_ (i INT)");
    struct Case {
        std::string list;
        Names expected;
    } cases[] = {
        {"tlc.Order[s]*", {}},                         // case-sensitive
        {"tlc.orders_*", {"tlc.orders", "tlc.orders_"}},  // the star repeats "_"
        {"tlc.orders_20*", {}},  // whole-name match: orders_2024 is no match
        {"nosuch_tlc.t*", {}},                         // no such database: no failure
    };
    for (const Case& c : cases) {
        compare_dts.clear();
        EXPECT_FALSE(Expand(c.list)) << c.list;
        Names sorted = compare_dts;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(c.expected, sorted) << c.list;
    }
    admin.Exec("DROP DATABASE tlc");
}

TEST_F(TableListTest, DatabasePatternsWithLiteralAndPatternTables) {
    Admin admin(0);
    admin.Exec("DROP DATABASE IF EXISTS tlq; DROP DATABASE IF EXISTS tlq1;"
               "DROP DATABASE IF EXISTS tlq22; DROP DATABASE IF EXISTS tlqshop;"
               "CREATE DATABASE tlq; CREATE DATABASE tlq1; CREATE DATABASE tlq22;"
               "CREATE DATABASE tlqshop; CREATE TABLE tlq1.orders (i INT);"
               "CREATE TABLE tlqshop.orders (i INT)");
    // A literal table piece is appended for each matching database, whether
    // or not that database has the table.
    EXPECT_FALSE(Expand("tlq[0-9]*.orders"));
    EXPECT_EQ((Names{"tlq.orders", "tlq1.orders", "tlq22.orders"}), compare_dts);

    // "*.*": every base table of every database, system schemas included,
    // views excluded (mysql.user is a view on MariaDB).
    compare_dts.clear();
    EXPECT_FALSE(Expand("*.*"));
    auto has = [&](const std::string& dt) {
        return std::find(compare_dts.begin(), compare_dts.end(), dt) != compare_dts.end();
    };
    EXPECT_TRUE(has("tlq1.orders"));
    EXPECT_TRUE(has("tlqshop.orders"));
    EXPECT_TRUE(has("mysql.db"));
    EXPECT_FALSE(has("mysql.user"));
    admin.Exec("DROP DATABASE tlq; DROP DATABASE tlq1; DROP DATABASE tlq22; DROP DATABASE tlqshop");
}

TEST_F(TableListTest, BadEntriesFailWithALineNamingThem) {
    const std::string bad[] = {"x*", "tlb.t.x*", "tlb.(*", "*[.t"};
    for (const std::string& entry : bad) {
        LogCapture log("tl_bad");
        compare_dts.clear();
        EXPECT_TRUE(Expand("a.b," + entry)) << entry;
        Names crit = Messages(log.Finish(), "CRIT");
        ASSERT_EQ(1u, crit.size()) << entry;
        EXPECT_EQ(0u, crit[0].find("table entry: " + entry + " ")) << crit[0];
    }
}

// An expression whose match backtracks without end fails the list at once,
// with a line naming the entry, for a database piece as for a table piece;
// the expressions users write keep their meaning.
TEST_F(TableListTest, MatchingIsBounded) {
    Admin admin(0);
    const std::string name = std::string(40, 'a') + "c";
    admin.Exec("DROP DATABASE IF EXISTS tlr; CREATE DATABASE tlr; CREATE TABLE tlr." + name +
               " (i INT); CREATE TABLE tlr.ab (i INT);"
               "DROP DATABASE IF EXISTS tlr" + name + "; CREATE DATABASE tlr" + name);
    for (const std::string entry : {"tlr.(a|a)*", "tlr.(a*)*b", "tlr(a|a)*.t"}) {
        LogCapture log("tl_bounded");
        compare_dts.clear();
        EXPECT_TRUE(Expand(entry)) << entry;
        Names crit = Messages(log.Finish(), "CRIT");
        ASSERT_EQ(1u, crit.size()) << entry;
        EXPECT_EQ(0u, crit[0].find("table entry: " + entry + " could not be matched")) << crit[0];
    }
    // The matcher's bound grows with the square of the expression's size:
    // a long expression is refused before it is matched, whatever it
    // would cost; one of the longest allowed still matches.
    auto repeat = [](const std::string& piece, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    const std::string too_long[] = {"tlr." + repeat("(a|a)*", 1000),
                                    "tlr." + std::string(300, 'a') + "*",
                                    repeat("(t|l)*", 50) + "r.ab"};
    for (const std::string& entry : too_long) {
        LogCapture log("tl_long");
        compare_dts.clear();
        EXPECT_TRUE(Expand(entry)) << entry.size();
        Names crit = Messages(log.Finish(), "CRIT");
        ASSERT_EQ(1u, crit.size()) << entry.size();
        EXPECT_EQ(0u, crit[0].find("table entry: " + entry +
                                   " is not a valid regular expression: it is longer than 256 "
                                   "characters"))
            << crit[0].substr(0, 200);
    }
    const std::string longest = repeat("(?:x|y)?", 31) + "a{40}c*";
    ASSERT_EQ(255u, longest.size());
    compare_dts.clear();
    EXPECT_FALSE(Expand("tlr." + longest));
    EXPECT_EQ((Names{"tlr." + name}), compare_dts);

    admin.Exec("DROP DATABASE tlr" + name);
    compare_dts.clear();
    EXPECT_FALSE(Expand("tlr.a+c*,tlr.(a|b)*,tlr.a{40}c*"));
    Names sorted = compare_dts;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ((Names{"tlr." + name, "tlr." + name, "tlr.ab"}), sorted);
    admin.Exec("DROP DATABASE tlr");
}

// Generated table names and expressions: each expression takes the tables
// that the standard library's ECMAScript matcher takes (a full match,
// case-sensitive), so the grammar written so far keeps its meaning.
TEST_F(TableListTest, GeneratedExpressionsKeepTheirEcmaScriptMeaning) {
    std::mt19937 rng(38);
    const std::string letters = "abAB_1$";
    std::set<std::string> names;
    while (names.size() < 40) {
        std::string name;
        for (size_t n = 1 + rng() % 7; n > 0; --n) name += letters[rng() % letters.size()];
        names.insert(name);
    }
    Admin admin(0);
    std::string sql = "DROP DATABASE IF EXISTS tlg; CREATE DATABASE tlg;";
    for (const std::string& name : names) sql += "CREATE TABLE tlg.`" + name + "` (i INT);";
    admin.Exec(sql);
    const std::vector<std::string> atoms = {"a", "b", "A", "_", "1", "\\$", "[ab]", "[^a]", "\\w",
                                            "\\d", "(a|b)", "(ab)", "[A-Z]", "\\W", "(?:a|B)",
                                            "b{2}", "[[:upper:]]", "^a", "b$", "(a)\\1"};
    const std::vector<std::string> repeats = {"", "", "*", "+", "?", "*?", "{2}"};
    size_t checked = 0;
    for (int i = 0; i < 150; ++i) {
        std::string expr;
        for (size_t n = 1 + rng() % 4; n > 0; --n) {
            expr += atoms[rng() % atoms.size()] + repeats[rng() % repeats.size()];
        }
        if (expr.find('*') == std::string::npos) expr += "a*";
        std::regex oracle;
        try {
            oracle = std::regex(expr);
        } catch (const std::regex_error&) {
            continue;
        }
        // ECMAScript allows no quantifier right after another; a lenient
        // matcher took "b{2}*" as a repetition of "b{2}": refused now.
        bool repeats = false;
        for (const char* q : {"}*", "}+", "}{", "*+", "**", "*{", "++", "+*", "+{", "?+", "?*",
                              "??+", "*?*"}) {
            repeats = repeats || expr.find(q) != std::string::npos;
        }
        if (repeats) {
            compare_dts.clear();
            EXPECT_TRUE(Expand("tlg." + expr)) << expr;
            continue;
        }
        Names expected;
        for (const std::string& name : names) {
            if (std::regex_match(name, oracle)) expected.push_back("tlg." + name);
        }
        compare_dts.clear();
        EXPECT_FALSE(Expand("tlg." + expr)) << expr;
        Names got = compare_dts;
        std::sort(got.begin(), got.end());
        EXPECT_EQ(expected, got) << expr;
        ++checked;
    }
    EXPECT_GT(checked, 100u);
    admin.Exec("DROP DATABASE tlg");
}

// A pattern that names no table says so, in a line naming the entry: a
// database name in another case, a table pattern without a match, a
// database pattern without a match, tables the account cannot see.  The
// entries that name tables say nothing.
TEST_F(TableListTest, EntriesThatMatchNoTableAreNamedInAWarning) {
    Admin admin(0);
    admin.Exec("DROP DATABASE IF EXISTS tlw; CREATE DATABASE tlw;"
               "CREATE TABLE tlw.seen (i INT); CREATE TABLE tlw.hidden (i INT);"
               "DROP USER IF EXISTS 'tlw_audit'@'%';"
               "CREATE USER 'tlw_audit'@'%' IDENTIFIED BY 'tlw-pw';"
               "GRANT SELECT ON tlw.seen TO 'tlw_audit'@'%'");
    auto warned = [](const std::string& entry) {
        return "table entry: " + entry +
               " matched no table on the source, so it compares nothing (names are matched"
               " case-sensitively, and the source lists only the tables the audit account"
               " may see)";
    };
    struct Case {
        std::string user;  // empty: the fixture's
        std::string list;
        Names expected;
        Names warnings;
    } cases[] = {
        {"", "TLW.*,tlw.seen*", {"tlw.seen"}, {warned("TLW.*")}},
        {"", "tlw.nomatch[0-9]*,tlw.*", {"tlw.hidden", "tlw.seen"}, {warned("tlw.nomatch[0-9]*")}},
        {"", "nosuch_tlw[0-9]*.t, TL[W]*.*", {}, {warned("nosuch_tlw[0-9]*.t"), warned(" TL[W]*.*")}},
        {"", "tl[w]*.seen", {"tlw.seen"}, {}},
        {"tlw_audit", "tlw.h*,tlw.*", {"tlw.seen"}, {warned("tlw.h*")}},
    };
    for (const Case& c : cases) {
        compare_dts.clear();
        LogCapture log("tl_warn");
        src_db_param = SqlParam(core_test::HostText(0), c.user.empty() ? Servers().user : c.user,
                                c.user.empty() ? Servers().password : "tlw-pw", c.list, false);
        EXPECT_FALSE(GetCompareDT()) << c.list;
        const auto lines = log.Finish();
        Names sorted = compare_dts;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(c.expected, sorted) << c.list;
        EXPECT_EQ(c.warnings, Messages(lines, "WARN")) << c.list;
        EXPECT_TRUE(Messages(lines, "CRIT").empty()) << c.list;
    }
    admin.Exec("DROP USER 'tlw_audit'@'%'; DROP DATABASE tlw");
}

TEST_F(TableListTest, SourceWithoutConnection) {
    // Flagged: no attempt and no line.
    {
        LogCapture log("tl_flag");
        EXPECT_TRUE(Expand("db.*", true));
        EXPECT_TRUE(log.Finish().empty());
    }
    // Unreachable: five attempts, each logged.
    {
        LogCapture log("tl_unreachable");
        const std::string host = "127.0.0.1:" + std::to_string(core_test::ClosedPort());
        src_db_param = SqlParam(host, "u", "p", "db.*", false);
        EXPECT_TRUE(GetCompareDT());
        Names crit = Messages(log.Finish(), "CRIT");
        ASSERT_EQ(5u, crit.size());
        EXPECT_EQ(0u, crit[0].find("connect host:" + host + " mysql failed: ")) << crit[0];
    }
}

// Listing the tables of a database on a connection that is not open yet:
// it is opened first, and a source that cannot be reached gets the five
// attempts one second apart of a retried statement before the line.
TEST_F(TableListTest, TablesOfOneDatabaseOnAConnectionNotYetOpen) {
    Admin admin(0);
    admin.Exec("DROP DATABASE IF EXISTS tlo; CREATE DATABASE tlo; CREATE TABLE tlo.a (i INT)");
    tovrin::MysqlOption option;
    option.ip_ = Servers().host;
    option.port_num_ = Servers().ports[0];
    option.user_ = Servers().user;
    option.pwd_ = Servers().password;
    Names tables{"kept"};
    EXPECT_FALSE(GetTablesByDb(std::make_shared<tovrin::CMysqlConn>(option), "tlo", tables));
    EXPECT_EQ((Names{"kept", "a"}), tables);
    admin.Exec("DROP DATABASE tlo");

    LogCapture log("tl_unopened");
    option.port_num_ = core_test::ClosedPort();
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(GetTablesByDb(std::make_shared<tovrin::CMysqlConn>(option), "tlo", tables));
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 4.5);
    Names crit = Messages(log.Finish(), "CRIT");
    ASSERT_EQ(1u, crit.size());
    EXPECT_EQ(0u, crit[0].find("get src db: tlo tables failed: mysql_real_connect faild"))
        << crit[0];
}

TEST_F(TableListTest, HostileNamesNeverChangeTheStatement) {
    Admin admin(0);
    admin.Exec("DROP DATABASE IF EXISTS tlh_victim; CREATE DATABASE tlh_victim;"
               "CREATE TABLE tlh_victim.keep (i INT);"
               "DROP DATABASE IF EXISTS `tlh'q`; CREATE DATABASE `tlh'q`;"
               "CREATE TABLE `tlh'q`.`we'ird` (i INT); CREATE TABLE `tlh'q`.`order` (i INT)");
    EXPECT_FALSE(Expand("tlh'q.*"));
    Names sorted = compare_dts;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ((Names{"tlh'q.order", "tlh'q.we'ird"}), sorted);

    // A database piece that tries to end the quoted name.
    compare_dts.clear();
    EXPECT_FALSE(Expand("x' OR '1'='1.*,x'; DROP DATABASE tlh_victim; -- .t*,x\\' OR 1=1 -- .t*"));
    EXPECT_TRUE(compare_dts.empty());
    EXPECT_EQ("1", admin.Scalar("SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLES "
                                "WHERE TABLE_SCHEMA='tlh_victim'"));
    admin.Exec("DROP DATABASE tlh_victim; DROP DATABASE `tlh'q`");
}

}  // namespace
