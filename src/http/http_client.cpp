/*
 * Runs one HTTP exchange on the kit's process-wide I/O object, easy_io_var. execute fills a
 * handler table whose user_data2 points back at the client, then creates, connects, starts and
 * waits on that object. The static callbacks find the client through clientOf: new_packet builds
 * and sends the request from request_, on_process stores the reply's body or status, and both
 * on_process and disconnect stop the loop so the wait in execute returns. request_ must therefore
 * be set before the connection is made.
 */
#include "http/http_client.h"

#include <cstring>

#include "easy/easy_http.h"
#include "easy/easy_io.h"

namespace tovrin {

namespace {

// The outgoing packet lives in the session's extra bytes.
constexpr int kPacketBytes = 64;
// The packet is cast from the session's data and zeroed over all kPacketBytes, so it must fit what
// easy_session_create is asked for.
static_assert(sizeof(easy_http_packet_t) <= kPacketBytes,
              "the request packet must fit the session's extra bytes");

constexpr char kEmitPath[] = "/HttpService/Emit";

// Valid only because execute stores this in user_data2 of the handler table; every callback
// reaches its client this way.
HttpClient* clientOf(easy_connection_t* c) {
    return static_cast<HttpClient*>(c->handler->user_data2);
}

}  // namespace

HttpReq::HttpReq() = default;

HttpReq::HttpReq(const std::string& method, const std::string& header, const std::string& payload)
    : method_(method), header_(header), payload_(payload) {}

HttpReq::~HttpReq() = default;

HttpClient::HttpClient(const std::string& url, int http_timeout)
    : url_(url), http_timeout_(http_timeout) {}

HttpClient::~HttpClient() = default;

int HttpClient::execute(HttpReq* request) {
    // Read later by new_packet, so it is set before the connection exists.
    request_ = request;
    easy_addr_t address = easy_inet_str_to_addr(url_.c_str(), 0);

    easy_io_handler_pt handler;
    std::memset(&handler, 0, sizeof(handler));
    handler.decode = easy_http_client_on_decode;
    handler.encode = easy_http_client_on_encode;
    handler.process = on_process;
    handler.new_packet = new_packet;
    handler.on_disconnect = disconnect;
    handler.user_data2 = this;

    // One process-wide object: a second execute running at the same time would share it.
    if (easy_eio_create(&easy_io_var, 1) == nullptr) {
        setErr("easy_io_init error.");
        return 1;
    }
    // On the two failures below the I/O object is released as well, so that
    // a later exchange in the same process can create it again.
    if (easy_connection_connect(&easy_io_var, address, &handler, 0, nullptr, 0) != EASY_OK) {
        char text[32];
        std::memset(text, 0, sizeof(text));
        easy_inet_addr_to_str(&address, text, sizeof(text));
        setErr("connection failure: %s\n", text);
        easy_eio_destroy(&easy_io_var);
        return 1;
    }
    if (easy_eio_start(&easy_io_var) != EASY_OK) {
        setErr("easy io start error.");
        easy_eio_destroy(&easy_io_var);
        return 1;
    }
    // Blocks until on_process or disconnect calls easy_eio_stop; destroying afterwards lets a
    // later execute create the object again.
    easy_eio_wait(&easy_io_var);
    easy_eio_destroy(&easy_io_var);
    return 0;
}

int HttpClient::new_packet(easy_connection_t* c) {
    HttpClient* client = clientOf(c);
    easy_session_t* s = easy_session_create(kPacketBytes);
    if (s == nullptr) {
        client->setErr("easy session create packet failed");
        client->set_errcode(-1);
        return EASY_ERROR;
    }
    auto* packet = static_cast<easy_http_packet_t*>(s->data);
    std::memset(packet, 0, kPacketBytes);
    s->r.opacket = packet;

    // The encoder writes the request line and its default header lines.
    packet->is_raw_header = 0;
    packet->del_default_header = 0;
    // Only the exact text "POST" selects POST; "post" gives GET.
    packet->method = client->request_->GetMethod() == "POST" ? EASY_HTTP_POST : EASY_HTTP_GET;
    // The pointer is into the request's payload, which must outlive the send; strlen stops at the
    // first NUL, so a payload holding one is cut there.
    const char* body = client->request_->GetPayload().c_str();
    packet->str_query_string = {body, std::strlen(body)};
    // sizeof counts the terminating NUL; minus one gives the 17 path characters.
    packet->str_path = {kEmitPath, sizeof(kEmitPath) - 1};
    easy_list_init(&packet->output);
    packet->headers_out = easy_header_create_table(s->pool);

    s->r.args = nullptr;
    s->timeout = client->http_timeout_;
    int rc = easy_connection_send_session(c, s);
    if (rc != EASY_OK) easy_session_destroy(s);  // not taken by the kit: still ours
    return rc;
}

int HttpClient::on_process(easy_request_t* r) {
    HttpClient* client = clientOf(r->ms->c);
    const auto* reply = static_cast<const easy_http_request_t*>(r->ipacket);
    if (reply != nullptr) {
        if (reply->status_code == 200) {
            // Taken, not copied: a body may be as large as the decoder's limit.
            client->resp_.clear();
            // Clearing first leaves the decoder's body empty after the swap.
            client->resp_.swap(*reply->body);
        } else {
            client->err_code_ = reply->status_code;
        }
    } else if (const char* why = easy_http_client_decode_error(r->ms->c)) {
        client->setErr("%s", why);
    }
    easy_session_destroy(r->ms);
    // Stops the loop after the first reply, whatever it held.
    easy_eio_stop(&easy_io_var);
    return reply != nullptr ? EASY_OK : EASY_ERROR;
}

int HttpClient::disconnect(easy_connection_t* /*c*/) {
    // Without this stop, a connection closed before any reply would leave execute waiting.
    easy_eio_stop(&easy_io_var);
    return 0;
}

}  // namespace tovrin
