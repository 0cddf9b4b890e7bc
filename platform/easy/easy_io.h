// Network I/O kit: an event loop on one I/O thread that connects to a server,
// writes the requests that the user's callbacks hand to it and gives each
// request its reply, a time-out or the end of the connection.
//
// This is the small subset of the kit that the CDC host HTTP client needs:
// one process-wide I/O object (`easy_io_var`) with one I/O thread, outgoing
// TCP connections over real sockets, sessions carrying one request each, a
// connect time-out and a reply time-out per session.
//
// Threads: easy_eio_create/start/wait/destroy and easy_connection_connect are
// called by the owning thread; every callback of a handler table runs on the
// I/O thread, and easy_connection_send_session is called from there (usually
// from the new_packet callback).  easy_eio_stop may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#define EASY_OK 0
#define EASY_ERROR (-1)
#define EASY_AGAIN (-11)

// Connect time-out used when easy_connection_connect is given 0.
#define EASY_CONNECT_TIMEOUT_MS 4000

// ---- Memory pools ----------------------------------------------------------

// An arena: everything allocated from it is released with it.
typedef struct easy_pool_t easy_pool_t;

easy_pool_t* easy_pool_create(size_t size_hint);
void easy_pool_destroy(easy_pool_t* pool);
// Null when memory is exhausted.  Aligned like malloc.
void* easy_pool_alloc(easy_pool_t* pool, size_t size);
void* easy_pool_calloc(easy_pool_t* pool, size_t size);

// ---- Intrusive doubly linked list ------------------------------------------

typedef struct easy_list_t {
    struct easy_list_t* next;
    struct easy_list_t* prev;
} easy_list_t;

inline void easy_list_init(easy_list_t* list) {
    list->next = list;
    list->prev = list;
}
inline bool easy_list_empty(const easy_list_t* list) { return list->next == list; }
inline void easy_list_add_tail(easy_list_t* node, easy_list_t* list) {
    node->prev = list->prev;
    node->next = list;
    list->prev->next = node;
    list->prev = node;
}

// A byte range; the bytes are not owned.
typedef struct easy_buf_string_t {
    const char* data;
    size_t len;
} easy_buf_string_t;

// A piece of outgoing data kept in an `easy_list_t` through `node`.
typedef struct easy_buf_t {
    easy_list_t node;
    const char* data;
    size_t len;
} easy_buf_t;

// ---- Addresses ---------------------------------------------------------------

// An IPv4 or IPv6 address with a port.  `family` 0 marks the empty address
// (nothing could be resolved).  `port` is in host byte order, `u.addr` and
// `u.addr6` in network byte order.
typedef struct easy_addr_t {
    uint16_t family;
    uint16_t port;
    union {
        uint32_t addr;
        uint8_t addr6[16];
    } u;
} easy_addr_t;

// Reads "host:port", "host", "[ipv6]:port" or "[ipv6]".  The host is a
// dotted IPv4 address or a name, resolved here (IPv4 first, then IPv6).  A
// missing port gives `default_port`.  The empty address (all zero) comes back
// for a null or empty host, a host of more than 63 characters, a port that is
// not a decimal number from 0 to 65535, or a name that does not resolve.
easy_addr_t easy_inet_str_to_addr(const char* host, int default_port);

// Writes "a.b.c.d:port", "a.b.c.d" (port 0) or "[ipv6]:port" into `buffer`
// (`len` bytes, always NUL-terminated) and returns `buffer`.  The empty
// address reads 0.0.0.0.
char* easy_inet_addr_to_str(const easy_addr_t* addr, char* buffer, int len);

// ---- Connections, messages, requests and sessions ------------------------------

typedef struct easy_io_t easy_io_t;
typedef struct easy_connection_t easy_connection_t;
typedef struct easy_session_t easy_session_t;
typedef struct easy_request_t easy_request_t;
typedef struct easy_message_t easy_message_t;
typedef struct easy_io_handler_pt easy_io_handler_pt;

// What the loop hands to a decoder: the bytes received and not yet consumed.
struct easy_message_t {
    easy_connection_t* c;
    const char* input;
    size_t input_len;
    int eof;          // the peer has finished sending; no more bytes will come
    size_t consumed;  // set by the decoder: bytes of `input` it has used
    int status;       // set by the decoder: EASY_OK, EASY_AGAIN or EASY_ERROR
};

