// Verdicts on keyed tables whose keys the key-order pages once read wrong:
// CHAR keys holding characters below the blank, CHAR keys in the character
// sets of two- and four-byte code units, unique keys MariaDB keeps as a
// hash, CHAR keys of collations that ignore characters (NO PAD, descending,
// and of two or four bytes a character holding a blank before an ignored
// character), and a key whose definition changes during the check and back.
// One source (fixture server 0), two targets (1 and 2).
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "source_read.h"
#include "mysql_connect.h"
#include "sync_globals.h"
#include "table_compare.h"
#include "table_shape.h"

namespace {

using core_test::Admin;
using core_test::OnAll;
using core_test::LogCapture;
using core_test::Messages;
using core_test::ServerParam;
using core_test::Servers;

using Names = std::vector<std::string>;

struct VerdictCase {
    const char* name;
    const char* columns;  // the table's columns and keys; `x` besides
    const char* select;   // the rows' key values, from seq
    int rows;
    const char* target_change;  // run on target 1 (`t` is the table), or null
    bool fails;
    const char* crit;  // part of the first CRIT line when the table fails
    const char* engine = "InnoDB";
};

// A key (k CHAR(3), n) of `collation`, and its rows from seq_1_to_67:
// 63 rows '0' to '6' with n 0 to 9, then ('a' + blank + U+200B, 0),
// ('a', 2), ('b', 0), ('c', 0).
#define BLANK_IGNORED_KEY(charset, collation)                                            \
    "k CHAR(3) CHARACTER SET " charset " COLLATE " collation " NOT NULL, n TINYINT NOT NULL," \
    " PRIMARY KEY (k, n)"
#define BLANK_IGNORED_ROWS(charset)                                                           \
    "IF(seq <= 63, CHAR(48 + (seq - 1) DIV 10),"                                         \
    " ELT(seq - 63, CONVERT(_utf8mb4 X'6120E2808B' USING " charset "), 'a', 'b', 'c')),"     \
    " IF(seq <= 63, (seq - 1) MOD 10, ELT(seq - 63, 0, 2, 0, 0))"

const VerdictCase kVerdictCases[] = {
    // A tab in every key: the last key of the first page shares its start
    // with every later key.
    {"latin1_char_tab", "k CHAR(8) CHARACTER SET latin1 NOT NULL PRIMARY KEY",
     "CONCAT('k', CHAR(9 USING utf8mb4), LPAD(seq, 4, '0'))", 1100,
     "UPDATE t SET x=-1 WHERE k=CONCAT('k', CHAR(9 USING utf8mb4), '1050')", true, "value umatch"},
    {"utf8mb4_nopad_char_tab",
     "k CHAR(8) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL PRIMARY KEY",
     "CONCAT('k', CHAR(9 USING utf8mb4), LPAD(seq, 4, '0'))", 1100,
     "UPDATE t SET x=-1 WHERE k=CONCAT('k', CHAR(9 USING utf8mb4), '1050')", true, "value umatch"},
    {"latin1_bin_char10_tab", "k CHAR(10) CHARACTER SET latin1 COLLATE latin1_bin NOT NULL"
     " PRIMARY KEY", "CONCAT('n', LPAD(seq DIV 3, 4, '0'), ELT(seq % 3 + 1, '', CHAR(9 USING utf8mb4), ' a'))",
     2100, "UPDATE t SET x=-1 WHERE x=2000", true, "value umatch"},
    // Identical tables of keys in two- and four-byte code units pass; a
    // changed row in them is found.
    {"ucs2_char", "k CHAR(6) CHARACTER SET ucs2 NOT NULL PRIMARY KEY",
     "CONCAT(LPAD(seq, 4, '0'), ELT(seq % 3 + 1, '', CHAR(9 USING utf8mb4), ' '))", 1500, nullptr, false, ""},
    {"utf16_nopad_char", "k CHAR(6) CHARACTER SET utf16 COLLATE utf16_nopad_bin NOT NULL"
     " PRIMARY KEY", "CONCAT(LPAD(seq, 4, '0'), ELT(seq % 3 + 1, '', CHAR(9 USING utf8mb4), ' '))", 1500,
     nullptr, false, ""},
    {"utf16le_char", "k CHAR(6) CHARACTER SET utf16le NOT NULL PRIMARY KEY",
     "CONCAT(LPAD(seq, 4, '0'), ELT(seq % 3 + 1, '', CHAR(9 USING utf8mb4), ' '))", 1500,
     "UPDATE t SET x=-1 WHERE x=1400", true, "value umatch"},
    {"utf32_nopad_char", "k CHAR(6) CHARACTER SET utf32 COLLATE utf32_general_nopad_ci NOT NULL"
     " PRIMARY KEY", "CONCAT(LPAD(seq, 4, '0'), ELT(seq % 3 + 1, '', CHAR(9 USING utf8mb4), ' '))", 1500,
     "UPDATE t SET x=-1 WHERE x=1400", true, "value umatch"},
    // Unique keys kept as a hash, whose values tie in their first 1024
    // bytes: the last 100 rows inserted are missing on target 1.
    {"text_unique_hash", "t TEXT NOT NULL, UNIQUE KEY (t)",
     "CONCAT(REPEAT('x', 1100), LPAD(1500 - seq, 4, '0'))", 1500, "DELETE FROM t WHERE x > 1400",
     true, "record too many"},
    {"long_varchar_unique_hash",
     "v VARCHAR(1200) CHARACTER SET utf8mb4 NOT NULL, UNIQUE KEY (v)",
     "CONCAT(REPEAT('x', 1100), LPAD(1500 - seq, 4, '0'))", 1500, "DELETE FROM t WHERE x > 1400",
     true, "record too many"},
    // A CHAR key of a NO PAD collation that ignores characters, named
    // without "unicode": its index holds apart keys that every condition
    // compares equal ('\t012\0', '012\t', ...).
    {"uca1400_nopad_char_ignored",
     "k CHAR(4) CHARACTER SET utf8mb4 COLLATE utf8mb4_uca1400_spanish2_nopad_as_ci NOT NULL"
     " PRIMARY KEY",
     "CONCAT(ELT(seq % 3 + 1, '', CHAR(9), CHAR(0)), LPAD(seq DIV 3, 3, '0'),"
     " ELT(seq % 3 + 1, CHAR(0), '', CHAR(9)))",
     1273, "UPDATE t SET x=-1 WHERE x=700", true, ""},
    // A descending CHAR part of a collation that ignores U+200B: a range
    // read through the index after '' passes over the U+200B row.
    {"desc_char_zero_width",
     "c CHAR(1) CHARACTER SET utf8mb3 COLLATE utf8mb3_uca1400_ai_ci NOT NULL, n INT NOT NULL,"
     " PRIMARY KEY (c DESC, n)",
     "IF(seq = 71, _utf8mb4 X'E2808B', ''), seq", 71, "UPDATE t SET x=-1 WHERE n=71", true,
     "value umatch"},
    // The same after a leading part: the rows passed over are followed by
    // rows of the next group, so no read after the last page finds them.
    {"desc_char_zero_width_inside",
     "g TINYINT NOT NULL, c CHAR(1) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_520_ci NOT NULL,"
     " n INT NOT NULL, PRIMARY KEY (g, c DESC, n)",
     "seq DIV 100, IF(seq % 100 = 70, _utf8mb4 X'E2808B', ''), seq", 300,
     "UPDATE t SET x=-1 WHERE n IN (70, 85)", true, "value umatch"},
    // An ascending CHAR part of a PAD SPACE collation that ignores
    // characters, in a character set of two or four bytes a character: the
    // first page (64 rows) ends at 'a' + blank + U+200B (equal to 'a'), and
    // the range after it through the index passes over ('a', 2), which
    // differs on target 1.
    {"ucs2_unicode_char_blank_ignored", BLANK_IGNORED_KEY("ucs2", "ucs2_unicode_ci"),
     BLANK_IGNORED_ROWS("ucs2"), 67, "UPDATE t SET x=-1 WHERE x=65", true, "value umatch",
     "InnoDB"},
    {"ucs2_czech_char_blank_ignored_myisam", BLANK_IGNORED_KEY("ucs2", "ucs2_czech_ci"),
     BLANK_IGNORED_ROWS("ucs2"), 67, "UPDATE t SET x=-1 WHERE x=65", true, "value umatch",
     "MyISAM"},
    {"utf32_uca1400_char_blank_ignored", BLANK_IGNORED_KEY("utf32", "utf32_uca1400_ai_ci"),
     BLANK_IGNORED_ROWS("utf32"), 67, "UPDATE t SET x=-1 WHERE x=65", true, "value umatch",
     "InnoDB"},
    {"utf32_unicode_520_char_blank_ignored_aria",
     BLANK_IGNORED_KEY("utf32", "utf32_unicode_520_ci"), BLANK_IGNORED_ROWS("utf32"), 67,
     "UPDATE t SET x=-1 WHERE x=65", true, "value umatch", "Aria"},
};
#undef BLANK_IGNORED_KEY
#undef BLANK_IGNORED_ROWS

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class PageKeyVerdictTest : public ::testing::TestWithParam<VerdictCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(Servers().ok) << Servers().error;
        ASSERT_GE(Servers().ports.size(), 3u);
        src_db_param = ServerParam(0);
        dst_db_params = {ServerParam(1), ServerParam(2)};
    }
};

