#include "log/logger.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>

namespace asynclog {

std::atomic<unsigned int> loglevel{0};
std::atomic<Logger*> atomic_logger{nullptr};
std::unique_ptr<Logger> owned_logger;

namespace {

// Destroyed before owned_logger (reverse order of definition): a record
// handed over while the module unloads or the process exits is then dropped
// instead of reaching a destroyed logger.
struct LoggerTeardown {
    ~LoggerTeardown() {
        atomic_logger.store(nullptr, std::memory_order_seq_cst);
        owned_logger.reset();
    }
} logger_teardown;

constexpr std::chrono::microseconds kIdleSleep(50);
constexpr uint32_t kRingItemsPerMb = 4096;

}  // namespace

// ---------------------------------------------------------------------------
// Front end

void initialize(GuaranteedLogger gl, const std::string& log_directory,
                const std::string& log_file_name, uint32_t log_file_roll_size_mb) {
    std::unique_ptr<Logger> logger(
        new Logger(gl, log_directory, log_file_name, log_file_roll_size_mb));
    // The old logger writes out its queue and closes its file here, before
    // the new one becomes visible to hand-overs.
    owned_logger = std::move(logger);
    atomic_logger.store(owned_logger.get(), std::memory_order_seq_cst);
}

void initialize(NonGuaranteedLogger ngl, const std::string& log_directory,
                const std::string& log_file_name, uint32_t log_file_roll_size_mb) {
    std::unique_ptr<Logger> logger(
        new Logger(ngl, log_directory, log_file_name, log_file_roll_size_mb));
    owned_logger = std::move(logger);
    atomic_logger.store(owned_logger.get(), std::memory_order_seq_cst);
}

void set_log_level(LogLevel level) {
    loglevel.store(static_cast<unsigned int>(level), std::memory_order_release);
}

bool Handoff::operator==(LogLine& logline) {
    Logger* logger = atomic_logger.load(std::memory_order_acquire);
    if (logger != nullptr) logger->add(std::move(logline));
    return true;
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
    : m_state(State::INIT),
      m_buffer_base(new RingBuffer(std::max(1u, ngl.ring_buffer_size_mb) * kRingItemsPerMb)),
      m_file_writer(log_directory, log_file_name, std::max(1u, log_file_roll_size_mb)),
      m_thread(&Logger::pop, this) {
    m_state.store(State::READY, std::memory_order_release);
}

Logger::Logger(GuaranteedLogger, const std::string& log_directory,
               const std::string& log_file_name, uint32_t log_file_roll_size_mb)
    : m_state(State::INIT),
      m_buffer_base(new QueueBuffer()),
      m_file_writer(log_directory, log_file_name, std::max(1u, log_file_roll_size_mb)),
      m_thread(&Logger::pop, this) {
    m_state.store(State::READY, std::memory_order_release);
}

Logger::~Logger() {
    m_state.store(State::SHUTDOWN, std::memory_order_seq_cst);
    m_thread.join();
}

void Logger::add(LogLine&& logline) { m_buffer_base->push(std::move(logline)); }

void Logger::pop() {
    while (m_state.load(std::memory_order_acquire) == State::INIT) {
        std::this_thread::sleep_for(kIdleSleep);
    }

    LogLine logline(LogLevel::INFO, nullptr, nullptr, 0);

    while (m_state.load(std::memory_order_seq_cst) == State::READY) {
        if (m_buffer_base->try_pop(logline)) {
            m_file_writer.write(logline);
        } else {
            std::this_thread::sleep_for(kIdleSleep);
        }
    }

    // Shutting down: write out whatever is still queued.
    while (m_buffer_base->try_pop(logline)) m_file_writer.write(logline);
}

}  // namespace asynclog
