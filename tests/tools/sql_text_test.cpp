// How names and values are written into the statements of sync_audit.
#include "sql_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct NameCase {
    std::string name;
    std::string written;
};

// Every name is put in backticks, keyword or not, and each backtick inside it is doubled. So "a`b"
// becomes "`a``b`", and the name of two backticks becomes six. Quotes, blanks, semicolons, UTF-8
// bytes and the empty name are otherwise left as they are.
TEST(SqlTextTest, EveryNameIsQuoted) {
    const NameCase cases[] = {
        {"id", "`id`"},
        {"order", "`order`"},
        {"portion", "`portion`"},
        {"_latin1", "`_latin1`"},
        {"a b", "`a b`"},
        {"we'ird", "`we'ird`"},
        {"a`b", "`a``b`"},
        {"``", "``````"},
        {"x;DROP TABLE t", "`x;DROP TABLE t`"},
        {"caf\xc3\xa9", "`caf\xc3\xa9`"},
        {"", "``"},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(c.written, QuoteSqlName(c.name)) << c.name;
    }
    // SqlTableRef quotes each name on its own and joins the two with a dot outside the backticks.
    EXPECT_EQ("`we'ird`.`order`", SqlTableRef("we'ird", "order"));
}

// One table-list entry, whether SplitTableEntry accepts it, and, when it does, each piece's name
// and whether it was written in backticks.
struct EntryCase {
    std::string entry;
    bool ok;
    std::vector<std::string> names;  // the pieces, when ok
    std::vector<bool> quoted;
};

// Entries split at dots outside backticks, and blanks around a piece are dropped. A bare piece
// keeps any backtick or blank inside it. A backticked piece loses its quotes and its doubled
// backticks become single. A backtick that opens a piece must close it, and only blanks, a dot or
// the end may follow, or the whole entry is refused.
TEST(SqlTextTest, TableEntriesSplitIntoNames) {
    const EntryCase cases[] = {
        {"shop.orders", true, {"shop", "orders"}, {false, false}},
        {" shop.t2 ", true, {"shop", "t2"}, {false, false}},
        {"a..b.", true, {"a", "b"}, {false, false}},  // empty pieces vanish
        {"db.t*", true, {"db", "t*"}, {false, false}},
        {"a`b.c d", true, {"a`b", "c d"}, {false, false}},
        {"`shop`.`t1`", true, {"shop", "t1"}, {true, true}},
        {" `sh op` . `a``b.c` ", true, {"sh op", "a`b.c"}, {true, true}},
        {"`*`.t", true, {"*", "t"}, {true, false}},
        {"``.x", true, {"", "x"}, {true, false}},
        {"x.y.z", true, {"x", "y", "z"}, {false, false, false}},
        {"`shop.t1", false, {}, {}},  // never closed
        {"`shop`x.t1", false, {}, {}},
        {"`a``.b", false, {}, {}},  // the doubled backtick closes nothing
    };
    for (const EntryCase& c : cases) {
        std::vector<TableEntryPiece> pieces;
        // ASSERT ends the test at the first entry accepted or refused wrongly, so no pieces are
        // read from an entry whose split already failed.
        ASSERT_EQ(c.ok, SplitTableEntry(c.entry, pieces)) << c.entry;
        if (!c.ok) continue;
        std::vector<std::string> names;
        std::vector<bool> quoted;
        for (const TableEntryPiece& p : pieces) {
            names.push_back(p.name);
            quoted.push_back(p.quoted);
        }
        EXPECT_EQ(c.names, names) << c.entry;
        EXPECT_EQ(c.quoted, quoted) << c.entry;
    }
}

// TableEntryText and SplitTableEntry go round: names holding dots, backticks, edge blanks or
// nothing split back into exactly those two names.
TEST(SqlTextTest, EntryTextReadsBackAsTheSameNames) {
    const std::pair<std::string, std::string> names[] = {
        {"shop", "orders"}, {"a.b", "t"}, {"db", "`x`"}, {" lead", "trail "}, {"", "t"}, {"x y", "a`b"}};
    for (const auto& [db, table] : names) {
        const std::string text = TableEntryText(db, table);
        std::vector<TableEntryPiece> pieces;
        ASSERT_TRUE(SplitTableEntry(text, pieces)) << text;
        ASSERT_EQ(2u, pieces.size()) << text;
        EXPECT_EQ(db, pieces[0].name) << text;
        EXPECT_EQ(table, pieces[1].name) << text;
    }
    // A name that needs no quotes is written bare; one holding a dot is quoted so the dot cannot
    // split it.
    EXPECT_EQ("shop.orders", TableEntryText("shop", "orders"));
    EXPECT_EQ("`a.b`.t", TableEntryText("a.b", "t"));
}

