// Row documents whose extended-JSON values the driver would store other than
// the text says are refused.  Generated values, written in the driver's own
// canonical extended JSON, are read by the driver and written back: a value
// that comes back as it went in is stored as written and must be accepted
// (and converted to exactly that); one that comes back changed, or that the
// driver refuses, must be refused.
#include <gtest/gtest.h>
#include <bson/bson.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "plugin/doc_sink/doc_convert.h"

namespace tovrin {
namespace {

std::string Canonical(const bson_t* doc) {
    char* json = bson_as_canonical_extended_json(doc, nullptr);
    std::string out = json != nullptr ? json : "";
    bson_free(json);
    return out;
}

// True when every array in the fields at `it` has the keys "0", "1", ...
// The canonical form leaves array keys out, so they are looked at here: the
// driver's reader has been seen to store stray bytes there.
bool ArrayKeysInOrder(bson_iter_t& it) {
    while (bson_iter_next(&it)) {
        bson_iter_t child;
        if ((BSON_ITER_HOLDS_ARRAY(&it) || BSON_ITER_HOLDS_DOCUMENT(&it)) &&
            bson_iter_recurse(&it, &child)) {
            if (BSON_ITER_HOLDS_ARRAY(&it)) {
                bson_iter_t keys = child;
                for (int k = 0; bson_iter_next(&keys); ++k) {
                    if (std::string(bson_iter_key(&keys)) != std::to_string(k)) return false;
                }
            }
            if (!ArrayKeysInOrder(child)) return false;
        }
        uint32_t code_len = 0, scope_len = 0;
        const uint8_t* scope_data = nullptr;
        bson_t scope;
        if (BSON_ITER_HOLDS_CODEWSCOPE(&it)) {
            bson_iter_codewscope(&it, &code_len, &scope_len, &scope_data);
            if (bson_init_static(&scope, scope_data, scope_len) && bson_iter_init(&child, &scope) &&
                !ArrayKeysInOrder(child)) {
                return false;
            }
        }
    }
    return true;
}

// The driver's round trip of `text`: its canonical form, or empty when the
// driver refuses the text or stores an array's values under other keys.
std::string RoundTrip(const std::string& text) {
    bson_error_t error;
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.c_str()), -1, &error);
    if (doc == nullptr) return std::string();
    bson_iter_t it;
    std::string out = bson_iter_init(&it, doc) && ArrayKeysInOrder(it) ? Canonical(doc) : "";
    bson_destroy(doc);
    return out;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Generates extended-JSON values in canonical form, and some of them spoilt
// in a way that a reader could still take (text after a number, digits
// beyond a type's range, letters where hex digits belong, ...).
class ValueGen {
public:
    explicit ValueGen(uint32_t seed) : rng_(seed) {}

    // One value of a kind chosen at random; `kind` receives its name.
    std::string any(std::string& kind, int depth = 0) {
        static const char* kKinds[] = {"decimal", "timestamp", "regex",  "date",   "oid",
                                       "binary",  "long",      "int",    "double", "minmax",
                                       "symbol",  "code",      "scope",  "undefined",
                                       "dbpointer", "nested"};
        const size_t n = sizeof(kKinds) / sizeof(kKinds[0]) - (depth >= 2 ? 2 : 0);
        kind = kKinds[pick(n)];
        if (kind == "decimal") return wrap("$numberDecimal", Quoted(decimal()));
        if (kind == "timestamp") {
            return wrap("$timestamp", "{ \"t\" : " + std::to_string(u32ish()) + ", \"i\" : " +
                                          std::to_string(u32ish()) + " }");
        }
        if (kind == "regex") {
            return wrap("$regularExpression", "{ \"pattern\" : " + Quoted(word()) +
                                                  ", \"options\" : " + Quoted(options()) + " }");
        }
        if (kind == "date") {
            return wrap("$date", wrap("$numberLong", Quoted(std::to_string(i64()))));
        }
        if (kind == "oid") return wrap("$oid", Quoted(oid()));
        if (kind == "binary") {
            return wrap("$binary", "{ \"base64\" : " + Quoted(zeroed(base64())) +
                                       ", \"subType\" : " + Quoted(subtype()) + " }");
        }
        if (kind == "long") return wrap("$numberLong", Quoted(std::to_string(i64()) + junk()));
        if (kind == "int") {
            const int64_t v = chance(4) ? i64() : static_cast<int32_t>(rng_());
            return wrap("$numberInt", Quoted(std::to_string(v) + junk()));
        }
        if (kind == "double") return wrap("$numberDouble", Quoted(dbl()));
        if (kind == "minmax") {
            return wrap(chance(2) ? "$minKey" : "$maxKey", chance(5) ? "2" : "1");
        }
        if (kind == "symbol") return wrap("$symbol", Quoted(word()));
        if (kind == "code") return wrap("$code", Quoted(zeroed(word())));
        if (kind == "undefined") return wrap("$undefined", chance(4) ? "false" : "true");
        if (kind == "dbpointer") {
            return wrap("$dbPointer", "{ \"$ref\" : \"db.c\", \"$id\" : " + wrap("$oid", Quoted(oid())) +
                                          " }");
        }
        std::string inner;
        if (kind == "scope") {
            return "{ \"$code\" : " + Quoted(zeroed(word())) + ", \"$scope\" : { \"s\" : " +
                   any(inner, depth + 1) + " } }";
        }
        // nested: values inside an array and a sub-document.  The driver's
        // reader stores a $code or $dbPointer value in an array under a name
        // of stray bytes, which only sometimes happen to be right (so its
        // round trip cannot serve as the measure): the sink refuses such a
        // value, as OtherSpellings shows, and none is generated there.
        std::string element;
        do {
            element = any(inner, depth + 1);
        } while (inner == "code" || inner == "scope" || inner == "dbpointer");
        return "[ " + element + ", { \"w\" : " + any(inner, depth + 1) + " } ]";
    }

private:
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    bool chance(size_t one_in) { return pick(one_in) == 0; }

