#include "log/logger.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "log_test_util.h"

namespace asynclog {
namespace {

using A = LogLineTestAccess;
using logtest::read_lines;
using logtest::TempDir;
using logtest::utc_date;

LogLine numbered(int64_t n) {
    LogLine line(LogLevel::INFO, "f", "g", 1);
    line << n;
    return line;
}

std::string log_path(const TempDir& dir, const std::string& base, uint32_t n = 0) {
    return dir.file(base + "." + utc_date() + ".log." + std::to_string(n));
}

// Parses "... t=<thread> i=<index>" lines into per-thread sequences.
std::map<int, std::vector<int>> sequences(const std::vector<std::string>& lines) {
    std::map<int, std::vector<int>> seq;
    for (const auto& l : lines) {
        size_t t = l.find("] t=");
        if (t == std::string::npos) continue;
        int thread = std::stoi(l.substr(t + 4));
        int index = std::stoi(l.substr(l.find(" i=", t) + 3));
        seq[thread].push_back(index);
    }
    return seq;
}

void expect_complete_in_order(const std::map<int, std::vector<int>>& seq, int threads, int each) {
    ASSERT_EQ(static_cast<size_t>(threads), seq.size());
    for (const auto& s : seq) {
        ASSERT_EQ(static_cast<size_t>(each), s.second.size()) << "thread " << s.first;
        for (int i = 0; i < each; i++) {
            ASSERT_EQ(i, s.second[i]) << "thread " << s.first;
        }
    }
}

TEST(QueueBufferTest, FullBufferInstallsTheNextAndShrinksBackAfterReading) {
    QueueBuffer queue;
    EXPECT_EQ(1u, queue.buffer_count());
    for (int64_t i = 0; i < static_cast<int64_t>(Buffer::size); i++) queue.push(numbered(i));
    EXPECT_EQ(2u, queue.buffer_count());
    queue.push(numbered(Buffer::size));
    EXPECT_EQ(2u, queue.buffer_count());

    LogLine out(LogLevel::INFO, nullptr, nullptr, 0);
    for (int64_t i = 0; i <= static_cast<int64_t>(Buffer::size); i++) {
        ASSERT_TRUE(queue.try_pop(out));
        ASSERT_EQ(i, A::first_int64(out));
    }
    EXPECT_FALSE(queue.try_pop(out));
    EXPECT_EQ(1u, queue.buffer_count());

    // Records still queued are released with the queue.
    queue.push(numbered(1));
    LogLine big(LogLevel::INFO, "f", "g", 1);
    big << std::string(1000, 'b');
    queue.push(std::move(big));
}

TEST(QueueBufferTest, HundredThousandRecordsFromSeveralThreadsKeepTheirOrder) {
    constexpr int kThreads = 4;
    constexpr int kEach = 25000;
    QueueBuffer queue;
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; t++) {
        producers.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kEach; i++) queue.push(numbered(int64_t{t} << 32 | i));
        });
    }
    go = true;

    std::map<int, std::vector<int>> seq;
    size_t max_buffers = 0;
    LogLine out(LogLevel::INFO, nullptr, nullptr, 0);
    for (int received = 0; received < kThreads * kEach;) {
        if (queue.try_pop(out)) {
            const int64_t v = A::first_int64(out);
            seq[static_cast<int>(v >> 32)].push_back(static_cast<int>(v & 0xffffffff));
            received++;
        } else {
            max_buffers = std::max(max_buffers, queue.buffer_count());
            std::this_thread::yield();
        }
    }
    for (auto& p : producers) p.join();
    EXPECT_FALSE(queue.try_pop(out));
    expect_complete_in_order(seq, kThreads, kEach);
    EXPECT_LE(max_buffers, 5u);
    EXPECT_EQ(1u, queue.buffer_count());
}

