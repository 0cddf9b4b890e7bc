// How outside text shows in log lines and error texts: one line, every byte
// recoverable, well-formed UTF-8 as it is; and how sync_audit shows a row's
// value.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include "log_text.h"

namespace {

// Reads the escapes back; false when `shown` holds a backslash that no
// escape begins.
bool Unescape(const std::string& shown, std::string& out) {
    out.clear();
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            out += shown[i];
            continue;
        }
        if (++i == shown.size()) return false;
        switch (shown[i]) {
            case '\\': out += '\\'; break;
            case '0': out += '\0'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'x':
                if (i + 2 >= shown.size()) return false;
                out += static_cast<char>(std::stoi(shown.substr(i + 1, 2), nullptr, 16));
                i += 2;
                break;
            default: return false;
        }
    }
    return true;
}

// Well-formed UTF-8 (RFC 3629), checked here independently of the escaping
// code: decode each sequence and check its range.
bool IsUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (b < 0x80) { n = 1; cp = b; }
        else if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; }
        else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; }
        else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; }
        else return false;
        if (i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            const unsigned char c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

TEST(LoggableText, EscapesControlBytesAndBytesThatAreNotUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain name_1", "plain name_1"},
        {std::string("a\0b", 3), "a\\0b"},
        {"t\n[2026-01-01 00:00:00.000000][INFO] forged", "t\\n[2026-01-01 00:00:00.000000][INFO] forged"},
        {"a\r\tb\\n", "a\\r\\tb\\\\n"},
        {"\x01\x1b[31m\x7f", "\\x01\\x1b[31m\\x7f"},
        // Latin-1 bytes, as a server with another character set sends them.
        {"caf\xE9", "caf\\xe9"},
        {"caf\xC3\xA9 r\xC3\xA9sum\xC3\xA9", "caf\xC3\xA9 r\xC3\xA9sum\xC3\xA9"},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF", "\xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF"},
        // U+0085 and U+2028 are characters, not line ends of a log file.
        {"\xC2\x85\xE2\x80\xA8", "\xC2\x85\xE2\x80\xA8"},
        // Overlong forms, surrogates, beyond U+10FFFF, cut short, stray.
        {"\xC0\xAF\xC1\xBF", "\\xc0\\xaf\\xc1\\xbf"},
        {"\xE0\x80\xAF", "\\xe0\\x80\\xaf"},
        {"\xF0\x8F\xBF\xBF", "\\xf0\\x8f\\xbf\\xbf"},
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"\xF4\x90\x80\x80\xF5\xFF", "\\xf4\\x90\\x80\\x80\\xf5\\xff"},
        {"\xE2\x82", "\\xe2\\x82"},
        {"\xE2\x82x", "\\xe2\\x82x"},
        {"\x80\xBF", "\\x80\\xbf"},
        {"\xC3\n\xA9", "\\xc3\\n\\xa9"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(shown, LoggableText(text)) << shown;
        EXPECT_EQ(shown, tovrin::LoggableText(text.data(), text.size())) << shown;
    }
}

// Random bytes, weighted towards the bytes that matter: what is shown holds
// no control byte and is well-formed UTF-8, and reads back to the text.
TEST(LoggableText, GeneratedTextsShowOnOneLineAndReadBack) {
    std::mt19937 rng(20261214);
    const unsigned char interesting[] = {0x00, '\n', '\r', '\t', '\\', 'x', '0', 0x7f,
                                         0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xEF,
                                         0xF0, 0xF4, 0xF5, 0xFF, 0x9F, 0xA0, 0x8F, 0x90};
    for (int n = 0; n < 20000; ++n) {
        std::string text;
        const size_t len = rng() % 12;
        for (size_t k = 0; k < len; ++k) {
            text += static_cast<char>(rng() % 2 ? interesting[rng() % sizeof(interesting)]
                                                : static_cast<unsigned char>(rng() % 256));
        }
        const std::string shown = LoggableText(text);
        for (unsigned char c : shown) ASSERT_TRUE(c >= 0x20 && c != 0x7f) << shown;
        ASSERT_TRUE(IsUtf8(shown)) << shown;
        std::string back;
        ASSERT_TRUE(Unescape(shown, back)) << shown;
        ASSERT_EQ(text, back) << shown;
        // Well-formed UTF-8 beyond ASCII control bytes stays as it is.
        bool has_control = false;
        for (unsigned char c : text) has_control |= c < 0x20 || c == 0x7f || c == '\\';
        if (IsUtf8(text) && !has_control) {
            ASSERT_EQ(text, shown);
        }
    }
}

// A finding line shows both values: a value's trailing blanks, and bytes
// that are not UTF-8, must not make two values read alike.
TEST(LoggableValue, ShowsTrailingBlanksAndBytesThatAreNotUtf8) {
    const std::pair<SqlValue, std::string> cases[] = {
        {std::string_view("abc"), "abc"},
        {std::string_view("abc  "), "abc\\x20\\x20"},
        {std::string_view(" a b"), " a b"},
        {std::string_view("   "), "\\x20\\x20\\x20"},
        {std::string_view("a\t "), "a\\t\\x20"},
        {std::string_view("caf\xE9"), "caf\\xe9"},
        {std::string_view("caf\xC3\xA9"), "caf\xC3\xA9"},
        {std::string_view("caf\xE9 "), "caf\\xe9\\x20"},
        {std::string_view("a\\x20"), "a\\\\x20"},
        {std::string_view("NULL "), "NULL\\x20"},
        {std::string_view("NULL"), "'NULL'"},
        {std::nullopt, "NULL"},
    };
    for (const auto& [value, shown] : cases) EXPECT_EQ(shown, LoggableValue(value));
}

}  // namespace