TEST_P(PageKeyVerdictTest, TableGetsTheRightVerdict) {
    const VerdictCase& c = GetParam();
    const std::string db = std::string("pkv_") + c.name;
    OnAll("SET SESSION sql_mode=''; DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db +
          "; CREATE TABLE " + db + ".t (" + c.columns + ", x INT NOT NULL) ENGINE=" + c.engine + ";"
          "INSERT INTO " + db + ".t SELECT " + c.select + ", seq FROM " + db + ".seq_1_to_" +
          std::to_string(c.rows));
    if (c.target_change != nullptr) Admin(1).Exec(std::string("USE ") + db + "; " + c.target_change);
    LogCapture log("pkv");
    const bool failed = CompareData(db + ".t");
    const auto entries = log.Finish();
    const Names crit = Messages(entries, "CRIT");
    EXPECT_EQ(c.fails, failed) << (crit.empty() ? "no CRIT line" : crit.front());
    if (c.fails && !crit.empty()) {
        EXPECT_NE(std::string::npos, crit[0].find(c.crit)) << crit[0];
    }
    if (!c.fails) {
        EXPECT_TRUE(crit.empty()) << crit.front();
    }
    const Names warn = Messages(entries, "WARN");
    EXPECT_TRUE(warn.empty()) << warn.front();
    OnAll("DROP DATABASE " + db);
}

