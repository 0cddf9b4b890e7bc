// A row's operation kind, the JSON-to-BSON conversion of row documents, the
// operation queued for a row, and the names a collection may have.

#include "plugin/doc_sink/doc_convert.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/loggable_text.h"
#include "log/log.h"

namespace tovrin {

namespace {

const char kSysObjId[] = "__sys_obj_id__";
const char kSystemPrefix[] = "system.";

bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when the integer literal `num` (optional "-", then digits) lies outside
// the signed 64-bit range.
bool integerOutOfRange(const char* num, size_t len) {
    static const char kMax[] = "9223372036854775807";
    static const char kMinMagnitude[] = "9223372036854775808";
    bool negative = len > 0 && num[0] == '-';
    const char* digits = num + (negative ? 1 : 0);
    size_t n = len - (negative ? 1 : 0);
    while (n > 1 && digits[0] == '0') {
        ++digits;
        --n;
    }
    const size_t limit_len = sizeof(kMax) - 1;
    if (n != limit_len) return n > limit_len;
    return memcmp(digits, negative ? kMinMagnitude : kMax, limit_len) > 0;
}

// The reasons to refuse a row document that the driver's JSON reader would
// otherwise take in a form other than the text says: it keeps the low 64
// bits of an integer of 2^64 and more, reads only the first of several
// documents, stops at a zero byte, and takes an array as a document with the
// keys "0", "1", ...  Returns the reason, or an empty text when the driver's
// reading can be trusted (its own refusals are left to it).
std::string findMisreadJson(const char* text, size_t len) {
    if (memchr(text, '\0', len) != nullptr) return "the document holds a zero byte";
    size_t i = 0;
    while (i < len && isJsonBlank(text[i])) ++i;
    if (i < len && text[i] != '{') return "the document is not a json object";
    int depth = 0;
    while (i < len) {
        char c = text[i];
        if (c == '"') {
            // To the closing quote: the next quote after an even number of
            // backslashes.
            size_t from = i + 1;
            for (;;) {
                const void* quote = memchr(text + from, '"', len - from);
                if (quote == nullptr) return std::string();  // unterminated: the driver refuses it
                size_t q = static_cast<const char*>(quote) - text;
                size_t backslashes = 0;
                while (q - backslashes > i + 1 && text[q - backslashes - 1] == '\\') ++backslashes;
                from = q + 1;
                if (backslashes % 2 == 0) break;
            }
            i = from;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) {
                for (++i; i < len && isJsonBlank(text[i]); ++i) {
                }
                if (i < len) return "text after the end of the document";
                return std::string();
            }
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            size_t start = i;
            bool integer = true;
            for (; i < len; ++i) {
                char d = text[i];
                if (d == '.' || d == 'e' || d == 'E') {
                    integer = false;
                } else if (!(d >= '0' && d <= '9') && d != '-' && d != '+') {
                    break;
                }
            }
            if (integer && integerOutOfRange(text + start, i - start)) {
                return "Number \"" + std::string(text + start, i - start) + "\" is out of range";
            }
            continue;
        }
        ++i;
    }
    return std::string();
}

// Whether the extended-JSON values of a row document are stored as the
// text says.  The driver's JSON reader takes some of them in another form
// without a word: a $numberDecimal it cannot read exactly becomes NaN, a
// $timestamp part beyond 32 bits keeps its low bits, regular-expression
// options it does not know are dropped, a $date on a day that does not exist
// moves to another day, a $oid, $uuid or binary subType with other than hex
// digits gets zeros, a $numberDouble with text after the number keeps the
// number, {"$undefined": false} becomes undefined, and a $code or $binary
// text is read up to a zero byte only.  The document is read
// a second time (RapidJSON) and each value that the driver read as an
// extended-JSON value is compared with what it stored.
class ExtendedJsonCheck {
public:
    // Returns the reason to refuse the document, or an empty text.
    std::string run(const char* text, size_t len, const bson_t* doc) {
        rapidjson::Document json;
        json.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNanAndInfFlag>(text, len);
        if (json.HasParseError() || !json.IsObject()) {
            return "the document is not read alike by the driver and by a second reader of json";
        }
        bson_iter_t it;
        if (!bson_iter_init(&it, doc)) return "the driver's document cannot be read back";
        std::string path;
        return document(json, it, path);
    }

private:
    typedef rapidjson::Value Json;

