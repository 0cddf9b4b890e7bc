// GCC 12 reports a false -Wmaybe-uninitialized inside <regex>'s use of
// std::function when sanitizers are on; the warning is in the library's own
// code, so it is silenced for that header only (it must come first for the
// pragma to cover the header's locations).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "common/util.h"

#include <cerrno>
#include <climits>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include <boost/tokenizer.hpp>
#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace tovrin {

// ---- Splitting and trimming -----------------------------------------------

std::vector<std::string> Tokenize(const std::string& str, const char* delim) {
    std::vector<std::string> result;
    if (strlen(delim) > 1) {
        Split_KMP(delim, str, result);
        return result;
    }
    boost::char_separator<char> sep(delim, "", boost::drop_empty_tokens);
    boost::tokenizer<boost::char_separator<char>> tokens(str, sep);
    for (const std::string& token : tokens) result.push_back(token);
    return result;
}

void lps_func(const std::string& txt, std::vector<int>& Lps) {
    int32_t m = static_cast<int32_t>(txt.size());
    if (m == 0) return;
    Lps[0] = 0;
    int32_t len = 0;
    int32_t i = 1;
    while (i < m) {
        if (txt[i] == txt[len]) {
            ++len;
            Lps[i] = len;
            ++i;
        } else if (len != 0) {
            len = Lps[len - 1];
        } else {
            Lps[i] = 0;
            ++i;
        }
    }
}

void Split_KMP(std::string pattern, const std::string& text, std::vector<std::string>& result) {
    int32_t n = static_cast<int32_t>(text.size());
    int32_t m = static_cast<int32_t>(pattern.size());
    if (m == 0) return;  // an empty pattern has no occurrences to split at

    std::vector<int> lps(static_cast<size_t>(m), 0);
    lps_func(pattern, lps);

    std::vector<int32_t> found;
    int32_t i = 0;
    int32_t j = 0;
    while (i < n) {
        if (pattern[j] == text[i]) {
            ++i;
            ++j;
        }
        if (j == m) {
            found.push_back(i - m);
            // Go on from the longest proper border, so overlapping
            // occurrences are found too.
            j = lps[j - 1];
        } else if (i < n && pattern[j] != text[i]) {
            if (j != 0) {
                j = lps[j - 1];
            } else {
                ++i;
            }
        }
    }

    int32_t start = 0;
    for (int32_t p : found) {
        // After an overlapping occurrence p lies before start: the negative
        // count becomes a huge size, and the piece runs to the end of text.
        int32_t count = p - start;
        result.push_back(text.substr(static_cast<size_t>(start),
                                     static_cast<size_t>(static_cast<int64_t>(count))));
        start = p + m;
    }
    if (start < n) result.push_back(text.substr(static_cast<size_t>(start)));
}

std::string Trim(const std::string& from, const std::string& chars) {
    size_t start = from.find_first_not_of(chars);
    if (start == std::string::npos) return std::string();
    size_t end = from.find_last_not_of(chars);
    return from.substr(start, end - start + 1);
}

int LeadingInt(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    long long value = 0;  // the magnitude, held just past int's range
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) return static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// ---- Hashing ----------------------------------------------------------------

uint32_t doMurmurHashCode(const char* key, uint16_t len) {
    const uint32_t seed = 0xad5;
    const uint32_t m = 0x5bd1e995;
    const int r = 24;

    uint32_t h = seed ^ len;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(key);
    size_t remaining = len;
    while (remaining >= 4) {
        uint32_t k;
        memcpy(&k, data, sizeof(k));  // host byte order, no alignment needed
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        remaining -= 4;
    }
    switch (remaining) {
        case 3:
            h ^= static_cast<uint32_t>(data[2]) << 16;
            [[fallthrough]];
        case 2:
            h ^= static_cast<uint32_t>(data[1]) << 8;
            [[fallthrough]];
        case 1:
            h ^= data[0];
            h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

uint32_t calcuateStrHash(const std::string& str) {
    uint32_t sum = 0;
    for (char c : str) {
        if (isspace(static_cast<unsigned char>(c))) continue;
        sum += doMurmurHashCode(&c, 1);
    }
    return sum;
}

// ---- Time and paths ---------------------------------------------------------

uint64_t GetNowTs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec);
}

namespace {

// Reads one number as scanf's "%d" does (leading white space, optional sign,
// digits) into `value`; false when there is none or it does not fit an int.
bool readInt(const char*& p, long long& value) {
    char* end = nullptr;
    errno = 0;
    const long long v = strtoll(p, &end, 10);
    if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    value = v;
    p = end;
    return true;
}

// Matches one character of the format: a blank matches any run of white
// space (none included), anything else itself.
bool readSeparator(const char*& p, char sep) {
    if (sep == ' ') {
        while (isspace(static_cast<unsigned char>(*p))) ++p;
        return true;
    }
    if (*p != sep) return false;
    ++p;
    return true;
}

}  // namespace

int64_t StrTimeToTs(const char* str) {
    if (str == nullptr) return -1;
    // "%d-%d-%d %d:%d:%d": a partial text would leave fields undefined, so it
    // is treated like a time that cannot be represented.
    static const char kSeparators[] = "-- ::";
    long long field[6];
    const char* p = str;
    for (int i = 0; i < 6; i++) {
        if (i > 0 && !readSeparator(p, kSeparators[i - 1])) return -1;
        if (!readInt(p, field[i])) return -1;
    }
    // The calendar fields are ints: a year or month whose offset leaves
    // that range cannot be represented.
    const long long year = field[0] - 1900;
    const long long month = field[1] - 1;
    if (year < INT_MIN || year > INT_MAX || month < INT_MIN || month > INT_MAX) return -1;
    struct tm t;
    memset(&t, 0, sizeof(t));
    t.tm_year = static_cast<int>(year);
    t.tm_mon = static_cast<int>(month);
    t.tm_mday = static_cast<int>(field[2]);
    t.tm_hour = static_cast<int>(field[3]);
    t.tm_min = static_cast<int>(field[4]);
    t.tm_sec = static_cast<int>(field[5]);
    t.tm_isdst = 0;
    return static_cast<int64_t>(mktime(&t));
}

