#include "log/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <new>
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

// Replacing the logger does not wait for the replaced one's queue; a test
// that reads the files waits for the lines instead (giving up only if no
// line is written for this long).
constexpr std::chrono::minutes kStallLimit(1);

void replace_and_write_out(const TempDir& dir, const std::string& name, uint32_t roll_mb) {
    initialize(GuaranteedLogger(), dir.path(), name, roll_mb);
    write_out_queued(kStallLimit);
}

// While alive, allocating a new queue Buffer fails.
struct FailedBufferAllocations {
    FailedBufferAllocations() { fail_buffer_allocation_for_testing = true; }
    ~FailedBufferAllocations() { fail_buffer_allocation_for_testing = false; }
};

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

// Every file of `dir` keeps each thread's lines in order; over all files,
// thread t's lines are 0 to counts[t]-1, each exactly once.
void expect_each_line_once_in_order_within_files(const TempDir& dir,
                                                 const std::vector<int>& counts) {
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
    ASSERT_EQ(counts.size(), all.size());
    for (auto& s : all) {
        std::sort(s.second.begin(), s.second.end());
        const int count = counts.at(static_cast<size_t>(s.first));
        ASSERT_EQ(static_cast<size_t>(count), s.second.size()) << "thread " << s.first;
        for (int i = 0; i < count; i++) ASSERT_EQ(i, s.second[i]) << "thread " << s.first;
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

// The write that completes a buffer cannot allocate the next: its record is
// stored all the same, and the installation is left to the next hand-over,
// which gets std::bad_alloc (its record not taken) while memory stays short
// and installs the buffer once memory is back.
TEST(QueueBufferTest, FailedBufferAllocationIsRetriedByTheNextHandover) {
    QueueBuffer queue;
    {
        FailedBufferAllocations failing;
        for (int64_t i = 0; i < static_cast<int64_t>(Buffer::size); i++) {
            ASSERT_NO_THROW(queue.push(numbered(i))) << i;
        }
        EXPECT_EQ(1u, queue.buffer_count());
        for (int k = 0; k < 3; k++) EXPECT_THROW(queue.push(numbered(-1)), std::bad_alloc);
        EXPECT_EQ(1u, queue.buffer_count());
    }
    queue.push(numbered(Buffer::size));
    EXPECT_EQ(2u, queue.buffer_count());

    LogLine out(LogLevel::INFO, nullptr, nullptr, 0);
    for (int64_t i = 0; i <= static_cast<int64_t>(Buffer::size); i++) {
        ASSERT_TRUE(queue.try_pop(out));
        ASSERT_EQ(i, A::first_int64(out));
    }
    EXPECT_FALSE(queue.try_pop(out));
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

    replace_and_write_out(dir, "second", 100);
    const int line = __LINE__ + 1;
    LOG_WARN << "t=" << 7 << " i=" << 0 << ' ' << std::string("after");

    const auto first = read_lines(log_path(dir, "first"));
    EXPECT_EQ(static_cast<size_t>(kThreads * kEach), first.size());
    expect_complete_in_order(sequences(first), kThreads, kEach);

    replace_and_write_out(dir, "third", 100);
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
    replace_and_write_out(dir, "last", 100);
    expect_each_line_once_in_order_within_files(dir, std::vector<int>(kRounds * kThreads, kEach));
}

// A host's threads log at a steady pace (10 lines, then a pause) while the
// module's logger is replaced 40 times, 3 ms apart, under the same name and
// under others.  A replacement returns while the replaced logger still
// writes out its queue (it waits only once the bound of such loggers is
// reached, for the oldest); every line lands exactly once, and each thread's
// lines keep their order within every file.
TEST(LoggerTest, SteadyLoggingThroughFortyReplacements) {
    TempDir dir;
    constexpr int kThreads = 8;
    constexpr int kReplacements = 40;
    const char* const names[] = {"a", "a", "b", "a", "c"};
    initialize(GuaranteedLogger(), dir.path(), "a", 100);

    std::atomic<bool> stop{false};
    std::vector<int> counts(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &stop, &counts] {
            int i = 0;
            while (!stop.load()) {
                for (int k = 0; k < 10; k++, i++) LOG_INFO << "t=" << t << " i=" << i;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            counts[t] = i;
        });
    }
    for (int r = 0; r < kReplacements; r++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        initialize(GuaranteedLogger(), dir.path(), names[r % 5], 100);
    }
    stop = true;
    for (auto& th : threads) th.join();
    replace_and_write_out(dir, "last", 100);
    expect_each_line_once_in_order_within_files(dir, counts);
}

// The replaced logger's file is a pipe that nobody reads yet, so its writer
// thread blocks with lines still queued: a replacement returns all the same,
// and the new logger, writing to the same pipe, starts only after the old
// one has written out everything.  The new one opens the pipe only then
// (that is when it picks its file), so for a moment no writer holds it: the
// reader sees an end there and waits for the next writer.
TEST(LoggerTest, ReplacementDoesNotWaitForTheReplacedLoggersQueue) {
    TempDir dir;
    const std::string path = log_path(dir, "app");
    ASSERT_EQ(0, mkfifo(path.c_str(), 0644));
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_LE(0, reader);
    const int capacity = fcntl(reader, F_GETPIPE_SZ);
    ASSERT_LT(0, capacity);
    const std::string pad(100, 'p');
    // More than the pipe holds, whose lines are longer than the pad.
    const int each = 2 * capacity / static_cast<int>(pad.size());

    initialize(GuaranteedLogger(), dir.path(), "app", 100);
    for (int i = 0; i < each; i++) LOG_INFO << "t=0 i=" << i << ' ' << pad;
    initialize(GuaranteedLogger(), dir.path(), "app", 100);
    for (int i = each; i < 2 * each; i++) LOG_INFO << "t=0 i=" << i << ' ' << pad;
    initialize(GuaranteedLogger(), dir.path(), "other", 100);

    std::string text;
    for (size_t lines = 0; lines < static_cast<size_t>(2 * each);) {
        pollfd pfd = {reader, POLLIN, 0};
        ASSERT_EQ(1, poll(&pfd, 1, -1));
        char buf[65536];
        const ssize_t n = read(reader, buf, sizeof(buf));
        if (n == 0) {
            // No writer at the moment; poll would report the end at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        ASSERT_LT(0, n) << "reading the pipe failed with " << lines << " lines read";
        text.append(buf, static_cast<size_t>(n));
        lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    close(reader);
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(text.substr(at, end - at));
    }
    expect_complete_in_order(sequences(lines), 1, 2 * each);
}

// Entries of a /proc directory: the process's threads or open descriptors.
size_t proc_entries(const char* path) {
    size_t n = 0;
    if (DIR* d = opendir(path)) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') n++;
        }
        closedir(d);
    }
    return n;
}

