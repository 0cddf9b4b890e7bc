// Column names that a server rewrites where they stand as an item's alias
// (MariaDB strips leading blanks and control characters from an alias),
// against real MariaDB servers: one source (fixture server 0) and two
// targets (servers 1 and 2).  Every value is read whatever its column is
// called: FLOAT and DOUBLE columns, columns a target spells in another case,
// columns of another character set on a target, in keyed and key-less
// tables.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_test_support.h"
#include "log_text.h"
#include "sql_text.h"
#include "sync_globals.h"
#include "table_compare.h"

namespace {

using core_test::Admin;
using core_test::LogCapture;
using core_test::LogEntry;
using core_test::Messages;
using core_test::Servers;

using Names = std::vector<std::string>;

// One database per test process (test cases run as parallel processes).
const std::string& Db() {
    static const std::string db = "cn_names_" + std::to_string(::getpid());
    return db;
}

// One generated column: its name and type on the source and on target 1
// (target 2 holds the source's definition), its value in row `i` as SQL
// text, and a value written on a target that differs from the row's.
struct Column {
    std::string source_name;
    std::string target_name;
    std::string source_type;
    std::string target_type;
    std::string (*value)(int i);
    std::string changed;
    std::string changed_shown;  // as a finding line shows it
    std::string shown_row2;     // row 2's source value as a finding line shows it
};

std::string Str(int i) { return std::to_string(i); }

// Names with leading blanks, tabs and line feeds (which an alias loses),
// dots, backticks, blanks that end a name (the server refuses a name ending
// in a blank, a tab or a line feed, not one ending in U+00A0 or U+3000),
// and letters whose other case a target spells the name with (Latin,
// Cyrillic, Greek).
const std::vector<Column>& Columns() {
    static const std::vector<Column> columns = {
        {" f", " f", "DOUBLE", "DOUBLE", [](int i) { return Str(i) + ".25"; }, "7.75", "7.75",
         "2.25"},
        {"\tg\xC2\xA0", "\tG\xC2\xA0", "FLOAT", "FLOAT", [](int i) { return Str(i) + ".5"; },
         "6.5", "6.5", "2.5"},
        {"\n d.e", "\n D.E", "DOUBLE(10,3)", "DOUBLE(10,3)",
         [](int i) { return Str(i) + ".125"; }, "9.5", "9.5", "2.125"},
        {" n", " N", "VARCHAR(8)", "VARCHAR(8)", [](int i) { return "'n" + Str(i) + "'"; },
         "'zz'", "zz", "n2"},
        {" \xC3\xA9`", " \xC3\x89`", "INT", "INT", [](int i) { return Str(i * 10); }, "99",
         "99", "20"},
        {"\t\xD0\xB6.x", "\t\xD0\x96.X", "TEXT CHARACTER SET utf8mb4",
         "TEXT CHARACTER SET latin1",
         [](int i) { return "'caf\xC3\xA9" + Str(i) + "'"; }, "'zz'", "zz", "caf\xC3\xA9" "2"},
        {"a``b\xE3\x80\x80", "A``B\xE3\x80\x80", "VARCHAR(8) CHARACTER SET latin1",
         "VARCHAR(8) CHARACTER SET utf8mb4",
         [](int i) { return "'\xC3\xA4" + Str(i) + "'"; }, "'zz'", "zz",
         LoggableValue(std::string_view("\xE4" "2"))},
        {"\x01\xCE\xBB", "\x01\xCE\x9B", "VARCHAR(8)", "VARCHAR(8)",
         [](int i) { return "' " + Str(i) + "'"; }, "'zz'", "zz", " 2"},
    };
    return columns;
}

const char kKeyName[] = "\n id";
const char kKeyedTable[] = "\tkeyed.t";
const char kKeylessTable[] = " nokey`";

// `name` between backticks, a backtick inside it doubled (the names hold
// one, so they are written as in a statement, not pasted).
std::string Q(const std::string& name) { return QuoteSqlName(name); }

std::string Ref(const std::string& table) { return SqlTableRef(Db(), table); }

// The table's definition on `server`: the source's on servers 0 and 2,
// target 1's (other cases, other character sets) on server 1.
std::string Definition(unsigned server, const std::string& table, bool keyed) {
    const bool target = server == 1;
    std::string sql = "CREATE TABLE " + Ref(table) + " (" + Q(kKeyName) + " INT NOT NULL";
    for (const Column& c : Columns()) {
        sql += "," + Q(target ? c.target_name : c.source_name) + " " +
               (target ? c.target_type : c.source_type);
    }
    // The key holds a column paired across case too.
    if (keyed) sql += ",PRIMARY KEY (" + Q(kKeyName) + "," + Q(target ? " N" : " n") + ")";
    return sql + ")";
}

std::string Row(int i) {
    std::string row = "(" + Str(i);
    for (const Column& c : Columns()) row += "," + c.value(i);
    return row + ")";
}

std::string Rows(int count) {
    std::string rows;
    for (int i = 1; i <= count; ++i) rows += (i > 1 ? "," : "") + Row(i);
    return rows;
}

class ColumnNamesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(Servers().ok) << Servers().error;
        for (unsigned s = 0; s < 3; ++s) {
            std::string sql = "SET NAMES utf8mb4; DROP DATABASE IF EXISTS " + Q(Db()) +
                              "; CREATE DATABASE " + Q(Db()) + ";";
            for (const bool keyed : {true, false}) {
                const std::string table = keyed ? kKeyedTable : kKeylessTable;
                sql += Definition(s, table, keyed) + "; INSERT INTO " + Ref(table) +
                       " VALUES " + Rows(3) + ";";
            }
            Admin(s).Exec(sql);
        }
    }
    static void TearDownTestSuite() {
        for (unsigned s = 0; s < 3; ++s) Admin(s).Exec("DROP DATABASE IF EXISTS " + Q(Db()));
    }

    void SetUp() override {
        src_db_param = core_test::ServerParam(0);
        dst_db_params = {core_test::ServerParam(1), core_test::ServerParam(2)};
    }

    // CompareData on `table` with its log lines.
    static bool Compare(const std::string& table, std::vector<LogEntry>* lines) {
        LogCapture log("cn");
        const bool failed = CompareData(TableEntryText(Db(), table));
        *lines = log.Finish();
        return failed;
    }

    // No line says a row was passed over: every finding must be a finding.
    static void ExpectNothingPassedOver(const std::vector<LogEntry>& lines,
                                        const std::string& what) {
        for (const std::string& warn : Messages(lines, "WARN")) {
            EXPECT_EQ(warn.find("passed over"), std::string::npos) << what << ": " << warn;
        }
    }
};

