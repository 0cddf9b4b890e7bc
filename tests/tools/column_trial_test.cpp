// Table comparison verdicts for columns of unusual character sets, types,
// grants and names: each difference on target 1 must fail the table, each
// equal twin must pass.  Source: fixture server 0; targets: servers 1 and 2.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "charset_pair_check.h"
#include "core_test_support.h"
#include "sync_globals.h"
#include "table_compare.h"

namespace {

using core_test::Admin;
using core_test::LogCapture;
using core_test::LogEntry;
using core_test::Messages;
using core_test::Servers;

using Names = std::vector<std::string>;

// Prefix for every statement a case runs on a server. utf8mb4 as the connection's set makes the
// UTF-8 bytes in the case texts (names such as straße, literal values) read as UTF-8. An empty
// sql_mode makes the server non-strict, so a value a column's set cannot hold is stored as '?' and
// the statement is not refused.
constexpr char kUtf8[] = "SET NAMES utf8mb4; SET sql_mode=''; ";

// Runs the comparison of one "db.table" entry and returns its verdict, true when the table failed.
// The lines the capture gathered while CompareData ran come back in lines, so the caller sees the
// CRIT and WARN lines of this comparison.
bool Compare(const std::string& dt, std::vector<LogEntry>* lines) {
    LogCapture log("ctr");
    const bool failed = CompareData(dt);
    *lines = log.Finish();
    return failed;
}

// Points the source and both target parameters, the globals the next comparisons run with, at
// servers 0, 1 and 2 as user. Every account a case creates is given the fixture's password, so one
// password serves both the fixture user and a case's own account.
void UseServersAs(const std::string& user) {
    auto param = [&](unsigned i) {
        return SqlParam(core_test::HostText(i), user, Servers().password, "", false);
    };
    src_db_param = param(0);
    dst_db_params = {param(1), param(2)};
}

// One trial: tables built on the three servers, an optional change on target 1, an optional
// account per server with its own grants, then the verdict and the CRIT texts the comparison must
// give. name also names the case's database (ctr_ + name) and its gtest test, so it must be unique
// and hold only letters, digits and underscores.
struct TrialCase {
    const char* name;
    const char* create_src;  // CREATE TABLE t ... and its rows, on the source
    // With null, both targets run the source's statements, so all three sides start equal and only
    // change can make them differ.
    const char* create_dst;  // on both targets; null: as on the source
    // Runs with the same prefix and database as the tables, but on server 1 only; target 2 keeps
    // what it was created with, so such a case tests that one target's difference is enough to
    // fail the table.
    const char* change;      // then on target 1; null for none
    // Grants of an account of the case's own (source, target 1, target 2),
    // "%t" for the table; null: the comparison runs as root.
    const char* grants[3];
    // The verdict Compare must return for this case.
    bool fails;
    // Unused slots stay null and are skipped, so a failing case without texts is checked by its
    // verdict alone. The texts are searched for in the CRIT lines joined with the WARN lines.
    const char* crit_holds[2];  // texts the CRIT lines must hold
};

// gtest prints a test parameter through this overload, which argument-dependent lookup finds in
// this namespace, so a failure shows the case's name and not the struct's bytes.
void PrintTo(const TrialCase& c, std::ostream* os) { *os << c.name; }

// Each entry becomes one Verdict test. Many keyed failures must name the column ("column:a value
// umatch"), many key-less ones must report an unmatched row ("record too many, num:0"). Equal
// twins must pass with no CRIT line at all.
const TrialCase kCases[] = {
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
    // ENUM and SET of differing sets.
    {"enum_set_sets_differ_equal",
     "CREATE TABLE t (n INT, e ENUM('a', 'caf\xC3\xA9') CHARACTER SET latin1,"
     " s SET('x', '\xC3\xA9') CHARACTER SET latin1);"
     "INSERT INTO t VALUES (1, 'caf\xC3\xA9', 'x,\xC3\xA9'), (2, 'a', '')",
     "CREATE TABLE t (n INT, e ENUM('a', 'caf\xC3\xA9') CHARACTER SET utf8mb4,"
     " s SET('x', '\xC3\xA9') CHARACTER SET utf8mb4);"
     "INSERT INTO t VALUES (1, 'caf\xC3\xA9', 'x,\xC3\xA9'), (2, 'a', '')",
     nullptr, {}, false, {}},
    // The servers store no negative zero: -0 is 0.
    {"double_negative_zero_against_zero",
     "CREATE TABLE t (n INT, d DOUBLE, f FLOAT, e DOUBLE(10,2));"
     "INSERT INTO t VALUES (1, -0.0, -0E0, -0.0)",
     "CREATE TABLE t (n INT, d DOUBLE, f FLOAT, e DOUBLE(10,2)); INSERT INTO t VALUES (1, 0, 0, 0)",
     nullptr, {}, false, {}},

    // Names that need quoting, on a column compared as characters.
    {"backtick_name_sets_differ",
     "CREATE TABLE t (`i``d` INT PRIMARY KEY, `a``b` VARCHAR(4) CHARACTER SET latin1,"
     " `select` VARCHAR(4) CHARACTER SET latin1); INSERT INTO t VALUES (1, 'x', 'y')",
     "CREATE TABLE t (`I``D` INT PRIMARY KEY, `A``B` VARCHAR(4) CHARACTER SET utf8mb4,"
     " `SELECT` VARCHAR(4) CHARACTER SET utf8mb4); INSERT INTO t VALUES (1, 'x', 'y')",
     "UPDATE t SET `select`='z'", {}, true, {"column:select value umatch"}},
    // Types whose values are no plain text or number, key-less.
    {"geometry_inet6_uuid_no_key_equal",
     "CREATE TABLE t (g GEOMETRY, i INET6, u UUID, b BIT(5), y YEAR, j JSON);"
     "INSERT INTO t VALUES (POINT(1, 2), '::1', '123e4567-e89b-12d3-a456-426655440000', b'101',"
     " 2024, '{\"a\": 1}'), (NULL, NULL, NULL, NULL, NULL, NULL)",
     nullptr, nullptr, {}, false, {}},
    {"geometry_no_key_differs",
     "CREATE TABLE t (n INT, g GEOMETRY); INSERT INTO t VALUES (1, POINT(1, 2))", nullptr,
     "UPDATE t SET g=POINT(1, 3)", {}, true, {"record too many, num:0"}},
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

    // Key-less, a column the target lacks.
    {"no_key_target_lacks_column_nulls_and_values",
     "CREATE TABLE t (a INT, c VARCHAR(4)); INSERT INTO t VALUES (1, NULL), (1, NULL), (2, '')",
     "CREATE TABLE t (a INT); INSERT INTO t VALUES (1), (1), (2)", nullptr, {}, true,
     {"record too many, num:0"}},
    {"no_key_target_lacks_column_copies",
     "CREATE TABLE t (a INT, c VARCHAR(4)); INSERT INTO t VALUES (1, NULL), (1, NULL)",
     "CREATE TABLE t (a INT); INSERT INTO t VALUES (1)", nullptr, {}, true,
     {"record too many, num:1"}},
};

// Runs one TrialCase. SetUp ends the test before its body when the fixture servers are not up, or
// when fewer than three ports are known, because Verdict uses servers 0, 1 and 2.
class ColumnTrialTest : public ::testing::TestWithParam<TrialCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(Servers().ok) << Servers().error;
        ASSERT_GE(Servers().ports.size(), 3u);
    }
};

