// The I/O object, its event loop (poll on one I/O thread), connections,
// sessions and pools.
#include "easy/easy_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

easy_io_t easy_io_var;

// ---- Pools -----------------------------------------------------------------

namespace {

// Each allocation is its own block, chained for release.
struct PoolBlock {
    PoolBlock* next;
    // Marks where the caller's bytes start; malloc of sizeof(PoolBlock) plus the requested size
    // over-allocates, so the payload has room and max_align_t alignment.
    alignas(std::max_align_t) unsigned char bytes[1];
};

}  // namespace

struct easy_pool_t {
    // Newest block first; blocks are only released together by easy_pool_destroy, never one at a
    // time.
    PoolBlock* blocks;
};

// The size hint is ignored: every allocation is its own malloc.
easy_pool_t* easy_pool_create(size_t /*size_hint*/) {
    auto* pool = static_cast<easy_pool_t*>(std::malloc(sizeof(easy_pool_t)));
    if (pool != nullptr) pool->blocks = nullptr;
    return pool;
}

void easy_pool_destroy(easy_pool_t* pool) {
    if (pool == nullptr) return;
    PoolBlock* b = pool->blocks;
    while (b != nullptr) {
        PoolBlock* next = b->next;
        std::free(b);
        b = next;
    }
    std::free(pool);
}

void* easy_pool_alloc(easy_pool_t* pool, size_t size) {
    // Keeps sizeof(PoolBlock) + size from wrapping; a size near SIZE_MAX would otherwise turn into
    // a tiny malloc.
    if (pool == nullptr || size > SIZE_MAX - sizeof(PoolBlock)) return nullptr;
    auto* b = static_cast<PoolBlock*>(std::malloc(sizeof(PoolBlock) + size));
    if (b == nullptr) return nullptr;
    b->next = pool->blocks;
    pool->blocks = b;
    return b->bytes;
}

void* easy_pool_calloc(easy_pool_t* pool, size_t size) {
    void* p = easy_pool_alloc(pool, size);
    if (p != nullptr) std::memset(p, 0, size);
    return p;
}

// ---- Sessions --------------------------------------------------------------

easy_session_t* easy_session_create(int64_t extra_size) {
    // A negative size is refused before the cast to size_t would make it huge.
    if (extra_size < 0) return nullptr;
    easy_pool_t* pool = easy_pool_create(sizeof(easy_session_t) + static_cast<size_t>(extra_size));
    if (pool == nullptr) return nullptr;
    auto* s = static_cast<easy_session_t*>(easy_pool_calloc(pool, sizeof(easy_session_t)));
    void* data = s == nullptr ? nullptr : easy_pool_calloc(pool, static_cast<size_t>(extra_size));
    // With extra_size 0 a null data is tolerated; otherwise a failed allocation frees the whole
    // pool, session included.
    if (s == nullptr || (data == nullptr && extra_size > 0)) {
        easy_pool_destroy(pool);
        return nullptr;
    }
    s->pool = pool;
    s->data = data;
    s->data_size = static_cast<size_t>(extra_size);
    // The request points back at its session so encode and process can reach it;
    // easy_connection_send_session sets it again.
    s->r.ms = s;
    return s;
}

void easy_session_destroy(easy_session_t* s) {
    // The session struct was allocated from its own pool, so destroying the pool frees s too.
    if (s != nullptr) easy_pool_destroy(s->pool);  // the session lives in its pool
}

// ---- Loop state --------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// One per encoded request, kept in send order; decodeInput hands each decoded reply to the front
// entry.
struct PendingRequest {
    easy_request_t* r;
    bool has_deadline;
    Clock::time_point deadline;
};

// A connection moves from queued to connecting to established; closed is final, and the loop frees
// closed connections at the end of its round.
enum class ConnState { kQueued, kConnecting, kEstablished, kClosed };

}  // namespace

struct easy_connection_impl_t {
    ConnState state = ConnState::kQueued;
    int connect_timeout_ms = EASY_CONNECT_TIMEOUT_MS;
    Clock::time_point connect_deadline;  // set when the I/O thread starts connecting
    std::string out;  // bytes not yet written
    std::string in;   // bytes received, not yet decoded
    std::deque<PendingRequest> pending;
};