// A plain number has an optional sign, digits with at most one dot and at least one digit, and an
// optional exponent that has digits. Blanks, hex, a second dot or any other text refuse it.
TEST(SqlTextTest, PlainNumbers) {
    for (const char* yes : {"0", "42", "-7", "+3", "1.5", "-0.50", ".5", "5.", "1e20", "1E-3",
                            "-1.25e+10"}) {
        EXPECT_TRUE(IsPlainSqlNumber(yes)) << yes;
    }
    for (const char* no : {"", "-", ".", "1e", "1e+", "0x1F", "1 OR 1=1", "1;", "abc", " 1",
                           "1 ", "1.2.3", "NaN"}) {
        EXPECT_FALSE(IsPlainSqlNumber(no)) << no;
    }
}

// The three-byte string checks that a NUL inside a name refuses it rather than ending it early.
TEST(SqlTextTest, PlainNames) {
    for (const char* yes : {"utf8mb4", "latin1", "utf8mb4_0900_ai_ci", "_", "A9"}) {
        EXPECT_TRUE(IsPlainSqlName(yes)) << yes;
    }
    for (const char* no : {"", "utf8 ", "latin1;", "x'", "a-b", "a.b", "`a`", "caf\xC3\xA9",
                           "a\tb"}) {
        EXPECT_FALSE(IsPlainSqlName(no)) << no;
    }
    EXPECT_FALSE(IsPlainSqlName(std::string("a\0b", 3)));
}

// Each byte adds two hex digits after what the string already held, uppercase unless the third
// argument is true.
TEST(SqlTextTest, HexDigitsOfEveryByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    std::string upper;
    AppendHexDigits(upper, all);
    std::string lower = "x";
    AppendHexDigits(lower, all, true);
    ASSERT_EQ(512u, upper.size());
    EXPECT_EQ("000102", upper.substr(0, 6));
    // Byte b's digits start at offset 2*b: 127 at 254, and 254 at 508.
    EXPECT_EQ("7F80", upper.substr(254, 4));
    EXPECT_EQ("FEFF", upper.substr(508));
    // The leading "x" moves every offset in lower by one, so bytes 10 and 11 start at 21.
    EXPECT_EQ("x0a0b", lower.substr(0, 1) + lower.substr(21, 4));
    EXPECT_EQ("feff", lower.substr(509));
    std::string none = "kept";
    // An empty input appends nothing and keeps the text already there.
    AppendHexDigits(none, "");
    EXPECT_EQ("kept", none);
}

struct ValueCase {
    std::string value;
    int type;
    bool quoted;  // the caller asks for a quoted literal (a text, date or time)
    std::string written;
};

