// Verdicts of the table comparison for every column, whatever its type, the
// audit account's grants on it, the spelling of its name on the targets and
// its character set: one difference planted on target 1 must fail the
// table, and its equal twin must pass.  Source: fixture server 0; targets:
// servers 1 and 2 of the `mariadb` fixture.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "charset_pair_check.h"
#include "core_test_support.h"
#include "sync_globals.h"
#include "table_compare.h"
#include "column_pairing.h"
#include "table_shape.h"

namespace {

using core_test::Admin;
using core_test::LogCapture;
using core_test::LogEntry;
using core_test::Messages;
using core_test::Servers;

using Names = std::vector<std::string>;

// Statements of the cases hold names and values in UTF-8.
constexpr char kUtf8[] = "SET NAMES utf8mb4; ";
// The cases' statements run without strict mode: a character a column's set
// lacks is stored as '?', and an ENUM takes a value it does not define.
constexpr char kCaseSession[] = "SET NAMES utf8mb4; SET sql_mode=''; ";

// Runs the comparison of one table under a log capture tagged "tcc" and returns the captured lines
// through lines. The capture is opened before CompareData, so every line the comparison writes
// lands in it. Finish closes it before the verdict is returned. A true result means the comparison
// judged the table failing: the tests expect true for a planted difference and false for an equal
// twin.
bool Compare(const std::string& dt, std::vector<LogEntry>* lines) {
    LogCapture log("tcc");
    const bool failed = CompareData(dt);
    *lines = log.Finish();
    return failed;
}

// Points the comparison's global connection settings at the fixture: server 0 as the source and
// servers 1 and 2 as targets, all with the given user and the fixture's password. Restricted
// accounts are created with that same password, so only the user needs to vary. Because these are
// globals, each test sets them before it compares, and the parameterized test sets them back to
// the fixture user afterwards.
void UseServersAs(const std::string& user) {
    // Builds one connection parameter per server index. The host text comes from the fixture, so
    // the same text can later be searched for in the logged lines.
    auto param = [&](unsigned i) {
        return SqlParam(core_test::HostText(i), user, Servers().password, "", false);
    };
    src_db_param = param(0);
    // Order matters: index 0 of dst_db_params is server 1, where the cases plant their change, and
    // index 1 is server 2.
    dst_db_params = {param(1), param(2)};
}

// One table made on every server, then given statements of its own per
// server; the verdict and what its lines must hold.
struct ColumnCase {
    // Used in three ways: in the database name "tcc_" plus name, as the restricted account's name,
    // and as the gtest parameter name. It must therefore be unique among the cases and made of
    // letters, digits and underscores.
    const char* name;
    // Several statements separated by semicolons. They are sent in one Exec after the session
    // setup and a USE of the case's database.
    const char* create_src;  // CREATE TABLE t ... and rows, on the source
    const char* create_dst;  // on both targets; null: as on the source
    // Applied only on server 1, after all three servers have their tables, so server 2 never
    // receives it.
    const char* change;      // then on target 1; null for none
    // Grants of a restricted account of the case's own per server (source,
    // target 1, target 2), with "%t" for the table; null: the comparison
    // runs as root.
    const char* grants[3];
    // The expected return of Compare: true when the comparison must report the table as failing. A
    // failing case may leave crit_holds empty, and then only the verdict is checked.
    bool fails;
    // Texts the CRIT lines must hold, in any line (a failing case).
    const char* crit_holds[2];
    // The server whose address a CRIT line must hold; -1 for none.
    int names_server = -1;
};

// Lets gtest print a failing parameter as its case name instead of dumping the struct's bytes.
void PrintTo(const ColumnCase& c, std::ostream* os) { *os << c.name; }

// Cases are positional aggregates. An omitted names_server stays -1, and an empty brace for grants
// or crit_holds leaves every pointer null, so such a case runs as the fixture user and checks no
// texts. Every case that gives grants gives all three entries, because the test only looks at
// grants[0] to decide whether to create accounts. Most equal twins repeat the setup of the failing
// case beside them without its change.
const ColumnCase kColumnCases[] = {
    // Character sets that differ between source and targets: characters
    // are compared.
    {"latin1_to_utf8mb4_equal",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET latin1);"
     "INSERT INTO t VALUES (1, _latin1 X'636166E9'), (2, 'x')",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET utf8mb4);"
     "INSERT INTO t VALUES (1, _utf8mb4 X'636166C3A9'), (2, 'x')",
     nullptr, {}, false, {}},
    {"latin1_to_utf8mb4_differs",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET latin1);"
     "INSERT INTO t VALUES (1, _latin1 X'636166E9'), (2, 'x')",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET utf8mb4);"
     "INSERT INTO t VALUES (1, _utf8mb4 X'636166C3A9'), (2, 'x')",
     "UPDATE t SET a='cafe' WHERE id=1", {}, true, {"latin1", "utf8mb4"}},
    {"latin1_to_utf8mb4_case_differs",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET latin1);"
     "INSERT INTO t VALUES (1, _latin1 X'636166E9')",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET utf8mb4);"
     "INSERT INTO t VALUES (1, _utf8mb4 X'636166C3A9')",
     "UPDATE t SET a=_utf8mb4 X'434146C389' WHERE id=1", {}, true, {"latin1", "utf8mb4"}},
    {"latin1_key_to_utf8mb4_equal",
     "CREATE TABLE t (k VARCHAR(8) CHARACTER SET latin1 PRIMARY KEY, v INT);"
     "INSERT INTO t VALUES (_latin1 X'636166E9', 1), ('x', 2)",
     "CREATE TABLE t (k VARCHAR(8) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci PRIMARY KEY,"
     " v INT); INSERT INTO t VALUES (_utf8mb4 X'636166C3A9', 1), ('x', 2)",
     nullptr, {}, false, {}},
    {"latin1_no_key_to_utf8mb4_equal",
     "CREATE TABLE t (a VARCHAR(8) CHARACTER SET latin1, v INT);"
     "INSERT INTO t VALUES (_latin1 X'636166E9', 1), ('x', 2)",
     "CREATE TABLE t (a VARCHAR(8) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin, v INT);"
     "INSERT INTO t VALUES (_utf8mb4 X'636166C3A9', 1), ('x', 2)",
     nullptr, {}, false, {}},
    {"latin1_no_key_to_utf8mb4_differs",
     "CREATE TABLE t (a VARCHAR(8) CHARACTER SET latin1, v INT);"
     "INSERT INTO t VALUES (_latin1 X'636166E9', 1), ('x', 2)",
     "CREATE TABLE t (a VARCHAR(8) CHARACTER SET utf8mb4, v INT);"
     "INSERT INTO t VALUES (_utf8mb4 X'636166C3A9', 1), ('x', 2)",
     "UPDATE t SET a='CAFE' WHERE v=1", {}, true, {"latin1", "utf8mb4"}},
    {"gbk_to_utf8mb4_equal",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET gbk);"
     "INSERT INTO t VALUES (1, _gbk X'C4E3BAC3')",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET utf8mb4);"
     "INSERT INTO t VALUES (1, _utf8mb4 X'E4BDA0E5A5BD')",
     nullptr, {}, false, {}},
    {"cp1251_no_key_to_utf8mb4_equal",
     "CREATE TABLE t (a VARCHAR(8) CHARACTER SET cp1251);"
     "INSERT INTO t VALUES (_cp1251 X'C8E2E0ED')",
     "CREATE TABLE t (a VARCHAR(8) CHARACTER SET utf8mb4);"
     "INSERT INTO t VALUES (_utf8mb4 X'D098D0B2D0B0D0BD')",
     nullptr, {}, false, {}},

    // A character latin1 cannot hold: the target stores '?'.
    {"utf8mb4_to_latin1_unheld_character",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET utf8mb4);"
     "INSERT INTO t VALUES (1, _utf8mb4 X'CEA9')",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET latin1);"
     "INSERT INTO t VALUES (1, '?')",
     nullptr, {}, true, {"utf8mb4", "latin1"}},
    {"utf8mb4_no_key_to_latin1_unheld_character",
     "CREATE TABLE t (a VARCHAR(8) CHARACTER SET utf8mb4);"
     "INSERT INTO t VALUES (_utf8mb4 X'CEA9')",
     "CREATE TABLE t (a VARCHAR(8) CHARACTER SET latin1); INSERT INTO t VALUES ('?')", nullptr,
     {}, true, {"utf8mb4", "latin1"}},

    // The other way: the source holds '?', the target a character the
    // source's set cannot hold.
    {"latin1_question_mark_against_omega",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET latin1);"
     "INSERT INTO t VALUES (1, '?')",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET utf8mb4);"
     "INSERT INTO t VALUES (1, _utf8mb4 X'CEA9')",
     nullptr, {}, true, {"latin1", "utf8mb4"}},
    {"latin1_question_mark_equal",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET latin1);"
     "INSERT INTO t VALUES (1, '?')",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET utf8mb4);"
     "INSERT INTO t VALUES (1, '?')",
     nullptr, {}, false, {}},

    // Wide character sets on one side.
    {"ucs2_to_utf8mb4_equal",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET ucs2);"
     "INSERT INTO t VALUES (1, _utf8mb4 X'636166C3A9'), (2, ''), (3, NULL)",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET utf8mb4);"
     "INSERT INTO t VALUES (1, _utf8mb4 X'636166C3A9'), (2, ''), (3, NULL)",
     nullptr, {}, false, {}},
    {"ucs2_no_key_to_utf8mb4_equal",
     "CREATE TABLE t (n INT, a VARCHAR(8) CHARACTER SET ucs2);"
     "INSERT INTO t VALUES (1, _utf8mb4 X'636166C3A9'), (2, ''), (3, NULL)",
     "CREATE TABLE t (n INT, a VARCHAR(8) CHARACTER SET utf8mb4);"
     "INSERT INTO t VALUES (1, _utf8mb4 X'636166C3A9'), (2, ''), (3, NULL)",
     nullptr, {}, false, {}},
    {"utf8mb4_no_key_to_utf32_equal",
     "CREATE TABLE t (n INT, a VARCHAR(8) CHARACTER SET utf8mb4);"
     "INSERT INTO t VALUES (1, _utf8mb4 X'F09F9880C3A9'), (2, '')",
     "CREATE TABLE t (n INT, a VARCHAR(8) CHARACTER SET utf32);"
     "INSERT INTO t VALUES (1, _utf8mb4 X'F09F9880C3A9'), (2, '')",
     nullptr, {}, false, {}},
    {"utf16_to_utf8mb4_differs",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET utf16);"
     "INSERT INTO t VALUES (1, _utf8mb4 X'F09F9880')",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET utf8mb4);"
     "INSERT INTO t VALUES (1, _utf8mb4 X'F09F9881')",
     nullptr, {}, true, {"utf16 on the source, utf8mb4 on the target"}},
    {"utf8mb4_to_ascii_unheld",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET utf8mb4);"
     "INSERT INTO t VALUES (1, _utf8mb4 X'636166C3A9')",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET ascii);"
     "INSERT INTO t VALUES (1, _utf8mb4 X'636166C3A9')",
     nullptr, {}, true, {"utf8mb4 on the source, ascii on the target"}},

    // Empty text against NULL, across sets.
    {"empty_against_null_sets_differ",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET latin1);"
     "INSERT INTO t VALUES (1, '')",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET utf8mb4);"
     "INSERT INTO t VALUES (1, NULL)",
     nullptr, {}, true, {"column:a value umatch"}},
    {"empty_against_null_no_key_sets_differ",
     "CREATE TABLE t (n INT, a VARCHAR(8) CHARACTER SET latin1); INSERT INTO t VALUES (1, '')",
     "CREATE TABLE t (n INT, a VARCHAR(8) CHARACTER SET utf8mb4); INSERT INTO t VALUES (1, NULL)",
     nullptr, {}, true, {"record too many, num:0"}},

    // Trailing blanks: PAD SPACE on one side, NO PAD on the other.
    {"trailing_blank_pad_space_source_no_key",
     "CREATE TABLE t (n INT, a VARCHAR(8) CHARACTER SET latin1); INSERT INTO t VALUES (1, 'a ')",
     "CREATE TABLE t (n INT, a VARCHAR(8) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin);"
     "INSERT INTO t VALUES (1, 'a')",
     nullptr, {}, true, {"record too many, num:0"}},
    {"trailing_blank_pad_space_target_no_key",
     "CREATE TABLE t (n INT, a VARCHAR(8) CHARACTER SET latin1 COLLATE latin1_nopad_bin);"
     "INSERT INTO t VALUES (1, 'a')",
     "CREATE TABLE t (n INT, a VARCHAR(8) CHARACTER SET utf8mb4); INSERT INTO t VALUES (1, 'a ')",
     nullptr, {}, true, {"record too many, num:0"}},
    {"trailing_blank_key_sets_differ",
     "CREATE TABLE t (k VARCHAR(8) CHARACTER SET latin1 PRIMARY KEY, v INT);"
     "INSERT INTO t VALUES ('a ', 1)",
     "CREATE TABLE t (k VARCHAR(8) CHARACTER SET utf8mb4 PRIMARY KEY, v INT);"
     "INSERT INTO t VALUES ('a', 1)",
     nullptr, {}, true, {"column:k value umatch"}},
    {"trailing_blank_key_nopad_equal",
     "CREATE TABLE t (k VARCHAR(8) CHARACTER SET latin1 COLLATE latin1_nopad_bin PRIMARY KEY,"
     " v INT); INSERT INTO t VALUES ('a ', 1), ('a', 2)",
     "CREATE TABLE t (k VARCHAR(8) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin PRIMARY KEY,"
     " v INT); INSERT INTO t VALUES ('a ', 1), ('a', 2)",
     nullptr, {}, false, {}},
    {"char_against_varchar_blanks",
     "CREATE TABLE t (id INT PRIMARY KEY, a CHAR(4) CHARACTER SET latin1);"
     "INSERT INTO t VALUES (1, 'a')",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(4) CHARACTER SET utf8mb4);"
     "INSERT INTO t VALUES (1, 'a  ')",
     nullptr, {}, true, {"column:a value umatch"}},

    // Binary against text: the bytes.
    {"binary_against_text_same_bytes",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARBINARY(8)); INSERT INTO t VALUES (1, X'636166C3A9')",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(8) CHARACTER SET utf8mb4);"
     "INSERT INTO t VALUES (1, _utf8mb4 X'636166C3A9')",
     nullptr, {}, false, {}},
    {"binary_no_key_against_latin1_other_bytes",
     "CREATE TABLE t (n INT, a VARBINARY(8)); INSERT INTO t VALUES (1, X'636166C3A9')",
     "CREATE TABLE t (n INT, a VARCHAR(8) CHARACTER SET latin1);"
     "INSERT INTO t VALUES (1, _latin1 X'636166E9')",
     nullptr, {}, true, {"record too many, num:0"}},

    // Case-blind target, case-sensitive source.
    {"bin_source_ci_target_no_key",
     "CREATE TABLE t (a VARCHAR(8) CHARACTER SET latin1 COLLATE latin1_bin);"
     "INSERT INTO t VALUES ('a'), ('A')",
     "CREATE TABLE t (a VARCHAR(8) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci);"
     "INSERT INTO t VALUES ('a'), ('a')",
     nullptr, {}, true, {"record too many, num:"}},
    {"bin_source_ci_target_no_key_equal",
     "CREATE TABLE t (a VARCHAR(8) CHARACTER SET latin1 COLLATE latin1_bin);"
     "INSERT INTO t VALUES ('a'), ('A'), (_latin1 X'E9'), (_latin1 X'C9')",
     "CREATE TABLE t (a VARCHAR(8) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci);"
     "INSERT INTO t VALUES ('a'), ('A'), (_utf8mb4 X'C3A9'), (_utf8mb4 X'C389')",
     nullptr, {}, false, {}},
    {"bin_key_ci_target_key",
     "CREATE TABLE t (k VARCHAR(8) CHARACTER SET latin1 COLLATE latin1_bin PRIMARY KEY, v INT);"
     "INSERT INTO t VALUES ('a', 1), ('A', 2)",
     "CREATE TABLE t (k VARCHAR(8) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci PRIMARY KEY,"
     " v INT); INSERT INTO t VALUES ('a', 1)",
     nullptr, {}, true, {"column:k value umatch"}},

    // Long values (digested) whose sets differ.
    {"long_ucs2_no_key_to_utf8mb4_equal",
     "CREATE TABLE t (n INT, a TEXT CHARACTER SET ucs2);"
     "INSERT INTO t VALUES (1, REPEAT(_utf8mb4 X'C3A9', 300)), (2, REPEAT('x', 200))",
     "CREATE TABLE t (n INT, a TEXT CHARACTER SET utf8mb4);"
     "INSERT INTO t VALUES (1, REPEAT(_utf8mb4 X'C3A9', 300)), (2, REPEAT('x', 200))",
     nullptr, {}, false, {}},
    {"long_ucs2_both_no_key_equal",
     "CREATE TABLE t (n INT, a TEXT CHARACTER SET ucs2);"
     "INSERT INTO t VALUES (1, REPEAT(_utf8mb4 X'C3A9', 300)), (2, REPEAT('x', 200))",
     nullptr, nullptr, {}, false, {}},
    {"long_utf32_both_no_key_equal",
     "CREATE TABLE t (n INT, a TEXT CHARACTER SET utf32);"
     "INSERT INTO t VALUES (1, REPEAT(_utf8mb4 X'C3A9', 100))",
     nullptr, nullptr, {}, false, {}},
    {"long_utf8mb4_no_key_to_latin1_unheld",
     "CREATE TABLE t (n INT, a TEXT CHARACTER SET utf8mb4);"
     "INSERT INTO t VALUES (1, REPEAT(_utf8mb4 X'CEA9', 300))",
     "CREATE TABLE t (n INT, a TEXT CHARACTER SET latin1);"
     "INSERT INTO t VALUES (1, REPEAT(_utf8mb4 X'CEA9', 300))",
     nullptr, {}, true, {"utf8mb4 on the source, latin1 on the target"}},
    {"long_bin_no_key_to_ci_case_differs",
     "CREATE TABLE t (n INT, a TEXT CHARACTER SET latin1 COLLATE latin1_bin);"
     "INSERT INTO t VALUES (1, REPEAT('A', 300))",
     "CREATE TABLE t (n INT, a TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci);"
     "INSERT INTO t VALUES (1, REPEAT('a', 300))",
     nullptr, {}, true, {"record too many, num:0"}},

    // ENUM and SET of differing sets.
    {"enum_set_sets_differ_equal",
     "CREATE TABLE t (n INT, e ENUM('a', 'caf\xC3\xA9') CHARACTER SET latin1,"
     " s SET('x', '\xC3\xA9') CHARACTER SET latin1);"
     "INSERT INTO t VALUES (1, 'caf\xC3\xA9', 'x,\xC3\xA9'), (2, 'a', '')",
     "CREATE TABLE t (n INT, e ENUM('a', 'caf\xC3\xA9') CHARACTER SET utf8mb4,"
     " s SET('x', '\xC3\xA9') CHARACTER SET utf8mb4);"
     "INSERT INTO t VALUES (1, 'caf\xC3\xA9', 'x,\xC3\xA9'), (2, 'a', '')",
     nullptr, {}, false, {}},

    // A DOUBLE(M,D) column shows its value rounded to D decimals while it
    // stores the double it was given before the column got its M and D.
    {"double_m_d_keyed_differs",
     "CREATE TABLE t (id INT PRIMARY KEY, d DOUBLE); INSERT INTO t VALUES (1, 1.2345), (2, 7);"
     "ALTER TABLE t MODIFY d DOUBLE(10,2)",
     "CREATE TABLE t (id INT PRIMARY KEY, d DOUBLE(10,2)); INSERT INTO t VALUES (1, 1.23), (2, 7)",
     nullptr, {}, true, {"column:d value umatch", "src value:1.2345"}},
    {"double_m_d_keyed_equal",
     "CREATE TABLE t (id INT PRIMARY KEY, d DOUBLE); INSERT INTO t VALUES (1, 1.2345), (2, 7);"
     "ALTER TABLE t MODIFY d DOUBLE(10,2)",
     nullptr, nullptr, {}, false, {}},
    {"double_m_d_no_key_missing_row",
     "CREATE TABLE t (n INT, d DOUBLE); INSERT INTO t VALUES (1, 1.2345), (2, 7);"
     "ALTER TABLE t MODIFY d DOUBLE(10,2)",
     nullptr, "DELETE FROM t WHERE n=1", {}, true, {"record too many, num:0"}},
    {"double_m_d_no_key_equal",
     "CREATE TABLE t (n INT, d DOUBLE); INSERT INTO t VALUES (1, 1.2345), (2, -2.5e-300);"
     "ALTER TABLE t MODIFY d DOUBLE(10,2)",
     nullptr, nullptr, {}, false, {}},
    {"double_m_d_key_column",
     "CREATE TABLE t (d DOUBLE NOT NULL PRIMARY KEY, v INT); INSERT INTO t VALUES (1.2345, 1),"
     " (2, 2); ALTER TABLE t MODIFY d DOUBLE(10,2) NOT NULL",
     "CREATE TABLE t (d DOUBLE(10,2) NOT NULL PRIMARY KEY, v INT);"
     "INSERT INTO t VALUES (1.23, 1), (2, 2)",
     nullptr, {}, true, {"record too many by key"}},

    // Doubles and floats at their limits.
    {"double_extremes_equal",
     "CREATE TABLE t (id INT PRIMARY KEY, d DOUBLE, e DOUBLE(30,4), f FLOAT);"
     "INSERT INTO t VALUES (1, 1.7976931348623157E308, 1, 3.4028234E38),"
     " (2, 4.9E-324, 4.9E-324, 1.17549435E-38), (3, -1.7976931348623157E308, -0.0, -0.0),"
     " (4, 2.2250738585072014E-308, 123456789.12345, 1.4E-45)",
     nullptr, nullptr, {}, false, {}},
    {"double_extremes_no_key_equal",
     "CREATE TABLE t (n INT, d DOUBLE, e DOUBLE(30,4), f FLOAT);"
     "INSERT INTO t VALUES (1, 1.7976931348623157E308, 1, 3.4028234E38),"
     " (2, 4.9E-324, 4.9E-324, 1.17549435E-38), (3, -1.7976931348623157E308, -0.0, -0.0),"
     " (4, 2.2250738585072014E-308, 123456789.12345, 1.4E-45)",
     nullptr, nullptr, {}, false, {}},
    {"double_smallest_differs",
     "CREATE TABLE t (id INT PRIMARY KEY, d DOUBLE); INSERT INTO t VALUES (1, 4.9E-324)",
     "CREATE TABLE t (id INT PRIMARY KEY, d DOUBLE); INSERT INTO t VALUES (1, 9.9E-324)", nullptr,
     {}, true, {"column:d value umatch"}},
    {"float_m_d_after_alter_no_key",
     "CREATE TABLE t (n INT, f FLOAT); INSERT INTO t VALUES (1, 1.2345), (2, 3.4028234E38);"
     "ALTER TABLE t MODIFY f FLOAT(10,2)",
     "CREATE TABLE t (n INT, f FLOAT(10,2)); INSERT INTO t VALUES (1, 1.23), (2, 3.4028234E38)",
     nullptr, {}, true, {"record too many, num:0"}},

    // The servers store no negative zero: -0 is 0.
    {"double_negative_zero_against_zero",
     "CREATE TABLE t (n INT, d DOUBLE, f FLOAT, e DOUBLE(10,2));"
     "INSERT INTO t VALUES (1, -0.0, -0E0, -0.0)",
     "CREATE TABLE t (n INT, d DOUBLE, f FLOAT, e DOUBLE(10,2)); INSERT INTO t VALUES (1, 0, 0, 0)",
     nullptr, {}, false, {}},

    // A DOUBLE(M,D) key whose values were stored before it got its M and D,
    // read in pages.
    {"double_m_d_key_pages_equal",
     "CREATE TABLE t (d DOUBLE NOT NULL PRIMARY KEY, v INT);"
     "INSERT INTO t SELECT 1 + seq * 0.0001, seq FROM seq_0_to_2499;"
     "ALTER TABLE t MODIFY d DOUBLE(10,2) NOT NULL",
     nullptr, nullptr, {}, false, {}},
    {"double_m_d_key_pages_differs",
     "CREATE TABLE t (d DOUBLE NOT NULL PRIMARY KEY, v INT);"
     "INSERT INTO t SELECT 1 + seq * 0.0001, seq FROM seq_0_to_2499;"
     "ALTER TABLE t MODIFY d DOUBLE(10,2) NOT NULL",
     nullptr, "UPDATE t SET v=-1 WHERE v=1000", {}, true, {"column:v value umatch"}},

    // The same key where a page ends on a value the index seeks rounded to
    // D decimals (1.235064 as 1.24): the rows up to 1.24 must still be
    // compared.
    {"double_m_d_key_rounded_seek_differs",
     "CREATE TABLE t (d DOUBLE NOT NULL PRIMARY KEY, v INT);"
     "INSERT INTO t SELECT 1.235 + seq * 0.000001, seq FROM seq_1_to_3000;"
     "INSERT INTO t VALUES (1.25, -1);"
     "ALTER TABLE t MODIFY d DOUBLE(10,2) NOT NULL",
     nullptr, "UPDATE t SET v=-2 WHERE v=2000", {}, true, {"column:v value umatch"}},

    // Columns the audit account cannot read: listed without SELECT, or not
    // listed at all.
    {"grant_source_hides_column",
     "CREATE TABLE t (id INT PRIMARY KEY, v INT, w INT); INSERT INTO t VALUES (1, 2, 3)", nullptr,
     "UPDATE t SET w=4",
     {"GRANT SELECT (id, v) ON %t TO", "GRANT SELECT ON %t TO", "GRANT SELECT ON %t TO"}, true,
     {"cannot read every column"}, 0},
    {"grant_source_insert_only_column",
     "CREATE TABLE t (id INT PRIMARY KEY, v INT, w INT); INSERT INTO t VALUES (1, 2, 3)", nullptr,
     nullptr,
     {"GRANT SELECT (id, v), INSERT (w) ON %t TO", "GRANT SELECT ON %t TO",
      "GRANT SELECT ON %t TO"},
     true, {"column w"}, 0},
    {"grant_source_hides_invisible_column",
     "CREATE TABLE t (id INT PRIMARY KEY, v INT, h INT INVISIBLE);"
     "INSERT INTO t (id, v, h) VALUES (1, 2, 3)",
     nullptr, nullptr,
     {"GRANT SELECT (id, v) ON %t TO", "GRANT SELECT ON %t TO", "GRANT SELECT ON %t TO"}, true,
     {"cannot read every column"}, 0},
    {"grant_target_hides_column",
     "CREATE TABLE t (id INT PRIMARY KEY, v INT, w INT); INSERT INTO t VALUES (1, 2, NULL)",
     nullptr, nullptr,
     {"GRANT SELECT ON %t TO", "GRANT SELECT (id, v) ON %t TO", "GRANT SELECT ON %t TO"}, true,
     {"cannot read every column"}, 1},
    {"grant_target_hides_column_no_key",
     "CREATE TABLE t (id INT, v INT, w INT); INSERT INTO t VALUES (1, 2, NULL)", nullptr, nullptr,
     {"GRANT SELECT ON %t TO", "GRANT SELECT (id, v) ON %t TO", "GRANT SELECT ON %t TO"}, true,
     {"cannot read every column"}, 1},
    {"grant_every_column_equal",
     "CREATE TABLE t (id INT PRIMARY KEY, v INT, h INT INVISIBLE);"
     "INSERT INTO t (id, v, h) VALUES (1, 2, 3)",
     nullptr, nullptr,
     {"GRANT SELECT (id, v, h) ON %t TO", "GRANT SELECT ON %t TO", "GRANT SELECT ON %t TO"},
     false, {}},

    // Grants.
    {"grant_columns_on_every_server",
     "CREATE TABLE t (id INT PRIMARY KEY, v INT, w INT); INSERT INTO t VALUES (1, 2, 3)", nullptr,
     nullptr,
     {"GRANT SELECT (id, v, w) ON %t TO", "GRANT SELECT (id, w, v) ON %t TO",
      "GRANT SELECT (v, id, w) ON %t TO"},
     false, {}},
    {"grant_columns_differ_found",
     "CREATE TABLE t (id INT PRIMARY KEY, v INT, w INT); INSERT INTO t VALUES (1, 2, 3)", nullptr,
     "UPDATE t SET w=4",
     {"GRANT SELECT (id, v, w) ON %t TO", "GRANT SELECT (id, w, v) ON %t TO",
      "GRANT SELECT (v, id, w) ON %t TO"},
     true, {"column:w value umatch"}},
    {"grant_table_plus_column_insert_target",
     "CREATE TABLE t (id INT PRIMARY KEY, v INT, w INT); INSERT INTO t VALUES (1, 2, 3)", nullptr,
     nullptr,
     {"GRANT SELECT ON %t TO", "GRANT SELECT, INSERT (w) ON %t TO", "GRANT SELECT ON %t TO"},
     false, {}},
    {"grant_target_invisible_hidden_no_key",
     "CREATE TABLE t (id INT, v INT, h INT INVISIBLE); INSERT INTO t (id, v, h) VALUES (1, 2, 3)",
     nullptr, "UPDATE t SET h=4",
     {"GRANT SELECT ON %t TO", "GRANT SELECT (id, v) ON %t TO", "GRANT SELECT ON %t TO"}, true,
     {"cannot read every column"}},
    {"grant_invisible_columns_granted",
     "CREATE TABLE t (id INT PRIMARY KEY, v INT, h INT INVISIBLE);"
     "INSERT INTO t (id, v, h) VALUES (1, 2, 3)",
     nullptr, "UPDATE t SET h=4",
     {"GRANT SELECT (id, v, h) ON %t TO", "GRANT SELECT (id, v, h) ON %t TO",
      "GRANT SELECT ON %t TO"},
     true, {"column:h value umatch"}},
    {"grant_versioned_table_compared_columns",
     "CREATE TABLE t (id INT PRIMARY KEY, v INT) WITH SYSTEM VERSIONING;"
     "INSERT INTO t VALUES (1, 2)",
     nullptr, nullptr,
     {"GRANT SELECT (id, v) ON %t TO", "GRANT SELECT (id, v) ON %t TO",
      "GRANT SELECT (id, v) ON %t TO"},
     false, {}},
    {"grant_invisible_hidden_names_table",
     "CREATE TABLE t (id INT PRIMARY KEY, v INT, h INT INVISIBLE);"
     "INSERT INTO t (id, v, h) VALUES (1, 2, 3)",
     nullptr, nullptr,
     {"GRANT SELECT ON %t TO", "GRANT SELECT ON %t TO", "GRANT SELECT (id, v) ON %t TO"}, true,
     {"cannot read every column of the table on 127.0.0.1"}},

    // Names the server tells apart although they differ in accents only.
    {"accents_both_columns_equal",
     "CREATE TABLE t (id INT PRIMARY KEY, resume VARCHAR(8), `résumé` VARCHAR(8));"
     "INSERT INTO t VALUES (1, 'x', NULL), (2, 'y', 'z')",
     nullptr, nullptr, {}, false, {}},
    {"accents_value_in_the_other_column",
     "CREATE TABLE t (id INT PRIMARY KEY, resume VARCHAR(8), `résumé` VARCHAR(8));"
     "INSERT INTO t VALUES (1, 'x', NULL)",
     nullptr, "UPDATE t SET resume='WRONG', `résumé`='x'", {}, true, {"column:r"}},
    {"sharp_s_target_lacks_it",
     "CREATE TABLE t (id INT PRIMARY KEY, s VARCHAR(8), `ß` VARCHAR(8));"
     "INSERT INTO t VALUES (1, 'a', 'b')",
     "CREATE TABLE t (id INT PRIMARY KEY, s VARCHAR(8)); INSERT INTO t VALUES (1, 'a')", nullptr,
     {}, true, {"value umatch"}},
    {"sharp_s_no_key_equal",
     "CREATE TABLE t (s VARCHAR(8), `ß` VARCHAR(8)); INSERT INTO t VALUES ('a', 'b'), ('b', 'a')",
     nullptr, nullptr, {}, false, {}},

    // Names.
    {"reserved_and_backtick_names_equal",
     "CREATE TABLE t (`select` INT PRIMARY KEY, `from` VARCHAR(4), `a``b` INT, `order` DOUBLE);"
     "INSERT INTO t VALUES (1, 'x', 2, 0.5)",
     nullptr, nullptr, {}, false, {}},
    {"reserved_and_backtick_names_no_key_differs",
     "CREATE TABLE t (`select` INT, `from` VARCHAR(4), `a``b` INT, `order` DOUBLE);"
     "INSERT INTO t VALUES (1, 'x', 2, 0.5)",
     nullptr, "UPDATE t SET `a``b`=3", {}, true, {"record too many, num:0"}},
    {"names_case_differ_on_target",
     "CREATE TABLE t (`Id` INT PRIMARY KEY, `ıx` INT, `ς` INT, `straße` INT);"
     "INSERT INTO t VALUES (1, 2, 3, 4)",
     "CREATE TABLE t (`ID` INT PRIMARY KEY, `Ix` INT, `Σ` INT, `STRAßE` INT);"
     "INSERT INTO t VALUES (1, 2, 3, 4)",
     nullptr, {}, true, {}},
    {"names_case_differ_on_target_no_key",
     "CREATE TABLE t (`Ä` INT, `σ` INT, `ß` INT); INSERT INTO t VALUES (1, 2, 3)",
     "CREATE TABLE t (`ä` INT, `Σ` INT, `ß` INT); INSERT INTO t VALUES (1, 2, 3)", nullptr, {},
     false, {}},
    {"names_case_differ_no_key_value_differs",
     "CREATE TABLE t (`Ä` INT, `σ` INT, `ß` INT); INSERT INTO t VALUES (1, 2, 3)",
     "CREATE TABLE t (`ä` INT, `Σ` INT, `ß` INT); INSERT INTO t VALUES (1, 2, 3)",
     "UPDATE t SET `Σ`=5", {}, true, {"record too many, num:0"}},
    {"name_with_trailing_space_lookalike",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(4) CHARACTER SET latin1, b INT);"
     "INSERT INTO t VALUES (1, 'x', 2)",
     "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(4) CHARACTER SET utf8mb4, b INT);"
     "INSERT INTO t VALUES (1, 'x', 2)",
     "UPDATE t SET b=3", {}, true, {"column:b value umatch"}},

    // Names that need quoting, on a column compared as characters.
    {"backtick_name_sets_differ",
     "CREATE TABLE t (`i``d` INT PRIMARY KEY, `a``b` VARCHAR(4) CHARACTER SET latin1,"
     " `select` VARCHAR(4) CHARACTER SET latin1); INSERT INTO t VALUES (1, 'x', 'y')",
     "CREATE TABLE t (`I``D` INT PRIMARY KEY, `A``B` VARCHAR(4) CHARACTER SET utf8mb4,"
     " `SELECT` VARCHAR(4) CHARACTER SET utf8mb4); INSERT INTO t VALUES (1, 'x', 'y')",
     "UPDATE t SET `select`='z'", {}, true, {"column:select value umatch"}},

    // Key-less, a column a target lacks reads as SQL NULL there.
    {"no_key_target_lacks_null_column",
     "CREATE TABLE t (a INT, c INT); INSERT INTO t VALUES (1, NULL), (2, NULL)",
     "CREATE TABLE t (a INT); INSERT INTO t VALUES (1), (2)", nullptr, {}, false, {}},
    {"no_key_target_lacks_column_with_value",
     "CREATE TABLE t (a INT, c INT); INSERT INTO t VALUES (1, NULL), (2, 5)",
     "CREATE TABLE t (a INT); INSERT INTO t VALUES (1), (2)", nullptr, {}, true,
     {"record too many, num:0"}},
    {"keyed_target_lacks_null_column",
     "CREATE TABLE t (a INT PRIMARY KEY, c INT); INSERT INTO t VALUES (1, NULL)",
     "CREATE TABLE t (a INT PRIMARY KEY); INSERT INTO t VALUES (1)", nullptr, {}, false, {}},

    // Key-less, a column the target lacks.
    {"no_key_target_lacks_column_nulls_and_values",
     "CREATE TABLE t (a INT, c VARCHAR(4)); INSERT INTO t VALUES (1, NULL), (1, NULL), (2, '')",
     "CREATE TABLE t (a INT); INSERT INTO t VALUES (1), (1), (2)", nullptr, {}, true,
     {"record too many, num:0"}},
    {"no_key_target_lacks_column_copies",
     "CREATE TABLE t (a INT, c VARCHAR(4)); INSERT INTO t VALUES (1, NULL), (1, NULL)",
     "CREATE TABLE t (a INT); INSERT INTO t VALUES (1)", nullptr, {}, true,
     {"record too many, num:1"}},

    // A target without the source's unique key, in a case-blind collation.
    {"bin_key_target_ci_without_key_equal",
     "CREATE TABLE t (k VARCHAR(8) CHARACTER SET latin1 COLLATE latin1_bin PRIMARY KEY, v INT);"
     "INSERT INTO t VALUES ('a', 1), ('A', 2)",
     "CREATE TABLE t (k VARCHAR(8) CHARACTER SET latin1 COLLATE latin1_general_ci, v INT);"
     "INSERT INTO t VALUES ('a', 1), ('A', 2)",
     nullptr, {}, false, {}},
    {"bin_key_target_ci_sets_without_key_equal",
     "CREATE TABLE t (k VARCHAR(8) CHARACTER SET latin1 COLLATE latin1_bin PRIMARY KEY, v INT);"
     "INSERT INTO t VALUES ('a', 1), ('A', 2), (_latin1 X'E9', 3), (_latin1 X'C9', 4)",
     "CREATE TABLE t (k VARCHAR(8) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci, v INT);"
     "INSERT INTO t VALUES ('a', 1), ('A', 2), (_utf8mb4 X'C3A9', 3), (_utf8mb4 X'C389', 4)",
     nullptr, {}, false, {}},
    {"bin_key_target_ci_without_key_differs",
     "CREATE TABLE t (k VARCHAR(8) CHARACTER SET latin1 COLLATE latin1_bin PRIMARY KEY, v INT);"
     "INSERT INTO t VALUES ('a', 1), ('A', 2)",
     "CREATE TABLE t (k VARCHAR(8) CHARACTER SET latin1 COLLATE latin1_general_ci, v INT);"
     "INSERT INTO t VALUES ('a', 1), ('A', 2)",
     "UPDATE t SET v=5 WHERE CAST(k AS BINARY)='A'", {}, true, {"column:v value umatch", "dst value:5"}},
    {"pk_target_duplicate_rows",
     "CREATE TABLE t (k INT PRIMARY KEY, v INT); INSERT INTO t VALUES (1, 1)",
     "CREATE TABLE t (k INT, v INT); INSERT INTO t VALUES (1, 1)",
     "INSERT INTO t VALUES (1, 1)", {}, true, {"record too many by key"}},

    // An ENUM that defines '' and holds an invalid value (number 0), which
    // reads as '' too: the invalid row is looked up as itself, not passed
    // over as changed, and a target that holds it otherwise fails.
    {"enum_invalid_beside_empty_key_equal",
     "CREATE TABLE t (e ENUM('a','','b') NOT NULL PRIMARY KEY, v INT);"
     "SET SESSION sql_mode=''; INSERT INTO t VALUES ('a', 1), ('', 2), ('zz', 3)",
     nullptr, nullptr, {}, false, {}},
    {"enum_invalid_beside_empty_key_differs",
     "CREATE TABLE t (e ENUM('a','','b') NOT NULL PRIMARY KEY, v INT);"
     "SET SESSION sql_mode=''; INSERT INTO t VALUES ('a', 1), ('', 2), ('zz', 3)",
     nullptr, "UPDATE t SET v=9 WHERE v=3", {}, true, {}},
    {"enum_invalid_beside_empty_no_key_differs",
     "CREATE TABLE t (e ENUM('a','','b') NOT NULL, v INT, KEY (e));"
     "SET SESSION sql_mode=''; INSERT INTO t VALUES ('a', 1), ('', 2), ('zz', 3)",
     nullptr, "UPDATE t SET v=9 WHERE v=3", {}, true, {"record too many"}},

    // A ucs2 key against a case-blind utf8mb4 target without the key, in pages.
    {"ucs2_bin_key_ci_target_without_key_pages",
     "CREATE TABLE t (k VARCHAR(8) CHARACTER SET ucs2 COLLATE ucs2_bin PRIMARY KEY, v INT);"
     "INSERT INTO t SELECT CONCAT('k', seq), seq FROM seq_0_to_1199;"
     "INSERT INTO t SELECT CONCAT('K', seq), -seq FROM seq_0_to_1199",
     "CREATE TABLE t (k VARCHAR(8) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci, v INT);"
     "INSERT INTO t SELECT CONCAT('k', seq), seq FROM seq_0_to_1199;"
     "INSERT INTO t SELECT CONCAT('K', seq), -seq FROM seq_0_to_1199",
     nullptr, {}, false, {}},

    // Types whose values are no plain text or number, key-less.
    {"geometry_inet6_uuid_no_key_equal",
     "CREATE TABLE t (g GEOMETRY, i INET6, u UUID, b BIT(5), y YEAR, j JSON);"
     "INSERT INTO t VALUES (POINT(1, 2), '::1', '123e4567-e89b-12d3-a456-426655440000', b'101',"
     " 2024, '{\"a\": 1}'), (NULL, NULL, NULL, NULL, NULL, NULL)",
     nullptr, nullptr, {}, false, {}},
    {"geometry_no_key_differs",
     "CREATE TABLE t (n INT, g GEOMETRY); INSERT INTO t VALUES (1, POINT(1, 2))", nullptr,
     "UPDATE t SET g=POINT(1, 3)", {}, true, {"record too many, num:0"}},
};