// A host calls `initialize` again and again while the replaced loggers
// cannot write out: the first one's file is a pipe that nobody reads yet, and
// every later logger writes only after its predecessor.  Each replaced logger
// keeps its writer thread, its open file and its queue until it has written
// out, so once a few are still writing a replacement waits for the oldest.
// Right after each replacement the threads, descriptors and queue buffers in
// use stay within that bound; the pipe is read only once a replacement waits.
TEST(LoggerTest, ReplacedLoggersStillWritingAreBounded) {
    TempDir piped;  // the first logger's file is a pipe
    TempDir dir;    // the replacements' files
    constexpr int kReplacements = 3 * static_cast<int>(kMaxReplacedWritingOut);
    constexpr int kEach = 100;

    // One logger, idle, and no replaced one left: the base.
    replace_and_write_out(dir, "start", 100);
    const std::string path = log_path(piped, "piped");
    ASSERT_EQ(0, mkfifo(path.c_str(), 0644));
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_LE(0, reader);
    const int capacity = fcntl(reader, F_GETPIPE_SZ);
    ASSERT_LT(0, capacity);
    const std::string pad(100, 'p');
    const int piped_lines = 2 * capacity / static_cast<int>(pad.size());  // more than it holds
    const size_t base_threads = proc_entries("/proc/self/task");
    const size_t base_fds = proc_entries("/proc/self/fd");
    const size_t base_buffers = buffers_alive();

    initialize(GuaranteedLogger(), piped.path(), "piped", 100);
    for (int i = 0; i < piped_lines; i++) LOG_INFO << "t=0 i=" << i << ' ' << pad;

    // What the process holds right after each replacement.
    size_t max_threads = 0;
    size_t max_fds = 0;
    size_t max_buffers = 0;
    std::atomic<bool> done{false};
    std::thread replacer([&] {
        const char* const names[] = {"a", "b"};
        for (int r = 0; r < kReplacements; r++) {
            initialize(GuaranteedLogger(), dir.path(), names[r % 2], 100);
            max_threads = std::max(max_threads, proc_entries("/proc/self/task"));
            max_fds = std::max(max_fds, proc_entries("/proc/self/fd"));
            max_buffers = std::max(max_buffers, buffers_alive());
            for (int i = 0; i < kEach; i++) LOG_INFO << "t=0 i=" << r * kEach + i;
        }
        done = true;
    });
    while (!done.load() && replacements_waited() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Let the first logger write out: read the pipe until it is closed.
    const std::string text = logtest::read_until_closed(reader);
    close(reader);
    replacer.join();
    replace_and_write_out(dir, "last", 100);

    // The base held one logger; at most the bound of replaced ones and the
    // current one may be alive, beside the replacing thread (and a writer
    // thread that has been joined but not yet left the thread list).
    const size_t loggers = kMaxReplacedWritingOut + 1;
    EXPECT_LE(max_threads, base_threads - 1 + loggers + 1 + 1);
    EXPECT_LE(max_fds, base_fds - 1 + loggers);
    EXPECT_LE(max_buffers, base_buffers - 1 + loggers);

    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(text.substr(at, end - at));
    }
    expect_complete_in_order(sequences(lines), 1, piped_lines);
    expect_each_line_once_in_order_within_files(dir, {kReplacements * kEach});
}