TEST(RingBufferTest, FullRingOverwritesTheOldestRecord) {
    RingBuffer ring(4096);
    for (int64_t i = 1; i <= 4097; i++) ring.push(numbered(i));
    LogLine out(LogLevel::INFO, nullptr, nullptr, 0);
    ASSERT_TRUE(ring.try_pop(out));
    EXPECT_EQ(4097, A::first_int64(out));
    for (int64_t i = 2; i <= 4096; i++) {
        ASSERT_TRUE(ring.try_pop(out));
        ASSERT_EQ(i, A::first_int64(out));
    }
    EXPECT_FALSE(ring.try_pop(out));
}

TEST(RingBufferTest, ConcurrentProducersAndReader) {
    RingBuffer ring(4096);
    std::atomic<int> done{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; t++) {
        producers.emplace_back([&] {
            for (int64_t i = 0; i < 20000; i++) ring.push(numbered(i));
            done++;
        });
    }
    LogLine out(LogLevel::INFO, nullptr, nullptr, 0);
    int popped = 0;
    while (done.load() < 3) {
        if (ring.try_pop(out)) popped++;
    }
    for (auto& p : producers) p.join();
    while (ring.try_pop(out)) popped++;
    EXPECT_GT(popped, 0);
    EXPECT_LE(popped, 60000);
}

// Records from several threads through the macros, then a replacement: the
// old logger writes out everything it was given, the new one takes the rest.
TEST(LoggerTest, ReplacementLosesAndDuplicatesNothing) {
    TempDir dir;
    constexpr int kThreads = 4;
    constexpr int kEach = 25000;
    initialize(GuaranteedLogger(), dir.path(), "first", 100);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; i++) LOG_INFO << "t=" << t << " i=" << i;
        });
    }
    for (auto& th : threads) th.join();

    initialize(GuaranteedLogger(), dir.path(), "second", 100);
    const int line = __LINE__ + 1;
    LOG_WARN << "t=" << 7 << " i=" << 0 << ' ' << std::string("after");

    const auto first = read_lines(log_path(dir, "first"));
    EXPECT_EQ(static_cast<size_t>(kThreads * kEach), first.size());
    expect_complete_in_order(sequences(first), kThreads, kEach);

    initialize(GuaranteedLogger(), dir.path(), "third", 100);
    const auto second = read_lines(log_path(dir, "second"));
    ASSERT_EQ(1u, second.size());
    EXPECT_NE(std::string::npos,
              second[0].find(std::string("[WARN][") + std::to_string(pthread_self()) + "][" +
                             __FILE__ + ":TestBody:" + std::to_string(line) +
                             "] t=7 i=0 after"))
        << second[0];
}

// Threads log numbered lines without pause while the logger is replaced
// again and again, under the same name and under others: every line lands
// exactly once, and each thread's lines keep their order within every file.
// A few rounds, since whether a replacement meets a hand-over in flight
// depends on timing.
TEST(LoggerTest, ReplacementWhileThreadsLog) {
    TempDir dir;
    constexpr int kRounds = 3;
    constexpr int kThreads = 4;
    constexpr int kEach = 10000;
    constexpr int kMinReplacements = 10;
    const char* const names[] = {"a", "a", "b", "a", "c", "c", "b"};
    initialize(GuaranteedLogger(), dir.path(), "a", 100);

    int replacements = 0;
    for (int round = 0; round < kRounds; round++) {
        std::atomic<int> running{kThreads};
        std::vector<std::thread> threads;
        for (int t = round * kThreads; t < (round + 1) * kThreads; t++) {
            threads.emplace_back([t, &running] {
                for (int i = 0; i < kEach; i++) LOG_INFO << "t=" << t << " i=" << i;
                running--;
            });
        }
        for (int r = 0; running.load() > 0 || r < kMinReplacements; r++) {
            initialize(GuaranteedLogger(), dir.path(), names[replacements++ % 7], 100);
        }
        for (auto& th : threads) th.join();
    }
    initialize(GuaranteedLogger(), dir.path(), "last", 100);

    std::map<int, std::vector<int>> all;
    for (const auto& file : dir.files()) {
        for (const auto& s : sequences(read_lines(dir.file(file)))) {
            for (size_t k = 1; k < s.second.size(); k++) {
                ASSERT_LT(s.second[k - 1], s.second[k]) << file << " thread " << s.first;
            }
            auto& seen = all[s.first];
            seen.insert(seen.end(), s.second.begin(), s.second.end());
        }
    }
    for (auto& s : all) std::sort(s.second.begin(), s.second.end());
    expect_complete_in_order(all, kRounds * kThreads, kEach);
}