    // The members of the JSON object `obj` against the fields at `it` (an
    // iterator before the first field), in order.
    std::string document(const Json& obj, bson_iter_t& it, std::string& path) {
        const size_t path_len = path.size();
        for (auto m = obj.MemberBegin(); m != obj.MemberEnd(); ++m) {
            if (!bson_iter_next(&it)) return "the driver read fewer members than the text holds";
            if (path_len > 0) path += '.';
            path.append(m->name.GetString(), m->name.GetStringLength());
            if (!sameKey(it, m->name.GetString(), m->name.GetStringLength())) {
                return renamed(it, path);
            }
            std::string why = value(m->value, it, path);
            path.resize(path_len);
            if (!why.empty()) return why;
        }
        if (bson_iter_next(&it)) return "the driver read more members than the text holds";
        return std::string();
    }

    std::string value(const Json& v, const bson_iter_t& it, std::string& path) {
        bson_iter_t child;
        if (v.IsArray()) {
            if (!BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &child)) {
                return misread(v, it, path);
            }
            const size_t path_len = path.size();
            for (rapidjson::SizeType k = 0; k < v.Size(); ++k) {
                if (!bson_iter_next(&child)) return misread(v, it, path);
                const std::string index = std::to_string(k);
                path += '.' + index;
                // The driver's reader stores such a value in an array under
                // a name of stray bytes, which only sometimes happen to be
                // the index: refused whatever they are this time.
                if (BSON_ITER_HOLDS_CODE(&child) || BSON_ITER_HOLDS_CODEWSCOPE(&child) ||
                    BSON_ITER_HOLDS_DBPOINTER(&child)) {
                    return "the value " + compact(v[k]) + " of \"" + path +
                           "\" would not be stored as written: the driver stores a $code or "
                           "$dbPointer value in an array under a name of stray bytes";
                }
                if (!sameKey(child, index.data(), index.size())) return renamed(child, path);
                std::string why = value(v[k], child, path);
                path.resize(path_len);
                if (!why.empty()) return why;
            }
            return bson_iter_next(&child) ? misread(v, it, path) : std::string();
        }
        if (!v.IsObject()) return std::string();
        if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
            if (!bson_iter_recurse(&it, &child)) return misread(v, it, path);
            return document(v, child, path);
        }
        return wrapper(v, it, path) ? misread(v, it, path) : std::string();
    }

    // True when the extended-JSON object `v` says other than the driver
    // stored at `it`.  Every member is compared, so that of a name written
    // twice (the driver keeps the last) each occurrence must agree.
    bool wrapper(const Json& v, const bson_iter_t& it, std::string& path) {
        for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m) {
            const std::string name(m->name.GetString(), m->name.GetStringLength());
            const Json& x = m->value;
            switch (bson_iter_type(&it)) {
                case BSON_TYPE_DECIMAL128:
                    if (name == "$numberDecimal" && !sameDecimal(x, it)) return true;
                    break;
                case BSON_TYPE_TIMESTAMP:
                    if (name == "$timestamp" && !sameTimestamp(x, it)) return true;
                    break;
                case BSON_TYPE_REGEX: {
                    const char* options = nullptr;
                    const char* pattern = bson_iter_regex(&it, &options);
                    if (name == "$regularExpression") {
                        if (!x.IsObject()) return true;
                        for (auto r = x.MemberBegin(); r != x.MemberEnd(); ++r) {
                            if (r->name == "pattern" && !sameText(r->value, pattern)) return true;
                            if (r->name == "options" && !sameOptions(r->value, options)) {
                                return true;
                            }
                        }
                    }
                    if (name == "$regex" && !sameText(x, pattern)) return true;
                    if (name == "$options" && !sameOptions(x, options)) return true;
                    break;
                }
                case BSON_TYPE_DATE_TIME:
                    if (name == "$date" && !sameDate(x, bson_iter_date_time(&it))) return true;
                    break;
                case BSON_TYPE_OID:
                    if (name == "$oid" && !sameOid(x, bson_iter_oid(&it))) return true;
                    break;
                case BSON_TYPE_DBPOINTER: {
                    uint32_t coll_len = 0;
                    const char* coll = nullptr;
                    const bson_oid_t* oid = nullptr;
                    bson_iter_dbpointer(&it, &coll_len, &coll, &oid);
                    if (name != "$dbPointer") break;
                    if (!x.IsObject()) return true;
                    for (auto r = x.MemberBegin(); r != x.MemberEnd(); ++r) {
                        if (r->name == "$ref" && !sameText(r->value, coll)) return true;
                        if (r->name == "$id") {
                            if (!r->value.IsObject()) return true;
                            for (auto o = r->value.MemberBegin(); o != r->value.MemberEnd(); ++o) {
                                if (o->name == "$oid" && !sameOid(o->value, oid)) return true;
                            }
                        }
                    }
                    break;
                }
                case BSON_TYPE_BINARY: {
                    bson_subtype_t subtype = BSON_SUBTYPE_BINARY;
                    uint32_t data_len = 0;
                    const uint8_t* data = nullptr;
                    bson_iter_binary(&it, &subtype, &data_len, &data);
                    if (name == "$binary" && x.IsObject()) {
                        for (auto r = x.MemberBegin(); r != x.MemberEnd(); ++r) {
                            if (r->name == "subType" && !sameSubtype(r->value, subtype)) {
                                return true;
                            }
                            if (r->name == "base64" && holdsZeroByte(r->value)) return true;
                        }
                    }
                    if (name == "$binary" && holdsZeroByte(x)) return true;
                    if (name == "$type" && !sameSubtype(x, subtype)) return true;
                    if (name == "$uuid" && !isUuidText(x)) return true;
                    break;
                }
                case BSON_TYPE_DOUBLE:
                    if (name == "$numberDouble" && !sameDouble(x, bson_iter_double(&it))) {
                        return true;
                    }
                    break;
                case BSON_TYPE_UNDEFINED:
                    if (name == "$undefined" && !x.IsTrue()) return true;
                    break;
                case BSON_TYPE_CODE: {
                    uint32_t code_len = 0;
                    const char* code = bson_iter_code(&it, &code_len);
                    if (name == "$code" && !sameText(x, code, code_len)) return true;
                    break;
                }
                case BSON_TYPE_CODEWSCOPE: {
                    uint32_t code_len = 0, scope_len = 0;
                    const uint8_t* scope_data = nullptr;
                    const char* code =
                        bson_iter_codewscope(&it, &code_len, &scope_len, &scope_data);
                    if (name == "$code" && !sameText(x, code, code_len)) return true;
                    if (name != "$scope") break;
                    bson_t scope;
                    bson_iter_t scope_it;
                    if (!x.IsObject() || !bson_init_static(&scope, scope_data, scope_len) ||
                        !bson_iter_init(&scope_it, &scope)) {
                        return true;
                    }
                    const size_t path_len = path.size();
                    path += ".$scope";
                    scoped_ = document(x, scope_it, path);
                    if (!scoped_.empty()) return true;
                    path.resize(path_len);
                    break;
                }
                default:
                    break;
            }
        }
        return false;
    }

    // The reason naming the value `v` at `path` and what the driver stored.
    std::string misread(const Json& v, const bson_iter_t& it, const std::string& path) {
        if (!scoped_.empty()) return scoped_;  // a value inside a $scope, named there
        std::string stored;
        bson_t one = BSON_INITIALIZER;
        if (bson_append_iter(&one, "", 0, &it)) {
            char* json = bson_as_canonical_extended_json(&one, nullptr);
            stored = json != nullptr ? json : "";
            bson_free(json);
            // "{ "" : VALUE }" less its frame.
            const std::string head = "{ \"\" : ", tail = " }";
            if (stored.size() >= head.size() + tail.size() &&
                stored.compare(0, head.size(), head) == 0) {
                stored = stored.substr(head.size(), stored.size() - head.size() - tail.size());
            }
        }
        bson_destroy(&one);
        return "the value " + compact(v) + " of \"" + path +
               "\" would not be stored as written: the driver reads it as " + stored;
    }

    // `v` as compact JSON text.
    static std::string compact(const Json& v) {
        rapidjson::StringBuffer text;
        rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                          rapidjson::CrtAllocator, rapidjson::kWriteNanAndInfFlag>
            writer(text);
        v.Accept(writer);
        return std::string(text.GetString(), text.GetSize());
    }

    // A field stored under another name than the text gives it cannot be
    // found again by that name.
    static bool sameKey(const bson_iter_t& it, const char* name, size_t len) {
        return bson_iter_key_len(&it) == len && memcmp(bson_iter_key(&it), name, len) == 0;
    }

    static std::string renamed(const bson_iter_t& it, const std::string& path) {
        return "the member \"" + path +
               "\" would not be stored as written: the driver stores it under the name \"" +
               std::string(bson_iter_key(&it), bson_iter_key_len(&it)) + "\"";
    }

    static bool sameText(const Json& x, const char* stored) {
        return sameText(x, stored, strlen(stored));
    }

    // The text `x` is the `len` bytes at `stored`: the driver reads code up
    // to a zero byte only, and stores what it read.
    static bool sameText(const Json& x, const char* stored, size_t len) {
        return x.IsString() && stored != nullptr && x.GetStringLength() == len &&
               memcmp(x.GetString(), stored, len) == 0;
    }

    // A text holding a zero byte: the driver decodes base64 up to it only.
    static bool holdsZeroByte(const Json& x) {
        return x.IsString() && memchr(x.GetString(), '\0', x.GetStringLength()) != nullptr;
    }

    static bool sameDecimal(const Json& x, const bson_iter_t& it) {
        bson_decimal128_t stored, read;
        if (!x.IsString() || !bson_iter_decimal128(&it, &stored)) return false;
        // The driver reads the text up to a zero byte only.
        if (strlen(x.GetString()) != x.GetStringLength()) return false;
        // False for a text that is no number, and for one of more digits
        // than a decimal128 holds unless they round exactly.
        if (!bson_decimal128_from_string_w_len(x.GetString(), static_cast<int>(x.GetStringLength()),
                                               &read)) {
            return false;
        }
        return read.high == stored.high && read.low == stored.low;
    }

    static bool sameTimestamp(const Json& x, const bson_iter_t& it) {
        uint32_t t = 0, i = 0;
        bson_iter_timestamp(&it, &t, &i);
        if (!x.IsObject()) return false;
        for (auto m = x.MemberBegin(); m != x.MemberEnd(); ++m) {
            const uint32_t stored = m->name == "t" ? t : m->name == "i" ? i : 0;
            if ((m->name == "t" || m->name == "i") &&
                (!m->value.IsUint64() || m->value.GetUint64() != stored)) {
                return false;
            }
        }
        return true;
    }

    // The same set of options, each written one or more times in any order;
    // a letter the driver does not know is not among those it stored.
    static bool sameOptions(const Json& x, const char* stored) {
        if (!x.IsString()) return false;
        const char* text = x.GetString();
        const size_t len = x.GetStringLength();
        for (size_t k = 0; k < len; ++k) {
            if (text[k] == '\0' || strchr(stored, text[k]) == nullptr) return false;
        }
        for (const char* o = stored; *o != '\0'; ++o) {
            if (memchr(text, *o, len) == nullptr) return false;
        }
        return true;
    }

    static bool isHex(char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    static bool sameOid(const Json& x, const bson_oid_t* stored) {
        if (!x.IsString() || x.GetStringLength() != 24) return false;
        for (size_t k = 0; k < 24; ++k) {
            if (!isHex(x.GetString()[k])) return false;
        }
        bson_oid_t read;
        bson_oid_init_from_string(&read, x.GetString());
        return stored != nullptr && bson_oid_equal(&read, stored);
    }

    // One or two hex digits whose value is the stored subtype.
    static bool sameSubtype(const Json& x, bson_subtype_t stored) {
        if (!x.IsString() || x.GetStringLength() < 1 || x.GetStringLength() > 2) return false;
        unsigned value = 0;
        for (size_t k = 0; k < x.GetStringLength(); ++k) {
            const char c = x.GetString()[k];
            if (!isHex(c)) return false;
            value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return value == static_cast<unsigned>(stored);
    }

    // 8-4-4-4-12 hex digits.
    static bool isUuidText(const Json& x) {
        if (!x.IsString() || x.GetStringLength() != 36) return false;
        for (size_t k = 0; k < 36; ++k) {
            const char c = x.GetString()[k];
            const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
            if (dash ? c != '-' : !isHex(c)) return false;
        }
        return true;
    }

    // All of the text is the number (leading blanks aside, as strtod reads
    // them), and it is the stored one.
    static bool sameDouble(const Json& x, double stored) {
        if (!x.IsString() || x.GetStringLength() == 0) return false;
        const char* text = x.GetString();
        if (strlen(text) != x.GetStringLength()) return false;
        char* end = nullptr;
        const double read = strtod(text, &end);
        if (end != text + x.GetStringLength()) return false;
        if (std::isnan(read) || std::isnan(stored)) return std::isnan(read) && std::isnan(stored);
        return memcmp(&read, &stored, sizeof(read)) == 0;
    }

    static bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

    // A $date: a number is the stored milliseconds; an ISO-8601 text
    // (yyyy-mm-ddThh:mm[:ss[.fff]] and a zone, as the driver reads it) must
    // name a day of its month and a second below 60: the driver moves other
    // days and seconds into the next month or minute.
    static bool sameDate(const Json& x, int64_t stored) {
        if (x.IsNumber()) return x.IsInt64() && x.GetInt64() == stored;
        if (!x.IsString()) return true;  // {"$numberLong": ...}: read strictly by the driver
        const char* s = x.GetString();
        const size_t len = x.GetStringLength();
        auto number = [&](size_t at, size_t digits, int& out) {
            out = 0;
            if (at + digits > len) return false;
            for (size_t k = at; k < at + digits; ++k) {
                if (s[k] < '0' || s[k] > '9') return false;
                out = out * 10 + (s[k] - '0');
            }
            return true;
        };
        int year = 0, month = 0, day = 0, second = 0;
        if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day)) return false;
        if (month < 1 || month > 12) return false;
        static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const int days = kDays[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0);
        if (day < 1 || day > days) return false;
        if (len > 16 && s[16] == ':' && (!number(17, 2, second) || second > 59)) return false;
        return true;
    }

    std::string scoped_;  // the reason found inside a $scope, once found
};