// The handle is never connected; its server_status is set by hand further down.
TEST(SqlTextTest, ValuesAreEscapedNumbersBareAndOtherBytesHex) {
    MYSQL* conn = mysql_init(nullptr);
    ASSERT_NE(nullptr, conn);
    // The client type picks the form. A quoted value is escaped in single quotes. A number type is
    // bare only when it is a plain number, otherwise hex of its bytes. ENUM and blob types are X''
    // hex, and BIT is 0x hex. A FLOAT or DOUBLE text that already has an exponent is kept as it
    // is; a FLOAT without one gains E0.
    const ValueCase cases[] = {
        {"ann", MYSQL_TYPE_VAR_STRING, true, "'ann'"},
        {"it's", MYSQL_TYPE_VAR_STRING, true, "'it\\'s'"},
        {"a\\b", MYSQL_TYPE_STRING, true, "'a\\\\b'"},
        {std::string("x\0y", 3), MYSQL_TYPE_BLOB, true, "'x\\0y'"},
        {"'; DROP TABLE t; --", MYSQL_TYPE_VAR_STRING, true, "'\\'; DROP TABLE t; --'"},
        {"2024-01-02 03:04:05", MYSQL_TYPE_DATETIME, true, "'2024-01-02 03:04:05'"},
        {"42", MYSQL_TYPE_LONG, false, "42"},
        {"-1.50", MYSQL_TYPE_NEWDECIMAL, false, "-1.50"},
        // A FLOAT value comes as its exact double: a double literal.
        {"1.0000001192092896", MYSQL_TYPE_FLOAT, false, "1.0000001192092896E0"},
        {"-3.4028234663852886e38", MYSQL_TYPE_FLOAT, false, "-3.4028234663852886e38"},
        {"1E-38", MYSQL_TYPE_FLOAT, false, "1E-38"},
        {"0.1", MYSQL_TYPE_DOUBLE, false, "0.1"},
        {"1 OR 1=1", MYSQL_TYPE_LONG, false, "X'31204F5220313D31'"},
        {"red", MYSQL_TYPE_ENUM, false, "X'726564'"},
        {"1", MYSQL_TYPE_BIT, false, "0x31"},  // the byte 0x31, not the number 1
        {std::string("\x00\xff", 2), MYSQL_TYPE_BIT, false, "0x00FF"},
        {"12", MYSQL_TYPE_LONG_BLOB, false, "X'3132'"},
        {"", MYSQL_TYPE_GEOMETRY, false, "X''"},
    };
    for (const ValueCase& c : cases) {
        std::string out;
        AppendSqlValue(conn, out, c.value, c.type, c.quoted);
        EXPECT_EQ(c.written, out) << c.value << " type " << c.type;
    }

    // A server in NO_BACKSLASH_ESCAPES mode reads backslashes as they are:
    // quotes are doubled instead.
    conn->server_status |= SERVER_STATUS_NO_BACKSLASH_ESCAPES;
    std::string out;
    AppendSqlValue(conn, out, "a'b\\", MYSQL_TYPE_VAR_STRING, true);
    EXPECT_EQ("'a''b\\'", out);
    mysql_close(conn);
}

// Values written for a column of its information-schema type: texts as
// their bytes in the column's own character set, whatever bytes they hold.
TEST(SqlTextTest, LiteralsStandForTheStoredBytes) {
    // Here the information-schema type and charset choose the form. Text types become _charset
    // X'..', so any bytes are read in the column's set. Binary types are bare X'', and both float
    // and double gain E0 when they have no exponent.
    MYSQL* conn = mysql_init(nullptr);
    ASSERT_NE(nullptr, conn);
    struct LiteralCase {
        std::string value;
        SqlColumnType type;
        const char* written;
    } cases[] = {
        {"Li\xA1@", {"varchar", "gbk"}, "_gbk X'4C69A140'"},
        {"it's", {"char", "utf8mb4"}, "_utf8mb4 X'69742773'"},
        {"a,b", {"set", "latin1"}, "_latin1 X'612C62'"},
        {"", {"enum", "latin1"}, "_latin1 X''"},
        {"\x81", {"text", "cp1250"}, "_cp1250 X'81'"},
        {std::string("x\0y", 3), {"varbinary", ""}, "X'780079'"},
        {"12", {"blob", ""}, "X'3132'"},
        {"42", {"int", ""}, "42"},
        {"-1.50", {"decimal", ""}, "-1.50"},
        {"1.0000001192092896", {"float", ""}, "1.0000001192092896E0"},
        {"0.1", {"double", ""}, "0.1E0"},
        {"1e308", {"double", ""}, "1e308"},
        {"1 OR 1=1", {"int", ""}, "X'31204F5220313D31'"},
        {"1", {"bit", ""}, "0x31"},
        {"2024-01-02 03:04:05", {"datetime", ""}, "'2024-01-02 03:04:05'"},
        // A character set name that is no name is not written.
        {"a", {"varchar", "x' OR 1"}, "X'61'"},
    };
    for (const LiteralCase& c : cases) {
        std::string out;
        AppendSqlLiteral(conn, out, c.value, c.type);
        // The charset shown is empty for types that have none.
        EXPECT_EQ(c.written, out) << c.type.data_type << " " << c.type.charset;
    }
    mysql_close(conn);
}

}  // namespace
