// A row's operation kind, the JSON-to-BSON conversion of row documents, the
// operation queued for a row, and the names a collection may have.

#include "plugin/doc_sink/doc_convert.h"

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

}  // namespace

bson_t* ConvertJsonDocument(const char* text, size_t len, std::string& reason) {
    reason = findMisreadJson(text, len);
    if (!reason.empty()) return nullptr;
    bson_error_t error;
    memset(&error, 0, sizeof(error));
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(text), -1, &error);
    if (doc == nullptr) reason = error.message;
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
