// Keyed tables of several pages whose keys hold the values that sit badly at
// a page edge: float extremes and -0, DECIMAL, DATETIME(6), binary keys with
// trailing 0x00, CHAR and VARCHAR keys with trailing blanks and control
// characters under PAD SPACE and NO PAD collations, case-blind beside binary
// collations, ENUM and SET keys defined out of alphabetical order, legacy
// character sets with bytes utf8mb4 has no counterpart for, and names that
// need quoting.  One source (fixture server 0), two targets (1 and 2).
//
// Each table is equal everywhere and must pass without a WARN line; then a
// row on either side of each page edge is changed on one target at a time,
// and the check must find it: a row the key-order pages skip is never
// looked up, and its difference passes.
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "sync_globals.h"
#include "table_compare.h"

namespace {

using core_test::Admin;
using core_test::OnAll;
using core_test::LogCapture;
using core_test::Messages;
using core_test::Servers;
using core_test::ServerParam;

using Names = std::vector<std::string>;

struct KeyCase {
    const char* name;
    const char* columns;  // the table's columns and keys; `id` and `v` besides
    const char* select;   // the key values, from seq (1..rows)
    const char* order;    // the key order
    int rows;
};

// Values are grouped in sevens so the edges at 1000 and 2000 fall inside a
// group, at different places.
const KeyCase kKeyCases[] = {
    {"float_extremes", "k FLOAT NOT NULL PRIMARY KEY",
     "CASE WHEN seq < 1000 THEN -(1000 - seq) * 1.401298464324817e-45"
     " WHEN seq = 1000 THEN -0e0"
     " WHEN seq < 2000 THEN (seq - 1000) * 1e-41"
     " WHEN seq = 2000 THEN 1.1754943508222875e-38"
     " WHEN seq = 2001 THEN 1.1754944909521339e-38"
     " WHEN seq < 2500 THEN seq * 1e30 ELSE 3.4028234663852886e38 END",
     "k", 2500},
    {"double_extremes", "k DOUBLE NOT NULL PRIMARY KEY",
     "CASE WHEN seq < 1000 THEN -(1000 - seq) * 4.9406564584124654e-324"
     " WHEN seq = 1000 THEN -0e0"
     " WHEN seq < 2000 THEN (seq - 1000) * 1e-310"
     " WHEN seq = 2000 THEN 2.2250738585072014e-308"
     " WHEN seq = 2001 THEN 2.2250738585072019e-308"
     " WHEN seq < 2500 THEN seq * 1.0000000000000002e300 ELSE 1.7976931348623157e308 END",
     "k", 2500},
    {"decimal", "k DECIMAL(40,20) NOT NULL PRIMARY KEY",
     "(CAST(seq AS SIGNED) - 1000) * 0.00000000000000000001 + IF(seq > 2000, 99999999999999999999, 0)", "k",
     2500},
    {"datetime6", "k DATETIME(6) NOT NULL PRIMARY KEY",
     "CASE WHEN seq = 1 THEN '0000-00-00 00:00:00' WHEN seq = 2500 THEN "
     "'9999-12-31 23:59:59.999999' ELSE '1000-01-01' + INTERVAL seq MICROSECOND +"
     " INTERVAL (seq DIV 7) YEAR END",
     "k", 2500},
    {"varbinary_trailing_zero", "k VARBINARY(12) NOT NULL PRIMARY KEY",
     "CONCAT(UNHEX(LPAD(HEX(seq DIV 7), 4, '0')), REPEAT(X'00', seq % 7))", "k", 2500},
    {"binary_trailing_zero", "k BINARY(4) NOT NULL PRIMARY KEY",
     "CONCAT(UNHEX(LPAD(HEX(seq DIV 7), 4, '0')),"
     " ELT(seq % 7 + 1, X'', X'01', X'0001', X'20', X'0020', X'FF', X'00FF'))",
     "k", 2500},
    {"char_pad_space",
     "k CHAR(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL PRIMARY KEY",
     "CONCAT(LPAD(seq DIV 7, 4, '0'), ELT(seq % 7 + 1, '', '\\t', ' \\t', '\\0', ' \\0', 'a',"
     " ' a'))",
     "k", 2500},
    {"char_no_pad",
     "k CHAR(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_nopad_ci NOT NULL PRIMARY KEY",
     "CONCAT(LPAD(seq DIV 7, 4, '0'), ELT(seq % 7 + 1, '', '\\t', ' \\t', '\\0', ' \\0', 'a',"
     " ' a'))",
     "k", 2500},
    {"varchar_pad_space",
     "k VARCHAR(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL PRIMARY KEY",
     "CONCAT(LPAD(seq DIV 7, 4, '0'), ELT(seq % 7 + 1, '', '\\t', ' \\t', '\\0', ' \\0', 'a',"
     " ' a'))",
     "k", 2500},
    {"varchar_no_pad",
     "k VARCHAR(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL PRIMARY KEY",
     "CONCAT(LPAD(seq DIV 7, 4, '0'), ELT(seq % 7 + 1, '', ' ', '  ', '\\t', ' \\t', '\\t ',"
     " '\\0'))",
     "k", 2500},
    {"latin1_char_no_pad",
     "k CHAR(6) CHARACTER SET latin1 COLLATE latin1_nopad_bin NOT NULL PRIMARY KEY",
     "CONCAT(LPAD(seq DIV 7, 4, '0'), ELT(seq % 7 + 1, '', X'09', X'2009', X'81', X'A0',"
     " X'20A0', X'0981'))",
     "k", 2500},
    {"ci_and_bin_composite",
     "a VARCHAR(8) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL,"
     " b VARCHAR(8) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL, PRIMARY KEY (a, b)",
     "CONCAT(ELT(seq % 4 + 1, 'k', 'K', 'k ', _utf8mb4 X'C7A9'), seq DIV 400),"
     " CONCAT(ELT(seq % 3 + 1, 'b', 'B', 'b '), seq)",
     "a, b", 2500},
    {"enum_set_many_members",
     "e ENUM('z','y','x','w','v','u','t','s','r','q','p','o') NOT NULL,"
     " s SET('m','l','k','j','i','h','g','f','e','d','c','b') NOT NULL, PRIMARY KEY (e, s)",
     "ELT(seq DIV 400 + 1, 'bogus', 'z', 'q', 'o', 'p', 'x', 't'),"
     " MAKE_SET(seq % 4096, 'm','l','k','j','i','h','g','f','e','d','c','b')",
     "e, s", 2500},
    {"legacy_charsets",
     "g CHAR(4) CHARACTER SET gbk NOT NULL, b VARCHAR(4) CHARACTER SET big5 NOT NULL,"
     " s VARCHAR(4) CHARACTER SET sjis NOT NULL, c CHAR(3) CHARACTER SET cp1251 NOT NULL,"
     " PRIMARY KEY (g, b, s, c)",
     "ELT(seq DIV 700 + 1, _gbk X'A140', _gbk X'B0A1', _gbk X'FE4F', _gbk X'A2E3'),"
     " ELT(seq % 5 + 1, _big5 X'A3E1', _big5 X'C6A1', _big5 X'A140', _big5 X'F9FE', _big5 X'41'),"
     " ELT(seq % 7 + 1, _sjis X'8540', _sjis X'EAA5', _sjis X'81A0', _sjis X'A1', _sjis X'41',"
     " _sjis X'FC4B', _sjis X'8140'),"
     " CONCAT(ELT(seq % 3 + 1, _cp1251 X'98', _cp1251 X'C0', _cp1251 X'20'), seq % 97)",
     "g, b, s, c", 2500},
    // Key column names that are reserved words or hold a backtick, a dot
    // and non-ASCII letters.
    {"quoted_names",
     "`select` INT NOT NULL, `ke``y.x` VARCHAR(6) NOT NULL, `ключ` CHAR(2) CHARACTER SET utf8mb4 NOT NULL,"
     " PRIMARY KEY (`select`, `ke``y.x`, `ключ`)",
     "seq DIV 900, CONCAT(seq DIV 7, '`'), ELT(seq % 7 + 1, _utf8mb4 X'D0B0', _utf8mb4 X'D091',"
     " _utf8mb4 X'D0B2', _utf8mb4 X'D0B3', _utf8mb4 X'D0B4', _utf8mb4 X'D0B5', _utf8mb4 X'D0B6')",
     "`select`, `ke``y.x`, `ключ`", 2500},
    {"mixed_composite",
     "f FLOAT NOT NULL, d DECIMAL(10,3) NOT NULL, t DATETIME(6) NOT NULL,"
     " b VARBINARY(4) NOT NULL, PRIMARY KEY (f, d, t, b)",
     "(seq DIV 600) * 0.1, (seq DIV 300) * 0.001, '2024-01-01' + INTERVAL (seq DIV 4)"
     " MICROSECOND, REPEAT(X'00', seq % 4 + 1)",
     "f, d, t, b", 2500},
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class PageKeyTypeTest : public ::testing::TestWithParam<KeyCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(Servers().ok) << Servers().error;
        ASSERT_GE(Servers().ports.size(), 3u);
        src_db_param = ServerParam(0);
        dst_db_params = {ServerParam(1), ServerParam(2)};
    }
};

