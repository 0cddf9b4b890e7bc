#include "log/logger.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>

#include "common/always_assert.h"

namespace asynclog {

std::atomic<unsigned int> loglevel{0};
std::atomic<Logger*> atomic_logger{nullptr};
std::unique_ptr<Logger> owned_logger;

namespace {

constexpr std::chrono::microseconds kIdleSleep(50);
constexpr uint32_t kRingItemsPerMb = 4096;
// How long a stopping process lets the writer catch up.
constexpr std::chrono::milliseconds kWriteOutBeforeAbort(1000);

// Hand-overs in progress, so that a replaced logger is destroyed only once
// none can still reach it.  Each thread counts on a stripe of its own (up to
// kStripes threads; beyond that threads share), in one of two phases.  A
// hand-over counts itself first and reads atomic_logger after; a
// replacement publishes the new logger first and then waits until both
// phases of every stripe have been seen at zero.  Either the hand-over saw
// the new logger, or the replacement sees its count and waits for it.
// Switching the phase before each wait sends new hand-overs to the other
// phase, so that a busy thread cannot keep a wait from ending.
//
// These live outside the loggers: a hand-over may count itself on a logger
// that is already being replaced.
constexpr unsigned int kStripes = 64;
struct alignas(64) Stripe {
    std::atomic<unsigned int> count[2];
};
Stripe handoff_stripes[kStripes];
std::atomic<unsigned int> handoff_phase{0};
std::atomic<unsigned int> next_stripe{0};

// Serialises replacements (and the module's teardown).
std::mutex replace_mutex;

// Counts the calling thread's hand-over for as long as it lives.
class HandoffScope {
public:
    HandoffScope()
        : m_count(handoff_stripes[thread_stripe()]
                      .count[handoff_phase.load(std::memory_order_relaxed) & 1]) {
        m_count.fetch_add(1, std::memory_order_seq_cst);
    }
    ~HandoffScope() { m_count.fetch_sub(1, std::memory_order_release); }
    HandoffScope(const HandoffScope&) = delete;
    HandoffScope& operator=(const HandoffScope&) = delete;

    // The logger to hand over to; it stays alive for the life of the scope.
    Logger* logger() const { return atomic_logger.load(std::memory_order_seq_cst); }

private:
    static unsigned int thread_stripe() {
        static thread_local const unsigned int stripe =
            next_stripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
        return stripe;
    }