struct easy_io_impl_t {
    std::mutex mu;                            // guards `queued`
    std::vector<easy_connection_t*> queued;  // handed over, not yet taken by the loop
    std::vector<easy_connection_t*> conns;   // I/O thread only (and destroy after join)
    // Set once by easy_eio_stop; the loop tests it before polling and again right after poll
    // returns.
    std::atomic<bool> stop{false};
    // A nonblocking pipe whose read end is polled with the sockets, so another thread can cut a
    // blocking poll short.
    int wake_rd = -1;
    int wake_wr = -1;
    std::thread thread;
};

namespace {

// One byte per call; drainWake empties everything at once, so many wake-ups collapse into one.
void wake(easy_io_impl_t* io) {
    char byte = 1;
    // A full pipe already holds a wake-up; nothing more to do then.
    ssize_t n = write(io->wake_wr, &byte, 1);
    (void)n;
}

// Reads until the nonblocking pipe is empty, so a stale byte cannot end the next poll at once.
void drainWake(easy_io_impl_t* io) {
    char buf[64];
    while (read(io->wake_rd, buf, sizeof(buf)) > 0) {
    }
}

// Releases the socket, the codec's state through its own free function and both objects; runs no
// user callbacks.
void freeConnection(easy_connection_t* c) {
    if (c->fd >= 0) close(c->fd);
    if (c->codec_state != nullptr && c->codec_free != nullptr) c->codec_free(c->codec_state);
    delete c->impl;
    delete c;
}

// Ends a connection: every pending request learns that no reply will come,
// then the user hears of the disconnect.
void closeConnection(easy_connection_t* c) {
    // The state turns closed before any callback, so a nested close from process or on_disconnect
    // returns at this guard. The object stays allocated until the loop frees it.
    easy_connection_impl_t* ci = c->impl;
    if (ci->state == ConnState::kClosed) return;
    ci->state = ConnState::kClosed;
    while (!ci->pending.empty()) {
        easy_request_t* r = ci->pending.front().r;
        ci->pending.pop_front();
        r->ipacket = nullptr;
        c->handler->process(r);  // the connection ends whatever it returns
    }
    if (c->handler->on_disconnect != nullptr) c->handler->on_disconnect(c);
    if (c->fd >= 0) {
        close(c->fd);
        c->fd = -1;
    }
}

void onEstablished(easy_connection_t* c) {
    c->impl->state = ConnState::kEstablished;
    // new_packet runs once, when the connection is up; any result but EASY_OK closes it.
    if (c->handler->new_packet != nullptr && c->handler->new_packet(c) != EASY_OK) {
        closeConnection(c);
    }
}

void startConnect(easy_connection_t* c) {
    easy_connection_impl_t* ci = c->impl;
    // The time-out counts from when the I/O thread takes the connection, not from
    // easy_connection_connect.
    ci->connect_deadline = Clock::now() + std::chrono::milliseconds(ci->connect_timeout_ms);
    ci->state = ConnState::kConnecting;

    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof(ss));
    socklen_t len;
    int family;
    if (c->addr.family == AF_INET6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(c->addr.port);
        std::memcpy(&sa->sin6_addr, c->addr.u.addr6, 16);
        len = sizeof(sockaddr_in6);
        family = AF_INET6;
    } else {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(c->addr.port);
        sa->sin_addr.s_addr = c->addr.u.addr;
        len = sizeof(sockaddr_in);
        family = AF_INET;
    }
    c->fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
        closeConnection(c);
        return;
    }
    // A nonblocking connect usually fails with EINPROGRESS; ioLoop then learns the result from
    // POLLOUT and SO_ERROR. An immediate success is handled here.
    if (connect(c->fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
        onEstablished(c);
    } else if (errno != EINPROGRESS) {
        closeConnection(c);
    }
}

void flushOutput(easy_connection_t* c) {
    easy_connection_impl_t* ci = c->impl;
    while (!ci->out.empty()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE on this send.
        ssize_t n = send(c->fd, ci->out.data(), ci->out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            // A partial send drops only what went out; the rest waits for the next POLLOUT or
            // flush.
            ci->out.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            // Any other error, or a zero-byte send, ends the connection.
            closeConnection(c);
            return;
        }
    }
}