// Parameterized over kColumnCases. Each instance builds its own database and, when needed, its own
// account, named after the case.
class ColumnVerdictTest : public ::testing::TestWithParam<ColumnCase> {
protected:
    // Stops a case before it touches any server when the fixture failed to start or offers fewer
    // than three servers. The cases index servers 0 to 2: one source and two targets.
    void SetUp() override {
        ASSERT_TRUE(Servers().ok) << Servers().error;
        ASSERT_GE(Servers().ports.size(), 3u);
    }
};

// "GRANT ... ON %t TO" for table `t` of `db` and `user`.
std::string GrantText(const char* grant, const std::string& db, const std::string& user) {
    std::string text = grant;
    const size_t at = text.find("%t");
    text.replace(at, 2, "`" + db + "`.`t`");
    return text + " '" + user + "'@'127.0.0.1'";
}

// Each case builds its table on all three servers, plants its change on server 1 and, optionally,
// switches to a restricted account. It then compares and checks the verdict and the logged texts,
// and finally drops the accounts and databases. Cleanup still runs when an expectation fails,
// because EXPECT macros do not leave the function.
TEST_P(ColumnVerdictTest, DifferenceFailsAndEqualTwinPasses) {
    const ColumnCase& c = GetParam();
    // For example "tcc_latin1_to_utf8mb4_equal". The same text serves as the account name below,
    // so no two cases share a database or an account.
    const std::string db = std::string("tcc_") + c.name;
    for (unsigned i = 0; i < 3; ++i) {
        // Server 0 always gets create_src. The targets get create_dst, or create_src when
        // create_dst is null, so such a case starts with the same table everywhere.
        const char* create = i == 0 || c.create_dst == nullptr ? c.create_src : c.create_dst;
        // The parentheses make the right-hand side a std::string before kCaseSession is added.
        // Without them, the first + would join two character pointers and not compile. DROP
        // DATABASE IF EXISTS clears whatever an aborted earlier run left behind.
        Admin(i).Exec(kCaseSession + ("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " +
                                      db + "; USE " + db + "; " + create));
    }
    // Runs under the same session settings as the creation. A change that writes a character the
    // column's set lacks, or an undefined ENUM value, is therefore stored rather than refused.
    if (c.change != nullptr) Admin(1).Exec(kCaseSession + ("USE " + db + "; " + c.change));
    // Only the first grant is looked at, because every case gives either all three grants or none.
    const bool restricted = c.grants[0] != nullptr;
    const std::string reader = db;  // each case its own account: cases run in parallel
    if (restricted) {
        for (unsigned i = 0; i < 3; ++i) {
            // Each server gets a fresh account of that name with the fixture password, then its
            // own grant: grants[0] on the source, grants[1] on server 1 and grants[2] on server 2.
            // DROP USER IF EXISTS first lets a case run again after an abort.
            Admin(i).Exec("DROP USER IF EXISTS '" + reader + "'@'127.0.0.1'; CREATE USER '" +
                          reader + "'@'127.0.0.1' IDENTIFIED BY '" + Servers().password + "'; " +
                          GrantText(c.grants[i], db, reader));
        }
    }
    // The comparison reads through the restricted account when there is one, and through the
    // fixture user otherwise.
    UseServersAs(restricted ? reader : Servers().user);
    std::vector<LogEntry> lines;
    const bool failed = Compare(db + ".t", &lines);
    // Set back at once, before any check, so the globals do not keep naming an account that is
    // dropped below.
    UseServersAs(Servers().user);
    // CRIT and WARN lines are gathered into one text, with WARN lines marked by a prefix. This
    // text is printed with every failed expectation below.
    const Names crit = Messages(lines, "CRIT");
    const Names warn = Messages(lines, "WARN");
    std::string all;
    for (const std::string& line : crit) all += line + "\n";
    for (const std::string& line : warn) all += "WARN " + line + "\n";
    EXPECT_EQ(c.fails, failed) << all;
    // No case, failing or passing, may produce a warning.
    EXPECT_TRUE(warn.empty()) << all;
    // A passing case must log no CRIT line at all, not merely return false.
    if (!c.fails) {
        EXPECT_TRUE(crit.empty()) << all;
    }
    // Each non-null text must occur somewhere in the gathered lines, not necessarily all within
    // one line. Unset entries are null and are skipped.
    for (const char* text : c.crit_holds) {
        if (text != nullptr) {
            EXPECT_NE(std::string::npos, all.find(text)) << text << " in:\n" << all;
        }
    }
    // The grant cases use this to check which server's account the CRIT text names. The host text
    // is the same one UseServersAs put into the connection parameters.
    if (c.names_server >= 0) {
        const std::string host = core_test::HostText(static_cast<unsigned>(c.names_server));
        EXPECT_NE(std::string::npos, all.find(host)) << host << " in:\n" << all;
    }
    // Accounts exist only when the case is restricted, so this mirrors their creation above. They
    // are dropped before the databases.
    if (restricted) {
        for (unsigned i = 0; i < 3; ++i) {
            Admin(i).Exec("DROP USER '" + reader + "'@'127.0.0.1'");
        }
    }
    // A plain DROP DATABASE, since this case created the database on all three servers above.
    for (unsigned i = 0; i < 3; ++i) Admin(i).Exec("DROP DATABASE " + db);
}