    std::atomic<unsigned int>& m_count;
};

// After atomic_logger has changed: returns once no hand-over can still reach
// the logger it named before.
void wait_for_handoffs() {
    for (int round = 0; round < 2; round++) {
        const unsigned int phase = handoff_phase.fetch_add(1, std::memory_order_seq_cst) & 1;
        for (Stripe& stripe : handoff_stripes) {
            while (stripe.count[phase].load(std::memory_order_seq_cst) != 0) {
                std::this_thread::yield();
            }
        }
    }
}

void write_out_before_abort() { write_out_queued(kWriteOutBeforeAbort); }

// Makes `logger` (may be null) the module's logger; the one it replaces is
// destroyed once no hand-over can reach it, and only then does the new one
// start writing.  Called under replace_mutex.
void replace_logger(std::unique_ptr<Logger> logger) {
    Logger* const fresh = logger.get();
    std::unique_ptr<Logger> replaced = std::move(owned_logger);
    owned_logger = std::move(logger);
    atomic_logger.store(fresh, std::memory_order_seq_cst);
    wait_for_handoffs();
    replaced.reset();
    if (fresh != nullptr) fresh->start_writing();
}

template <typename Kind>
void start_logger(Kind kind, const std::string& log_directory, const std::string& log_file_name,
                  uint32_t log_file_roll_size_mb) {
    std::lock_guard<std::mutex> guard(replace_mutex);
    std::unique_ptr<Logger> logger(
        new Logger(kind, log_directory, log_file_name, log_file_roll_size_mb));
    replace_logger(std::move(logger));
    tovrin::before_abort.store(&write_out_before_abort, std::memory_order_release);
}

// At unload or process exit the module's logger writes out its queue and
// closes its file; a record handed over from then on is dropped instead of
// reaching a destroyed logger.  Defined after everything it uses, so that
// it is destroyed first.
struct LoggerTeardown {
    ~LoggerTeardown() {
        std::lock_guard<std::mutex> guard(replace_mutex);
        tovrin::before_abort.store(nullptr, std::memory_order_release);
        replace_logger(nullptr);
    }
} logger_teardown;

}  // namespace

// ---------------------------------------------------------------------------
// Front end

void initialize(GuaranteedLogger gl, const std::string& log_directory,
                const std::string& log_file_name, uint32_t log_file_roll_size_mb) {
    start_logger(gl, log_directory, log_file_name, log_file_roll_size_mb);
}

void initialize(NonGuaranteedLogger ngl, const std::string& log_directory,
                const std::string& log_file_name, uint32_t log_file_roll_size_mb) {
    start_logger(ngl, log_directory, log_file_name, log_file_roll_size_mb);
}

void set_log_level(LogLevel level) {
    loglevel.store(static_cast<unsigned int>(level), std::memory_order_release);
}

bool Handoff::operator==(LogLine& logline) {
    HandoffScope scope;
    if (Logger* logger = scope.logger()) logger->add(std::move(logline));
    return true;
}

void write_out_queued(std::chrono::milliseconds limit) {
    HandoffScope scope;
    if (Logger* logger = scope.logger()) logger->wait_written(limit);
}

// ---------------------------------------------------------------------------
// Buffer

Buffer::Buffer() : m_buffer(static_cast<Item*>(std::malloc(size * sizeof(Item)))) {
    if (m_buffer == nullptr) throw std::bad_alloc();
    for (size_t i = 0; i <= size; i++) m_write_state[i].store(0, std::memory_order_relaxed);
}

Buffer::~Buffer() {
    const unsigned int write_count = m_write_state[size].load(std::memory_order_seq_cst);
    for (size_t i = 0; i < write_count; i++) m_buffer[i].~Item();
    std::free(m_buffer);
}

bool Buffer::push(LogLine&& logline, unsigned int write_index) {
    new (&m_buffer[write_index]) Item(std::move(logline));
    m_write_state[write_index].store(1, std::memory_order_release);
    return m_write_state[size].fetch_add(1, std::memory_order_acq_rel) + 1 == size;
}

bool Buffer::try_pop(LogLine& logline, unsigned int read_index) {
    if (m_write_state[read_index].load(std::memory_order_acquire) == 0) return false;
    logline = std::move(m_buffer[read_index].logline);
    return true;
}

bool Buffer::all_written() const {
    return m_write_state[size].load(std::memory_order_acquire) == size;
}

// ---------------------------------------------------------------------------
// QueueBuffer

QueueBuffer::QueueBuffer()
    : m_current_write_buffer(nullptr),
      m_current_read_buffer(nullptr),
      m_write_index(0),
      m_read_index(0) {
    setup_next_write_buffer();
}

QueueBuffer::~QueueBuffer() = default;

void QueueBuffer::push(LogLine&& logline) {
    for (;;) {
        const unsigned int write_index = m_write_index.fetch_add(1, std::memory_order_acquire);
        if (write_index < Buffer::size) {
            Buffer* buffer = m_current_write_buffer.load(std::memory_order_acquire);
            if (buffer->push(std::move(logline), write_index)) setup_next_write_buffer();
            return;
        }
        // Full: the producer that completes this buffer installs the next.
        while (m_write_index.load(std::memory_order_acquire) >= Buffer::size) {
        }
    }
}

bool QueueBuffer::try_pop(LogLine& logline) {
    if (m_current_read_buffer == nullptr) m_current_read_buffer = get_next_read_buffer();
    Buffer* read_buffer = m_current_read_buffer;
    if (read_buffer == nullptr) return false;

    if (!read_buffer->try_pop(logline, m_read_index)) return false;

    m_read_index++;
    if (m_read_index == Buffer::size) {
        // The last producer may have stored its slot but not yet counted its
        // write; it touches the buffer until then.
        while (!read_buffer->all_written()) std::this_thread::yield();
        m_read_index = 0;
        m_current_read_buffer = nullptr;
        SpinLock spinlock(m_flag);
        m_buffers.pop();
    }
    return true;
}

size_t QueueBuffer::buffer_count() {
    SpinLock spinlock(m_flag);
    return m_buffers.size();
}

void QueueBuffer::setup_next_write_buffer() {
    std::unique_ptr<Buffer> next_write_buffer(new Buffer());
    m_current_write_buffer.store(next_write_buffer.get(), std::memory_order_release);
    SpinLock spinlock(m_flag);
    m_buffers.push(std::move(next_write_buffer));
    m_write_index.store(0, std::memory_order_release);
}

Buffer* QueueBuffer::get_next_read_buffer() {
    SpinLock spinlock(m_flag);
    return m_buffers.empty() ? nullptr : m_buffers.front().get();
}

// ---------------------------------------------------------------------------
// RingBuffer

RingBuffer::RingBuffer(size_t size)
    : m_size(size),
      m_ring(static_cast<Item*>(std::malloc(size * sizeof(Item)))),
      m_write_index(0),
      m_read_index(0) {
    if (m_ring == nullptr) throw std::bad_alloc();
    for (size_t i = 0; i < m_size; i++) new (&m_ring[i]) Item();
}

RingBuffer::~RingBuffer() {
    for (size_t i = 0; i < m_size; i++) m_ring[i].~Item();
    std::free(m_ring);
}

void RingBuffer::push(LogLine&& logline) {
    const unsigned int write_index = m_write_index.fetch_add(1, std::memory_order_relaxed) % m_size;
    Item& item = m_ring[write_index];
    SpinLock spinlock(item.flag);
    item.logline = std::move(logline);
    item.written = 1;
}

bool RingBuffer::try_pop(LogLine& logline) {
    Item& item = m_ring[m_read_index % m_size];
    SpinLock spinlock(item.flag);
    if (item.written != 1) return false;
    logline = std::move(item.logline);
    item.written = 0;
    m_read_index++;
    return true;
}

// ---------------------------------------------------------------------------
// Logger

Logger::Logger(NonGuaranteedLogger ngl, const std::string& log_directory,
               const std::string& log_file_name, uint32_t log_file_roll_size_mb)
    : Logger(std::unique_ptr<BufferBase>(
                 new RingBuffer(std::max(1u, ngl.ring_buffer_size_mb) * kRingItemsPerMb)),
             log_directory, log_file_name, log_file_roll_size_mb) {}

Logger::Logger(GuaranteedLogger, const std::string& log_directory,
               const std::string& log_file_name, uint32_t log_file_roll_size_mb)
    : Logger(std::unique_ptr<BufferBase>(new QueueBuffer()), log_directory, log_file_name,
             log_file_roll_size_mb) {}

Logger::Logger(std::unique_ptr<BufferBase> buffer_base, const std::string& log_directory,
               const std::string& log_file_name, uint32_t log_file_roll_size_mb)
    : m_state(State::INIT),
      m_buffer_base(std::move(buffer_base)),
      m_file_writer(log_directory, log_file_name, std::max(1u, log_file_roll_size_mb)),
      m_thread(&Logger::pop, this) {}

Logger::~Logger() {
    m_state.store(State::SHUTDOWN, std::memory_order_seq_cst);
    m_thread.join();
}

void Logger::add(LogLine&& logline) { m_buffer_base->push(std::move(logline)); }

void Logger::start_writing() { m_state.store(State::READY, std::memory_order_release); }

void Logger::wait_written(std::chrono::milliseconds limit) {
    if (std::this_thread::get_id() == m_thread.get_id()) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The first empty poll counted after this point may have looked at the
    // queue before the caller's last record arrived; the second cannot.
    const unsigned int start = m_empty_polls.load(std::memory_order_acquire);
    while (m_empty_polls.load(std::memory_order_acquire) - start < 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Logger::pop() {
    while (m_state.load(std::memory_order_acquire) == State::INIT) {
        std::this_thread::sleep_for(kIdleSleep);
    }

    LogLine logline(LogLevel::INFO, nullptr, nullptr, 0);

    while (m_state.load(std::memory_order_seq_cst) == State::READY) {
        if (m_buffer_base->try_pop(logline)) {
            m_file_writer.write(logline);
        } else {
            m_empty_polls.fetch_add(1, std::memory_order_release);
            std::this_thread::sleep_for(kIdleSleep);
        }
    }

    // Shutting down: write out whatever is still queued.
    while (m_buffer_base->try_pop(logline)) m_file_writer.write(logline);
}

}  // namespace asynclog