// Runs the decoder over the received bytes and hands every complete reply
// to the oldest pending request.
void decodeInput(easy_connection_t* c, bool eof) {
    easy_connection_impl_t* ci = c->impl;
    for (;;) {
        easy_message_t m;
        std::memset(&m, 0, sizeof(m));
        m.c = c;
        m.input = ci->in.data();
        m.input_len = ci->in.size();
        m.eof = eof ? 1 : 0;
        m.status = EASY_AGAIN;
        void* packet = c->handler->decode(&m);
        // The decoder's count is clamped to the buffer size before erasing.
        ci->in.erase(0, std::min(m.consumed, ci->in.size()));
        if (packet == nullptr) {
            if (m.status == EASY_ERROR) closeConnection(c);
            return;
        }
        // A reply with no request waiting closes the connection.
        if (ci->pending.empty()) {  // a reply nobody asked for
            closeConnection(c);
            return;
        }
        easy_request_t* r = ci->pending.front().r;
        ci->pending.pop_front();
        r->ipacket = packet;
        // process may send more requests; their bytes are written by the flush at the end of the
        // loop round.
        if (c->handler->process(r) == EASY_ERROR) {
            closeConnection(c);
            return;
        }
        // Leftover bytes may already hold the next reply, so the decoder runs again; at end of
        // file it also runs again so a reply ending with the connection is finished.
        if (ci->in.empty() && !eof) return;
    }
}

// Reads what has arrived, up to 16 reads at a time: a peer that keeps
// sending must not keep the loop from its time-outs.
void readInput(easy_connection_t* c) {
    easy_connection_impl_t* ci = c->impl;
    // 16 reads of up to 64 KiB cap one connection at 1 MiB per loop round.
    char buf[65536];
    for (int reads = 0; reads < 16; ++reads) {
        ssize_t n = recv(c->fd, buf, sizeof(buf), 0);
        if (n > 0) {
            ci->in.append(buf, static_cast<size_t>(n));
            decodeInput(c, false);
            // Decoding may have closed the connection and its socket; reading must stop.
            if (ci->state == ConnState::kClosed) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // n is 0 when the peer closed; other errors close without a last decode. Either way,
        // requests still pending then get a null ipacket.
        if (n == 0) decodeInput(c, true);  // a reply may end with the connection
        closeConnection(c);
        return;
    }
}

void checkDeadlines(easy_connection_t* c, Clock::time_point now) {
    easy_connection_impl_t* ci = c->impl;
    // The connect deadline only counts while connecting; request deadlines only once established.
    if (ci->state == ConnState::kConnecting && now >= ci->connect_deadline) {
        closeConnection(c);
        return;
    }
    if (ci->state != ConnState::kEstablished) return;
    // Scans by index because erase shifts later entries; i is not advanced after an erase. A
    // timed-out request gets a null ipacket, as on close.
    for (size_t i = 0; i < ci->pending.size();) {
        if (!ci->pending[i].has_deadline || now < ci->pending[i].deadline) {
            ++i;
            continue;
        }
        easy_request_t* r = ci->pending[i].r;
        ci->pending.erase(ci->pending.begin() + static_cast<std::ptrdiff_t>(i));
        r->ipacket = nullptr;
        if (c->handler->process(r) == EASY_ERROR) {
            closeConnection(c);
            return;
        }
    }
}

// The earliest deadline sets poll's wait; -1 waits without limit. Truncation to milliseconds is
// rounded up by 1, so a deadline 2.4 ms away gives 3, not an early wake-up; waits cap at 60000 ms.
int pollTimeoutMs(const std::vector<easy_connection_t*>& conns, Clock::time_point now) {
    bool any = false;
    Clock::time_point next{};
    auto consider = [&](Clock::time_point t) {
        if (!any || t < next) next = t;
        any = true;
    };
    for (easy_connection_t* c : conns) {
        const easy_connection_impl_t* ci = c->impl;
        if (ci->state == ConnState::kConnecting) consider(ci->connect_deadline);
        if (ci->state == ConnState::kEstablished) {
            for (const PendingRequest& p : ci->pending) {
                if (p.has_deadline) consider(p.deadline);
            }
        }
    }
    if (!any) return -1;
    if (next <= now) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 60000));
}