INSTANTIATE_TEST_SUITE_P(Keys, PageKeyVerdictTest, ::testing::ValuesIn(kVerdictCases),
                         [](const ::testing::TestParamInfo<VerdictCase>& info) {
                             return std::string(info.param.name);
                         });

// Which keys are paged and which unique keys rows are looked up by, for
// collations that ignore characters whatever their names.
TEST(PageKeyChoiceTest, CollationsThatIgnoreCharacters) {
    ASSERT_TRUE(Servers().ok) << Servers().error;
    struct Case {
        const char* columns;
        bool paged;
        Names key_names;
    };
    const Case cases[] = {
        {"k CHAR(4) CHARACTER SET utf8mb4 COLLATE utf8mb4_uca1400_spanish2_nopad_as_ci NOT NULL"
         " PRIMARY KEY", false, {}},
        {"k CHAR(4) CHARACTER SET ucs2 COLLATE ucs2_uca1400_nopad_ai_ci NOT NULL, i INT NOT NULL"
         " PRIMARY KEY, UNIQUE KEY (k)", true, {"i"}},
        {"k CHAR(4) CHARACTER SET tis620 COLLATE tis620_thai_nopad_ci NOT NULL PRIMARY KEY", false,
         {}},
        {"c CHAR(1) CHARACTER SET utf8mb3 COLLATE utf8mb3_uca1400_ai_ci NOT NULL, n INT NOT NULL,"
         " PRIMARY KEY (c DESC, n)", false, {"c", "n"}},
        {"c VARCHAR(1) CHARACTER SET utf8mb3 COLLATE utf8mb3_uca1400_ai_ci NOT NULL, n INT NOT NULL,"
         " PRIMARY KEY (c DESC, n)", false, {"c", "n"}},
        {"c VARCHAR(1) CHARACTER SET utf8mb3 COLLATE utf8mb3_general_ci NOT NULL, n INT NOT NULL,"
         " PRIMARY KEY (c DESC, n)", true, {"c", "n"}},
        {"k CHAR(4) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL PRIMARY KEY", true,
         {"k"}},
        {"k CHAR(4) CHARACTER SET utf8mb4 COLLATE utf8mb4_uca1400_ai_ci NOT NULL PRIMARY KEY", true,
         {"k"}},
        // Ascending CHAR parts of PAD SPACE collations that ignore
        // characters, in character sets of a fixed two or four bytes a
        // character; not VARCHAR, nor utf16 (two or four).
        {"k CHAR(3) CHARACTER SET ucs2 COLLATE ucs2_unicode_ci NOT NULL, n INT NOT NULL,"
         " PRIMARY KEY (k, n)", false, {"k", "n"}},
        {"k CHAR(3) CHARACTER SET utf32 COLLATE utf32_uca1400_as_cs NOT NULL, n INT NOT NULL,"
         " PRIMARY KEY (k, n)", false, {"k", "n"}},
        {"k VARCHAR(3) CHARACTER SET utf32 COLLATE utf32_unicode_ci NOT NULL, n INT NOT NULL,"
         " PRIMARY KEY (k, n)", true, {"k", "n"}},
        {"k CHAR(3) CHARACTER SET ucs2 COLLATE ucs2_general_ci NOT NULL, n INT NOT NULL,"
         " PRIMARY KEY (k, n)", true, {"k", "n"}},
    };
    Admin admin(0);
    tovrin::CMysqlConnPtr conn = GetMysqlConn(ServerParam(0));
    ASSERT_TRUE(conn);
    TableName name;
    ASSERT_TRUE(SplitTableName("pkv_choice.t", name));
    for (const Case& c : cases) {
        admin.Exec(std::string("DROP DATABASE IF EXISTS pkv_choice; CREATE DATABASE pkv_choice;"
                               " CREATE TABLE pkv_choice.t (") + c.columns + ", x INT)");
        TableShape shape;
        LogCapture log("pkv_choice");
        ASSERT_FALSE(ReadTableShape(*conn, name, shape, "test")) << c.columns;
        EXPECT_EQ(c.paged, !shape.order_key.empty()) << c.columns;
        EXPECT_EQ(c.key_names, shape.key_names) << c.columns;
    }
    admin.Exec("DROP DATABASE pkv_choice");
}