// One request on a connection.
struct easy_request_t {
    easy_session_t* ms;  // the session that carries this request
    void* opacket;       // the packet to send, given to the encoder
    void* ipacket;       // the reply when `process` runs; null when none came
    void* args;          // the user's argument
};

// A session carries one request and owns the pool it and its packet live in.
struct easy_session_t {
    easy_pool_t* pool;
    easy_connection_t* c;  // set when the session is sent
    easy_request_t r;
    int timeout;       // reply time-out in milliseconds; 0 or less: none
    void* data;        // the extra bytes asked for at creation, zero-filled
    size_t data_size;
};

// The user's callbacks for a connection.  Any entry may be null except
// decode, encode and process.
struct easy_io_handler_pt {
    // Decodes one reply from m->input.  Returns the reply packet (owned by
    // the decoder, valid until its next call on the connection or until the
    // connection ends) and sets m->status EASY_OK, or returns null with
    // m->status EASY_AGAIN (more bytes needed) or EASY_ERROR (rejected).
    void* (*decode)(easy_message_t* m);
    // Appends the wire bytes of `packet` with easy_connection_write.
    int (*encode)(easy_request_t* r, void* packet);
    // Called once per sent request: with its reply, or with r->ipacket null
    // after its time-out or when the connection ends before the reply.
    // Returning EASY_ERROR closes the connection.
    int (*process)(easy_request_t* r);
    // Called once the connection is established; non-zero closes it.
    int (*new_packet)(easy_connection_t* c);
    // Called once when the connection ends, also when it was never
    // established.
    int (*on_disconnect)(easy_connection_t* c);
    void* user_data;
    void* user_data2;
};

struct easy_connection_impl_t;

struct easy_connection_t {
    easy_io_t* eio;
    easy_io_handler_pt* handler;
    easy_addr_t addr;
    int fd;      // -1 until the socket exists
    void* args;  // the user's argument of easy_connection_connect
    // The codec's per-connection state, released with `codec_free`.
    void* codec_state;
    void (*codec_free)(void*);
    easy_connection_impl_t* impl;
};

// ---- The I/O object -------------------------------------------------------------

struct easy_io_impl_t;

struct easy_io_t {
    int io_thread_count;
    easy_io_impl_t* impl;  // null while not created
};

// The process-wide default I/O object.
extern easy_io_t easy_io_var;

// Initialises `eio` for `io_thread_count` (must be 1) I/O threads and sets
// SIGPIPE to be ignored in the whole process, so that a peer closing the
// connection cannot end the process.  Null when `eio` is null or already
// created, or on failure.
easy_io_t* easy_eio_create(easy_io_t* eio, int io_thread_count);
// Starts the I/O thread.  EASY_OK when it runs.
int easy_eio_start(easy_io_t* eio);
// Blocks until the I/O thread has left its loop and ended (at once when it
// was never started).
void easy_eio_wait(easy_io_t* eio);
// Makes the I/O thread leave its loop; a repeated stop does nothing.
void easy_eio_stop(easy_io_t* eio);
// Stops and joins the I/O thread if it still runs, closes every connection
// without calling back, releases the sessions still pending and clears
// `eio` for the next create.
void easy_eio_destroy(easy_io_t* eio);

// Queues a connection to `addr` for the I/O thread, which connects once
// started.  `conn_timeout` is the connect time-out in milliseconds (0: the
// default of EASY_CONNECT_TIMEOUT_MS).  `handler` must outlive the
// connection.  EASY_OK when queued; EASY_ERROR for the empty address or an
// I/O object that was not created.
int easy_connection_connect(easy_io_t* eio, easy_addr_t addr, easy_io_handler_pt* handler,
                            int conn_timeout, void* args, int flags);

// Encodes the session's request onto the connection and starts its reply
// time-out.  On EASY_OK the kit owns the session until `process` has been
// called for it (where the user destroys it); otherwise the caller keeps it.
// I/O thread only, on an established connection.
int easy_connection_send_session(easy_connection_t* c, easy_session_t* s);

// Appends bytes to the connection's outgoing data (for encoders).
void easy_connection_write(easy_connection_t* c, const char* data, size_t len);

// A session whose `data` points at `extra_size` zero-filled bytes.  Null when
// memory is exhausted.
easy_session_t* easy_session_create(int64_t extra_size);
void easy_session_destroy(easy_session_t* s);
