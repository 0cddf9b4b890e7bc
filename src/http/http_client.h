// HTTP client of the verification program: posts one request to one server
// and keeps the outcome of the exchange.
#pragma once

#include <string>

#include "cdc_error.h"

struct easy_request_t;
struct easy_connection_t;

namespace tovrin {

// One request: method ("POST" selects POST, anything else GET), a header
// text kept with the request (not sent), and the body.
class HttpReq {
public:
    HttpReq();
    HttpReq(const std::string& method, const std::string& header, const std::string& payload);
    virtual ~HttpReq();

    const std::string& GetMethod() const { return method_; }
    const std::string& GetHeader() const { return header_; }
    const std::string& GetPayload() const { return payload_; }

private:
    std::string method_;
    std::string header_;
    std::string payload_;
};

// Runs one exchange with the server at `url` ("host:port") through the
// network I/O kit.  After `execute` the outcome is: the body of a 200 reply
// in get_resp(), or the status of another reply in get_errcode(), or
// neither when no reply came (connect failure or time-out, broken
// connection, undecodable reply); a reply refused for its size leaves the
// reason in getErr().
//
// Thread-safety: the kit has one process-wide I/O object, so only one
// `execute` may run in the process at a time.  An object serves one
// exchange; `execute` resets neither the status nor the body.
class HttpClient : public ErrorBase {
public:
    HttpClient(const std::string& url, int http_timeout);
    ~HttpClient() override;

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // 0 when the exchange ran to its end, whatever its outcome; 1 when it
    // could not be started (reason in getErr()).  `request` must stay alive
    // until this returns.
    int execute(HttpReq* request);

    const std::string& get_resp() const { return resp_; }
    int get_errcode() const { return err_code_; }
    void set_errcode(int err_code) { err_code_ = err_code; }

    // The kit's callbacks; they find their client through the handler
    // table's user_data2.
    static int on_process(easy_request_t* r);
    static int new_packet(easy_connection_t* c);
    static int disconnect(easy_connection_t* c);

private:
    std::string url_;
    int err_code_ = 0;  // status of a non-200 reply, or -1 when no packet could be made
    std::string resp_;  // body of a 200 reply
    int http_timeout_;  // reply time-out, milliseconds
    HttpReq* request_ = nullptr;
};

}  // namespace tovrin
