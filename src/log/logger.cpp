#include "log/logger.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include "common/always_assert.h"

namespace asynclog {

std::atomic<unsigned int> loglevel{0};
std::atomic<Logger*> atomic_logger{nullptr};
std::unique_ptr<Logger> owned_logger;
std::atomic<bool> fail_buffer_allocation_for_testing{false};

namespace {
std::atomic<size_t> buffer_count_alive{0};
}  // namespace

size_t buffers_alive() { return buffer_count_alive.load(std::memory_order_relaxed); }

namespace {

constexpr std::chrono::microseconds kIdleSleep(50);
constexpr uint32_t kRingItemsPerMb = 4096;
// How long a stopping process waits for a writer that makes no progress
// (a hung disk); it waits as long as lines keep reaching the files.
constexpr std::chrono::milliseconds kAbortStallLimit(1000);

// Lines written by all writer threads of the module: the progress that
// write_out_queued watches, whichever logger is writing.
std::atomic<uint64_t> lines_written{0};

// True on the writer threads, which must never wait for themselves.
thread_local bool on_writer_thread = false;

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

// Replaced loggers that are still writing out (each with its writer thread,
// open file and queue), and replacements that had to wait for one.  A
// replaced logger counts from the moment it is replaced until it has been
// destroyed.
std::mutex writing_out_mutex;
std::condition_variable writing_out_done;
unsigned int replaced_writing_out = 0;  // under writing_out_mutex
std::atomic<uint64_t> replacement_waits{0};

// Before a replacement: waits until fewer than kMaxReplacedWritingOut
// replaced loggers are still writing out.  The oldest of them is writing
// (each later one waits for its predecessor) and nothing is added to its
// queue any more, so the wait ends once that queue is in the file.
void wait_for_room_in_chain() {
    std::unique_lock<std::mutex> lock(writing_out_mutex);
    if (replaced_writing_out < kMaxReplacedWritingOut) return;
    replacement_waits.fetch_add(1, std::memory_order_relaxed);
    writing_out_done.wait(lock, [] { return replaced_writing_out < kMaxReplacedWritingOut; });
}

// Destroys a replaced logger (it writes out its queue and closes its file)
// and counts it as done.
void retire(std::unique_ptr<Logger>& replaced) {
    if (replaced == nullptr) return;
    replaced.reset();
    {
        std::lock_guard<std::mutex> lock(writing_out_mutex);
        replaced_writing_out--;
    }
    writing_out_done.notify_all();
}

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

void write_out_before_abort() { write_out_queued(kAbortStallLimit); }

// Makes `logger` (may be null) the module's logger.  Once no hand-over can
// reach the one it replaces, that one goes to the new logger, whose writer
// thread destroys it (writing out its queue) before writing anything itself;
// without a new logger it is destroyed here.  Called under replace_mutex.
void replace_logger(std::unique_ptr<Logger> logger) {
    Logger* const fresh = logger.get();
    std::unique_ptr<Logger> replaced = std::move(owned_logger);
    if (replaced != nullptr) {
        std::lock_guard<std::mutex> lock(writing_out_mutex);
        replaced_writing_out++;
    }
    owned_logger = std::move(logger);
    atomic_logger.store(fresh, std::memory_order_seq_cst);
    wait_for_handoffs();
    if (fresh != nullptr) {
        fresh->start_writing(std::move(replaced));
    } else {
        retire(replaced);
    }
}

template <typename Kind>
void start_logger(Kind kind, const std::string& log_directory, const std::string& log_file_name,
                  uint32_t log_file_roll_size_mb) {
    std::lock_guard<std::mutex> guard(replace_mutex);
    wait_for_room_in_chain();
    // A replaced logger may still roll on through files of this name.
    const bool replacing = owned_logger != nullptr;
    std::unique_ptr<Logger> logger(
        new Logger(kind, log_directory, log_file_name, log_file_roll_size_mb, replacing));
    replace_logger(std::move(logger));
    tovrin::before_abort.store(&write_out_before_abort, std::memory_order_release);
}

// At unload or process exit the module's logger (and every logger it
// replaced that is still writing) writes out its queue and closes its file;
// a record handed over from then on is dropped instead of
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

void write_out_queued(std::chrono::milliseconds stall_limit) {
    if (on_writer_thread) return;
    // The hand-over count only keeps the logger from being handed on while
    // it is read and pinned: held during the wait, it would hold up a
    // replacement, and with it the logger that this wait waits for.
    Logger* logger;
    {
        HandoffScope scope;
        logger = scope.logger();
        if (logger == nullptr) return;
        logger->pin();
    }
    logger->wait_written(stall_limit);
    logger->unpin();
}

uint64_t replacements_waited() { return replacement_waits.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Buffer

Buffer::Buffer()
    : m_buffer(fail_buffer_allocation_for_testing.load(std::memory_order_relaxed)
                   ? nullptr
                   : static_cast<Item*>(std::malloc(size * sizeof(Item)))) {
    if (m_buffer == nullptr) throw std::bad_alloc();
    for (size_t i = 0; i <= size; i++) m_write_state[i].store(0, std::memory_order_relaxed);
    buffer_count_alive.fetch_add(1, std::memory_order_relaxed);
}

Buffer::~Buffer() {
    const unsigned int write_count = m_write_state[size].load(std::memory_order_seq_cst);
    for (size_t i = 0; i < write_count; i++) m_buffer[i].~Item();
    std::free(m_buffer);
    buffer_count_alive.fetch_sub(1, std::memory_order_relaxed);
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
            if (buffer->push(std::move(logline), write_index)) install_after_completed_write();
            return;
        }
        wait_for_write_buffer();
    }
}

void QueueBuffer::install_after_completed_write() {
    try {
        setup_next_write_buffer();
    } catch (const std::bad_alloc&) {
        // This producer's record is stored; the next producer that finds the
        // buffer full tries the installation again.
        m_install_failed.store(true, std::memory_order_release);
    }
}

void QueueBuffer::wait_for_write_buffer() {
    while (m_write_index.load(std::memory_order_acquire) >= Buffer::size) {
        if (m_install_failed.load(std::memory_order_relaxed) &&
            m_install_failed.exchange(false, std::memory_order_acquire)) {
            try {
                setup_next_write_buffer();
            } catch (const std::bad_alloc&) {
                m_install_failed.store(true, std::memory_order_release);
                throw;
            }
            return;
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

uint64_t QueueBuffer::handed_over() {
    // The index is reset under the lock when a buffer is installed, so the
    // two are read as one; indexes claimed past the end are not records.
    SpinLock spinlock(m_flag);
    const unsigned int index = m_write_index.load(std::memory_order_acquire);
    return (m_installed - 1) * Buffer::size + std::min<uint64_t>(index, Buffer::size);
}

size_t QueueBuffer::buffer_count() {
    SpinLock spinlock(m_flag);
    return m_buffers.size();
}

void QueueBuffer::setup_next_write_buffer() {
    std::unique_ptr<Buffer> next_write_buffer(new Buffer());
    Buffer* const next = next_write_buffer.get();
    SpinLock spinlock(m_flag);
    // Appending may fail too; then nothing has changed.
    m_buffers.push(std::move(next_write_buffer));
    m_current_write_buffer.store(next, std::memory_order_release);
    m_installed++;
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
               const std::string& log_file_name, uint32_t log_file_roll_size_mb, bool replacing)
    : Logger(std::unique_ptr<BufferBase>(
                 new RingBuffer(std::max(1u, ngl.ring_buffer_size_mb) * kRingItemsPerMb)),
             log_directory, log_file_name, log_file_roll_size_mb, replacing) {}

Logger::Logger(GuaranteedLogger, const std::string& log_directory,
               const std::string& log_file_name, uint32_t log_file_roll_size_mb, bool replacing)
    : Logger(std::unique_ptr<BufferBase>(new QueueBuffer()), log_directory, log_file_name,
             log_file_roll_size_mb, replacing) {}

Logger::Logger(std::unique_ptr<BufferBase> buffer_base, const std::string& log_directory,
               const std::string& log_file_name, uint32_t log_file_roll_size_mb, bool replacing)
    : m_state(State::INIT),
      m_buffer_base(std::move(buffer_base)),
      m_file_writer(log_directory, log_file_name, std::max(1u, log_file_roll_size_mb), replacing),
      m_thread(&Logger::pop, this) {}

Logger::~Logger() {
    m_state.store(State::SHUTDOWN, std::memory_order_seq_cst);
    m_thread.join();
    // A waiter sees the writer thread finished within its next poll.
    while (m_pins.load(std::memory_order_acquire) != 0) std::this_thread::sleep_for(kIdleSleep);
}

void Logger::add(LogLine&& logline) { m_buffer_base->push(std::move(logline)); }

void Logger::start_writing(std::unique_ptr<Logger> predecessor) {
    m_predecessor = std::move(predecessor);
    m_state.store(State::READY, std::memory_order_release);
}

void Logger::pin() { m_pins.fetch_add(1, std::memory_order_relaxed); }

void Logger::unpin() { m_pins.fetch_sub(1, std::memory_order_release); }

void Logger::wait_written(std::chrono::milliseconds stall_limit) {
    // A counting buffer: done once this logger has written the records
    // handed over so far (which it does only after its predecessor's), a
    // number fixed now, so the wait ends even while threads keep logging.
    // A dropping ring cannot count: done once its writer thread has found
    // it empty after this point (the first empty poll counted after it may
    // have looked before the caller's last record arrived; the second
    // cannot), or has read a whole ring's worth after it (every record the
    // ring held now is then written or overwritten).  Either way done once
    // the writer thread has ended, having written out all it ever will.
    const uint64_t target = m_buffer_base->handed_over();
    const uint64_t ring_target =
        m_written.load(std::memory_order_acquire) + m_buffer_base->capacity();
    const unsigned int start = m_empty_polls.load(std::memory_order_acquire);
    uint64_t seen = lines_written.load(std::memory_order_relaxed);
    auto last_progress = std::chrono::steady_clock::now();
    for (;;) {
        if (m_finished.load(std::memory_order_acquire)) return;
        const bool writing = m_writing.load(std::memory_order_acquire);
        const uint64_t written = m_written.load(std::memory_order_acquire);
        if (target != BufferBase::kUncounted) {
            if (writing && written >= target) return;
        } else if (written >= ring_target ||
                   m_empty_polls.load(std::memory_order_acquire) - start >= 2) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const uint64_t now_written = lines_written.load(std::memory_order_relaxed);
        const auto now = std::chrono::steady_clock::now();
        if (now_written != seen) {
            seen = now_written;
            last_progress = now;
        } else if (now - last_progress >= stall_limit) {
            return;
        }
    }
}

void Logger::pop() {
    on_writer_thread = true;
    while (m_state.load(std::memory_order_acquire) == State::INIT) {
        std::this_thread::sleep_for(kIdleSleep);
    }
    // The logger this one replaced writes out its queue (to the same file,
    // perhaps, rolling on) before this one picks its file and writes its
    // first line.
    retire(m_predecessor);
    m_file_writer.start();
    m_writing.store(true, std::memory_order_release);

    LogLine logline(LogLevel::INFO, nullptr, nullptr, 0);
    auto write = [this, &logline] {
        m_file_writer.write(logline);
        m_written.fetch_add(1, std::memory_order_release);
        lines_written.fetch_add(1, std::memory_order_relaxed);
    };

    while (m_state.load(std::memory_order_seq_cst) == State::READY) {
        if (m_buffer_base->try_pop(logline)) {
            write();
        } else {
            m_empty_polls.fetch_add(1, std::memory_order_release);
            std::this_thread::sleep_for(kIdleSleep);
        }
    }

    // Shutting down: write out whatever is still queued.
    while (m_buffer_base->try_pop(logline)) write();
    m_finished.store(true, std::memory_order_release);
}

}  // namespace asynclog