// Logging threads meet a queue whose next buffer cannot be allocated: each
// hand-over from then on either stores its record or fails with
// std::bad_alloc, and none waits for ever.  Once memory is back, the next
// hand-over installs the buffer, and a replacement does not block.
TEST(LoggerTest, FailedBufferAllocationLeavesNoThreadWaiting) {
    TempDir dir;
    constexpr int kThreads = 4;
    constexpr int kEach = 9000;  // together more than one buffer (32768) holds
    initialize(GuaranteedLogger(), dir.path(), "short", 100);
    std::vector<std::vector<int>> taken(kThreads);
    {
        FailedBufferAllocations failing;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([t, &taken] {
                for (int i = 0; i < kEach; i++) {
                    try {
                        LOG_INFO << "t=" << t << " i=" << i;
                        taken[t].push_back(i);
                    } catch (const std::bad_alloc&) {
                    }
                }
            });
        }
        for (auto& th : threads) th.join();
        // A new logger's first buffer cannot be allocated either: the
        // replacement fails and the logger in place stays.
        EXPECT_THROW(initialize(GuaranteedLogger(), dir.path(), "never", 100), std::bad_alloc);
    }
    size_t stored = 0;
    for (const auto& t : taken) stored += t.size();
    EXPECT_EQ(static_cast<size_t>(Buffer::size), stored);  // the first buffer, then nothing

    for (int t = 0; t < kThreads; t++) {
        LOG_INFO << "t=" << t << " i=" << kEach;
        taken[t].push_back(kEach);
    }
    initialize(GuaranteedLogger(), dir.path(), "replaced", 100);
    for (int t = 0; t < kThreads; t++) LOG_INFO << "t=" << t << " i=" << kEach + 1;
    replace_and_write_out(dir, "last", 100);

    std::map<int, std::vector<int>> expected;
    for (int t = 0; t < kThreads; t++) expected[t] = taken[t];
    EXPECT_EQ(expected, sequences(read_lines(log_path(dir, "short"))));
    std::map<int, std::vector<int>> after;
    for (int t = 0; t < kThreads; t++) after[t] = {kEach + 1};
    EXPECT_EQ(after, sequences(read_lines(log_path(dir, "replaced"))));
    EXPECT_FALSE(dir.files().count("never." + utc_date() + ".log.0"));
}

// The numbered files of one name, read in number order, as one sequence of
// lines; each file must end with the first line that took it over the roll
// size (no file goes on past it).
std::vector<std::string> lines_in_number_order(const TempDir& dir, const std::string& base,
                                               size_t roll_bytes) {
    std::vector<std::string> all;
    const std::string prefix = base + "." + utc_date() + ".log.";
    size_t files = 0;
    for (uint32_t n = 0; dir.files().count(prefix + std::to_string(n)); n++, files++) {
        const std::string name = prefix + std::to_string(n);
        const std::vector<std::string> lines = read_lines(dir.file(name));
        size_t size = 0;
        for (size_t k = 0; k < lines.size(); k++) {
            EXPECT_LE(size, roll_bytes) << name << " goes on past its roll line, at line " << k
                                        << ": " << lines[k];
            size += lines[k].size() + 1;
        }
        all.insert(all.end(), lines.begin(), lines.end());
    }
    size_t named = 0;
    for (const auto& f : dir.files()) named += f.compare(0, prefix.size(), prefix) == 0;
    EXPECT_EQ(files, named) << "the numbers of " << base << " have a gap";
    return all;
}

