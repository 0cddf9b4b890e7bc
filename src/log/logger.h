// The module's logger: any thread hands finished records over without waiting
// for the file; one writer thread per logger writes them out in order.
//
// Every loaded module (each plug-in library, the verification program) has
// its own globals below, so it has one logger at a time of its own.
// `initialize` may replace the logger while other threads hand records over:
// a record lands in the logger that was current when it was handed over.
// The replaced logger writes out its queue in the background (`initialize`
// does not wait for it); the new one starts writing only after that, so that
// one thread's records keep their order even when both loggers write to the
// same file.  Only then does the new one pick its file, too (today's highest
// number of its name): the replaced one may roll on to further files while
// it writes out, and the files of one name, read in number order, keep every
// thread's records in order, each file ending with the record that took it
// over the roll size.  Replaced loggers still writing out form a chain, each waiting
// for the one before; the chain holds at most kMaxReplacedWritingOut of them
// (a writer thread, an open file and a queue each).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <queue>
#include <string>
#include <thread>

#include "log/file_writer.h"
#include "log/log_line.h"

namespace asynclog {

// Selects the never-dropping QueueBuffer.
struct GuaranteedLogger {};

// Selects the RingBuffer of the given size, which overwrites unread records.
struct NonGuaranteedLogger {
    explicit NonGuaranteedLogger(uint32_t ring_buffer_size_mb_)
        : ring_buffer_size_mb(ring_buffer_size_mb_) {}
    uint32_t ring_buffer_size_mb;
};

class Logger;

// Minimum level that is logged (INFO, i.e. everything, until raised).
extern std::atomic<unsigned int> loglevel;
extern std::atomic<Logger*> atomic_logger;
extern std::unique_ptr<Logger> owned_logger;

// Starts a new logger and makes it the module's logger; the previous one
// writes out everything it was given and closes its file before the new one
// writes its first line.  Returns without waiting for that: the previous
// logger's queue is written out by its own writer thread, and the module's
// teardown at unload or exit waits for all of it.  Only when
// kMaxReplacedWritingOut replaced loggers are still writing out does it first
// wait for the oldest of them to finish (which takes as long as writing its
// queue).  Calls are serialised.
void initialize(GuaranteedLogger gl, const std::string& log_directory,
                const std::string& log_file_name, uint32_t log_file_roll_size_mb);
void initialize(NonGuaranteedLogger ngl, const std::string& log_directory,
                const std::string& log_file_name, uint32_t log_file_roll_size_mb);

inline bool is_logged(LogLevel level) {
    return static_cast<unsigned int>(level) >= loglevel.load(std::memory_order_relaxed);
}

void set_log_level(LogLevel level);

// `Handoff() == record` moves the record into the module's logger.  A record
// handed over while the module has no logger is dropped.
struct Handoff {
    bool operator==(LogLine& logline);
};

// Waits until what was handed over before the call (to the module's logger,
// or to a logger it replaced) is in the files, for as long as the writing
// makes progress: gives up once no line has been written for `stall_limit`
// (a hung disk).  With a RingBuffer, which drops and so cannot count, it waits
// at most until the writer has read one ring's worth of records after the
// call (or found the ring empty).  It does not hold up a replacement meanwhile.
// For a process about to stop, and for tests that read the files.  Returns at
// once on a writer thread.
void write_out_queued(std::chrono::milliseconds stall_limit);

// Queue Buffers (8 MiB each) of the module's loggers not yet freed: the
// memory held for queued records (for tests and benchmarks).
size_t buffers_alive();

// How many replaced loggers may still be writing out their queues: a
// replacement that finds this many waits for the oldest to finish, so that a
// host that replaces in a loop cannot take its threads, memory and
// descriptors.  Not fewer: while threads log a little faster than the file
// takes, each wait lets the current queue grow, and the waits grow by that
// factor every this many replacements.
constexpr unsigned int kMaxReplacedWritingOut = 16;

// Replacements so far that had to wait for a replaced logger to finish (for
// tests and benchmarks).
uint64_t replacements_waited();

// For tests: while true, allocating the record block of a new queue Buffer
// fails as if memory had run out.  Read only when a Buffer is allocated.
extern std::atomic<bool> fail_buffer_allocation_for_testing;

// ---------------------------------------------------------------------------
// Buffers between the logging threads and the writer thread.

class BufferBase {
public:
    virtual ~BufferBase() = default;
    virtual void push(LogLine&& logline) = 0;
    // Writer thread only; true when a record was moved into `logline`.
    virtual bool try_pop(LogLine& logline) = 0;
    // Records handed over so far, counted so that the writer's k-th record is
    // the k-th handed over; kUncounted when the buffer cannot tell (it drops).
    static constexpr uint64_t kUncounted = UINT64_MAX;
    virtual uint64_t handed_over() { return kUncounted; }
    // For a buffer that cannot count: the most records it holds at once.
    virtual uint64_t capacity() { return 0; }
};

// Busy-waiting scoped lock; held only for a few instructions.
class SpinLock {
public:
    explicit SpinLock(std::atomic_flag& flag) : m_flag(flag) {
        while (m_flag.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~SpinLock() { m_flag.clear(std::memory_order_release); }
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

private:
    std::atomic_flag& m_flag;
};

// One block of 32768 record slots (8 MiB).
class Buffer {
public:
    struct Item {
        explicit Item(LogLine&& logline_) : logline(std::move(logline_)) {}
        char padding[8];
        LogLine logline;
    };
    static_assert(sizeof(Item) == 256, "a slot takes 256 bytes");

    static constexpr size_t size = 32768;

    Buffer();
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // True when this write completed the buffer (the last of its 32768 to finish).
    bool push(LogLine&& logline, unsigned int write_index);
    // True when slot `read_index` held a record, now moved into `logline`.
    bool try_pop(LogLine& logline, unsigned int read_index);
    // True once all 32768 writes have finished; from then on no producer
    // touches the buffer.
    bool all_written() const;

private:
    Item* m_buffer;
    std::atomic<unsigned int> m_write_state[size + 1];
};

// Chain of Buffers: never drops a record; grows by one Buffer for every
// 32768 records not yet read and shrinks as the writer reads them.
//
// The producer whose write completes the write buffer installs the next one;
// producers that claim an index meanwhile wait for it.  When that allocation
// fails, the next producer to claim an index tries again (one at a time), so
// no producer waits for an installation that nobody is making.  A `push`
// either stores the record or throws std::bad_alloc with nothing stored.
class QueueBuffer : public BufferBase {
public:
    QueueBuffer();
    ~QueueBuffer() override;
    QueueBuffer(const QueueBuffer&) = delete;
    QueueBuffer& operator=(const QueueBuffer&) = delete;

    void push(LogLine&& logline) override;
    bool try_pop(LogLine& logline) override;
    uint64_t handed_over() override;

    // Number of Buffers in the chain (for tests and benchmarks).
    size_t buffer_count();

private:
    void setup_next_write_buffer();
    // After the write that completed the write buffer: installs the next, or
    // leaves the installation to the next producer when memory is short.
    void install_after_completed_write();
    // While the write buffer is full: waits for the next one, or installs it
    // when its installation failed; throws std::bad_alloc if that fails again.
    void wait_for_write_buffer();
    Buffer* get_next_read_buffer();

    std::queue<std::unique_ptr<Buffer>> m_buffers;
    std::atomic<Buffer*> m_current_write_buffer;
    Buffer* m_current_read_buffer;
    // Producers' counter and the writer thread's index on lines of their own:
    // the writer advances its index with every record.
    alignas(64) std::atomic<unsigned int> m_write_index;
    std::atomic_flag m_flag = ATOMIC_FLAG_INIT;
    // Buffers installed so far; under m_flag.
    uint64_t m_installed = 0;
    // The write buffer is full and installing its successor failed: the next
    // producer that takes this (true -> false) tries again.
    std::atomic<bool> m_install_failed{false};
    alignas(64) unsigned int m_read_index;
};

// Fixed ring of records; a push into an unread item overwrites it.
class RingBuffer : public BufferBase {
public:
    struct Item {
        Item() : flag(), written(0), logline(LogLevel::INFO, nullptr, nullptr, 0) {
            flag.clear(std::memory_order_relaxed);
        }
        std::atomic_flag flag;
        char written;
        char padding[6];
        LogLine logline;
    };
    static_assert(sizeof(Item) == 256, "an item takes 256 bytes");

    explicit RingBuffer(size_t size);
    ~RingBuffer() override;
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    void push(LogLine&& logline) override;
    bool try_pop(LogLine& logline) override;
    uint64_t capacity() override { return m_size; }

private:
    const size_t m_size;
    Item* m_ring;
    std::atomic<unsigned int> m_write_index;
    char pad[64];
    unsigned int m_read_index;
};

// ---------------------------------------------------------------------------

class Logger {
public:
    // Opens the first log file on the calling thread and starts the writer
    // thread, which writes nothing before start_writing().  With
    // `replacing` (a replaced logger may still be writing out) the first
    // file is picked by the writer thread instead, once the predecessor is
    // gone.
    Logger(NonGuaranteedLogger ngl, const std::string& log_directory,
           const std::string& log_file_name, uint32_t log_file_roll_size_mb,
           bool replacing = false);
    Logger(GuaranteedLogger gl, const std::string& log_directory,
           const std::string& log_file_name, uint32_t log_file_roll_size_mb,
           bool replacing = false);
    // Writes out every record still queued (after the predecessor's), then
    // closes the file.
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Any thread.
    void add(LogLine&& logline);

    // Lets the writer thread write; records added before are kept queued.
    // The writer thread first destroys `predecessor` (the logger this one
    // replaced, no longer reachable by hand-overs), which writes out its
    // queue, and only then writes its own records.
    void start_writing(std::unique_ptr<Logger> predecessor);

    // Waits until the records added before the call (and the predecessor's)
    // are written, as write_out_queued says, giving up once no writer thread
    // of the module has written a line for `stall_limit`.  The caller holds
    // a pin.
    void wait_written(std::chrono::milliseconds stall_limit);

    // While pinned, the logger is not freed (its destructor, having written
    // everything out, waits).  Taken while the logger cannot be handed on.
    void pin();
    void unpin();

private:
    enum class State : uint32_t { INIT = 0, READY = 1, SHUTDOWN = 2 };

    Logger(std::unique_ptr<BufferBase> buffer_base, const std::string& log_directory,
           const std::string& log_file_name, uint32_t log_file_roll_size_mb, bool replacing);

    void pop();

    std::atomic<State> m_state;
    std::unique_ptr<BufferBase> m_buffer_base;
    FileWriter m_file_writer;
    // Set before READY is stored; the writer thread destroys it first.
    std::unique_ptr<Logger> m_predecessor;
    // Set by the writer thread once the predecessor is gone: from then on
    // it writes this logger's records.
    std::atomic<bool> m_writing{false};
    // Records written, and times the writer thread found nothing to write.
    std::atomic<uint64_t> m_written{0};
    std::atomic<unsigned int> m_empty_polls{0};
    // Set by the writer thread once it has written out everything it will.
    std::atomic<bool> m_finished{false};
    std::atomic<unsigned int> m_pins{0};
    std::thread m_thread;
};

}  // namespace asynclog
