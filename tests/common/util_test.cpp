#include "common/util.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tovrin {
namespace {

using Pieces = std::vector<std::string>;
using StrMap = std::map<std::string, std::string>;

// ---- Tokenize / Split_KMP / Trim ---------------------------------------------

TEST(UtilTest, TokenizeTable) {
    struct Case {
        std::string text;
        const char* delim;
        Pieces pieces;
    };
    const Case cases[] = {
        // One-character delimiter: empty pieces are dropped everywhere.
        {"a,,b,", ",", {"a", "b"}},
        {",a", ",", {"a"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"db1.t1", ".", {"db1", "t1"}},
        {"abc", "", {"abc"}},
        {"", "", {}},
        // Longer delimiters: empty pieces kept, no empty last piece.
        {"=>a=>=>b=>", "=>", {"", "a", "", "b"}},
        {"=>", "=>", {""}},
        {"x=>", "=>", {"x"}},
        {"", "=>", {}},
        {"k=>v", "=>", {"k", "v"}},
        {"no delimiter", "=>", {"no delimiter"}},
        // Overlapping occurrences (at 0, 1 and 2).
        {"aaaa", "aa", {"", "aa", "a"}},
        {":::", "::", {"", ":"}},
        {"abcabd", "abd", {"abc"}},
        {"aXbXXc", "XX", {"aXb", "c"}},
        // Zero bytes are ordinary bytes.
        {std::string("a\0b,c", 5), ",", {std::string("a\0b", 3), "c"}},
        {std::string("a\0=>b", 5), "=>", {std::string("a\0", 2), "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.text + "' at '" + c.delim + "'");
        EXPECT_EQ(Tokenize(c.text, c.delim), c.pieces);
    }
}

TEST(UtilTest, SplitKmpAppendsAfterExistingElements) {
    Pieces result = {"keep"};
    Split_KMP("||", "a||b", result);
    EXPECT_EQ(result, (Pieces{"keep", "a", "b"}));
}

TEST(UtilTest, PrefixTable) {
    struct Case {
        std::string text;
        std::vector<int> lps;
    };
    const Case cases[] = {
        {"a", {0}},
        {"aa", {0, 1}},
        {"abab", {0, 0, 1, 2}},
        {"aabaaab", {0, 1, 0, 1, 2, 2, 3}},
    };
    for (const Case& c : cases) {
        std::vector<int> lps(c.text.size(), -1);
        lps_func(c.text, lps);
        EXPECT_EQ(lps, c.lps) << c.text;
    }
}

TEST(UtilTest, TrimTable) {
    const std::string ws = " \t\n\r";
    struct Case {
        std::string from, chars, trimmed;
    };
    const Case cases[] = {
        {"  \tx y\r\n", ws, "x y"},
        {" \t\r\n ", ws, ""},
        {"", ws, ""},
        {"x", ws, "x"},
        {"a  b", ws, "a  b"},
        {"--a-b--", "-", "a-b"},
        {" x ", "", " x "},
    };
    for (const Case& c : cases) EXPECT_EQ(Trim(c.from, c.chars), c.trimmed) << c.from;
}

// ---- Hashing -------------------------------------------------------------------

TEST(UtilTest, LeadingIntReadsLikeAtoiWithinIntsRange) {
    const std::pair<std::string, int> cases[] = {
        {"42", 42},          {"  -7x", -7},       {"+3", 3},
        {"\t\n12 13", 12}, {"", 0},             {"yes", 0},
        {"- 1", 0},          {"0007", 7},         {"3306abc", 3306},
        {"2147483647", INT_MAX}, {"2147483648", INT_MAX}, {"-2147483648", INT_MIN},
        {"-99999999999999999999", INT_MIN}, {"99999999999999999999", INT_MAX},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(value, tovrin::LeadingInt(text)) << text;
}

TEST(UtilTest, MurmurHashTable) {
    struct Case {
        std::string key;
        uint32_t hash;
    };
    const Case cases[] = {
        {"abc", 0xcadc5d00u},
        {"abcd", 0x5369caedu},
        {"hello world", 0x90fbe001u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(doMurmurHashCode(c.key.data(), static_cast<uint16_t>(c.key.size())), c.hash)
            << c.key;
    }
}

TEST(UtilTest, MurmurHashReadsOnlyItsBytes) {
    // Unaligned start and a key that is not NUL-terminated: only `len`
    // bytes are read (the sanitizer build would report more).
    for (uint16_t len = 0; len <= 9; ++len) {
        std::unique_ptr<char[]> key(new char[len + 1]);
        memset(key.get(), 'k', len + 1);
        uint32_t h = doMurmurHashCode(key.get() + 1, len);
        std::string copy(len, 'k');
        EXPECT_EQ(h, doMurmurHashCode(copy.data(), len));
    }
    // The length is part of the hash: the empty key is not 0.
    EXPECT_NE(doMurmurHashCode("", 0), doMurmurHashCode("\0", 1));
}

TEST(UtilTest, StrHashIgnoresSpaceAndOrder) {
    const uint32_t expected = 0xe3a97513u;
    EXPECT_EQ(calcuateStrHash("a b"), expected);
    EXPECT_EQ(calcuateStrHash("ab"), expected);
    EXPECT_EQ(calcuateStrHash("ba"), expected);
    EXPECT_EQ(calcuateStrHash(" \ta\nb\r"), expected);
    EXPECT_EQ(calcuateStrHash(""), 0u);
    EXPECT_EQ(calcuateStrHash("   "), 0u);
    EXPECT_NE(calcuateStrHash("abc"), expected);
}

// ---- Time, case, paths --------------------------------------------------------

class UtilTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_) old_tz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz_) {
            setenv("TZ", old_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_tz_ = false;
    std::string old_tz_;
};

TEST_F(UtilTimeTest, StrTimeToTsTable) {
    struct Case {
        const char* text;
        int64_t ts;
    };
    const Case cases[] = {
        {"1970-01-01 00:00:00", 0},
        {"2024-02-29 12:34:56", 1709210096},
        {"2024-1-2 3:4:5", 1704164645},
        {"2023-12-31 23:59:60", 1704067200},  // out-of-range fields normalised
        // Years and months whose field arithmetic would leave int, or numbers
        // that do not fit an int at all: not representable.
        {"-2147483648-01-01 00:00:00", -1},
        {"2024--2147483648-01 00:00:00", -1},
        {"99999999999-01-01 00:00:00", -1},
        {"2024-01-01 00:00:99999999999", -1},
        // Fewer than six numbers: -1, never undefined fields.
        {"2024-01-02", -1},
        {"2024-01-02 03:04", -1},
        {"", -1},
        {"not a time", -1},
        {nullptr, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StrTimeToTs(c.text), c.ts) << (c.text ? c.text : "(null)");
    }
}

// The text is local time of the process's zone, always read as standard
// time: in a zone with summer time a July text lands one hour later than a
// reading that honoured daylight saving, and a UTC reading would be off by
// the zone's offset.
TEST_F(UtilTimeTest, StrTimeToTsReadsLocalStandardTime) {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    EXPECT_EQ(StrTimeToTs("2024-01-01 12:00:00"), 1704106800);  // 11:00 UTC
    EXPECT_EQ(StrTimeToTs("2024-07-01 12:00:00"), 1719831600);  // 11:00 UTC, not 10:00
}

TEST(UtilTest, GetNowTsFollowsTheClock) {
    // time() reads a coarse clock that may trail the precise real-time clock
    // by one tick, so the upper bound allows one second.
    uint64_t before = static_cast<uint64_t>(time(nullptr));
    uint64_t now = GetNowTs();
    uint64_t after = static_cast<uint64_t>(time(nullptr));
    EXPECT_GE(now, before);
    EXPECT_LE(now, after + 1);
}

TEST(UtilTest, ConvStrToLower) {
    EXPECT_EQ(ConvStrToLower("MiXeD_123.Tbl"), "mixed_123.tbl");
    EXPECT_EQ(ConvStrToLower(""), "");
    // Bytes above 0x7f pass through untouched in the C locale.
    EXPECT_EQ(ConvStrToLower("\xC3\x89X"), "\xC3\x89x");
}

class UtilPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/util_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir_;
};

TEST_F(UtilPathTest, ResolvesDotsAndLinks) {
    std::string real = ConvertToAbsolutePath(dir_.c_str());
    ASSERT_FALSE(real.empty());
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink((real + "/sub").c_str(), (dir_ + "/link").c_str()), 0);
    EXPECT_EQ(ConvertToAbsolutePath((dir_ + "/sub/../sub/./").c_str()), real + "/sub");
    EXPECT_EQ(ConvertToAbsolutePath((dir_ + "/link").c_str()), real + "/sub");
    EXPECT_EQ(ConvertToAbsolutePath((dir_ + "/missing").c_str()), "");
    EXPECT_EQ(ConvertToAbsolutePath((dir_ + "/sub/missing/x").c_str()), "");
}

TEST_F(UtilPathTest, CanonicalPathLongerThan2048Bytes) {
    // Build a real directory chain whose canonical path is about 3000 bytes,
    // well past the old 2 KiB buffer but below PATH_MAX.
    std::string real = ConvertToAbsolutePath(dir_.c_str());
    ASSERT_FALSE(real.empty());
    std::string path = real;
    const std::string name(200, 'd');
    while (path.size() < 3000) {
        path += "/" + name;
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path.size();
    }
    ASSERT_LT(path.size(), static_cast<size_t>(PATH_MAX));
    EXPECT_EQ(ConvertToAbsolutePath(path.c_str()), path);
    EXPECT_EQ(ConvertToAbsolutePath((path + "/.").c_str()), path);
}

// ---- Name matching ---------------------------------------------------------------

TEST(UtilTest, StrRegexMatchTable) {
    struct Case {
        Pieces patterns;
        std::string schema, table;
        bool match;
    };
    const Case cases[] = {
        {{"db1.*"}, "db1", "any_table", true},
        {{"db1.*"}, "db10", "t", false},
        {{"db.t_[0-9]+"}, "db", "t_12", true},
        {{"db.t_[0-9]+"}, "db", "t_12x", false},  // the whole name must match
        {{"db.t_[0-9]+"}, "xdb", "t_1", false},
        {{"x"}, "x", "x", true},
        {{"x"}, "x", "y", false},
        {{"Db.t"}, "db", "t", false},  // case-sensitive
        {{"a.b.c"}, "a.b", "c", true},
        {{"a.b.c"}, "axb", "c", true},  // the schema's dot is any character
        {{"a.b.c"}, "a", "b.c", false},  // only the last dot splits
        {{}, "db", "t", false},
        {{"other.t", "db.t"}, "db", "t", true},  // any entry of the list
        {{"*.*"}, "s", "t", true},
        {{"db.(a|b)"}, "db", "b", true},
        {{"db.("}, "db", "(", true},  // equal text: never compiled
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.patterns.empty() ? "(none)" : c.patterns[0]) << " ~ "
                                        << c.schema << "." << c.table);
        EXPECT_EQ(StrRegexMatch(c.patterns, c.schema, c.table, false), c.match);
        EXPECT_EQ(StrRegexMatch(c.patterns, c.schema, c.table, true), c.match);
    }
}

TEST(UtilTest, StrRegexMatchRaisesOnABadExpressionOnlyWhenCompiled) {
    // "(" equal to the name is answered without compiling.
    EXPECT_TRUE(StrRegexMatch({"("}, "(", "(", false));
    EXPECT_THROW(StrRegexMatch({"("}, "x", "x", false), std::regex_error);
    // The table side is tried only after the schema side matched.
    EXPECT_FALSE(StrRegexMatch({"other.("}, "db", "x", false));
    EXPECT_THROW(StrRegexMatch({"db.("}, "db", "x", false), std::regex_error);
}

// ---- string_sprintf ----------------------------------------------------------------

TEST(UtilTest, StringSprintf) {
    EXPECT_EQ(string_sprintf("%s='%s'", "a", "b"), "a='b'");
    EXPECT_EQ(string_sprintf("SELECT %u", 42u), "SELECT 42");
    EXPECT_EQ(string_sprintf("%s", ""), "");
    std::string long_text(5000, 'q');
    EXPECT_EQ(string_sprintf("[%s]", long_text.c_str()), "[" + long_text + "]");
    // The result ends at the first NUL byte of the formatted text.
    EXPECT_EQ(string_sprintf("a%cb", '\0'), "a");
}

TEST(UtilDeathTest, StringSprintfStopsOnARefusedFormat) {
    // A field width beyond int makes the formatter fail; the assertion stays
    // active in release builds.
    // (Read through a volatile pointer so the compiler does not check it.)
    const char* volatile format = "%99999999999d";
    EXPECT_DEATH(string_sprintf(format, 1), "length >= 0");
}

// ---- Type/data envelope ---------------------------------------------------------------

TEST(EnvelopeTest, SerializeMapToStr) {
    struct Case {
        StrMap map;
        std::string json;
    };
    const Case cases[] = {
        {{}, "{}"},
        {{{"b", "2"}, {"a", "1"}}, R"({"a":"1","b":"2"})"},
        {{{"q", "say \"hi\"\n"}}, R"({"q":"say \"hi\"\n"})"},
        {{{std::string("k\0z", 3), std::string("v\0w", 3)}}, R"({"k\u0000z":"v\u0000w"})"},
    };
    for (const Case& c : cases) {
        std::string msg = "previous";
        EXPECT_FALSE(serializeMapToStr(c.map, msg));
        EXPECT_EQ(msg, c.json);
    }
}