std::string ConvStrToLower(const std::string& str) {
    std::string lower(str);
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return lower;
}

std::string ConvertToAbsolutePath(const char* path) {
    // realpath may write up to PATH_MAX bytes, so the buffer must hold that.
    char resolved[PATH_MAX + 1];
    memset(resolved, 0, sizeof(resolved));
    if (realpath(path, resolved) == nullptr) return std::string();
    return std::string(resolved);
}

void waitForever() {
    for (;;) sleep(10);
}

// ---- Name-pattern matching --------------------------------------------------

// One side of a name match: equal text and "*" are answered without
// compiling; otherwise the pattern must match the whole text.
static bool sRegexMatch(const std::string& l_str, const std::string& r_str) {
    if (l_str == r_str || l_str == "*") return true;
    std::regex re(l_str, std::regex::ECMAScript);
    return std::regex_match(r_str, re);
}

bool StrRegexMatch(const std::vector<std::string>& dump_tables, const std::string& schema,
                   const std::string& table, bool /*isTovrin*/) {
    for (const std::string& entry : dump_tables) {
        size_t dot = entry.rfind('.');
        std::string schema_pattern = dot == std::string::npos ? entry : entry.substr(0, dot);
        std::string table_pattern = dot == std::string::npos ? entry : entry.substr(dot + 1);
        if (sRegexMatch(schema_pattern, schema) && sRegexMatch(table_pattern, table)) return true;
    }
    return false;
}

// ---- Type/data envelope -----------------------------------------------------

namespace {

const size_t kErrMsgSize = 1024;

// Parses exactly the `len` bytes at `text` as one JSON document.  RapidJSON
// treats a zero byte as the end of its input, so a zero byte inside the
// range would silently cut the document short; such a text is refused as a
// root followed by more than white space.  Returns false on success, true
// with the parse-error code in `code` otherwise.
bool parseWhole(const char* text, size_t len, rapidjson::Document& doc, int& code) {
    rapidjson::MemoryStream ms(text, len);
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
    // Iterative: nesting depth costs heap, not stack, so deeply nested input
    // is a parse error or a document of the wrong shape, never a crash.
    doc.ParseStream<rapidjson::kParseDefaultFlags | rapidjson::kParseIterativeFlag,
                   rapidjson::UTF8<>>(is);
    if (doc.HasParseError()) {
        code = static_cast<int>(doc.GetParseError());
        return true;
    }
    if (ms.Tell() < len) {
        code = static_cast<int>(rapidjson::kParseErrorDocumentRootNotSingular);
        return true;
    }
    return false;
}

}  // namespace

bool serializeMapToStr(const std::map<std::string, std::string>& key_val, std::string& msg) {
    rapidjson::Document doc;
    doc.SetObject();
    rapidjson::Document::AllocatorType& alloc = doc.GetAllocator();
    for (const auto& kv : key_val) {
        rapidjson::Value name(kv.first.data(), static_cast<rapidjson::SizeType>(kv.first.size()),
                              alloc);
        rapidjson::Value value(kv.second.data(),
                               static_cast<rapidjson::SizeType>(kv.second.size()), alloc);
        doc.AddMember(name, value, alloc);
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    msg.assign(buffer.GetString(), buffer.GetSize());
    return false;
}

bool deserializeStrToData(const char* msg, size_t msg_len, int& msg_type, std::string& msg_data,
                          char* errmsg) {
    rapidjson::Document doc;
    int code = 0;
    if (parseWhole(msg, msg_len, doc, code)) {
        snprintf(errmsg, kErrMsgSize, "json parse data failed: %d", code);
        return true;
    }
    if (!doc.IsObject()) {
        snprintf(errmsg, kErrMsgSize, "miss type or data key");
        return true;
    }
    // FindMember gives the first occurrence of a name that stands twice.
    auto type_it = doc.FindMember("type");
    auto data_it = doc.FindMember("data");
    if (type_it == doc.MemberEnd() || data_it == doc.MemberEnd()) {
        snprintf(errmsg, kErrMsgSize, "miss type or data key");
        return true;
    }
    if (!data_it->value.IsString() || !type_it->value.IsInt()) {
        snprintf(errmsg, kErrMsgSize, "type or data is not string");
        return true;
    }
    msg_type = type_it->value.GetInt();
    msg_data = data_it->value.GetString();
    return false;
}

bool deserializeDataToMap(const std::string& msg_data, std::map<std::string, std::string>& key_val,
                          char* errmsg) {
    rapidjson::Document doc;
    int code = 0;
    if (parseWhole(msg_data.data(), msg_data.size(), doc, code)) {
        snprintf(errmsg, kErrMsgSize, "json parse data failed: %d", code);
        return true;
    }
    if (!doc.IsObject()) {
        snprintf(errmsg, kErrMsgSize, "json data is not an object");
        return true;
    }
    // Check every member before storing any, so a refused text leaves the
    // map as it was.
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
        if (!it->value.IsString()) {
            snprintf(errmsg, kErrMsgSize, "value of key %s is not string", it->name.GetString());
            return true;
        }
    }
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
        key_val[it->name.GetString()] = it->value.GetString();
    }
    return false;
}

}  // namespace tovrin