// A cheap look before the second reading: extended-JSON names begin with
// "$", which the text holds as it is or behind a "\u" escape.
bool mayHoldExtendedJson(const char* text, size_t len) {
    if (memchr(text, '$', len) != nullptr) return true;
    const char* end = text + len;
    for (const char* p = text; p < end; ++p) {
        p = static_cast<const char*>(memchr(p, '\\', end - p));
        if (p == nullptr) break;
        if (p + 1 < end && p[1] == 'u') return true;
    }
    return false;
}

}  // namespace

bson_t* ConvertJsonDocument(const char* text, size_t len, std::string& reason) {
    reason = findMisreadJson(text, len);
    if (!reason.empty()) return nullptr;
    bson_error_t error;
    memset(&error, 0, sizeof(error));
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(text), -1, &error);
    if (doc == nullptr) {
        reason = error.message;
        return nullptr;
    }
    if (mayHoldExtendedJson(text, len)) {
        reason = ExtendedJsonCheck().run(text, len, doc);
        if (!reason.empty()) {
            bson_destroy(doc);
            return nullptr;
        }
    }
    return doc;
}

int DocOpKindOf(const char* optype, size_t len) {
    static const struct {
        const char* text;
        int kind;
    } kKinds[] = {{"'insert'", kDocInsert}, {"'delete'", kDocDelete}, {"'update'", kDocUpdate}};
    for (const auto& k : kKinds) {
        if (len == strlen(k.text) && memcmp(optype, k.text, len) == 0) return k.kind;
    }
    return kDocNoOp;
}

