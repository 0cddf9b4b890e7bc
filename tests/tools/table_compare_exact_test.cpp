// Exact verdicts of the table comparison against real MariaDB servers: one
// source (fixture server 0) and two targets (servers 1 and 2).  Equal tables
// pass and a change on a target is found whatever the column types,
// collations, keys, hidden and versioning columns and duplicate rows, and
// the lines that report a finding stay one line each whatever the values
// hold.
#include <gtest/gtest.h>

#include <algorithm>

#include "core_test_support.h"
#include "sync_globals.h"
#include "table_compare.h"

namespace {

using core_test::Admin;
using core_test::OnAll;
using core_test::LogCapture;
using core_test::LogEntry;
using core_test::Messages;
using core_test::Servers;
using core_test::ServerParam;

using Names = std::vector<std::string>;


// CompareData with its log lines.
bool Compare(const std::string& dt, std::vector<LogEntry>* lines) {
    LogCapture log("tce");
    bool failed = CompareData(dt);
    *lines = log.Finish();
    return failed;
}

// A table made the same on every server (statements run in database `db`),
// then changed on one target.
struct TableCase {
    const char* name;
    const char* create;  // CREATE TABLE t ...
    const char* rows;    // statements that fill t
    const char* change;  // run on `target`: the comparison must find it
    unsigned target;
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class ExactTableTest : public ::testing::TestWithParam<TableCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(Servers().ok) << Servers().error;
        ASSERT_GE(Servers().ports.size(), 3u);
        src_db_param = ServerParam(0);
        dst_db_params = {ServerParam(1), ServerParam(2)};
    }

    static std::string Db() { return std::string("tce_") + GetParam().name; }
};

// Equal tables pass; after the change on one target the table fails, the
// first line naming that target.
TEST_P(ExactTableTest, EqualTablesPassAndTheChangeIsFound) {
    const TableCase& c = GetParam();
    const std::string db = Db();
    // One server after the other: columns a server fills itself (row start
    // and row end of system versioning) then differ between them.
    OnAll("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + "; USE " + db + ";" +
          c.create + ";" + c.rows);
    std::vector<LogEntry> lines;
    EXPECT_FALSE(Compare(db + ".t", &lines));
    Names crit = Messages(lines, "CRIT");
    EXPECT_TRUE(crit.empty()) << crit.front();

    Admin(c.target).Exec("USE " + db + ";" + c.change);
    EXPECT_TRUE(Compare(db + ".t", &lines));
    crit = Messages(lines, "CRIT");
    ASSERT_FALSE(crit.empty());
    EXPECT_EQ(0u, crit[0].find("get dst " + core_test::HostText(c.target))) << crit[0];
    OnAll("DROP DATABASE " + db);
}