void ioLoop(easy_io_impl_t* io) {
    std::vector<pollfd> fds;
    std::vector<easy_connection_t*> polled;
    while (!io->stop.load(std::memory_order_acquire)) {
        std::vector<easy_connection_t*> fresh;
        {
            std::lock_guard<std::mutex> lock(io->mu);
            // Swapping under the lock keeps it held briefly; startConnect and its callbacks run
            // without it.
            fresh.swap(io->queued);
        }
        for (easy_connection_t* c : fresh) {
            io->conns.push_back(c);
            startConnect(c);
        }

        fds.clear();
        polled.clear();
        // The wake pipe is always fds[0], so polled[i] pairs with fds[i + 1].
        fds.push_back({io->wake_rd, POLLIN, 0});
        for (easy_connection_t* c : io->conns) {
            const easy_connection_impl_t* ci = c->impl;
            short events = 0;
            // Connecting sockets wait to become writable; queued and closed ones are not polled.
            if (ci->state == ConnState::kConnecting) events = POLLOUT;
            if (ci->state == ConnState::kEstablished) {
                events = POLLIN;
                if (!ci->out.empty()) events |= POLLOUT;
            }
            if (events == 0) continue;
            fds.push_back({c->fd, events, 0});
            polled.push_back(c);
        }
        int timeout = pollTimeoutMs(io->conns, Clock::now());
        int rc = poll(fds.data(), fds.size(), timeout);
        // On EINTR rc is negative, so the socket pass below is skipped but deadlines are still
        // checked.
        if (rc < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) drainWake(io);
        if (io->stop.load(std::memory_order_acquire)) break;

        for (size_t i = 0; rc > 0 && i < polled.size(); ++i) {
            easy_connection_t* c = polled[i];
            short rev = fds[i + 1].revents;
            if (rev == 0) continue;
            easy_connection_impl_t* ci = c->impl;
            if (ci->state == ConnState::kConnecting) {
                int err = 0;
                socklen_t len = sizeof(err);
                // SO_ERROR gives the outcome of the nonblocking connect.
                if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                if (err == 0 && (rev & POLLOUT)) {
                    onEstablished(c);
                } else if (err != 0 || (rev & (POLLERR | POLLHUP))) {
                    closeConnection(c);
                }
                continue;
            }
            if (ci->state != ConnState::kEstablished) continue;
            if (rev & POLLOUT) flushOutput(c);
            // State is checked again because flushOutput may have closed it. POLLHUP and POLLERR
            // go to readInput so recv reports the end or the error and the connection is closed
            // there.
            if (ci->state == ConnState::kEstablished && (rev & (POLLIN | POLLHUP | POLLERR))) {
                readInput(c);
            }
        }

        Clock::time_point now = Clock::now();
        // Deadlines are checked after I/O, so a reply arriving in this round is delivered before
        // its time-out fires.
        for (easy_connection_t* c : io->conns) checkDeadlines(c, now);

        // Write what the callbacks queued in this round without waiting for
        // the next poll.
        for (easy_connection_t* c : io->conns) {
            if (c->impl->state == ConnState::kEstablished && !c->impl->out.empty()) flushOutput(c);
        }

        // Closed connections move to the tail in order and are freed only after every callback of
        // this round has run.
        auto closed = std::stable_partition(io->conns.begin(), io->conns.end(), [](easy_connection_t* c) {
            return c->impl->state != ConnState::kClosed;
        });
        for (auto it = closed; it != io->conns.end(); ++it) freeConnection(*it);
        io->conns.erase(closed, io->conns.end());
    }
}

}  // namespace

// ---- The I/O object ------------------------------------------------------------

easy_io_t* easy_eio_create(easy_io_t* eio, int io_thread_count) {
    // Only one I/O thread is supported, and an object that already has its state is refused.
    if (eio == nullptr || eio->impl != nullptr || io_thread_count != 1) return nullptr;
    // A peer that closes while we write must not end the process.
    signal(SIGPIPE, SIG_IGN);
    auto* io = new (std::nothrow) easy_io_impl_t;
    if (io == nullptr) return nullptr;
    int p[2];
    // Nonblocking ends let wake skip a full pipe and drainWake stop once it is empty.
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) {
        delete io;
        return nullptr;
    }
    io->wake_rd = p[0];
    io->wake_wr = p[1];
    eio->impl = io;
    eio->io_thread_count = io_thread_count;
    return eio;
}

int easy_eio_start(easy_io_t* eio) {
    // A second start is refused while the thread can still be joined.
    if (eio == nullptr || eio->impl == nullptr || eio->impl->thread.joinable()) return EASY_ERROR;
    try {
        eio->impl->thread = std::thread(ioLoop, eio->impl);
    } catch (const std::system_error&) {
        return EASY_ERROR;
    }
    return EASY_OK;
}