TEST(LoggerTest, SameNameReplacementAppendsToTheSameFile) {
    TempDir dir;
    initialize(GuaranteedLogger(), dir.path(), "app", 10);
    for (int i = 0; i < 1000; i++) LOG_INFO << "t=" << 0 << " i=" << i;
    initialize(GuaranteedLogger(), dir.path(), "app", 10);
    for (int i = 1000; i < 2000; i++) LOG_INFO << "t=" << 0 << " i=" << i;
    initialize(GuaranteedLogger(), dir.path(), "other", 10);
    expect_complete_in_order(sequences(read_lines(log_path(dir, "app"))), 1, 2000);
}

TEST(LoggerTest, LevelFilterSkipsRecordAndArguments) {
    TempDir dir;
    initialize(GuaranteedLogger(), dir.path(), "level", 10);
    EXPECT_TRUE(is_logged(LogLevel::INFO));
    EXPECT_TRUE(is_logged(LogLevel::WARN));
    EXPECT_TRUE(is_logged(LogLevel::CRIT));

    int evaluated = 0;
    auto count = [&evaluated] { return ++evaluated; };
    set_log_level(LogLevel::CRIT);
    EXPECT_FALSE(is_logged(LogLevel::INFO));
    EXPECT_FALSE(is_logged(LogLevel::WARN));
    EXPECT_TRUE(is_logged(LogLevel::CRIT));
    LOG_INFO << "info " << count();
    LOG_WARN << "warn " << count();
    LOG_CRIT << "crit " << count();
    set_log_level(LogLevel::INFO);
    EXPECT_EQ(1, evaluated);

    initialize(GuaranteedLogger(), dir.path(), "other", 10);
    const auto lines = read_lines(log_path(dir, "level"));
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("[CRIT]"));
    EXPECT_NE(std::string::npos, lines[0].find("] crit 1"));
}

TEST(LoggerTest, ZeroRollSizeIsRaisedToOneMebibyte) {
    TempDir dir;
    initialize(GuaranteedLogger(), dir.path(), "zero", 0);
    for (int i = 0; i < 3; i++) LOG_INFO << "t=0 i=" << i;
    initialize(GuaranteedLogger(), dir.path(), "other", 10);
    EXPECT_EQ(3u, read_lines(log_path(dir, "zero")).size());
    EXPECT_FALSE(dir.files().count("zero." + utc_date() + ".log.1"));
}

TEST(LoggerTest, RingLoggerOfSizeZeroWritesRecords) {
    TempDir dir;
    initialize(NonGuaranteedLogger(0), dir.path(), "ring", 10);
    for (int i = 0; i < 100; i++) LOG_INFO << "t=" << 0 << " i=" << i;
    initialize(GuaranteedLogger(), dir.path(), "other", 10);
    expect_complete_in_order(sequences(read_lines(log_path(dir, "ring"))), 1, 100);
}

TEST(LoggerTest, MissingDirectoryLosesLinesWithoutCrashing) {
    TempDir dir;
    const std::string missing = dir.path() + "/missing";
    testing::internal::CaptureStderr();
    initialize(GuaranteedLogger(), missing, "app", 10);
    for (int i = 0; i < 100; i++) LOG_CRIT << "lost " << i;
    initialize(GuaranteedLogger(), dir.path(), "other", 10);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("open log directory " + missing + " failed 2[No such file or directory]\n" +
                  "open log file " + missing + "/app." + utc_date() +
                  ".log.0 failed: No such file or directory; lines are lost until writing works "
                  "again\n",
              err);
}

}  // namespace
}  // namespace asynclog