// FLOAT values (printed by the server with six digits), collations under
// which different texts are equal, and a key whose sort order and
// comparison disagree.
const TableCase kValueCases[] = {
    {"float_values", "CREATE TABLE t (f FLOAT, g FLOAT(7,3), n INT)",
     "INSERT INTO t VALUES (123456.7, 1.234, 1), (3.4028234e38, -0.5, 2), (1.0000001, NULL, 3),"
     " (1.17549e-38, 99.999, 4)",
     "UPDATE t SET f=123456.8 WHERE n=1", 1},
    {"float_key", "CREATE TABLE t (k FLOAT NOT NULL PRIMARY KEY, v INT)",
     "INSERT INTO t VALUES (1.0000001, 1), (1.0, 2), (123456.7, 3), (123456.8, 4)",
     "UPDATE t SET v=0 WHERE v=4", 2},
    // 999.99994 (printed 1000) is the thousandth row, just before 1000.0.
    {"float_key_thousandth_row", "CREATE TABLE t (k FLOAT NOT NULL PRIMARY KEY, v INT)",
     "INSERT INTO t SELECT seq, seq FROM seq_1_to_999;"
     "INSERT INTO t VALUES (999.99994, 1000), (1000, 1001), (1001, 1002)",
     "UPDATE t SET v=0 WHERE v=1001", 1},
    {"float_m_d_key", "CREATE TABLE t (k FLOAT(10,4) NOT NULL PRIMARY KEY, v INT)",
     "INSERT INTO t VALUES (123456.7, 1), (123456.8, 2), (0.0001, 3)",
     "UPDATE t SET v=0 WHERE v=1", 2},
    // Case and trailing blanks under a PAD SPACE collation.
    {"general_ci", "CREATE TABLE t (a VARCHAR(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci, n INT)",
     "INSERT INTO t VALUES ('abc', 1), ('x', 2)", "UPDATE t SET a='ABC  ' WHERE n=1", 1},
    // Accents: 'resume' and 'résumé'.
    {"unicode_ci", "CREATE TABLE t (a VARCHAR(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci, n INT)",
     "INSERT INTO t VALUES ('resume', 1)",
     "UPDATE t SET a=_utf8mb4 x'72C3A973756DC3A9' WHERE n=1", 2},
    // Every character outside the basic plane is equal to every other one.
    {"emoji_general_ci",
     "CREATE TABLE t (a VARCHAR(8) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci, n INT)",
     "INSERT INTO t VALUES (_utf8mb4 x'F09F9880', 1)",
     "UPDATE t SET a=_utf8mb4 x'F09F9881' WHERE n=1", 1},
    // A CHAR key sorts 'n0500\t' before 'n0500' (CHAR values sort padded
    // with blanks), yet under NO PAD 'n0500' > 'n0500\t' is false.
    // 'n0500\t' is the thousandth row.
    {"nopad_char_key",
     "CREATE TABLE t (k CHAR(8) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL"
     " PRIMARY KEY, v INT)",
     "INSERT INTO t SELECT CONCAT('n', LPAD(seq DIV 2, 4, '0'), IF(seq % 2, CHAR(9), '')), seq"
     " FROM seq_1_to_2500",
     "DELETE FROM t WHERE k='n0500'", 1},
};

INSTANTIATE_TEST_SUITE_P(Values, ExactTableTest, ::testing::ValuesIn(kValueCases),
                         [](const ::testing::TestParamInfo<TableCase>& info) {
                             return std::string(info.param.name);
                         });

// Columns that SELECT * does not return, and the period columns of system
// versioning, which each server fills itself and which are no part of the
// row.
const TableCase kHiddenColumnCases[] = {
    {"versioned_invisible_period",
     "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(10),"
     " rs TIMESTAMP(6) GENERATED ALWAYS AS ROW START INVISIBLE,"
     " re TIMESTAMP(6) GENERATED ALWAYS AS ROW END INVISIBLE,"
     " PERIOD FOR SYSTEM_TIME(rs, re)) WITH SYSTEM VERSIONING",
     // Row 2 has a history on every server; only its current row counts.
     "INSERT INTO t (id, v) VALUES (1, 'a'), (2, 'old'), (3, 'c');"
     "UPDATE t SET v='b' WHERE id=2",
     "UPDATE t SET v='changed' WHERE id=2", 1},
    {"versioned_visible_period",
     "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(10),"
     " rs TIMESTAMP(6) GENERATED ALWAYS AS ROW START,"
     " re TIMESTAMP(6) GENERATED ALWAYS AS ROW END,"
     " PERIOD FOR SYSTEM_TIME(rs, re)) WITH SYSTEM VERSIONING",
     "INSERT INTO t (id, v) VALUES (1, 'a'), (2, 'b')", "UPDATE t SET v='changed' WHERE id=1", 2},
    {"versioned_no_key",
     "CREATE TABLE t (v VARCHAR(10),"
     " rs TIMESTAMP(6) GENERATED ALWAYS AS ROW START INVISIBLE,"
     " re TIMESTAMP(6) GENERATED ALWAYS AS ROW END INVISIBLE,"
     " PERIOD FOR SYSTEM_TIME(rs, re)) WITH SYSTEM VERSIONING",
     "INSERT INTO t (v) VALUES ('a'), ('b')", "UPDATE t SET v='changed' WHERE v='b'", 1},
    {"invisible_key",
     "CREATE TABLE t (id INT INVISIBLE NOT NULL AUTO_INCREMENT PRIMARY KEY, v VARCHAR(10))",
     "INSERT INTO t (id, v) VALUES (1, 'a'), (2, 'b')", "UPDATE t SET v='changed' WHERE id=2", 2},
    {"invisible_column", "CREATE TABLE t (v VARCHAR(10), h INT INVISIBLE)",
     "INSERT INTO t (v, h) VALUES ('a', 1), ('b', 2)", "UPDATE t SET v='changed' WHERE h=2", 1},
};