bool Compare(const std::string& dt, Names* crit, Names* warn) {
    LogCapture log("tck");
    const bool failed = CompareData(dt);
    auto entries = log.Finish();
    *crit = Messages(entries, "CRIT");
    *warn = Messages(entries, "WARN");
    return failed;
}

TEST_P(PageKeyTypeTest, EveryRowAtAPageEdgeIsLookedUp) {
    const KeyCase& c = GetParam();
    const std::string db = std::string("tck_") + c.name;
    const std::string t = db + ".t";
    OnAll("SET SESSION sql_mode=''; DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db +
          "; CREATE TABLE " + t + " (" + c.columns +
          ", id INT NOT NULL, v VARCHAR(16), UNIQUE KEY (id));"
          "INSERT INTO " + t + " SELECT " + c.select + ", seq, CONCAT('v', seq) FROM " + db +
          ".seq_1_to_" + std::to_string(c.rows));
    Admin source(0);
    ASSERT_EQ(std::to_string(c.rows), source.Scalar("SELECT COUNT(*) FROM " + t));
    Names crit, warn;
    EXPECT_FALSE(Compare(t, &crit, &warn));
    EXPECT_TRUE(crit.empty()) << crit.front();
    EXPECT_TRUE(warn.empty()) << warn.front();

    int round = 0;
    for (int position : {0, 998, 999, 1000, 1001, 1002, 1998, 1999, 2000, 2001, c.rows - 1}) {
        const std::string id = source.Scalar("SELECT id FROM " + t + " ORDER BY " + c.order +
                                             " LIMIT " + std::to_string(position) + ", 1");
        const unsigned target = 1 + round++ % 2;
        Admin(target).Exec("UPDATE " + t + " SET v='changed' WHERE id=" + id);
        const bool failed = Compare(t, &crit, &warn);
        EXPECT_TRUE(failed) << "row at key position " << position << " (id " << id
                            << ") changed on target " << target << " was not found";
        if (failed && crit.size() >= 2) {
            EXPECT_EQ(" **** src value:v" + id + " ,dst value:changed", crit[1])
                << "position " << position;
        }
        EXPECT_TRUE(warn.empty()) << warn.front();
        Admin(target).Exec("UPDATE " + t + " SET v=CONCAT('v', id) WHERE id=" + id);
    }
    OnAll("DROP DATABASE " + db);
}

INSTANTIATE_TEST_SUITE_P(Keys, PageKeyTypeTest, ::testing::ValuesIn(kKeyCases),
                         [](const ::testing::TestParamInfo<KeyCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