// The key's collation changes while the rows of the first page are checked
// and changes back later: the pages read meanwhile were read in another
// order, so the table fails, though the key is the same at the end.
TEST(PageKeyChangeTest, KeyChangedAndChangedBackFailsTheTable) {
    ASSERT_TRUE(Servers().ok) << Servers().error;
    OnAll("DROP DATABASE IF EXISTS pkv_back; CREATE DATABASE pkv_back;"
          "CREATE TABLE pkv_back.t (k VARCHAR(8) COLLATE utf8mb4_bin PRIMARY KEY, x INT);"
          "INSERT INTO pkv_back.t SELECT CONCAT('B', LPAD(seq, 4, '0')), seq"
          " FROM pkv_back.seq_1_to_1000;"
          "INSERT INTO pkv_back.t SELECT CONCAT('a', LPAD(seq, 4, '0')), seq"
          " FROM pkv_back.seq_1_to_1500");
    tovrin::CMysqlConnPtr conn = GetMysqlConn(ServerParam(0));
    ASSERT_TRUE(conn);
    TableName name;
    ASSERT_TRUE(SplitTableName("pkv_back.t", name));
    TableShape shape;
    LogCapture log("pkv_back");
    ASSERT_FALSE(ReadTableShape(*conn, name, shape, "test"));
    ASSERT_FALSE(shape.order_key.empty());
    SourceRead read(name, shape, *conn, CompareTexts{"test", "select src ", "read src "});
    Admin source(0);
    unsigned rows = 0;
    const SourceRead::Result result = read.ReadPages([&](const SourceRow&) {
        ++rows;
        if (rows == 1) {
            source.Exec("ALTER TABLE pkv_back.t MODIFY k VARCHAR(8) COLLATE utf8mb4_general_ci");
        } else if (rows == 1100) {
            source.Exec("ALTER TABLE pkv_back.t MODIFY k VARCHAR(8) COLLATE utf8mb4_bin");
        }
        return SourceRead::Step::kNext;
    });
    const Names crit = Messages(log.Finish(), "CRIT");
    EXPECT_EQ(SourceRead::Result::kFailed, result) << rows << " of 2500 rows read";
    ASSERT_FALSE(crit.empty());
    EXPECT_NE(std::string::npos, crit[0].find("changed during the check")) << crit[0];
    OnAll("DROP DATABASE pkv_back");
}

