// HTTP/1.1 client codec: request encoder and Boost.Beast reply decoder.
#include "easy/easy_http.h"

// GCC 12 reports maybe-uninitialized for boost::optional inside Beast's
// parser when it is inlined here (with sanitizers): a false positive in
// library code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <new>
#include <optional>
#include <string>

namespace http = boost::beast::http;

// ---- Header tables -------------------------------------------------------------

easy_header_table_t* easy_header_create_table(easy_pool_t* pool) {
    auto* t = static_cast<easy_header_table_t*>(easy_pool_calloc(pool, sizeof(easy_header_table_t)));
    if (t != nullptr) t->pool = pool;
    return t;
}

// ---- Encoder ---------------------------------------------------------------------

namespace {

void appendBuf(std::string& out, const easy_buf_string_t& s) {
    if (s.data != nullptr && s.len > 0) out.append(s.data, s.len);
}

void appendHeaderLines(std::string& out, const easy_header_table_t* table) {
    if (table == nullptr) return;
    for (const easy_header_t* h = table->first; h != nullptr; h = h->next) {
        appendBuf(out, h->name);
        out += ": ";
        appendBuf(out, h->value);
        out += "\r\n";
    }
}

}  // namespace

int easy_http_client_on_encode(easy_request_t* r, void* data) {
    const auto* p = static_cast<const easy_http_packet_t*>(data);
    if (p == nullptr || r == nullptr || r->ms == nullptr || r->ms->c == nullptr) return EASY_ERROR;
    std::string out;
    try {
        if (p->method == EASY_HTTP_POST) {
            const size_t body_len = p->str_query_string.data != nullptr ? p->str_query_string.len : 0;
            if (!p->is_raw_header) {
                out += "POST ";
                appendBuf(out, p->str_path);
                out += " HTTP/1.1\r\n";
                if (!p->del_default_header) {
                    out += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ";
                    out += std::to_string(body_len);
                    out += "\r\n";
                }
            }
            appendHeaderLines(out, p->headers_out);
            if (p->keep_alive) out += "Connection: keep-alive\r\n";
            out += "\r\n";
            appendBuf(out, p->str_query_string);
            for (const easy_list_t* n = p->output.next; n != nullptr && n != &p->output; n = n->next) {
                const auto* b = reinterpret_cast<const easy_buf_t*>(n);
                if (b->data != nullptr) out.append(b->data, b->len);
            }
        } else {
            if (!p->is_raw_header) {
                out += "GET ";
                appendBuf(out, p->str_path);
                out += "?";
                appendBuf(out, p->str_query_string);
                out += " HTTP/1.1\r\n";
            }
            appendHeaderLines(out, p->headers_out);
            if (p->keep_alive) out += "Connection: keep-alive\r\n";
            out += "\r\n";
        }
    } catch (const std::bad_alloc&) {
        return EASY_ERROR;
    }
    easy_connection_write(r->ms->c, out.data(), out.size());
    return EASY_OK;
}

// ---- Decoder ---------------------------------------------------------------------