TEST(EnvelopeTest, DeserializeStrToDataTable) {
    struct Case {
        std::string text;
        bool failed;
        std::string error;  // prefix of errmsg when failed
        int type;
        std::string data;
    };
    const Case cases[] = {
        {R"({"type":3,"data":"x"})", false, "", 3, "x"},
        {R"( {"data":"", "other":[1], "type":-2147483648} )", false, "", INT_MIN, ""},
        {R"({"type":2147483647,"data":"big"})", false, "", 2147483647, "big"},
        {R"({"type":1,"data":"a","type":"s","data":5})", false, "", 1, "a"},  // first wins
        {R"({"type":1,"data":"a\u0000b"})", false, "", 1, "a"},  // up to the zero byte
        {R"({"type":"3","data":"x"})", true, "type or data is not string", 0, ""},
        {R"({"type":3.0,"data":"x"})", true, "type or data is not string", 0, ""},
        {R"({"type":4294967296,"data":"x"})", true, "type or data is not string", 0, ""},
        {R"({"type":2147483648,"data":"x"})", true, "type or data is not string", 0, ""},
        {R"({"type":3,"data":7})", true, "type or data is not string", 0, ""},
        {R"({"type":3})", true, "miss type or data key", 0, ""},
        {R"({"data":"x"})", true, "miss type or data key", 0, ""},
        {R"([{"type":3,"data":"x"}])", true, "miss type or data key", 0, ""},
        {R"("text")", true, "miss type or data key", 0, ""},
        {R"({"type":3,"data":"x"} more)", true, "json parse data failed: 2", 0, ""},
        {R"({"type":3,)", true, "json parse data failed: ", 0, ""},
        {"", true, "json parse data failed: 1", 0, ""},
        // A zero byte inside the range does not cut the document short.
        {std::string("{\"type\":3,\"data\":\"x\"}\0junk", 26), true, "json parse data failed: 2",
         0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The text sits in a buffer of exactly its size, with no terminator.
        std::vector<char> buf(c.text.begin(), c.text.end());
        int type = 99;
        std::string data = "unchanged";
        char errmsg[1024] = "untouched";
        bool failed = deserializeStrToData(buf.data(), buf.size(), type, data, errmsg);
        EXPECT_EQ(failed, c.failed);
        if (c.failed) {
            EXPECT_EQ(std::string(errmsg).rfind(c.error, 0), 0u) << errmsg;
            EXPECT_EQ(type, 99);
            EXPECT_EQ(data, "unchanged");
        } else {
            EXPECT_STREQ(errmsg, "untouched");
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(data, c.data);
        }
    }
}

TEST(EnvelopeTest, DeserializeStrToDataReadsOnlyMsgLen) {
    const std::string whole = R"({"type":3,"data":"x"})";
    int type = 0;
    std::string data;
    char errmsg[1024] = "";
    // Only the prefix is read: the object is cut.
    EXPECT_TRUE(deserializeStrToData(whole.data(), whole.size() - 1, type, data, errmsg));
    EXPECT_EQ(std::string(errmsg).rfind("json parse data failed: ", 0), 0u) << errmsg;
    // And text after msg_len is never looked at.
    const std::string padded = whole + "garbage";
    EXPECT_FALSE(deserializeStrToData(padded.data(), whole.size(), type, data, errmsg));
    EXPECT_EQ(type, 3);
    EXPECT_EQ(data, "x");
}

TEST(EnvelopeTest, DeserializeDataToMapTable) {
    struct Case {
        std::string text;
        bool failed;
        std::string error;
        StrMap result;  // starting from {x: y}
    };
    const Case cases[] = {
        {R"({"k":"v","k":"w"})", false, "", {{"k", "w"}, {"x", "y"}}},
        {"{}", false, "", {{"x", "y"}}},
        {R"({"x":"new","a":""})", false, "", {{"a", ""}, {"x", "new"}}},
        {R"({"n\u0000m":"v\u0000w"})", false, "", {{"n", "v"}, {"x", "y"}}},
        // Refused texts leave the map as it was.
        {R"({"a":"1","b":2})", true, "value of key b is not string", {{"x", "y"}}},
        {R"({"a":{"b":"c"}})", true, "value of key a is not string", {{"x", "y"}}},
        {R"({"a":null})", true, "value of key a is not string", {{"x", "y"}}},
        {R"(["a","b"])", true, "json data is not an object", {{"x", "y"}}},
        {R"("a")", true, "json data is not an object", {{"x", "y"}}},
        {"12", true, "json data is not an object", {{"x", "y"}}},
        {R"({"a":"1")", true, "json parse data failed: ", {{"x", "y"}}},
        {R"({"a":"1"} {})", true, "json parse data failed: 2", {{"x", "y"}}},
        {std::string("{\"a\":\"1\"}\0{", 10), true, "json parse data failed: 2", {{"x", "y"}}},
        {"", true, "json parse data failed: 1", {{"x", "y"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        StrMap map = {{"x", "y"}};
        char errmsg[1024] = "untouched";
        EXPECT_EQ(deserializeDataToMap(c.text, map, errmsg), c.failed);
        if (c.failed) {
            EXPECT_EQ(std::string(errmsg).rfind(c.error, 0), 0u) << errmsg;
        } else {
            EXPECT_STREQ(errmsg, "untouched");
        }
        EXPECT_EQ(map, c.result);
    }
}

// Nesting depth costs heap, not stack: a megabyte of brackets is a parse
// error (or, closed, a document of the wrong shape), never a crash.
TEST(EnvelopeTest, DeeplyNestedInputIsRefusedWithoutRecursion) {
    constexpr size_t kDepth = 1 << 20;
    const std::string open(kDepth, '[');
    const std::string closed = open + std::string(kDepth, ']');
    const std::string member = "{\"a\":" + closed + "}";
    struct Case {
        const std::string* text;
        std::string envelope_error;
        std::string map_error;
    };
    const Case cases[] = {
        {&open, "json parse data failed: ", "json parse data failed: "},
        {&closed, "miss type or data key", "json data is not an object"},
        {&member, "miss type or data key", "value of key a is not string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text->substr(0, 8));
        int type = 0;
        std::string data;
        char errmsg[1024] = "";
        EXPECT_TRUE(deserializeStrToData(c.text->data(), c.text->size(), type, data, errmsg));
        EXPECT_EQ(std::string(errmsg).rfind(c.envelope_error, 0), 0u) << errmsg;
        StrMap map;
        EXPECT_TRUE(deserializeDataToMap(*c.text, map, errmsg));
        EXPECT_EQ(std::string(errmsg).rfind(c.map_error, 0), 0u) << errmsg;
        EXPECT_TRUE(map.empty());
    }
}

TEST(EnvelopeTest, RoundTripThroughTheEnvelope) {
    const StrMap original = {{"db", "shop"}, {"table", "orders"}, {"note", "a \"quoted\"\ttab"},
                             {"empty", ""}, {"utf8", "\xC3\xA9t\xC3\xA9"}};
    std::string flat;
    ASSERT_FALSE(serializeMapToStr(original, flat));

    StrMap envelope_map = {{"data", flat}};
    std::string envelope;
    ASSERT_FALSE(serializeMapToStr(envelope_map, envelope));
    // A hand-built envelope with the flat object as its payload.
    std::string text = R"({"type":7,"data":)" + envelope.substr(8);  // {"data":<string>}
    int type = 0;
    std::string payload;
    char errmsg[1024] = "";
    ASSERT_FALSE(deserializeStrToData(text.data(), text.size(), type, payload, errmsg)) << errmsg;
    EXPECT_EQ(type, 7);
    EXPECT_EQ(payload, flat);

    StrMap back;
    ASSERT_FALSE(deserializeDataToMap(payload, back, errmsg)) << errmsg;
    EXPECT_EQ(back, original);
}

}  // namespace
}  // namespace tovrin