// Each instance is named after its case, so a failure shows up under a name ending in, for
// example, /latin1_to_utf8mb4_equal.
INSTANTIATE_TEST_SUITE_P(Columns, ColumnVerdictTest, ::testing::ValuesIn(kColumnCases),
                         [](const ::testing::TestParamInfo<ColumnCase>& info) {
                             return std::string(info.param.name);
                         });

// A row of a key-less table holding a value of 9 MB (more than a third of
// the servers' max_allowed_packet of 16 MB) passes, as its keyed twin does,
// and a change of one byte in it is found; so does a text of 6 MB in latin1
// on the source and 12 MB in utf8mb4 on the targets.
TEST(ColumnVerdict, LargeValuesOfKeylessRows) {
    ASSERT_TRUE(Servers().ok) << Servers().error;
    // Set here because each test depends on the globals and must not rely on a setting left by
    // another test.
    UseServersAs(Servers().user);
    // The three layouts hold the same rows. Only no_key_sets gives the targets a different
    // character set for c.
    struct Table {
        const char* name;
        const char* create_src;
        const char* create_dst;
    } tables[] = {
        {"keyed", "CREATE TABLE t (id INT PRIMARY KEY, b LONGBLOB, c LONGTEXT)", nullptr},
        {"no_key", "CREATE TABLE t (id INT, b LONGBLOB, c LONGTEXT)", nullptr},
        {"no_key_sets", "CREATE TABLE t (id INT, b LONGBLOB, c LONGTEXT CHARACTER SET latin1)",
         "CREATE TABLE t (id INT, b LONGBLOB, c LONGTEXT CHARACTER SET utf8mb4)"},
    };
    // Each layout gets its own database, and SCOPED_TRACE tags every failure inside the loop with
    // the layout's name.
    for (const Table& table : tables) {
        SCOPED_TRACE(table.name);
        const std::string db = std::string("tcc_large_") + table.name;
        for (unsigned i = 0; i < 3; ++i) {
            const char* create =
                i == 0 || table.create_dst == nullptr ? table.create_src : table.create_dst;
            // Row 1 holds a blob of 4,500,000 repeats of a two-byte literal (9,000,000 bytes) and
            // a short text. Row 2 holds a short blob and a text of 6,000,000 repeats of a two-byte
            // utf8mb4 literal (12,000,000 bytes in utf8mb4). The same statement runs on every
            // server, so the tables start equal.
            Admin(i).Exec(std::string(kUtf8) + "DROP DATABASE IF EXISTS " + db +
                          "; CREATE DATABASE " + db + "; USE " + db + "; " + create +
                          "; INSERT INTO t VALUES (1, REPEAT(X'00FF', 4500000),"
                          " REPEAT('a', 2000)), (2, 'small', REPEAT(_utf8mb4 X'C3A9', 6000000))");
        }
        std::vector<LogEntry> lines;
        // The equal tables must pass first, so a failure after the change below is owed to the
        // change.
        EXPECT_FALSE(Compare(db + ".t", &lines));
        Names crit = Messages(lines, "CRIT");
        // The streamed message is evaluated only when the expectation fails, that is, when crit
        // holds a line, so front() is never called on an empty vector. The substring keeps
        // readable a line that may quote a multi-megabyte value.
        EXPECT_TRUE(crit.empty()) << crit.front().substr(0, 1000);

        // Replaces the single byte at position 4,000,000 of row 1's blob, deep inside the value,
        // on server 1 only.
        Admin(1).Exec("UPDATE " + db + ".t SET b=INSERT(b, 4000000, 1, 'x') WHERE id=1");
        EXPECT_TRUE(Compare(db + ".t", &lines));
        crit = Messages(lines, "CRIT");
        ASSERT_FALSE(crit.empty());
        // The first CRIT line must begin with "get dst " followed by server 1's host text, naming
        // the server where the change was made.
        EXPECT_EQ(0u, crit[0].find("get dst " + core_test::HostText(1))) << crit[0].substr(0, 1000);
        // Row 2's blob holds only 'small', so INSERT at position 4,000,000 lies past its end and
        // returns it as it is. The change in this row is therefore the one character of c at
        // position 5,000,000. Row 1's change from above is still in place.
        Admin(1).Exec("UPDATE " + db + ".t SET b=INSERT(b, 4000000, 1, X'FF'),"
                      " c=INSERT(c, 5000000, 1, 'e') WHERE id=2");
        EXPECT_TRUE(Compare(db + ".t", &lines));
        // Dropped on every server before the next layout creates its own database.
        for (unsigned i = 0; i < 3; ++i) Admin(i).Exec("DROP DATABASE " + db);
    }
}