    static std::string wrap(const std::string& key, const std::string& value) {
        return "{ " + Quoted(key) + " : " + value + " }";
    }

    std::string digits(size_t n, bool leading_zero_ok) {
        std::string out;
        for (size_t k = 0; k < n; ++k) {
            char d = static_cast<char>('0' + pick(10));
            if (k == 0 && !leading_zero_ok && d == '0') d = '1';
            out += d;
        }
        return out;
    }

    // `text`, sometimes with a zero byte (escaped) put in, which the driver
    // takes as its end in a $code or $binary text.
    std::string zeroed(const std::string& text) {
        if (!chance(6)) return text;
        const size_t at = pick(text.size() + 1);
        return text.substr(0, at) + "\\u0000" + text.substr(at);
    }

    // Text after a number, sometimes.
    std::string junk() {
        static const char* kJunk[] = {"abc", " ", "x1", ".5", "e"};
        return chance(6) ? kJunk[pick(5)] : "";
    }

    // Canonical decimal128 text: plain notation (adjusted exponent of -6 or
    // more, exponent 0 or below), the special values, or spoilt text: more
    // significant digits than 34 (ending in a non-zero digit, so that they
    // cannot round exactly), or text after the number.
    std::string decimal() {
        switch (pick(8)) {
            case 0: {
                static const char* kSpecial[] = {"Infinity", "-Infinity", "NaN"};
                return kSpecial[pick(3)];
            }
            case 1:
                return digits(35 + pick(6), false).substr(0, 34) + std::to_string(1 + pick(9));
            default: {
                std::string c = chance(10) ? "0" : digits(1 + pick(34), false);
                const int len = static_cast<int>(c.size());
                const int e = -static_cast<int>(pick(static_cast<size_t>(len) + 6));
                std::string out;
                if (e == 0) {
                    out = c;
                } else if (-e < len) {
                    out = c.substr(0, len + e) + "." + c.substr(len + e);
                } else {
                    out = "0." + std::string(-e - len, '0') + c;
                }
                if (chance(2) && out != "0") out = "-" + out;
                return out + junk();
            }
        }
    }

    // Mostly within 32 bits, sometimes beyond.
    uint64_t u32ish() {
        if (chance(4)) return (uint64_t{1} << 32) + (rng_() % 100000000000ULL);
        return chance(8) ? 4294967295u : rng_() & 0xFFFFFFFFu;
    }

    int64_t i64() {
        std::uniform_int_distribution<int64_t> d(INT64_MIN, INT64_MAX);
        return chance(3) ? d(rng_) : static_cast<int64_t>(pick(1000000)) - 500000;
    }

    std::string word() {
        static const char kChars[] = "abcxyzABC012 _-";
        std::string out;
        for (size_t n = pick(8); n > 0; --n) out += kChars[pick(sizeof(kChars) - 1)];
        return out;
    }

