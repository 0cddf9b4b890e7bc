// The lines of a finding stay short whatever the values they show: a long
// value is shown by its first bytes, its length and its checksum.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_test_support.h"
#include "row_check.h"
#include "sync_globals.h"
#include "table_compare.h"

namespace {

using core_test::Admin;
using core_test::LogCapture;
using core_test::Messages;
using core_test::Servers;

std::string Repeat(const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The mark after the shown bytes of a long value, up to its checksum.
std::string Mark(size_t size) { return "\\...(" + std::to_string(size) + " bytes, CRC32 "; }

TEST(FindingValue, LongValuesAreCutOnWholeCharactersAndKeepTheirLength) {
    const std::string bound(kShownValueBytes, 'a');
    struct Case {
        std::string value;
        std::string shown_before_mark;  // empty: shown whole, as LoggableValue does
    } cases[] = {
        {"", ""},
        {bound, ""},
        {Repeat("\xC3\xA9", kShownValueBytes / 2), ""},
        {bound + "b", bound},
        // A character across the bound is left out whole.
        {"a" + Repeat("\xC3\xA9", 600), "a" + Repeat("\xC3\xA9", 511)},
        {"ab" + Repeat("\xF0\x9F\x98\x80", 300), "ab" + Repeat("\xF0\x9F\x98\x80", 255)},
        // Bytes the log escapes are cut before their escape is written.
        {std::string(kShownValueBytes - 1, 'a') + "\x01\n", std::string(kShownValueBytes - 1, 'a') + "\\x01"},
        {std::string(kShownValueBytes - 1, 'a') + "\xC3" + "a", std::string(kShownValueBytes - 1, 'a') + "\\xc3"},
        // Trailing blanks of the shown bytes stay visible.
        {std::string(kShownValueBytes - 2, 'a') + "   ", std::string(kShownValueBytes - 2, 'a') + "\\x20\\x20"},
    };
    for (const Case& c : cases) {
        const std::string shown = FindingValue(std::string_view(c.value));
        if (c.shown_before_mark.empty()) {
            EXPECT_EQ(LoggableValue(std::string_view(c.value)), shown);
            continue;
        }
        const std::string head = c.shown_before_mark + Mark(c.value.size());
        EXPECT_EQ(head, shown.substr(0, head.size())) << c.value.size();
        EXPECT_EQ(')', shown.back());
    }
    EXPECT_EQ("NULL", FindingValue(std::nullopt));
    // Long values that differ only past the bound, at the same length.
    const std::string one = bound + std::string(5000, 'x') + "1";
    const std::string two = bound + std::string(5000, 'x') + "2";
    EXPECT_NE(FindingValue(std::string_view(one)), FindingValue(std::string_view(two)));
    // CRC-32 of "a" * 1025 as the servers' CRC32() computes it.
    Admin admin(0);
    EXPECT_EQ(bound + Mark(1025) + admin.Scalar("SELECT CRC32(REPEAT('a',1025))") + ")",
              FindingValue(std::string_view(bound + "a")));
}

// One 512 KB value that differs in its last byte on a target: the finding's
// lines are short and still show two different values.
TEST(FindingLines, ALongValueThatDiffersPastTheBound) {
    ASSERT_TRUE(Servers().ok) << Servers().error;
    src_db_param = core_test::ServerParam(0);
    dst_db_params = {core_test::ServerParam(1)};
    const size_t size = 512 * 1024;
    for (unsigned s = 0; s < 2; ++s) {
        Admin(s).Exec("DROP DATABASE IF EXISTS fl_long; CREATE DATABASE fl_long;"
                      "CREATE TABLE fl_long.t (id INT PRIMARY KEY, b LONGBLOB);"
                      "INSERT INTO fl_long.t VALUES (1, CONCAT(REPEAT('z'," +
                      std::to_string(size - 1) + "),'" + (s == 0 ? "1" : "2") + "'))");
    }
    LogCapture log("fl");
    EXPECT_TRUE(CompareData("fl_long.t"));
    const std::vector<std::string> crit = Messages(log.Finish(), "CRIT");
    ASSERT_EQ(3u, crit.size()) << crit.size();
    for (const std::string& line : crit) EXPECT_LT(line.size(), 3 * kShownValueBytes);
    const std::string shown = std::string(kShownValueBytes, 'z') + Mark(size);
    const std::string src = " **** src value:" + shown;
    const std::string dst = " ,dst value:" + shown;
    const size_t at = crit[1].find(dst);
    ASSERT_NE(std::string::npos, at) << crit[1].substr(0, 200);
    EXPECT_EQ(src, crit[1].substr(0, src.size()));
    // The checksums differ.
    EXPECT_NE(crit[1].substr(src.size(), at - src.size()), crit[1].substr(at + dst.size()));
    for (unsigned s = 0; s < 2; ++s) Admin(s).Exec("DROP DATABASE fl_long");
}

}  // namespace