std::string GrantText(const char* grant, const std::string& db, const std::string& user) {
    std::string text = grant;
    const size_t at = text.find("%t");
    text.replace(at, 2, "`" + db + "`.`t`");
    return text + " '" + user + "'@'127.0.0.1'";
}

// Builds the case on all three servers, applies the change on target 1, and compares db.t, as the
// case's account when it has grants. It then checks the verdict and the log lines and drops the
// account and the database. Each case has its own database, so cases share no tables.
TEST_P(ColumnTrialTest, Verdict) {
    const TrialCase& c = GetParam();
    const std::string db = std::string("ctr_") + c.name;
    for (unsigned i = 0; i < 3; ++i) {
        // Server 0 is the source and always gets create_src. The targets get create_dst, or the
        // source's statements when create_dst is null.
        const char* create = i == 0 || c.create_dst == nullptr ? c.create_src : c.create_dst;
        // Dropping first lets a case start clean when an earlier run left its database behind. USE
        // makes the case texts' unqualified t land in the case's database.
        Admin(i).Exec(kUtf8 + ("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db +
                               "; USE " + db + "; " + create));
    }
    // Runs only after all three sides are built, and only on server 1.
    if (c.change != nullptr) Admin(1).Exec(kUtf8 + ("USE " + db + "; " + c.change));
    // A case is restricted when it gives the source a grant; the grant cases fill all three
    // entries.
    const bool restricted = c.grants[0] != nullptr;
    // The account is named after the database, cut to 60 characters. The grant cases' names are
    // shorter than that, so for them reader is db itself.
    const std::string reader = db.substr(0, 60);
    if (restricted) {
        for (unsigned i = 0; i < 3; ++i) {
            // The account is recreated on each server with the fixture's password, so UseServersAs
            // can log in with it. It gets that server's own grant, so the three sides may show the
            // comparison different sets of columns.
            Admin(i).Exec("DROP USER IF EXISTS '" + reader + "'@'127.0.0.1'; CREATE USER '" +
                          reader + "'@'127.0.0.1' IDENTIFIED BY '" + Servers().password + "'; " +
                          GrantText(c.grants[i], db, reader));
        }
    }
    // Only the comparison runs as the case's account; building, the change and cleanup go through
    // Admin.
    UseServersAs(restricted ? reader : Servers().user);
    std::vector<LogEntry> lines;
    const bool failed = Compare(db + ".t", &lines);
    // Restored right after the comparison, before the checks and before the account is dropped, so
    // the globals that later tests read do not point at a user that the end of this test removes.
    UseServersAs(Servers().user);
    const Names crit = Messages(lines, "CRIT");
    const Names warn = Messages(lines, "WARN");
    // Joins the CRIT lines, then the WARN lines marked "WARN ", one per line. The result is both
    // the message every check below prints and the text that crit_holds is searched in.
    std::string all;
    for (const std::string& line : crit) all += line + "\n";
    for (const std::string& line : warn) all += "WARN " + line + "\n";
    EXPECT_EQ(c.fails, failed) << all;
    // No case may log a warning, whatever its verdict; a WARN line fails the test even when the
    // verdict is right.
    EXPECT_TRUE(warn.empty()) << all;
    // A passing table must also give no CRIT line; a failing case's lines are checked only through
    // crit_holds.
    if (!c.fails) {
        EXPECT_TRUE(crit.empty()) << all;
    }
    for (const char* text : c.crit_holds) {
        if (text != nullptr) {
            EXPECT_NE(std::string::npos, all.find(text)) << text << " in:\n" << all;
        }
    }
    // EXPECT failures do not end the test, so this cleanup is still reached after a wrong verdict.
    // It drops the account on each server, then the case's database.
    if (restricted) {
        for (unsigned i = 0; i < 3; ++i) Admin(i).Exec("DROP USER '" + reader + "'@'127.0.0.1'");
    }
    for (unsigned i = 0; i < 3; ++i) Admin(i).Exec("DROP DATABASE " + db);
}