// A logger replaced under its own name while it still has files' worth of
// lines queued: the replaced one writes them out, rolling on, and only then
// does the new one pick its file.  The replaced logger is held back without
// timing: the logger before it writes into a pipe that nobody reads yet,
// and each logger writes only after the one it replaced.
TEST(LoggerTest, SameNameReplacementWhileTheReplacedOneRollsOn) {
    TempDir piped;
    TempDir dir;
    const std::string path = log_path(piped, "piped");
    ASSERT_EQ(0, mkfifo(path.c_str(), 0644));
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_LE(0, reader);
    const int capacity = fcntl(reader, F_GETPIPE_SZ);
    ASSERT_LT(0, capacity);
    const std::string pad(100, 'p');
    initialize(GuaranteedLogger(), piped.path(), "piped", 100);
    for (int i = 0; i < 2 * capacity / static_cast<int>(pad.size()); i++) {
        LOG_INFO << "t=0 i=" << i << ' ' << pad;
    }

    constexpr int kThreads = 4;
    constexpr int kEach = 10000;  // per thread and logger: about 6 MiB in all
    auto log_from_threads = [&](int first) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([t, first, &pad] {
                for (int i = first; i < first + kEach; i++) {
                    LOG_INFO << "t=" << t << " i=" << i << ' ' << pad;
                }
            });
        }
        for (auto& th : threads) th.join();
    };
    initialize(GuaranteedLogger(), dir.path(), "app", 1);
    log_from_threads(0);
    initialize(GuaranteedLogger(), dir.path(), "app", 1);
    log_from_threads(kEach);

    logtest::read_until_closed(reader);
    close(reader);
    replace_and_write_out(dir, "last", 1);

    const std::vector<std::string> lines = lines_in_number_order(dir, "app", 1u << 20);
    EXPECT_LT(4u, dir.files().size());
    expect_complete_in_order(sequences(lines), kThreads, 2 * kEach);
}

TEST(LoggerTest, SameNameReplacementAppendsToTheSameFile) {
    TempDir dir;
    initialize(GuaranteedLogger(), dir.path(), "app", 10);
    for (int i = 0; i < 1000; i++) LOG_INFO << "t=" << 0 << " i=" << i;
    initialize(GuaranteedLogger(), dir.path(), "app", 10);
    for (int i = 1000; i < 2000; i++) LOG_INFO << "t=" << 0 << " i=" << i;
    replace_and_write_out(dir, "other", 10);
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

    replace_and_write_out(dir, "other", 10);
    const auto lines = read_lines(log_path(dir, "level"));
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("[CRIT]"));
    EXPECT_NE(std::string::npos, lines[0].find("] crit 1"));
}

TEST(LoggerTest, ZeroRollSizeIsRaisedToOneMebibyte) {
    TempDir dir;
    initialize(GuaranteedLogger(), dir.path(), "zero", 0);
    for (int i = 0; i < 3; i++) LOG_INFO << "t=0 i=" << i;
    replace_and_write_out(dir, "other", 10);
    EXPECT_EQ(3u, read_lines(log_path(dir, "zero")).size());
    EXPECT_FALSE(dir.files().count("zero." + utc_date() + ".log.1"));
}

TEST(LoggerTest, RingLoggerOfSizeZeroWritesRecords) {
    TempDir dir;
    initialize(NonGuaranteedLogger(0), dir.path(), "ring", 10);
    for (int i = 0; i < 100; i++) LOG_INFO << "t=" << 0 << " i=" << i;
    replace_and_write_out(dir, "other", 10);
    expect_complete_in_order(sequences(read_lines(log_path(dir, "ring"))), 1, 100);
}

TEST(LoggerTest, MissingDirectoryLosesLinesWithoutCrashing) {
    TempDir dir;
    const std::string missing = dir.path() + "/missing";
    testing::internal::CaptureStderr();
    initialize(GuaranteedLogger(), missing, "app", 10);
    for (int i = 0; i < 100; i++) LOG_CRIT << "lost " << i;
    replace_and_write_out(dir, "other", 10);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("open log directory " + missing + " failed 2[No such file or directory]\n" +
                  "open log file " + missing + "/app." + utc_date() +
                  ".log.0 failed: No such file or directory; lines are lost until writing works "
                  "again\n",
              err);
}

}  // namespace
}  // namespace asynclog