// DOUBLE values of every magnitude, stored before their columns got an M
// and D: equal tables pass, keyed or not, and a value one step away (the
// next double) on a target is found.
TEST(ColumnVerdict, GeneratedDoublesCompareExactly) {
    ASSERT_TRUE(Servers().ok) << Servers().error;
    UseServersAs(Servers().user);
    // A fixed seed makes the same values come out on every run, so a failure can be reproduced.
    std::mt19937_64 random(1105);
    std::vector<double> values;
    while (values.size() < 300) {
        // Reinterpreting 64 random bits as a double spreads the values over every exponent,
        // subnormal ones included, rather than over one narrow range.
        const uint64_t bits = random();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // Infinities, NaNs and zeros are skipped, and the loop keeps drawing until 300 values
        // remain.
        if (std::isfinite(d) && d != 0) values.push_back(d);
    }
    // Three chosen values follow the random ones. The first has more decimals than the column's D
    // of 3, the second is a tiny negative value, and the third has many digits on both sides of
    // the point.
    values.push_back(1.2345);
    values.push_back(-2.5e-300);
    values.push_back(123456789.123456789);
    char text[64];
    std::string rows;
    for (size_t i = 0; i < values.size(); ++i) {
        // %.17g prints enough significant digits to read back the very same double, so all servers
        // start with identical stored values. Each row's n is its index i.
        std::snprintf(text, sizeof text, "%.17g", values[i]);
        rows += std::string(i == 0 ? "" : ",") + "(" + std::to_string(i) + "," + text + ")";
    }
    // The neighbouring double of values[7] toward zero, one step away. Row n=7 holds values[7],
    // because each row's n is its index.
    std::snprintf(text, sizeof text, "%.17g", std::nextafter(values[7], 0.0));
    const std::string next = text;
    // The same data is loaded twice: first with n as primary key, then with no key on the table.
    for (const char* key : {"PRIMARY KEY", ""}) {
        SCOPED_TRACE(key);
        const std::string db = "tcc_doubles";
        for (unsigned i = 0; i < 3; ++i) {
            Admin(i).Exec("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + "; USE " +
                          db + "; CREATE TABLE t (n INT " + key + ", d DOUBLE); INSERT INTO t" +
                          " VALUES " + rows + "; ALTER TABLE t MODIFY d DOUBLE(12,3)");
        }
        std::vector<LogEntry> lines;
        EXPECT_FALSE(Compare(db + ".t", &lines));
        Names crit = Messages(lines, "CRIT");
        EXPECT_TRUE(crit.empty()) << crit.front();
        // Equal tables must produce no warning either. As above, front() is called only when the
        // vector is non-empty.
        EXPECT_TRUE(Messages(lines, "WARN").empty()) << Messages(lines, "WARN").front();

        // This time the change is planted on server 2, and the CRIT check below expects that
        // server's host text.
        Admin(2).Exec("UPDATE " + db + ".t SET d=" + next + " WHERE n=7");
        EXPECT_TRUE(Compare(db + ".t", &lines));
        crit = Messages(lines, "CRIT");
        ASSERT_FALSE(crit.empty());
        EXPECT_EQ(0u, crit[0].find("get dst " + core_test::HostText(2))) << crit[0];
        // Both rounds use the same database name, so it is dropped before the next round creates
        // it.
        for (unsigned i = 0; i < 3; ++i) Admin(i).Exec("DROP DATABASE " + db);
    }
}

