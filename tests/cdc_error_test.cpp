#include "cdc_error.h"

#include <gtest/gtest.h>

#include <string>

#include "common/loggable_text.h"

namespace {

TEST(CdcErrorCode, TextsByCode) {
    struct Case { int code; const char* text; } cases[] = {
        {0, "Ok"},
        {80001, "Post request miss job_type param"},
        {80010, "Parse mysql result failed"},
        {80015, "Cdc json parse failed"},
        {80016, "Post request del dump table job is not exist"},
        {79999, "Undefined Error code message"},
        {80000, "Undefined Error code message"},
        {80017, "Undefined Error code message"},
        {-1, "Undefined Error code message"},
        {1, "Undefined Error code message"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(tovrin::getErrcodeStr(c.code), c.text) << c.code;
    }
}

TEST(ErrorBase, KeepsLastTextUpTo4094Chars) {
    tovrin::ErrorBase e;
    EXPECT_STREQ(e.getErr(), "");
    e.setErr("first %d", 1);
    e.setErr("%s-%d", "second", 2);
    EXPECT_STREQ(e.getErr(), "second-2");

    std::string big(5000, 'x');
    int n = e.setErr("%s", big.c_str());
    EXPECT_EQ(n, 5000);
    EXPECT_EQ(std::string(e.getErr()), std::string(4094, 'x'));

    tovrin::ErrorBase copy = e;  // copies the buffer whole
    EXPECT_EQ(std::string(copy.getErr()).size(), 4094u);
}

// A text cut to fit ends on a whole UTF-8 character and a whole escape of
// the log escaper, wherever the limit falls.
TEST(ErrorBase, CutTextEndsOnAWholeCharacterAndEscape) {
    struct {
        std::string piece;  // repeated, escaped, after `lead` bytes
        size_t lead;
    } cases[] = {
        {"\xc3\xa9", 0}, {"\xc3\xa9", 1}, {"\xe2\x82\xac", 0}, {"\xe2\x82\xac", 2},
        {"\x01", 0}, {"\x01", 1}, {"\x01", 3}, {"\\", 1}, {"\n", 1}, {"a\x7f\xf0\x9f\x98\x80", 1},
    };
    for (const auto& c : cases) {
        std::string raw;
        while (raw.size() < 5000) raw += c.piece;
        std::string escaped_piece = tovrin::LoggableText(c.piece);
        const std::string text = std::string(c.lead, 'x') + tovrin::LoggableText(raw);
        tovrin::ErrorBase e;
        e.setErr("%s", text.c_str());
        const std::string kept = e.getErr();
        SCOPED_TRACE(escaped_piece + " after " + std::to_string(c.lead));
        EXPECT_LE(kept.size(), 4094u);
        EXPECT_GT(kept.size(), 4094u - 16);
        EXPECT_EQ(text.compare(0, kept.size(), kept), 0);
        // The kept text is the lead and whole escaped pieces or characters:
        // escaping what it unescapes to gives it back.
        const std::string body = kept.substr(c.lead);
        size_t at = 0;
        while (at < body.size()) {
            size_t next = at + escaped_piece.size();
            if (body.compare(at, escaped_piece.size(), escaped_piece) != 0) break;
            at = next;
        }
        // What is left after whole pieces is the start of one piece, cut
        // between two of its units.
        const std::string rest = body.substr(at);
        bool whole_units = false;
        for (size_t k = 0; k < raw.size() && !whole_units; ++k) {
            whole_units = tovrin::LoggableText(c.piece.substr(0, k)) == rest;
        }
        EXPECT_TRUE(whole_units) << rest;
    }
}

}  // namespace