// One test per case, named Trials/ColumnTrialTest.Verdict/ followed by the case's name. gtest
// requires these names to be unique and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Trials, ColumnTrialTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TrialCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

namespace {

// Generated texts, short and long (matched by their digest in a key-less
// lookup), in columns whose character sets differ, wide sets among them:
// the verdict is the servers' own answer to whether both hold the same
// characters (both values converted into utf8mb4, which holds every
// character of every set, then compared byte for byte).
TEST(ColumnTrial, WideCharacterSetsGeneratedTexts) {
    // This test has no fixture, so it checks the servers itself and points the comparison's
    // connections at the fixture user.
    ASSERT_TRUE(Servers().ok) << Servers().error;
    UseServersAs(Servers().user);
    core_test::CharsetPairCheck check;
    check.db = "ctr_wide_sets";
    // Eight pairs of source and target sets with eight texts each make 64 tables, t0 to t63 in
    // ctr_wide_sets. For text k of a pair, an even k migrates the target value from the source's
    // stored bytes and an odd k writes it on its own. k of 0 or 1 modulo 4 gives a keyed table, 2
    // or 3 a key-less one.
    check.sets = {
        {"ucs2", "utf8mb4"},  {"utf8mb4", "utf16"}, {"utf32", "latin1"},
        {"utf8mb4", "ascii"}, {"utf16le", "cp1251"}, {"ascii", "utf8mb4"},
        {"latin1", "ucs2"},   {"utf8mb4", "utf32"},
    };
    // Characters one to four UTF-8 bytes long. ascii, latin1 and cp1251 are single-byte sets and
    // ucs2 holds no four-byte character, so some conversions store '?'. '?' is also drawn itself,
    // so equal bytes on both sides need not mean equal texts, and the verdict comes from the
    // servers.
    check.characters = {"a", "A", "?", " ", "\xC3\xA9", "\xC3\x89", "\xCE\xA9", "\xD0\x96",
                        "\xE4\xBD\xA0", "\xF0\x9F\x98\x80", "e"};
    // std::mt19937 yields the same sequence for a given seed everywhere, so each run draws the
    // same texts and gives the same verdicts.
    check.seed = 3707;
    check.column_type = "TEXT";
    // About half the texts are the drawn one to four characters written 90 times over: 90 to 360
    // characters in all.
    check.repeat = 90;
    unsigned passes = 0;
    unsigned fails = 0;
    check.Run(passes, fails);
    // Run already expects each table's result to match the servers' answer. These bounds only make
    // sure that, out of 64 tables, the draw gave more than ten of each outcome.
    EXPECT_GT(passes, 10u);
    EXPECT_GT(fails, 10u);
}

}  // namespace