    // Sorted options without repeats: the driver's letters, sometimes with
    // other letters among them.
    std::string options() {
        const std::string letters = chance(3) ? "abcdilmqsuxz" : "ilmsux";
        std::string out;
        for (char c : letters) {
            if (chance(3)) out += c;
        }
        return out;
    }

    // Lower-case hex digits, sometimes with a letter that is no hex digit.
    std::string oid() {
        static const char kHex[] = "0123456789abcdef";
        std::string out;
        for (int k = 0; k < 24; ++k) out += kHex[pick(16)];
        if (chance(4)) out[pick(24)] = static_cast<char>('g' + pick(20));
        return out;
    }

    std::string base64() {
        static const char kB64[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::vector<uint8_t> bytes(pick(20));
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng_());
        std::string out;
        for (size_t k = 0; k < bytes.size(); k += 3) {
            uint32_t chunk = bytes[k] << 16;
            if (k + 1 < bytes.size()) chunk |= bytes[k + 1] << 8;
            if (k + 2 < bytes.size()) chunk |= bytes[k + 2];
            out += kB64[(chunk >> 18) & 63];
            out += kB64[(chunk >> 12) & 63];
            out += k + 1 < bytes.size() ? kB64[(chunk >> 6) & 63] : '=';
            out += k + 2 < bytes.size() ? kB64[chunk & 63] : '=';
        }
        return out;
    }

    // Two hex digits (not 02, whose bytes carry a length of their own), or
    // three.
    std::string subtype() {
        static const char* kTypes[] = {"00", "01", "03", "04", "05", "06", "80", "ff", "100", "0x"};
        return kTypes[pick(10)];
    }

    // The driver's canonical text of a double ("%.20g", with ".0" when that
    // shows an integer), the special values, or spoilt text.
    std::string dbl() {
        switch (pick(6)) {
            case 0: {
                static const char* kSpecial[] = {"Infinity", "-Infinity", "NaN", "-0.0"};
                return kSpecial[pick(4)];
            }
            case 1: {
                double v = static_cast<double>(static_cast<int>(pick(2000)) - 1000) / 8;
                char buf[64];
                snprintf(buf, sizeof(buf), "%.20g", v);
                return std::string(buf) + (chance(2) ? "abc" : " ");
            }
            default: {
                double v = std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
                if (chance(3)) v = static_cast<double>(static_cast<int64_t>(v));
                char buf[64];
                snprintf(buf, sizeof(buf), "%.20g", v);
                std::string out = buf;
                if (out.find_first_of(".e") == std::string::npos) out += ".0";
                return out;
            }
        }
    }