std::string CollectionNameRefusal(const std::string& db, const std::string& table) {
    if (db.empty()) return "the database name is empty";
    if (db.find('\0') != std::string::npos) return "the database name holds a NUL byte";
    if (table.empty()) return "the table name is empty";
    if (table.find('\0') != std::string::npos) return "the table name holds a NUL byte";
    if (table.compare(0, sizeof(kSystemPrefix) - 1, kSystemPrefix) == 0) {
        return "the table name begins with \"system.\", which MongoDB keeps for its own "
               "collections";
    }
    return std::string();
}

namespace {

// The replacement of the document with the "_id" of `doc`, inserted where
// none has it: a second run of the row leaves the collection as the first
// run did, where an insert would be refused as a duplicate "_id".
bool queueReplace(const bson_t* doc, const bson_iter_t& id_it, std::string_view shown,
                  mongoc_bulk_operation_t* bulk, std::string& err) {
    // The selector is {_id: <value>}: a value that a query reads as an
    // operator expression or a pattern would pick other documents.  No
    // server stores such an "_id", so the row could never be written.
    if (BSON_ITER_HOLDS_REGEX(&id_it)) {
        err = "_id of document " + LoggableText(shown) +
              " is a regular expression, which MongoDB does not store in an _id";
        return true;
    }
    bson_iter_t field;
    if (BSON_ITER_HOLDS_DOCUMENT(&id_it) && bson_iter_recurse(&id_it, &field)) {
        while (bson_iter_next(&field)) {
            if (bson_iter_key(&field)[0] == '$') {
                err = "_id of document " + LoggableText(shown) +
                      " holds a field beginning with \"$\", which MongoDB does not store in an "
                      "_id";
                return true;
            }
        }
    }
    bson_t selector, opts;
    bson_init(&selector);
    bson_append_iter(&selector, "_id", 3, &id_it);
    bson_init(&opts);
    BSON_APPEND_BOOL(&opts, "upsert", true);
    bson_error_t error;
    memset(&error, 0, sizeof(error));
    bool queued = mongoc_bulk_operation_replace_one_with_opts(bulk, &selector, doc, &opts, &error);
    bson_destroy(&selector);
    bson_destroy(&opts);
    if (!queued) {
        err = "replace by _id of document " + LoggableText(shown) +
              " failed: " + LoggableText(error.message);
        return true;
    }
    return false;
}

// The update of the documents named by the "__sys_obj_id__" of the row's
// converted document `doc`, setting its other members.  The "$set" document
// is copied member by member from `doc`, so an update sends exactly the
// values an insert of the same text would, and fails where that insert
// fails.  Sets `queued` when an operation was queued.
bool queueUpdate(const bson_t* doc, std::string_view shown, mongoc_bulk_operation_t* bulk,
                 bool& queued, std::string& err) {
    bson_iter_t id_it;
    if (!bson_iter_init_find(&id_it, doc, kSysObjId)) {
        LOG_WARN << "json string no __sys_obj_id__, so ignore";
        return false;
    }
    if (!BSON_ITER_HOLDS_UTF8(&id_it)) {
        err = "__sys_obj_id__ of update document " + LoggableText(shown) + " is not a string";
        return true;
    }
    uint32_t id_len = 0;
    const char* id_text = bson_iter_utf8(&id_it, &id_len);
    const std::string id(id_text, id_len);

    // Position of the id member and of the last member: the last one takes
    // the id's place in "$set", the others keep their order.
    uint32_t id_pos = 0, member_num = 0;
    bson_iter_t it, last_it;
    bson_iter_init(&it, doc);
    bool id_seen = false;
    while (bson_iter_next(&it)) {
        if (!id_seen && bson_iter_offset(&it) == bson_iter_offset(&id_it)) {
            id_pos = member_num;
            id_seen = true;
        }
        last_it = it;
        ++member_num;
    }
    if (member_num == 1) {
        // "$set" with nothing in it is refused by older servers, failing the
        // whole ordered bulk; and there is nothing to change.
        LOG_WARN << "json string holds only __sys_obj_id__ " << LoggableText(id)
                 << ", nothing to set, so ignore";
        return false;
    }

    bson_t update;
    bson_t set_doc;
    bson_init(&update);
    bson_append_document_begin(&update, "$set", 4, &set_doc);
    bson_iter_init(&it, doc);
    for (uint32_t pos = 0; bson_iter_next(&it); ++pos) {
        if (pos == id_pos) {
            if (pos + 1 < member_num) bson_append_iter(&set_doc, nullptr, 0, &last_it);
        } else if (pos + 1 < member_num) {
            bson_append_iter(&set_doc, nullptr, 0, &it);
        }
    }
    bson_append_document_end(&update, &set_doc);

    bson_t selector;
    bson_init(&selector);
    bson_append_utf8(&selector, kSysObjId, -1, id.data(), static_cast<int>(id.size()));

    bson_error_t error;
    memset(&error, 0, sizeof(error));
    bool accepted =
        mongoc_bulk_operation_update_many_with_opts(bulk, &selector, &update, nullptr, &error);
    bson_destroy(&selector);
    bson_destroy(&update);
    if (!accepted) {
        err = "update __sys_obj_id__ " + LoggableText(id) + " failed " +
              LoggableText(error.message);
        return true;
    }
    queued = true;
    return false;
}

// The selector of a delete row: the members of `doc`, each matching only its
// own value.  A query reads a member whose value is a regular expression as a
// pattern, and one whose value is a document with "$" fields as operators:
// such a value is matched through "$eq", which takes it as it is.  A member
// whose name begins with "$" is an operator wherever it stands, so no
// selector matches it as a value: the row is refused.
bool buildDeleteSelector(const bson_t* doc, std::string_view shown, bson_t* selector,
                         std::string& err) {
    bson_iter_t it;
    bson_iter_init(&it, doc);
    while (bson_iter_next(&it)) {
        const char* key = bson_iter_key(&it);
        const uint32_t key_len = bson_iter_key_len(&it);
        if (key[0] == '$') {
            err = "delete document " + LoggableText(shown) +
                  " holds a field beginning with \"$\", which no query matches as a value";
            return true;
        }
        bool literal = BSON_ITER_HOLDS_REGEX(&it);
        bson_iter_t field;
        if (BSON_ITER_HOLDS_DOCUMENT(&it) && bson_iter_recurse(&it, &field)) {
            while (!literal && bson_iter_next(&field)) literal = bson_iter_key(&field)[0] == '$';
        }
        if (!literal) {
            bson_append_iter(selector, key, static_cast<int>(key_len), &it);
            continue;
        }
        bson_t eq;
        bson_append_document_begin(selector, key, static_cast<int>(key_len), &eq);
        bson_append_iter(&eq, "$eq", 3, &it);
        bson_append_document_end(selector, &eq);
    }
    return false;
}

}  // namespace