namespace {

struct ReplyDecoder {
    std::optional<http::response_parser<http::string_body>> parser;
    bool head_checked = false;  // the current reply's head passed our checks
    size_t reply_bytes = 0;     // bytes of the current reply the parser has taken
    std::string body;           // of the last reply handed out
    easy_http_request_t reply;
    const char* error = nullptr;  // why a reply was refused
};

const char kBodyTooLarge[] = "the reply body is larger than 268435456 bytes";
const char kHeadTooLarge[] = "the reply head is larger than 65535 bytes";
const char kReplyTooLarge[] = "the reply is larger than 285212672 bytes";
const char kLineTooLarge[] = "a chunk line or trailer of the reply is larger than 1048576 bytes";
static_assert(EASY_HTTP_MAX_BODY_BYTES == 268435456, "the texts above name the limits");
static_assert(EASY_HTTP_MAX_HEADER_BYTES == 65535, "the texts above name the limits");
static_assert(EASY_HTTP_MAX_REPLY_BYTES == 285212672, "the texts above name the limits");
static_assert(EASY_HTTP_MAX_PENDING_BYTES == 1048576, "the texts above name the limits");

void freeDecoder(void* state) { delete static_cast<ReplyDecoder*>(state); }

// The head is parsed on its own (not eager), so that its claimed length is
// checked before the body reader sizes its text for it; the body then
// eagerly.
void startParser(ReplyDecoder* d) {
    d->parser.emplace();
    d->parser->header_limit(EASY_HTTP_MAX_HEADER_BYTES);
    d->parser->body_limit(static_cast<std::uint64_t>(EASY_HTTP_MAX_BODY_BYTES));
    d->parser->eager(false);
    d->head_checked = false;
    d->reply_bytes = 0;
}

// Our count of everything read for the reply: `pending` bytes are received
// and not yet taken by the parser.  The parser bounds neither a chunk line
// nor a trailer, so both are bounded here.  True when the reply is refused
// (its reason in d->error).
bool overReplyLimits(ReplyDecoder* d, size_t pending) {
    if (d->reply_bytes > EASY_HTTP_MAX_REPLY_BYTES ||
        pending > EASY_HTTP_MAX_REPLY_BYTES - d->reply_bytes) {
        d->error = kReplyTooLarge;
        return true;
    }
    if (pending > EASY_HTTP_MAX_PENDING_BYTES) {
        d->error = kLineTooLarge;
        return true;
    }
    return false;
}

// Our own checks, after each step of the parser: the claimed length once the
// head is in, the bytes decoded so far always.  True when the reply is
// refused (its reason in d->error).
bool overLimit(ReplyDecoder* d) {
    if (!d->parser->is_header_done()) return false;
    if (!d->head_checked) {
        const boost::optional<std::uint64_t> claimed = d->parser->content_length();
        if (claimed && *claimed > EASY_HTTP_MAX_BODY_BYTES) {
            d->error = kBodyTooLarge;
            return true;
        }
        d->head_checked = true;
        d->parser->eager(true);
    }
    if (d->parser->get().body().size() > EASY_HTTP_MAX_BODY_BYTES) {
        d->error = kBodyTooLarge;
        return true;
    }
    return false;
}

}  // namespace

const char* easy_http_client_decode_error(const easy_connection_t* c) {
    if (c == nullptr || c->codec_state == nullptr || c->codec_free != freeDecoder) return nullptr;
    return static_cast<const ReplyDecoder*>(c->codec_state)->error;
}

void* easy_http_client_on_decode(easy_message_t* m) {
    m->consumed = 0;
    easy_connection_t* c = m->c;
    auto* d = static_cast<ReplyDecoder*>(c->codec_state);
    if (d == nullptr) {
        d = new (std::nothrow) ReplyDecoder;
        if (d == nullptr) {
            m->status = EASY_ERROR;
            return nullptr;
        }
        c->codec_state = d;
        c->codec_free = freeDecoder;
    }
    try {
        if (!d->parser) {
            if (m->input_len == 0) {  // nothing of a new reply yet
                m->status = EASY_AGAIN;
                return nullptr;
            }
            startParser(d);
        }
        boost::beast::error_code ec;
        size_t used = 0;
        while (used < m->input_len && !d->parser->is_done()) {
            size_t n = d->parser->put(boost::asio::buffer(m->input + used, m->input_len - used), ec);
            used += n;
            d->reply_bytes += n;
            if (ec == http::error::need_more) {
                ec = {};
                if (overLimit(d)) break;
                if (n == 0) break;
                continue;
            }
            if (ec == http::error::body_limit) d->error = kBodyTooLarge;
            if (ec == http::error::header_limit) d->error = kHeadTooLarge;
            if (ec || overLimit(d)) {
                d->parser.reset();
                m->consumed = used;
                m->status = EASY_ERROR;
                return nullptr;
            }
            if (n == 0) break;
        }
        m->consumed = used;
        // Bytes left over after a whole reply belong to the next one.
        if (d->error == nullptr) overReplyLimits(d, d->parser->is_done() ? 0 : m->input_len - used);
        if (d->error != nullptr) {
            d->parser.reset();
            m->status = EASY_ERROR;
            return nullptr;
        }
        if (!d->parser->is_done() && m->eof) {
            // A body delimited by the end of the connection ends here.
            d->parser->put_eof(ec);
            if (ec) {
                m->status = EASY_ERROR;
                return nullptr;
            }
        }
        if (!d->parser->is_done()) {
            m->status = EASY_AGAIN;
            return nullptr;
        }
        http::response<http::string_body> res = d->parser->release();
        d->parser.reset();
        d->body = std::move(res.body());
        d->reply.status_code = static_cast<int>(res.result_int());
        d->reply.str_body = {d->body.data(), d->body.size()};
        d->reply.body = &d->body;
        m->status = EASY_OK;
        return &d->reply;
    } catch (const std::exception&) {  // allocation failures inside the parser
        d->parser.reset();
        m->status = EASY_ERROR;
        return nullptr;
    }
}