    std::mt19937_64 rng_;
};

// What the driver keeps unchanged is accepted and converted to exactly that;
// everything it changes or refuses is refused, the reason naming the value.
TEST(DocValues, GeneratedValuesAreStoredExactlyOrRefused) {
    ValueGen gen(20261214);
    std::map<std::string, std::pair<int, int>> seen;  // kind -> (accepted, refused)
    for (int n = 0; n < 6000; ++n) {
        std::string kind;
        const std::string value = gen.any(kind);
        const std::string doc = "{ \"k\" : \"x\", \"v\" : " + value + " }";
        SCOPED_TRACE(doc);
        const bool unchanged = RoundTrip(doc) == doc;

        std::string reason;
        bson_t* converted = ConvertJsonDocument(doc.c_str(), doc.size(), reason);
        EXPECT_EQ(converted != nullptr, unchanged) << reason << "\n  the driver: " << RoundTrip(doc);
        if (converted != nullptr) {
            EXPECT_EQ(Canonical(converted), doc);
            bson_destroy(converted);
            ++seen[kind].first;
        } else {
            EXPECT_FALSE(reason.empty());
            // A value the driver reads but changes is named with its member.
            if (!RoundTrip(doc).empty() && kind != "nested" && kind != "scope") {
                EXPECT_NE(reason.find("of \"v\" would not be stored as written"), std::string::npos)
                    << reason;
            }
            ++seen[kind].second;
        }
    }
    // Every kind was seen stored; those with a spoilt form, refused too.
    for (const char* kind : {"decimal", "timestamp", "regex", "oid", "binary", "long", "int",
                             "double", "minmax", "code", "undefined", "dbpointer", "scope",
                             "nested"}) {
        EXPECT_GT(seen[kind].first, 0) << kind;
        EXPECT_GT(seen[kind].second, 0) << kind;
    }
    for (const char* kind : {"date", "symbol"}) EXPECT_GT(seen[kind].first, 0) << kind;
}

// Other spellings that the driver reads as the values they write are
// accepted; those it reads otherwise are refused.  (The driver's canonical
// form differs from these texts, so they are listed rather than generated.)
TEST(DocValues, OtherSpellings) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"$numberDecimal":"+1"})", true},
        {R"({"$numberDecimal":"1e3"})", true},
        {R"({"$numberDecimal":"Inf"})", true},
        {R"({"$numberDecimal":"12345678901234567890123456789012340"})", true},
        {R"({"$numberDecimal":"1\u0000"})", false},
        {R"({"$numberDecimal":" 1"})", false},
        {R"({"$numberDecimal":"1E-7000"})", false},
        {R"({"\u0024numberDecimal":"1x"})", false},
        {R"({"$numberDecimal":"1","$numberDecimal":"2"})", false},
        {R"({"$timestamp":{"i":1,"t":2}})", true},
        {R"({"$timestamp":{"t":1,"i":1,"t":4294967296}})", false},
        {R"({"$regularExpression":{"options":"mi","pattern":"a"}})", true},
        {R"({"$regularExpression":{"pattern":"a","options":"iimm"}})", true},
        {R"({"$regex":"a","$options":"iz"})", false},
        {R"({"$regex":"a"})", true},
        {R"({"$date":"2020-01-01T00:00:00Z"})", true},
        {R"({"$date":"2000-02-29T00:00:00.1-0130"})", true},
        {R"({"$date":"1900-02-29T00:00:00Z"})", false},
        {R"({"$date":"2020-04-31T00:00Z"})", false},
        {R"({"$date":"2020-01-01T23:59:60Z"})", false},
        {R"({"$date":-5})", true},
        {R"({"$date":{"$numberLong":"+5"}})", true},
        {R"({"$oid":"0123456789abcdef0123456 "})", false},
        {R"({"$binary":"AQID","$type":"1"})", true},
        {R"({"$binary":"AQID","$type":"100"})", false},
        {R"({"$binary":{"base64":"AQID","subType":"-1"}})", false},
        {R"({"$uuid":"00112233-4455-6677-8899-aabbccddeeff"})", true},
        {R"({"$uuid":"00112233-4455-6677-8899-aabbccddeefz"})", false},
        {R"({"$numberDouble":"1.5"})", true},
        {R"({"$numberDouble":"-0"})", true},
        {R"({"$numberDouble":"1.5 "})", false},
        {R"({"$numberDouble":""})", false},
        {R"({"$numberLong":"+5"})", true},
        {R"({"$code":"f\u0000"})", false},
        {R"({"$binary":"AQID\u0000","$type":"00"})", false},
        {R"({"$symbol":"a\u0000b"})", true},
        {R"({"$code":"f","$scope":{"s":"a\u0000b"}})", true},
        {R"({"$code":"f","$scope":{"a":[{"$numberDecimal":"1x"}]}})", false},
        {R"({"$ref":"c","$id":{"$numberDecimal":"1x"}})", false},
        {R"({"$ref":"c","$id":{"$numberDecimal":"1"}})", true},
        {R"([1,{"$undefined":false}])", false},
        {R"([{"$code":"f"},1])", false},
        {R"([1,{"$code":"f","$scope":{}}])", false},
        {R"([{"$dbPointer":{"$ref":"a.b","$id":{"$oid":"0123456789abcdef01234567"}}}])", false},
        {R"([{"w":{"$code":"f"}},[{"$symbol":"s"}]])", true},
        {R"({"$foo":{"$oid":"0123456789abcdef0123456z"}})", false},
        {R"({"a":NaN,"b":-Infinity})", true},
    };
    for (const auto& [value, accepted] : cases) {
        const std::string doc = R"({"v":)" + value + "}";
        std::string reason;
        bson_t* converted = ConvertJsonDocument(doc.c_str(), doc.size(), reason);
        EXPECT_EQ(converted != nullptr, accepted) << doc << ": " << reason;
        if (converted != nullptr) bson_destroy(converted);
    }
    std::string reason;
    const std::string doc = R"({"v":{"$code":"f","$scope":{"a":[{"$numberDecimal":"1x"}]}}})";
    EXPECT_EQ(ConvertJsonDocument(doc.c_str(), doc.size(), reason), nullptr);
    EXPECT_EQ(reason, R"(the value {"$numberDecimal":"1x"} of "v.$scope.a.0" would not be stored )"
                      R"(as written: the driver reads it as { "$numberDecimal" : "NaN" })");
}

}  // namespace
}  // namespace tovrin
