// The module's logger: any thread hands finished records over without waiting
// for the file; one writer thread per logger writes them out in order.
//
// Every loaded module (each plug-in library, the verification program) has
// its own globals below, so it has one logger at a time of its own.
// `initialize` may replace the logger while other threads hand records over:
// a record lands in the logger that was current when it was handed over, and
// the replaced logger is destroyed (its queue written out) only once no
// hand-over can still reach it; the new one starts writing after that, so
// that one thread's records keep their order even when both loggers write
// to the same file.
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
// writes its first line.  Calls are serialised.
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

// Waits, at most `limit`, until the module's logger has written out what was
// handed over before the call.  For a process about to stop.
void write_out_queued(std::chrono::milliseconds limit);

// ---------------------------------------------------------------------------
// Buffers between the logging threads and the writer thread.

class BufferBase {
public:
    virtual ~BufferBase() = default;
    virtual void push(LogLine&& logline) = 0;
    // Writer thread only; true when a record was moved into `logline`.
    virtual bool try_pop(LogLine& logline) = 0;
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
class QueueBuffer : public BufferBase {
public:
    QueueBuffer();
    ~QueueBuffer() override;
    QueueBuffer(const QueueBuffer&) = delete;
    QueueBuffer& operator=(const QueueBuffer&) = delete;

    void push(LogLine&& logline) override;
    bool try_pop(LogLine& logline) override;

    // Number of Buffers in the chain (for tests and benchmarks).
    size_t buffer_count();

private:
    void setup_next_write_buffer();
    Buffer* get_next_read_buffer();

    std::queue<std::unique_ptr<Buffer>> m_buffers;
    std::atomic<Buffer*> m_current_write_buffer;
    Buffer* m_current_read_buffer;
    // Producers' counter and the writer thread's index on lines of their own:
    // the writer advances its index with every record.
    alignas(64) std::atomic<unsigned int> m_write_index;
    std::atomic_flag m_flag = ATOMIC_FLAG_INIT;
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
    // thread, which writes nothing before start_writing().
    Logger(NonGuaranteedLogger ngl, const std::string& log_directory,
           const std::string& log_file_name, uint32_t log_file_roll_size_mb);
    Logger(GuaranteedLogger gl, const std::string& log_directory,
           const std::string& log_file_name, uint32_t log_file_roll_size_mb);
    // Writes out every record still queued, then closes the file.
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Any thread.
    void add(LogLine&& logline);

    // Lets the writer thread write; records added before are kept queued.
    void start_writing();

    // Waits, at most `limit`, until the writer thread has found the queue
    // empty after this call began (returns at once on the writer thread).
    void wait_written(std::chrono::milliseconds limit);

private:
    enum class State : uint32_t { INIT = 0, READY = 1, SHUTDOWN = 2 };

    Logger(std::unique_ptr<BufferBase> buffer_base, const std::string& log_directory,
           const std::string& log_file_name, uint32_t log_file_roll_size_mb);

    void pop();

    std::atomic<State> m_state;
    std::unique_ptr<BufferBase> m_buffer_base;
    FileWriter m_file_writer;
    // Times the writer thread found nothing to write.
    std::atomic<unsigned int> m_empty_polls{0};
    std::thread m_thread;
};

}  // namespace asynclog