// Column names are paired as the server pairs them: two names the server
// refuses in one table (duplicate column name) are one column, any other
// two are different columns.  Generated pairs: letters of many scripts and
// their case, accent and compatibility variants.
TEST(ColumnVerdict, NamesArePairedAsTheServerPairsThem) {
    ASSERT_TRUE(Servers().ok) << Servers().error;
    // Letters with their case, accent and compatibility relatives: names
    // made of them differ from each other in those respects alone.
    const std::vector<std::vector<uint32_t>> families = {
        {'a', 'A', 0xE1, 0xC1, 0xE0, 0xC0, 0xE2, 0xE4, 0xC4, 0xE5, 0xC5, 0x212B, 0x101, 0x100,
         0x1E01, 0x1E00, 0xFF41, 0xFF21, 0x24D0, 0x24B6, 0x430, 0x410},
        {'e', 'E', 0xE9, 0xC9, 0xE8, 0xEA, 0xCA, 0xEB, 0x113, 0x112, 0x435, 0x415, 0x451, 0x401},
        {'i', 'I', 0xED, 0xCD, 0x131, 0x130, 0x3B9, 0x399, 0x345, 0x1FBE, 0x2170, 0x2160},
        {'s', 'S', 0xDF, 0x1E9E, 0x17F, 0x161, 0x160, 0x1E60, 0x1E61, 0x1E9B},
        {'k', 'K', 0x212A, 0x3BA, 0x39A, 0x3F0},
        {0x3C3, 0x3A3, 0x3C2, 0x3F2, 0x3F9},
        {0xB5, 0x3BC, 0x39C, 'm', 'M'},
        {0x1C4, 0x1C5, 0x1C6, 0x1F1, 0x1F2, 0x1F3, 'd', 'D', 0x17E},
        {0x3B8, 0x398, 0x3D1, 0x3F4, 0x3B2, 0x392, 0x3D0},
        {0x3C9, 0x3A9, 0x2126, 'o', 'O', 0xF6, 0xD6, 0xF8, 0xD8},
        {0x1F80, 0x1F88, 0x1F00, 0x1F08, 0x1FB3, 0x1FBC},
        {0x10D0, 0x1C90, 0x13A0, 0xAB70, 0x2C00, 0x2C30, 0xA640, 0xA641, 0x4E00},
    };
    // A fixed seed makes the generated names the same on every run.
    std::mt19937 random(37);
    // Encodes a code point as UTF-8 in one to three bytes, which covers only the basic plane.
    // Every caller passes code points below 0x10000. Example: 0xE9 gives 0xC0|(0xE9>>6) = 0xC3,
    // then 0x80|(0xE9&0x3F) = 0xA9.
    auto utf8 = [](uint32_t cp) {
        std::string out;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        return out;
    };
    // Any character of the basic plane but the surrogates and the backtick.
    auto anyCharacter = [&]() -> uint32_t {
        for (;;) {
            // Draws from 0x21 to 0xFFFC, so control characters and the space below 0x21 are never
            // chosen.
            const uint32_t cp = 0x21 + random() % (0xFFFD - 0x21);
            // Surrogates are not characters on their own, and a backtick would end the quoted
            // identifier, so both cause a new draw.
            if ((cp < 0xD800 || cp > 0xDFFF) && cp != '`') return cp;
        }
    };
    // A name and a relative of it: each character of the relative is, now
    // and then, another member of the original's family.
    auto namePair = [&](std::string& original, std::string& relative) {
        // Both names start with "c", so neither is ever empty. After the loop, each holds two to
        // four characters.
        original = relative = "c";
        const unsigned n = 1 + random() % 3;
        for (unsigned i = 0; i < n; ++i) {
            // One time in five, the position takes an arbitrary character. The relative keeps the
            // same character three times in four and otherwise gets an independent draw.
            if (random() % 5 == 0) {
                const std::string any = utf8(anyCharacter());
                original += any;
                relative += random() % 4 == 0 ? utf8(anyCharacter()) : any;
                continue;
            }
            // Otherwise a family is chosen and the original gets one of its members. The relative
            // keeps that member one time in three and otherwise takes a member drawn afresh, which
            // may again be the same one.
            const std::vector<uint32_t>& family = families[random() % families.size()];
            const uint32_t cp = family[random() % family.size()];
            original += utf8(cp);
            relative += utf8(random() % 3 == 0 ? cp : family[random() % family.size()]);
        }
    };
    // Table creation and the clash probes run on server 1 through this one admin session. The SET
    // NAMES below stays in force for all of that session's later statements.
    Admin admin(1);
    // SET NAMES utf8mb4 makes the server read the UTF-8 encoded names as they are sent.
    admin.Exec(std::string(kUtf8) + "DROP DATABASE IF EXISTS tcc_names; CREATE DATABASE tcc_names");
    // Asks the server whether two names are one column by creating a temporary MEMORY table that
    // holds both. Error 1060 means the server refused them as a duplicate column, so they count as
    // one column. Success means two columns, and the probe table is dropped again. Any other error
    // fails the expectation but still counts as a clash.
    auto sameColumn = [&](const std::string& a, const std::string& b) {
        const std::string create = "CREATE TEMPORARY TABLE tcc_names.pair (`" + a + "` INT, `" +
                                   b + "` INT) ENGINE=MEMORY";
        // The raw client call is used so the error number can be read from the same handle right
        // after the failure.
        if (mysql_real_query(admin.Raw(), create.data(), create.size()) != 0) {
            const unsigned err = mysql_errno(admin.Raw());
            EXPECT_EQ(1060u, err) << mysql_error(admin.Raw()) << " in " << create;
            return true;
        }
        // Dropped so the next probe can create a table under the same name in this session.
        admin.Exec("DROP TEMPORARY TABLE tcc_names.pair");
        return false;
    };
    // A separate connection to server 1, in the connection type that the column-reading functions
    // under test take.
    tovrin::MysqlOption option;
    option.ip_ = Servers().host;
    option.port_num_ = Servers().ports.at(1);
    option.user_ = Servers().user;
    option.pwd_ = Servers().password;
    tovrin::CMysqlConn conn(option);
    // The assertion takes a false result of connect() as success, and prints the error text
    // otherwise.
    ASSERT_FALSE(conn.connect()) << conn.getErr();
    // Counts pairs the server treats as one column, and all pairs tried, for the closing check
    // that both kinds occurred.
    unsigned same_pairs = 0;
    unsigned pairs = 0;
    for (int round = 0; round < 12; ++round) {
        // The server's table, and the source's: one relative of each of
        // the server's names.
        Names server_names;
        Names source_names;
        for (int i = 0; i < 40; ++i) {
            std::string a;
            std::string b;
            // b is the original, for the server's table, and a is its relative, for the source's.
            namePair(b, a);
            // Each table's names are different columns to the server.
            bool clash = false;
            // A candidate that would clash with a name already chosen in its own list is dropped
            // together with its partner. Both lists thus stay parallel: source_names[i] is the
            // relative of server_names[i]. The short-circuit stops probing after the first clash.
            for (const std::string& other : server_names) clash = clash || sameColumn(other, b);
            for (const std::string& other : source_names) clash = clash || sameColumn(other, a);
            if (clash) continue;
            server_names.push_back(b);
            source_names.push_back(a);
        }
        std::string create = "DROP TABLE IF EXISTS tcc_names.t; CREATE TABLE tcc_names.t (";
        for (size_t i = 0; i < server_names.size(); ++i) {
            // Each name is wrapped in backticks without escaping, since neither anyCharacter nor
            // any family yields a backtick.
            create += (i == 0 ? "`" : ", `") + server_names[i] + "` INT";
        }
        // The table is rebuilt each round from that round's server names.
        admin.Exec(create + ")");
        TableName table;
        // As the assertions read them, SplitTableName reports success as true, while the two
        // reading calls below report failure as true.
        ASSERT_TRUE(SplitTableName("tcc_names.t", table));
        TableShape server;
        // The server's shape is read from the live table on server 1.
        ASSERT_FALSE(ReadTableColumns(conn, table, server, "pairing"));
        TableShape source;
        // The source's shape exists only in memory: columns that carry names alone, in the order
        // of source_names.
        for (const std::string& a : source_names) {
            TableColumn column;
            column.name = a;
            source.columns.push_back(column);
        }
        std::vector<const TableColumn*> own;
        // own gets one entry per source column, which the next line asserts. A null entry means no
        // server column was paired with that source name.
        ASSERT_FALSE(ResolveColumns(conn, table, source, server, own, "pairing"));
        ASSERT_EQ(source_names.size(), own.size());
        for (size_t i = 0; i < source_names.size(); ++i) {
            ++pairs;
            // The server's own verdict on the pair that was built together, checked against what
            // ResolveColumns chose.
            const bool same = sameColumn(source_names[i], server_names[i]);
            same_pairs += same;
            if (own[i] == nullptr) {
                // When nothing was paired, the server must see the name and its intended partner
                // as different columns.
                EXPECT_FALSE(same) << source_names[i] << " and " << server_names[i]
                                   << " are one column to the server";
            } else {
                // Whatever server column was chosen must be one column with the source name in the
                // server's eyes. When the intended partner is not one with it, another server name
                // the server treats as equal is accepted.
                EXPECT_TRUE(sameColumn(source_names[i], own[i]->name))
                    << source_names[i] << " paired with " << own[i]->name;
                if (same) {
                    // When the intended partner is one column with the source name, the choice
                    // must be exactly that partner.
                    EXPECT_EQ(server_names[i], own[i]->name);
                }
            }
        }
    }
    // Both kinds of pair were tried, many times.
    EXPECT_GT(same_pairs, 40u);
    // Twelve rounds of up to 40 pairs give at most 480 pairs. Each kind, one column and two
    // columns, must have occurred more than 40 times.
    EXPECT_GT(pairs - same_pairs, 40u);
    // The temporary probe tables were dropped one by one, so only the database is left to remove.
    admin.Exec("DROP DATABASE tcc_names");
}

}  // namespace