void easy_eio_wait(easy_io_t* eio) {
    if (eio == nullptr || eio->impl == nullptr) return;
    if (eio->impl->thread.joinable()) eio->impl->thread.join();
}

void easy_eio_stop(easy_io_t* eio) {
    if (eio == nullptr || eio->impl == nullptr) return;
    // exchange lets only the first stop write to the pipe.
    if (!eio->impl->stop.exchange(true, std::memory_order_acq_rel)) wake(eio->impl);
}

void easy_eio_destroy(easy_io_t* eio) {
    if (eio == nullptr || eio->impl == nullptr) return;
    easy_io_impl_t* io = eio->impl;
    easy_eio_stop(eio);
    easy_eio_wait(eio);
    // After the join no other thread touches conns or queued, so both are read without the lock;
    // queued ones never started and run no callbacks here.
    std::vector<easy_connection_t*> all = io->conns;
    all.insert(all.end(), io->queued.begin(), io->queued.end());
    for (easy_connection_t* c : all) {
        // Sessions that never reached `process` are still the kit's.
        for (PendingRequest& p : c->impl->pending) easy_session_destroy(p.r->ms);
        freeConnection(c);
    }
    close(io->wake_rd);
    close(io->wake_wr);
    delete io;
    eio->impl = nullptr;
    eio->io_thread_count = 0;
}

// ---- Connections ------------------------------------------------------------------

int easy_connection_connect(easy_io_t* eio, easy_addr_t addr, easy_io_handler_pt* handler,
                            int conn_timeout, void* args, int /*flags*/) {
    // Family 0, what easy_inet_str_to_addr returns on failure, is refused.
    if (eio == nullptr || eio->impl == nullptr || handler == nullptr || addr.family == 0) {
        return EASY_ERROR;
    }
    auto* c = new (std::nothrow) easy_connection_t;
    auto* ci = new (std::nothrow) easy_connection_impl_t;
    if (c == nullptr || ci == nullptr) {
        delete c;
        delete ci;
        return EASY_ERROR;
    }
    // Zeroing leaves codec_state and codec_free null, so the decoder creates its state on its
    // first call.
    std::memset(c, 0, sizeof(*c));
    c->eio = eio;
    c->handler = handler;
    c->addr = addr;
    c->fd = -1;
    c->args = args;
    c->impl = ci;
    // A time-out of zero or below uses the default.
    ci->connect_timeout_ms = conn_timeout > 0 ? conn_timeout : EASY_CONNECT_TIMEOUT_MS;
    try {
        std::lock_guard<std::mutex> lock(eio->impl->mu);
        // push_back may throw; the connection is not yet visible to the loop, so freeing it here
        // is the only clean-up needed.
        eio->impl->queued.push_back(c);
    } catch (const std::bad_alloc&) {
        freeConnection(c);
        return EASY_ERROR;
    }
    // Wakes a blocked poll so the loop takes the queued connection.
    wake(eio->impl);
    return EASY_OK;
}

int easy_connection_send_session(easy_connection_t* c, easy_session_t* s) {
    // Reads the state without the lock; only the I/O thread writes it.
    if (c == nullptr || s == nullptr || c->impl->state != ConnState::kEstablished) return EASY_ERROR;
    s->c = c;
    s->r.ms = s;
    // The encoder queues its bytes through easy_connection_write; on failure no request is
    // recorded and the session stays the caller's.
    int rc = c->handler->encode(&s->r, s->r.opacket);
    if (rc != EASY_OK) return rc;
    PendingRequest p;
    p.r = &s->r;
    // A timeout of zero or below means no deadline; 500 gives a deadline 500 ms from now.
    p.has_deadline = s->timeout > 0;
    p.deadline = Clock::now() + std::chrono::milliseconds(s->timeout > 0 ? s->timeout : 0);
    // Recorded after encoding so pending order matches the order of bytes sent.
    c->impl->pending.push_back(p);
    return EASY_OK;
}

void easy_connection_write(easy_connection_t* c, const char* data, size_t len) {
    // Only appends; the bytes are sent by flushOutput at the end of the loop round or on POLLOUT.
    c->impl->out.append(data, len);
}
