/*
 * These tests build LogLine records, append arguments with operator<<, and compare what stringify
 * writes (through render) with the exact expected line. fixed_record writes a known timestamp and
 * thread id straight into the header, so everything but the arguments is predictable. Other tests
 * read the buffer fields through LogLineTestAccess. They check that a record stays in its 224-byte
 * inline buffer until it overflows, then moves to a heap block of at least 512 bytes that doubles
 * or grows to the exact size needed. Moved records must render as the original.
 */
#include "log/log_line.h"

#include <pthread.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "log_test_util.h"

namespace asynclog {
namespace {

using A = LogLineTestAccess;
using logtest::render;

// Bytes the header takes before any argument: 8 timestamp, 8 thread, 8 file, 8 function, 4 line,
// then 1 level byte at offset 36.
constexpr size_t kHeader = 37;

// A record with a fixed time and thread so that the whole line is known.
LogLine fixed_record(LogLevel level, uint64_t timestamp = 1000002) {
    // The default timestamp 1000002 microseconds renders as 00:00:01.000002 after the epoch.
    LogLine line(level, "main", "f", 7);
    A::set_timestamp(line, timestamp);
    A::set_thread(line, 12345);
    return line;
}

struct RenderCase {
    const char* name;
    std::function<void(LogLine&)> append;
    std::string arguments;  // what follows "] " on the line
};

TEST(LogLineTest, RendersArgumentsAsExpectedLines) {
    char mutable_text[] = "buf";
    // In the embedded-NUL case only "ab" shows, but the int and the literal after it still render.
    const RenderCase cases[] = {
        {"example", [](LogLine& l) { l << "x=" << int32_t{3}; }, "x=3"},
        {"doubles",
         [](LogLine& l) { l << 3.14159265 << " " << 1e20 << " " << 0.5 << " " << -0.0; },
         "3.14159 1e+20 0.5 -0"},
        {"chars", [](LogLine& l) { l << 'a' << '\n' << 'b'; }, "a\nb"},
        {"integer limits",
         [](LogLine& l) {
             // The minimum values check that the most negative numbers format with their sign and
             // are not cut short.
             l << UINT32_MAX << ' ' << UINT64_MAX << ' ' << INT32_MIN << ' ' << INT64_MIN << ' '
               << static_cast<long long>(-5) << ' ' << static_cast<unsigned long long>(6);
         },
         "4294967295 18446744073709551615 -2147483648 -9223372036854775808 -5 6"},
        {"empty and null texts append nothing",
         [](LogLine& l) {
             const char* empty = "";
             char* null_text = nullptr;
             const char* null_const = nullptr;
             // Null char pointers of either constness must append nothing, just as empty texts do.
             l << "a" << std::string() << empty << null_text << null_const << "b";
         },
         "ab"},
        {"copied texts",
         [&](LogLine& l) {
             const char* p = "const";
             char* q = mutable_text;
             l << std::string("str") << '|' << p << '|' << q;
         },
         "str|const|buf"},
        {"embedded NUL keeps the record decodable",
         [](LogLine& l) { l << std::string("ab\0\x07\x05zz", 7) << int32_t{42} << "!"; },
         "ab42!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogLine line = fixed_record(LogLevel::WARN);
        c.append(line);
        EXPECT_EQ("[1970-01-01 00:00:01.000002][WARN][12345][main:f:7] " + c.arguments + "\n",
                  render(line));
    }
}

TEST(LogLineTest, RendersLevelNames) {
    const std::pair<uint8_t, const char*> levels[] = {
        {0, "INFO"}, {1, "WARN"}, {2, "CRIT"}, {3, "XXXX"}, {255, "XXXX"}};
    for (const auto& lv : levels) {
        // Any level byte past 2 renders as XXXX, including 255.
        LogLine line = fixed_record(static_cast<LogLevel>(lv.first));
        EXPECT_EQ(std::string("[1970-01-01 00:00:01.000002][") + lv.second + "][12345][main:f:7] \n",
                  render(line));
        EXPECT_STREQ(lv.second, to_string(static_cast<LogLevel>(lv.first)));
    }
}

TEST(LogLineTest, RendersTimestampsInUtcWhateverTheTimeZone) {
    const char* old_tz = std::getenv("TZ");
    std::string saved = old_tz ? old_tz : "";
    // A zone far from UTC proves rendering ignores local time; the old value is restored below,
    // and tzset makes each change take effect.
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    // The values are microseconds: 1700000000123456 splits into second 1700000000 and fraction
    // .123456; 951782400 seconds falls on a leap day.
    const std::pair<uint64_t, const char*> times[] = {
        {7, "[1970-01-01 00:00:00.000007]"},
        {1700000000123456ULL, "[2023-11-14 22:13:20.123456]"},
        {951782400999999ULL, "[2000-02-29 00:00:00.999999]"},
    };
    for (const auto& t : times) {
        LogLine line = fixed_record(LogLevel::INFO, t.first);
        EXPECT_EQ(std::string(t.second) + "[INFO][12345][main:f:7] \n", render(line));
    }
    if (old_tz) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(LogLineTest, UnknownTagEndsTheArgumentsButNotTheLine) {
    LogLine line = fixed_record(LogLevel::CRIT);
    line << "a";
    const unsigned char junk[] = {8, 'z', 'z'};
    // Tag 8 is unknown to the decoder, so rendering drops it and what follows but still ends the
    // line with a newline.
    A::append_raw(line, junk, sizeof(junk));
    EXPECT_EQ("[1970-01-01 00:00:01.000002][CRIT][12345][main:f:7] a\n", render(line));
}

TEST(LogLineTest, HeaderCarriesTheCreatingThreadAndCurrentTime) {
    uint64_t thread_handle = 0;
    uint64_t before = static_cast<uint64_t>(std::time(nullptr));
    std::string text;
    std::thread t([&] {
        thread_handle = static_cast<uint64_t>(pthread_self());
        LogLine line(LogLevel::INFO, "file.cpp", "func", 99);
        line << "hello";
        text = render(line);
    });
    t.join();
    EXPECT_NE(0u, thread_handle);
    // "[YYYY-mm-dd HH:MM:SS.uuuuuu][INFO][<handle>][file.cpp:func:99] hello\n"
    ASSERT_EQ(28u, text.find("[INFO]"));
    // The timestamp bracket is 28 characters: 1 + 10 date + 1 + 8 time + 1 + 6 micro + 1.
    EXPECT_EQ("[INFO][" + std::to_string(thread_handle) + "][file.cpp:func:99] hello\n",
              text.substr(28));
    std::tm tm{};
    // Skips the opening bracket; the microseconds are left unparsed.
    ASSERT_NE(nullptr, strptime(text.c_str() + 1, "%Y-%m-%d %T", &tm));
    uint64_t seconds = static_cast<uint64_t>(timegm(&tm));
    EXPECT_GE(seconds, before);
    // Allows a minute of slack between reading the clock and creating the record.
    EXPECT_LE(seconds, before + 60);
}

TEST(LogLineTest, StaysInlineUpTo224BytesThenGrowsOnTheHeap) {
    LogLine line(LogLevel::INFO, "f", "g", 1);
    EXPECT_EQ(kHeader, A::bytes_used(line));
    EXPECT_EQ(224u, A::buffer_size(line));
    EXPECT_FALSE(A::on_heap(line));

    // Encoded sizes: literal 9, int32 5, uint64 9, char 2, which gives 25.
    line << "lit" << int32_t{1} << uint64_t{2} << 'c';  // 9 + 5 + 9 + 2
    EXPECT_EQ(kHeader + 25, A::bytes_used(line));

    // A std::string costs its length plus 2, so 160 characters bring 37 + 25 + 162 to exactly 224.
    line << std::string(224 - kHeader - 25 - 2, 'x');  // exactly full
    EXPECT_EQ(224u, A::bytes_used(line));
    EXPECT_FALSE(A::on_heap(line));

    // Two more bytes give 226 > 224, so the record moves to the heap with the 512-byte minimum.
    line << 'y';
    EXPECT_TRUE(A::on_heap(line));
    EXPECT_EQ(512u, A::buffer_size(line));
    EXPECT_EQ(226u, A::bytes_used(line));

    // 284 characters plus 2 are 286, and 226 + 286 = 512.
    line << std::string(512 - 226 - 2, 'z');  // exactly full again
    EXPECT_EQ(512u, A::bytes_used(line));
    EXPECT_EQ(512u, A::buffer_size(line));
    // One byte over a full 512 doubles the block to 1024.
    line << 'w';
    EXPECT_EQ(1024u, A::buffer_size(line));

    // 514 + 3002 = 3516 exceeds 2048, so the block grows to exactly the bytes needed.
    line << std::string(3000, 'v');  // more than doubling gives
    EXPECT_EQ(514u + 3002u, A::buffer_size(line));
    EXPECT_EQ(514u + 3002u, A::bytes_used(line));

    std::string rendered = render(line);
    EXPECT_NE(std::string::npos,
              rendered.find("] lit12c" + std::string(224 - kHeader - 25 - 2, 'x') + "y" +
                            std::string(284, 'z') + "w" + std::string(3000, 'v') + "\n"));
}

TEST(LogLineTest, FirstHeapBlockIsTheLargerOf512AndTheRequiredSize) {
    // Traced: 37+302=339 gives 512; 37+602=639 exceeds 512; 37+187=224 fits inline; 37+188=225
    // needs the heap, so 512.
    const std::pair<size_t, size_t> cases[] = {{300, 512}, {600, 639}, {185, 224}, {186, 512}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        LogLine line(LogLevel::INFO, "f", "g", 1);
        line << std::string(c.first, 'a');
        EXPECT_EQ(c.second, A::buffer_size(line));
        EXPECT_EQ(kHeader + c.first + 2, A::bytes_used(line));
        EXPECT_EQ(c.second != 224, A::on_heap(line));
    }
}

TEST(LogLineTest, MovedRecordRendersAsTheOriginal) {
    for (size_t text : {10u, 600u}) {
        SCOPED_TRACE(text);
        LogLine original = fixed_record(LogLevel::WARN);
        original << "n=" << int64_t{-9} << ' ' << std::string(text, 'q');
        const std::string expected = render(original);

        LogLine moved(std::move(original));
        EXPECT_EQ(expected, render(moved));

        // Null file and function pointers are accepted because the record is only a move target
        // here.
        LogLine assigned(LogLevel::INFO, nullptr, nullptr, 0);
        assigned << std::string(700, 'o');  // its own heap block is released
        assigned = std::move(moved);
        EXPECT_EQ(expected, render(assigned));
        // 600 characters force a heap block and 10 fit inline, so after the move the buffer kind
        // follows the source.
        EXPECT_EQ(text > 200, A::on_heap(assigned));
    }
}

}  // namespace
}  // namespace asynclog