TEST_F(ColumnNamesTest, EqualTablesPass) {
    for (const char* table : {kKeyedTable, kKeylessTable}) {
        std::vector<LogEntry> lines;
        EXPECT_FALSE(Compare(table, &lines)) << LoggableText(table);
        const Names crit = Messages(lines, "CRIT");
        EXPECT_TRUE(crit.empty()) << LoggableText(table) << ": " << ::testing::PrintToString(crit);
        ExpectNothingPassedOver(lines, table);
    }
}

// Each column in turn holds another value on target 1 in row 2: the table
// fails, a keyed one with a line naming the column and both values.
TEST_F(ColumnNamesTest, AValueThatDiffersFailsTheTable) {
    for (const Column& c : Columns()) {
        for (const bool keyed : {true, false}) {
            const std::string table = keyed ? kKeyedTable : kKeylessTable;
            const std::string what = LoggableText(c.source_name) + " in " + LoggableText(table);
            const std::string where = " WHERE " + Q(kKeyName) + "=2";
            Admin target(1);
            target.Exec("SET NAMES utf8mb4; UPDATE " + Ref(table) + " SET " + Q(c.target_name) +
                        "=" + c.changed + where);
            std::vector<LogEntry> lines;
            const bool failed = Compare(table, &lines);
            target.Exec("SET NAMES utf8mb4; UPDATE " + Ref(table) + " SET " + Q(c.target_name) +
                        "=" + c.value(2) + where);
            EXPECT_TRUE(failed) << what;
            ExpectNothingPassedOver(lines, what);
            const Names crit = Messages(lines, "CRIT");
            // A row whose key part changed is no longer found by its key.
            if (!keyed || c.source_name == " n") {
                ASSERT_FALSE(crit.empty()) << what;
                EXPECT_NE(crit[0].find(keyed ? "record too many by key" : "record too many, num:0"),
                          std::string::npos)
                    << crit[0];
                continue;
            }
            ASSERT_EQ(3u, crit.size()) << what << ": " << ::testing::PrintToString(crit);
            EXPECT_NE(crit[0].find(",column:" + LoggableText(c.source_name) + " value umatch"),
                      std::string::npos)
                << what << ": " << crit[0];
            EXPECT_EQ(" **** src value:" + c.shown_row2 + " ,dst value:" + c.changed_shown,
                      crit[1])
                << what;
        }
    }
}

// A row a target lacks fails the table, an empty target table too.
TEST_F(ColumnNamesTest, AMissingRowFailsTheTable) {
    for (const bool keyed : {true, false}) {
        const std::string table = keyed ? kKeyedTable : kKeylessTable;
        Admin target(2);
        target.Exec("DELETE FROM " + Ref(table) + " WHERE " + Q(kKeyName) + "=3");
        std::vector<LogEntry> lines;
        const bool failed = Compare(table, &lines);
        target.Exec("SET NAMES utf8mb4; INSERT INTO " + Ref(table) + " VALUES " + Row(3));
        EXPECT_TRUE(failed) << LoggableText(table);
        ExpectNothingPassedOver(lines, table);
        EXPECT_FALSE(Messages(lines, "CRIT").empty()) << LoggableText(table);
    }

    // A DOUBLE whose name starts with a blank, three rows, an empty target.
    for (unsigned s = 0; s < 3; ++s) {
        Admin(s).Exec("CREATE TABLE " + Ref("k") +
                      " (id INT PRIMARY KEY, ` f` DOUBLE, a VARCHAR(5))" +
                      (s == 1 ? "" : "; INSERT INTO " + Ref("k") +
                                         " VALUES (1,0.5,'a'),(2,-1e300,'b'),(3,NULL,'c')"));
    }
    std::vector<LogEntry> lines;
    EXPECT_TRUE(Compare("k", &lines));
    ExpectNothingPassedOver(lines, "k");
    const Names crit = Messages(lines, "CRIT");
    ASSERT_FALSE(crit.empty());
    EXPECT_NE(crit[0].find("record too many by key"), std::string::npos) << crit[0];
    for (unsigned s = 0; s < 3; ++s) Admin(s).Exec("DROP TABLE " + Ref("k"));
}

}  // namespace