namespace {

// Values of generated texts in columns of differing character sets: a
// target that holds the same characters passes, any other fails, as the
// servers tell by converting both values into utf8mb4 (which holds every
// character of every set).  The target's values are the source's converted
// by the target (a migration, where a character the target's set lacks
// becomes '?'), or the texts written into each side on their own.
TEST(ColumnVerdict, CharacterSetsGeneratedTexts) {
    ASSERT_TRUE(Servers().ok) << Servers().error;
    UseServersAs(Servers().user);
    // The generation and comparison of tables is done by CharsetPairCheck. This test sets its
    // inputs and reads back how many tables passed and failed.
    core_test::CharsetPairCheck check;
    check.db = "tcc_sets";
    // Each pair names the source's set first and the target's second. Some pairs involve no
    // utf8mb4 at all.
    check.sets = {
        {"latin1", "utf8mb4"}, {"utf8mb4", "latin1"}, {"gbk", "utf8mb4"},
        {"cp1251", "latin1"},  {"utf8mb4", "cp1251"}, {"sjis", "utf8mb4"},
        {"utf8mb3", "utf8mb4"}, {"latin1", "gbk"},    {"cp1251", "utf8mb3"},
    };
    // Characters some of the sets hold and others lack, the question mark
    // a failed conversion leaves, and case and accent relatives.
    check.characters = {"a", "A", "?", " ", "\xC3\xA9", "\xC3\x89", "\xC3\x9F", "\xCE\xA9",
                        "\xD0\x96", "\xD0\xB6", "\xE4\xBD\xA0", "\xE2\x82\xAC", "\xC2\xA5",
                        "\xF0\x9F\x98\x80", "\xE3\x81\x82", "e"};
    // A fixed seed makes the generated texts repeat on every run.
    check.seed = 1037;
    // A short text column here, where the test below uses TEXT.
    check.column_type = "VARCHAR(16)";
    unsigned passes = 0;
    unsigned fails = 0;
    // Run fills passes and fails through its reference parameters.
    check.Run(passes, fails);
    // Both verdicts were tried, many times.
    EXPECT_GT(passes, 15u);
    // Lower bounds on both counts require the generated texts to produce both verdicts, so neither
    // side of the check goes unexercised.
    EXPECT_GT(fails, 15u);
}

// The same for wide sets (ucs2, utf16, utf32) on one side, and texts long
// enough, about every other one, to be matched by their digest in a
// key-less lookup.
TEST(ColumnVerdict, WideCharacterSetsGeneratedTexts) {
    ASSERT_TRUE(Servers().ok) << Servers().error;
    UseServersAs(Servers().user);
    core_test::CharsetPairCheck check;
    check.db = "tcc_wide_sets";
    // Each pair puts a wide set, or a set such as ascii that holds few characters, on one side.
    check.sets = {
        {"ucs2", "utf8mb4"},  {"utf8mb4", "utf16"}, {"utf32", "latin1"},
        {"utf8mb4", "ascii"}, {"utf16le", "cp1251"}, {"ascii", "utf8mb4"},
        {"latin1", "ucs2"},   {"utf8mb4", "utf32"},
    };
    check.characters = {"a", "A", "?", " ", "\xC3\xA9", "\xC3\x89", "\xCE\xA9", "\xD0\x96",
                        "\xE4\xBD\xA0", "\xF0\x9F\x98\x80", "e"};
    check.seed = 3707;
    // TEXT rather than VARCHAR(16), leaving room for the longer repeated texts.
    check.column_type = "TEXT";
    check.repeat = 90;
    unsigned passes = 0;
    unsigned fails = 0;
    check.Run(passes, fails);
    EXPECT_GT(passes, 10u);
    // Lower bounds than in the test above, again requiring both verdicts to occur.
    EXPECT_GT(fails, 10u);
}

}  // namespace
