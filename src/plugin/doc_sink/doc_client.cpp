// The MongoDB sink's connection URI, driver client and the driver's
// process-wide state.

#include "plugin/doc_sink/doc_client.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "common/loggable_text.h"

namespace tovrin {

namespace {

const char kMasked[] = "******";

// libmongoc's process-wide state (see MongoDriverUsed).  Debian's driver
// (like every build with automatic globals) sets itself up and tears itself
// down with its own constructor and destructor, so the release is only ours
// to make when that is switched off.
class MongoDriverState {
public:
    void acquire() {
        std::call_once(once_, [this] {
            mongoc_init();
            initialised_ = true;
        });
    }
    ~MongoDriverState() {
#ifdef MONGOC_NO_AUTOMATIC_GLOBALS
        if (initialised_) mongoc_cleanup();
#endif
    }

private:
    std::once_flag once_;
    bool initialised_ = false;
};

MongoDriverState g_driver_state;

// Replaces every occurrence of each of `secrets` in `text` by a mask, one
// mask for each run of secret bytes.  The occurrences are all found in the
// text as given: masking one secret first could cut an occurrence of
// another that overlaps it, and leave that one's remaining bytes shown.
std::string maskSecrets(const std::string& text, std::initializer_list<std::string> secrets) {
    std::vector<char> secret_byte(text.size(), 0);
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (size_t pos = text.find(secret); pos != std::string::npos;
             pos = text.find(secret, pos + 1)) {
            std::fill(secret_byte.begin() + pos, secret_byte.begin() + pos + secret.size(), 1);
        }
    }
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!secret_byte[i]) {
            out += text[i];
        } else if (i == 0 || !secret_byte[i - 1]) {
            out += kMasked;
        }
    }
    return out;
}

// Where the password of an address "user:password@hosts/..." lies: from the
// first ":" to the last "@", when the ":" comes first.  The last "@", since
// a password written unencoded may hold "@" (and ":" or "/"); an "@" in the
// options then masks them too: masking too much shows less, never a secret.
bool urlPasswordSpan(const std::string& url, size_t& from, size_t& to) {
    const size_t at = url.rfind('@');
    if (at == std::string::npos) return false;
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon > at) return false;
    from = colon + 1;
    to = at;
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `text` with its %XX escapes decoded, as the driver reads a password.
std::string percentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string MaskUrlPassword(const std::string& url) {
    size_t from = 0, to = 0;
    if (!urlPasswordSpan(url, from, to)) return url;
    return url.substr(0, from) + kMasked + url.substr(to);
}

void MongoDriverUsed() { g_driver_state.acquire(); }

std::string EncodeUriUserinfo(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // RFC 3986 unreserved characters, spelled out rather than asked of
        // the locale.
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

mongoc_client_t* NewMongoClient(const MongoConf& conf, std::string& err) {
    // User and password are percent-encoded: written as they are, an "@",
    // ":" or "/" in them would split the URI in the wrong place.
    bool with_credentials = !conf.mongo_user_.empty() && !conf.mongo_pwd_.empty();
    const std::string user = EncodeUriUserinfo(conf.mongo_user_);
    const std::string pwd = EncodeUriUserinfo(conf.mongo_pwd_);
    std::string uri_text = "mongodb://";
    std::string shown_uri = "mongodb://";
    if (with_credentials) {
        uri_text += user + ":" + pwd + "@";
        shown_uri += user + ":" + kMasked + "@";
    }
    uri_text += conf.mongo_url_;
    // A password written into the address is masked as mongo_passwd is.
    const std::string shown_url = LoggableText(MaskUrlPassword(conf.mongo_url_));
    shown_uri += shown_url;
    std::string url_pwd;
    size_t from = 0, to = 0;
    if (urlPasswordSpan(conf.mongo_url_, from, to)) url_pwd = conf.mongo_url_.substr(from, to - from);
    // The driver's message may quote a password in either spelling.
    auto maskPassword = [&](const char* message) {
        return LoggableText(maskSecrets(
            message, {conf.mongo_pwd_, pwd, url_pwd, percentDecoded(url_pwd)}));
    };

    bson_error_t error;
    memset(&error, 0, sizeof(error));
    mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &error);
    if (uri == nullptr) {
        err = "failed to parse URI: " + shown_uri + ", error message: " + maskPassword(error.message);
        return nullptr;
    }
    mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri, &error);
    mongoc_uri_destroy(uri);
    if (client == nullptr) {
        err = "connect url " + shown_url + " failed " + maskPassword(error.message);
        return nullptr;
    }
    mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
    return client;
}

}  // namespace tovrin