INSTANTIATE_TEST_SUITE_P(HiddenColumns, ExactTableTest, ::testing::ValuesIn(kHiddenColumnCases),
                         [](const ::testing::TestParamInfo<TableCase>& info) {
                             return std::string(info.param.name);
                         });

// Rows a lookup cannot tell apart: identical rows of a table without key,
// and rows with NULL in a unique key.  Each target must hold every such row
// as often as the source does.
const TableCase kDuplicateCases[] = {
    {"duplicates_no_key", "CREATE TABLE t (a INT, b VARCHAR(8))",
     "INSERT INTO t VALUES (1, 'same'), (2, 'x'), (1, 'same'), (1, 'same')",
     "DELETE FROM t WHERE a=1 LIMIT 1", 2},
    {"nulls_in_unique_key", "CREATE TABLE t (k INT NULL, v INT, UNIQUE KEY (k))",
     "INSERT INTO t VALUES (NULL, 5), (1, 1), (NULL, 6), (NULL, 5)",
     "DELETE FROM t WHERE k IS NULL AND v=5 LIMIT 1", 1},
};

INSTANTIATE_TEST_SUITE_P(Duplicates, ExactTableTest, ::testing::ValuesIn(kDuplicateCases),
                         [](const ::testing::TestParamInfo<TableCase>& info) {
                             return std::string(info.param.name);
                         });

// A value that holds a line of the result log cannot add that line: every
// line stays one line, values and lookup statements shown escaped.
TEST(ExactLogTest, ValuesCannotForgeLogLines) {
    ASSERT_TRUE(Servers().ok) << Servers().error;
    src_db_param = ServerParam(0);
    dst_db_params = {ServerParam(1), ServerParam(2)};
    const std::string forged =
        "x\n[2024-01-01 00:00:00.000000][INFO][1][sync_audit.cpp:CompareSyncData:1]"
        " db.table: tce_forge.other check ok ...\x0b";
    OnAll("DROP DATABASE IF EXISTS tce_forge; CREATE DATABASE tce_forge;"
          "CREATE TABLE tce_forge.keyed (id INT PRIMARY KEY, v TEXT);"
          "CREATE TABLE tce_forge.nokey (id INT, v TEXT)");
    for (unsigned i = 0; i < 3; ++i) {
        Admin admin(i);
        std::string sql = "INSERT INTO tce_forge.keyed VALUES (1, '";
        std::string escaped(forged.size() * 2 + 1, '\0');
        escaped.resize(mysql_real_escape_string(admin.Raw(), escaped.data(), forged.data(),
                                                forged.size()));
        // The first target holds another value.
        const std::string value = i == 1 ? "y" : escaped;
        admin.Exec(sql + value + "'); INSERT INTO tce_forge.nokey VALUES (1, '" + value + "')");
    }
    for (const char* table : {"tce_forge.keyed", "tce_forge.nokey"}) {
        std::vector<LogEntry> lines;
        EXPECT_TRUE(Compare(table, &lines)) << table;
        Names crit = Messages(lines, "CRIT");
        EXPECT_FALSE(crit.empty()) << table;
        for (const LogEntry& line : lines) {
            EXPECT_NE("CompareSyncData", line.function) << line.message;
            EXPECT_TRUE(std::none_of(line.message.begin(), line.message.end(),
                                     [](char c) { return c == '\n' || c == '\x0b'; }))
                << line.message;
        }
        // Shown with its escapes; in a statement, a value is a hex literal.
        if (std::string(table) == "tce_forge.keyed") {
            ASSERT_EQ(3u, crit.size());
            EXPECT_EQ(" **** src value:x\\n[2024-01-01 00:00:00.000000][INFO][1][sync_audit.cpp:"
                      "CompareSyncData:1] db.table: tce_forge.other check ok ...\\x0b ,dst value:y",
                      crit[1]);
        } else {
            ASSERT_EQ(2u, crit.size());
            EXPECT_NE(std::string::npos, crit[1].find(" X'780A5B32303234")) << crit[1];
        }
    }
    OnAll("DROP DATABASE tce_forge");
}

}  // namespace
