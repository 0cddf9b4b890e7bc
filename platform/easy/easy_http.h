// HTTP/1.1 client codec of the network I/O kit: an encoder for requests and a
// decoder for replies (Boost.Beast's parser; chunked bodies are joined).
#pragma once

#include <cstdint>
#include <string>

#include "easy/easy_io.h"

#define EASY_HTTP_GET 1
#define EASY_HTTP_POST 2

// One header field; the bytes are not owned.
typedef struct easy_header_t {
    easy_buf_string_t name;
    easy_buf_string_t value;
    struct easy_header_t* next;
} easy_header_t;

// Header fields in insertion order, allocated from a pool.
typedef struct easy_header_table_t {
    easy_pool_t* pool;
    easy_header_t* first;
    easy_header_t* last;
    int count;
} easy_header_table_t;

// An empty table in `pool`; null when memory is exhausted.
easy_header_table_t* easy_header_create_table(easy_pool_t* pool);

// An outgoing request.  Kept small enough to live in a session's 64 extra
// bytes.
typedef struct easy_http_packet_t {
    uint8_t method;                  // EASY_HTTP_POST; anything else is GET
    uint8_t is_raw_header : 1;       // leave out the request line and default headers
    uint8_t keep_alive : 1;          // add "Connection: keep-alive"
    uint8_t del_default_header : 1;  // leave out the default header lines
    easy_buf_string_t str_path;
    // The body of a POST, the query of a GET.
    easy_buf_string_t str_query_string;
    easy_header_table_t* headers_out;  // extra header lines; may be null
    easy_list_t output;                // easy_buf_t pieces sent after the body
} easy_http_packet_t;

// A reply handed to `process` as r->ipacket.
typedef struct easy_http_request_t {
    int status_code;
    easy_buf_string_t str_body;
    // The text str_body lies in, owned by the decoder until its next call
    // on the connection; `process` may take it (swap it out).
    std::string* body;
} easy_http_request_t;

// Reply heads above this size are rejected (the reply then counts as none).
#define EASY_HTTP_MAX_HEADER_BYTES 65535
// Reply bodies above this size are rejected, by our own count of the body
// bytes decoded, whatever way they arrive (a claimed Content-Length, chunks,
// a body that ends with the connection); reading stops at the limit.
#define EASY_HTTP_MAX_BODY_BYTES (size_t{256} * 1024 * 1024)
// Replies above this size, counting everything read for them (the head,
// chunk lines, trailers and the body), are rejected: the body limit and room
// for its framing.  Reading stops at the limit.
#define EASY_HTTP_MAX_REPLY_BYTES (EASY_HTTP_MAX_BODY_BYTES + size_t{16} * 1024 * 1024)
// At most this many bytes of a reply are held undecoded at any time: a
// chunk line or a trailer longer than this is rejected (a head is bounded
// by EASY_HTTP_MAX_HEADER_BYTES already).
#define EASY_HTTP_MAX_PENDING_BYTES (size_t{1024} * 1024)

// Request bytes, for a POST:
//   "POST " path " HTTP/1.1\r\n"
//   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " N "\r\n"
//   the header table's lines, "\r\n", then the N bytes of str_query_string
//   and the pieces of `output`.
// For a GET: "GET " path "?" query " HTTP/1.1\r\n" the header table's lines
// and "\r\n".
int easy_http_client_on_encode(easy_request_t* r, void* packet);

// Decodes one reply (easy_http_request_t) per call; see easy_io_handler_pt.
void* easy_http_client_on_decode(easy_message_t* m);

// Why the decoder refused the reply on connection `c` (a fixed text), or
// null when it refused none or could not say.  Valid while the connection
// exists (in `process` and `on_disconnect`).
const char* easy_http_client_decode_error(const easy_connection_t* c);
