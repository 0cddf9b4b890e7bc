// The row steps of CEventMongo (declared in doc_sink.h): the collection and
// bulk operation of an event, each row's operation kind, and the insert,
// removal or update queued for it; and the JSON-to-BSON conversion of the
// row documents.

#include "plugin/doc_sink/doc_convert.h"

#include <cstring>

#include "common/always_assert.h"
#include "log/log.h"
#include "plugin/doc_sink/doc_sink.h"

namespace tovrin {

namespace {

const char kSysObjId[] = "__sys_obj_id__";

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

int CEventMongo::getMsgType(SqlEvent* sql_ev, NameStrList* data_list) {
    int kind = 0;
    const size_t col_num = sql_ev->col_names_.used_num_;
    for (size_t j = 0; j < col_num; ++j) {
        ev_buf_.setStr(nullptr);
        sql_ev->col_names_.GetElemByPos(j)->GetStr(&ev_buf_);
        if (!ev_buf_.matchWithLen("optype", 6)) continue;
        ev_buf_.setStr(nullptr);
        data_list->GetElemByPos(j)->GetStr(&ev_buf_);
        if (ev_buf_.matchWithLen("'insert'", 8)) {
            kind = 1;
        } else if (ev_buf_.matchWithLen("'delete'", 8)) {
            kind = 2;
        } else if (ev_buf_.matchWithLen("'update'", 8)) {
            kind = 3;
        }
    }
    return kind;
}

bool CEventMongo::packBatchMsg(SqlEvent* sql_ev, uint32_t /*pos*/) {
    // The driver stops the process when handed a null client.
    if (mongo_cli_ == nullptr) {
        setErr("no MongoDB client: Init has not succeeded, or Close was called");
        LOG_CRIT << getErr();
        return true;
    }
    // Target database: the part after the first "_$$_", else the whole name.
    ev_buf_.setStr(nullptr);
    sql_ev->db_name_.GetStr(&ev_buf_);
    size_t mark = ev_buf_.findStrWithLen("_$$_", 4);
    if (mark != DynamicStr::str_npos) {
        db_name_.assign(ev_buf_.str() + mark + 4, ev_buf_.length() - mark - 4);
    } else {
        db_name_.assign(ev_buf_.str() != nullptr ? ev_buf_.str() : "", ev_buf_.length());
    }

    ev_buf_.setStr(nullptr);
    sql_ev->tb_name_.GetStr(&ev_buf_);
    // Read by length: after a clear with no bytes appended the block still
    // holds the previous text.
    std::string tb_name(ev_buf_.str() != nullptr ? ev_buf_.str() : "", ev_buf_.length());
    collation_name_ = db_name_ + "." + tb_name;

    // The collection and its bulk operation of this flush interval, opened
    // before any row is looked at.
    MongoCollectionPtr coll = nullptr;
    auto key = std::make_pair(db_name_, tb_name);
    auto found = name_coll_.find(key);
    if (found == name_coll_.end()) {
        coll = mongoc_client_get_collection(mongo_cli_, db_name_.c_str(), tb_name.c_str());
        name_coll_.emplace(key, coll);
    } else {
        coll = found->second;
    }
    MongoBulkOperationPtr bulk = nullptr;
    auto has_bulk = coll_bulk_.find(coll);
    if (has_bulk == coll_bulk_.end()) {
        bulk = mongoc_collection_create_bulk_operation_with_opts(coll, nullptr);
        coll_bulk_.emplace(coll, bulk);
    } else {
        bulk = has_bulk->second;
    }
    uint32_t& queued = bulk_op_num_[bulk];

    const size_t col_num = sql_ev->col_names_.used_num_;
    const size_t row_num = sql_ev->datas_.used_num_;
    for (size_t r = 0; r < row_num; ++r) {
        NameStrList* data_list = sql_ev->datas_.GetElemByPos(r);
        TOVRIN_ASSERT(data_list->used_num_ == col_num);
        int kind = getMsgType(sql_ev, data_list);

        for (size_t j = 0; j < col_num; ++j) {
            ev_buf_.setStr(nullptr);
            sql_ev->col_names_.GetElemByPos(j)->GetStr(&ev_buf_);
            if (!ev_buf_.matchWithLen("doc", 3)) continue;

            ev_buf_.setStr(nullptr);
            data_list->GetElemByPos(j)->GetStr(&ev_buf_);
            if (kind == 0) continue;
            if (ev_buf_.length() < 2) {
                // Nothing to cut the enclosing quotes from: refuse the row
                // rather than read past the value.
                ev_buf_.appendMem(nullptr, 0);  // terminate the short value
                setErr("doc value %s of %s is shorter than its two enclosing quotes",
                       ev_buf_.str(), collation_name_.c_str());
                LOG_CRIT << getErr();
                return true;
            }
            ev_buf_.trunc(1);
            if (queueRowOp(kind, bulk, queued)) return true;
        }
    }

    dml_sql_num_ += static_cast<int32_t>(row_num);
    return false;
}

bson_t* CEventMongo::convertDoc() {
    std::string refusal;
    bson_t* doc = ConvertJsonDocument(ev_buf_.str() + 1, ev_buf_.length() - 1, refusal);
    if (doc == nullptr) {
        setErr("convert json %s to bson failed: %s", ev_buf_.str(), refusal.c_str());
        LOG_CRIT << getErr();
    }
    return doc;
}

bool CEventMongo::queueRowOp(int kind, MongoBulkOperationPtr bulk, uint32_t& queued) {
    bson_t* doc = convertDoc();
    if (doc == nullptr) return true;
    if (kind == 3) {
        bool failed = queueUpdate(doc, bulk, queued);
        bson_destroy(doc);
        return failed;
    }
    if (kind == 1) {
        mongoc_bulk_operation_insert(bulk, doc);
    } else {
        mongoc_bulk_operation_remove_one(bulk, doc);  // the whole document selects
    }
    bson_destroy(doc);
    ++queued;
    return false;
}

// The "$set" document is copied member by member from the row's converted
// document, so an update sends exactly the values an insert of the same text
// would, and fails where that insert fails.
bool CEventMongo::queueUpdate(const bson_t* doc, MongoBulkOperationPtr bulk, uint32_t& queued) {
    bson_iter_t id_it;
    if (!bson_iter_init_find(&id_it, doc, kSysObjId)) {
        LOG_WARN << "json string no __sys_obj_id__, so ignore";
        return false;
    }
    if (!BSON_ITER_HOLDS_UTF8(&id_it)) {
        setErr("__sys_obj_id__ of update document %s is not a string", ev_buf_.str());
        LOG_CRIT << getErr();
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
        LOG_WARN << "json string holds only __sys_obj_id__ " << id << ", nothing to set, so ignore";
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
        setErr("update __sys_obj_id__ %s failed %s", id.c_str(), error.message);
        LOG_CRIT << getErr();
        return true;
    }
    ++queued;
    return false;
}

}  // namespace tovrin