bool QueueDocOperation(int kind, const char* text, size_t len, std::string_view shown,
                       mongoc_bulk_operation_t* bulk, uint32_t& queued, std::string& err) {
    std::string refusal;
    bson_t* doc = ConvertJsonDocument(text, len, refusal);
    if (doc == nullptr) {
        err = "convert json " + LoggableText(shown) + " to bson failed: " + LoggableText(refusal);
        return true;
    }
    bool failed = false;
    bool added = true;
    bson_iter_t id_it;
    if (kind == kDocUpdate) {
        added = false;
        failed = queueUpdate(doc, shown, bulk, added, err);
    } else if (kind == kDocInsert && bson_iter_init_find(&id_it, doc, "_id")) {
        failed = queueReplace(doc, id_it, shown, bulk, err);
    } else if (kind == kDocInsert) {
        mongoc_bulk_operation_insert(bulk, doc);
    } else {
        // The whole document selects, each member by its value.
        bson_t selector;
        bson_init(&selector);
        failed = buildDeleteSelector(doc, shown, &selector, err);
        if (!failed) mongoc_bulk_operation_remove_one(bulk, &selector);
        bson_destroy(&selector);
    }
    bson_destroy(doc);
    if (!failed && added) ++queued;
    return failed;
}

}  // namespace tovrin