// A read whose pages end while the key's index still holds a row after the
// last one read fails.  The pages here are read as if the NO PAD key were
// PAD SPACE: then 'n0500' (after 'n0500\t' in the index, where both are
// padded) is never found after 'n0500\t' (the condition compares 'n0500'
// without its pad, a prefix of 'n0500\t').
TEST(PageKeyChangeTest, PagesEndingBeforeTheIndexDoesFailTheTable) {
    ASSERT_TRUE(Servers().ok) << Servers().error;
    OnAll("DROP DATABASE IF EXISTS pkv_end; CREATE DATABASE pkv_end;"
          "CREATE TABLE pkv_end.t (k CHAR(6) CHARACTER SET latin1 COLLATE latin1_nopad_bin"
          " PRIMARY KEY, x INT);"
          "INSERT INTO pkv_end.t VALUES ('n0499', 1), (CONCAT('n0500', CHAR(9)), 2), ('n0500', 3)");
    tovrin::CMysqlConnPtr conn = GetMysqlConn(ServerParam(0));
    ASSERT_TRUE(conn);
    TableName name;
    ASSERT_TRUE(SplitTableName("pkv_end.t", name));
    TableShape shape;
    LogCapture log("pkv_end");
    ASSERT_FALSE(ReadTableShape(*conn, name, shape, "test"));
    ASSERT_EQ(1u, shape.order_key.parts.size());
    ASSERT_TRUE(shape.order_key.parts[0].padded);
    shape.order_key.parts[0].padded = false;
    SourceRead read(name, shape, *conn, CompareTexts{"test", "select src ", "read src "}, 1);
    std::vector<std::string> seen;
    const SourceRead::Result result = read.ReadPages([&](const SourceRow& row) {
        seen.emplace_back(*row.Value(static_cast<size_t>(shape.PositionOf("x"))));
        return SourceRead::Step::kNext;
    });
    const Names crit = Messages(log.Finish(), "CRIT");
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), seen);
    EXPECT_EQ(SourceRead::Result::kFailed, result);
    ASSERT_FALSE(crit.empty());
    EXPECT_NE(std::string::npos, crit[0].find("while the table's index holds one")) << crit[0];
    OnAll("DROP DATABASE pkv_end");
}

}  // namespace
