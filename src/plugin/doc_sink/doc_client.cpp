// The MongoDB sink's connection URI, driver client and the driver's
// process-wide state.

#include "plugin/doc_sink/doc_client.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "common/loggable_text.h"

namespace tovrin {

namespace {

const char kMasked[] = "******";

std::string shownDriverMessage(const char* message, const std::vector<std::string>& secrets);

// The secrets of the settings of every live client, by client: the driver's
// log messages (written from any of its threads, with no client named) are
// masked by all of them.
std::mutex g_secrets_mutex;
std::map<const mongoc_client_t*, std::vector<std::string>> g_client_secrets;

std::vector<std::string> liveSecrets() {
    std::lock_guard<std::mutex> lock(g_secrets_mutex);
    std::vector<std::string> all;
    for (const auto& entry : g_client_secrets) {
        all.insert(all.end(), entry.second.begin(), entry.second.end());
    }
    return all;
}

// The driver's log messages quote outside text as it is (a warning about an
// option of the address quotes the option's name, an error about a key file
// its path), and its default handler writes them to standard error or
// standard output.  They are written as the default handler writes them,
// with the same level and domain, the message and the domain escaped, and
// the message shown as shownDriverMessage shows it with the secrets of the
// live clients: a message with nothing to escape, while no client holds a
// secret, is written unchanged.
void escapingLogHandler(mongoc_log_level_t level, const char* domain, const char* message,
                        void* user_data) {
    try {
        const std::string shown_domain = LoggableText(domain != nullptr ? domain : "");
        const std::string shown =
            shownDriverMessage(message != nullptr ? message : "", liveSecrets());
        mongoc_log_default_handler(level, shown_domain.c_str(), shown.c_str(), user_data);
    } catch (...) {
        // No memory for the escaped text: the message is not written raw.
        mongoc_log_default_handler(level, "", "[driver message withheld: out of memory]",
                                   user_data);
    }
}

// Whether escapingLogHandler is the driver's handler, set by this library.
std::atomic<bool> g_log_handler_set{false};

// Gives the driver its default handler back when escapingLogHandler is set:
// the handler is code of this library, which may be unloaded while the
// driver stays loaded (the host unloads the plug-in).
void restoreDriverLogHandler() {
    if (g_log_handler_set.exchange(false)) {
        mongoc_log_set_handler(mongoc_log_default_handler, nullptr);
    }
}

// Runs when the library is unloaded (dlclose) or the process ends.
__attribute__((destructor)) void restoreDriverLogHandlerOnUnload() { restoreDriverLogHandler(); }

// libmongoc's process-wide state (see MongoDriverUsed).  Debian's driver
// (like every build with automatic globals) sets itself up and tears itself
// down with its own constructor and destructor, so the release is only ours
// to make when that is switched off.
class MongoDriverState {
public:
    void acquire() {
        std::call_once(once_, [this] {
            mongoc_log_set_handler(escapingLogHandler, nullptr);
            g_log_handler_set = true;
            mongoc_init();
            initialised_ = true;
        });
    }
    ~MongoDriverState() {
#ifdef MONGOC_NO_AUTOMATIC_GLOBALS
        restoreDriverLogHandler();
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
std::string maskSecrets(const std::string& text, const std::vector<std::string>& secrets) {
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

// `name` percent-decoded, in lower case (ASCII).
std::string lowerDecoded(const std::string& name) {
    std::string lower = percentDecoded(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// True when the option or property name `name` (percent-decoded, any case)
// names a secret.
bool isSecretName(const std::string& name) {
    const std::string lower = lowerDecoded(name);
    for (const char* word : {"password", "secret", "token", "key"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

// Adds to `spans` the values of the secret properties in the
// authMechanismProperties value url[from, to).  The driver percent-decodes
// the value before it splits it into NAME:value pairs at "," and ":", so
// the pairs are found in the decoded text (an encoded "%3A" or "%2C"
// separates as a raw one does), and each span is mapped back to the bytes
// of `url` it was decoded from.
void propertySecretSpans(const std::string& url, size_t from, size_t to,
                         std::vector<std::pair<size_t, size_t>>& spans) {
    std::string decoded;
    std::vector<size_t> raw;  // where in `url` each decoded byte begins; then `to`
    for (size_t i = from; i < to;) {
        raw.push_back(i);
        if (url[i] == '%' && i + 2 < to && hexValue(url[i + 1]) >= 0 && hexValue(url[i + 2]) >= 0) {
            decoded += static_cast<char>(hexValue(url[i + 1]) * 16 + hexValue(url[i + 2]));
            i += 3;
        } else {
            decoded += url[i];
            ++i;
        }
    }
    raw.push_back(to);
    for (size_t item = 0; item < decoded.size();) {
        size_t comma = decoded.find(',', item);
        if (comma == std::string::npos) comma = decoded.size();
        const size_t colon = decoded.find(':', item);
        if (colon < comma && isSecretName(decoded.substr(item, colon - item))) {
            spans.emplace_back(raw[colon + 1], raw[comma]);
        }
        item = comma + 1;
    }
}

// The spans [from, to) of `url` that hold secrets: the password of the user
// information, the value of every option whose name names a secret, and
// within authMechanismProperties the value of every property whose name
// does.  Every "?", "&" and ";" followed by "name=" is taken as the start of
// an option (the driver separates options at "&" only, but other readers of
// connection strings take ";" too), so that no reading of where the options
// begin leaves one unmasked.  A secret value runs to the next "&" that
// starts another option: what lies before it can only be a part of the
// value written unencoded.
std::vector<std::pair<size_t, size_t>> urlSecretSpans(const std::string& url) {
    std::vector<std::pair<size_t, size_t>> spans;
    size_t from = 0, to = 0;
    if (urlPasswordSpan(url, from, to)) spans.emplace_back(from, to);

    // Read from the end: whether an option "name=..." starts at each
    // position (a name of at least one byte, none of them "&", "?" or "=",
    // then "="), and where the next "&" lies that starts one after it.
    const size_t n = url.size();
    std::vector<bool> starts(n + 1, false);
    std::vector<size_t> next_amp(n + 1, n);
    size_t special = n;  // the next "&", "?" or "=" at or after i
    for (size_t i = n; i-- > 0;) {
        const char c = url[i];
        if (c == '&' || c == '?' || c == '=') special = i;
        starts[i] = special > i && special < n && url[special] == '=';
        next_amp[i] = (c == '&' && starts[i + 1]) ? i : next_amp[i + 1];
    }

    for (size_t i = 0; i + 1 < n; ++i) {
        if ((url[i] != '?' && url[i] != '&' && url[i] != ';') || !starts[i + 1]) continue;
        const size_t eq = url.find('=', i + 1);
        const std::string name = url.substr(i + 1, eq - i - 1);
        const size_t end = next_amp[eq + 1 <= n ? eq + 1 : n];
        if (isSecretName(name)) {
            spans.emplace_back(eq + 1, end);
        } else if (lowerDecoded(name) == "authmechanismproperties") {
            propertySecretSpans(url, eq + 1, end, spans);
        }
    }
    return spans;
}

// `url` with each of `spans` replaced by the mask (overlapping and adjacent
// spans give one mask; an empty span gives one too, so that an empty secret
// shows as any other).
std::string maskSpans(const std::string& url, std::vector<std::pair<size_t, size_t>> spans) {
    std::sort(spans.begin(), spans.end());
    std::string out;
    size_t shown_to = 0;  // bytes before it are written or masked
    size_t k = 0;
    while (k < spans.size()) {
        size_t from = spans[k].first, to = spans[k].second;
        for (++k; k < spans.size() && spans[k].first <= to; ++k) to = std::max(to, spans[k].second);
        if (from < shown_to) from = shown_to;
        out.append(url, shown_to, from - shown_to);
        out += kMasked;
        shown_to = std::max(shown_to, to);
    }
    out.append(url, shown_to, std::string::npos);
    return out;
}

// The secrets of the connection settings as texts that a message may quote:
// each in the spelling written and decoded (or encoded).
std::vector<std::string> connectionSecrets(const MongoConf& conf) {
    std::vector<std::string> secrets = {conf.mongo_pwd_, EncodeUriUserinfo(conf.mongo_pwd_)};
    for (const auto& span : urlSecretSpans(conf.mongo_url_)) {
        const std::string text = conf.mongo_url_.substr(span.first, span.second - span.first);
        secrets.push_back(text);
        secrets.push_back(percentDecoded(text));
    }
    secrets.erase(std::remove(secrets.begin(), secrets.end(), std::string()), secrets.end());
    return secrets;
}

// The driver's message as shown.  When the settings hold a secret, the
// message is shown only up to its first quote, double or single: from there
// the driver quotes the address's own text (an option's name or value, both
// values of a deprecated option and its current name), which can be a piece
// of a secret, or one cut short where the driver ends its message, so no
// mask of whole secrets would find it.  The rest is withheld, its length
// given.  Whole secrets are masked in what is shown.
std::string shownDriverMessage(const char* message, const std::vector<std::string>& secrets) {
    std::string text = message;
    if (secrets.empty()) return LoggableText(text);
    const size_t quote = text.find_first_of("\"'");
    std::string tail;
    if (quote != std::string::npos) {
        tail = "[" + std::to_string(text.size() - quote) +
               " bytes withheld: they may quote the address]";
        text.erase(quote);
    }
    return LoggableText(maskSecrets(text, secrets)) + tail;
}

}  // namespace

std::string MaskUrlPassword(const std::string& url) { return maskSpans(url, urlSecretSpans(url)); }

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
    // Secrets written into the address are masked as mongo_passwd is, and
    // every secret is masked wherever it stands in the address.
    const std::vector<std::string> secrets = connectionSecrets(conf);
    const std::string shown_url = LoggableText(maskSecrets(MaskUrlPassword(conf.mongo_url_), secrets));
    shown_uri += shown_url;

    bson_error_t error;
    memset(&error, 0, sizeof(error));
    mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &error);
    if (uri == nullptr) {
        err = "failed to parse URI: " + shown_uri + ", error message: " + shownDriverMessage(error.message, secrets);
        return nullptr;
    }
    mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri, &error);
    mongoc_uri_destroy(uri);
    if (client == nullptr) {
        err = "connect url " + shown_url + " failed " + shownDriverMessage(error.message, secrets);
        return nullptr;
    }
    mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
    if (!secrets.empty()) {
        std::lock_guard<std::mutex> lock(g_secrets_mutex);
        g_client_secrets[client] = secrets;
    }
    return client;
}

void DestroyMongoClient(mongoc_client_t* client) {
    if (client == nullptr) return;
    mongoc_client_destroy(client);
    std::lock_guard<std::mutex> lock(g_secrets_mutex);
    g_client_secrets.erase(client);
}

}  // namespace tovrin
