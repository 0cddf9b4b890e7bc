#include "plugin/doc_sink/doc_sink.h"

#include <rapidjson/document.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/always_assert.h"
#include "log/log.h"
#include "plugin/common/param_error.h"
#include "plugin/common/slot_wait.h"

namespace tovrin {

namespace {

const char kSysObjId[] = "__sys_obj_id__";
const char kMasked[] = "******";

// libmongoc's process-wide state.  mongoc_init takes effect once per process
// and mongoc_cleanup cannot be undone, so an instance's Close must not end it
// while this library stays loaded (another instance, or one created later,
// still needs it).  Every Init asks for it; it is released when the library
// is unloaded or the process ends.  Debian's driver (like every build with
// automatic globals) sets itself up and tears itself down with its own
// constructor and destructor, so the release is only ours to make when that
// is switched off.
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

// Replaces every occurrence of `secret` in `text` by a mask.
std::string maskSecret(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
        text.replace(pos, secret.size(), kMasked);
        pos += sizeof(kMasked) - 1;
    }
    return text;
}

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

// Reads member `key` of the object `doc` into `out` when present.  Returns
// true (failure, with the reason in `conf`) when it holds no JSON string.
bool readString(const rapidjson::Document& doc, const char* key, std::string& out, bool& found,
                MongoConf& conf) {
    found = false;
    auto it = doc.FindMember(key);
    if (it == doc.MemberEnd()) return false;
    if (!it->value.IsString()) {
        conf.setErr("plugin param member %s is not a string", key);
        return true;
    }
    out.assign(it->value.GetString(), it->value.GetStringLength());
    found = true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parameter

MongoConf::MongoConf() : log_size_(500), batch_wr_num_(1000) {}

MongoConf::~MongoConf() {}

bool MongoConf::parse(const std::string& param) {
    rapidjson::Document doc;
    doc.Parse(param.c_str(), param.size());
    if (doc.HasParseError()) {
        SetParamParseError(*this, doc, "");
        return true;
    }
    if (!doc.IsObject()) {
        setErr("plugin param is not a json object");
        return true;
    }

    std::string value;
    bool found = false;

    if (readString(doc, "log_path", value, found, *this)) return true;
    log_path_ = found ? value : std::string("../log");

    // A present but empty name is stored too: it stands for "no name", so
    // that Init derives one, even when an earlier parse had set a name.
    if (readString(doc, "log_name", value, found, *this)) return true;
    if (found) log_name_ = value;

    if (readString(doc, "log_size", value, found, *this)) return true;
    log_size_ = found ? atoi(value.c_str()) : 500;

    if (readString(doc, "batch_wr_num_", value, found, *this)) return true;
    if (found) batch_wr_num_ = atoi(value.c_str());

    if (readString(doc, "mongo_url", value, found, *this)) return true;
    if (!found) {
        setErr("miss mongo_url in the plugin param");
        return true;
    }
    mongo_url_ = value;

    if (readString(doc, "mongo_user", value, found, *this)) return true;
    mongo_user_ = found ? value : std::string();

    if (readString(doc, "mongo_passwd", value, found, *this)) return true;
    mongo_pwd_ = found ? value : std::string();

    if (readString(doc, "mongo_database", value, found, *this)) return true;
    mongo_database_ = found ? value : std::string();

    return false;
}

// ---------------------------------------------------------------------------
// Sink object

CEventMongo::CEventMongo()
    : mongo_cli_(nullptr), all_dump_(false), sql_buf_len_(0), dml_sql_num_(0) {}

CEventMongo::~CEventMongo() {}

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

bool CEventMongo::initMongoClient() {
    if (mongo_cli_ != nullptr) return false;

    // User and password are percent-encoded: written as they are, an "@",
    // ":" or "/" in them would split the URI in the wrong place.
    bool with_credentials = !conf_.mongo_user_.empty() && !conf_.mongo_pwd_.empty();
    const std::string user = EncodeUriUserinfo(conf_.mongo_user_);
    const std::string pwd = EncodeUriUserinfo(conf_.mongo_pwd_);
    std::string uri_text = "mongodb://";
    std::string shown_uri = "mongodb://";
    if (with_credentials) {
        uri_text += user + ":" + pwd + "@";
        shown_uri += user + ":" + kMasked + "@";
    }
    uri_text += conf_.mongo_url_;
    shown_uri += conf_.mongo_url_;
    // The driver's message may quote the password in either spelling.
    auto maskPassword = [&](const char* message) {
        return maskSecret(maskSecret(message, conf_.mongo_pwd_), pwd);
    };

    bson_error_t error;
    memset(&error, 0, sizeof(error));
    mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &error);
    if (uri == nullptr) {
        // Neither the error text nor the log may show the password, which
        // the driver's message could quote as well.
        setErr("failed to parse URI: %s, error message: %s", shown_uri.c_str(),
               maskPassword(error.message).c_str());
        LOG_CRIT << getErr();
        return true;
    }

    mongo_cli_ = mongoc_client_new_from_uri_with_error(uri, &error);
    if (mongo_cli_ == nullptr) {
        setErr("connect url %s failed %s", conf_.mongo_url_.c_str(),
               maskPassword(error.message).c_str());
        LOG_CRIT << getErr();
        mongoc_uri_destroy(uri);
        return true;
    }
    mongoc_client_set_error_api(mongo_cli_, MONGOC_ERROR_API_VERSION_2);
    mongoc_uri_destroy(uri);
    return false;
}

bool CEventMongo::Init(const std::string& /*channel_name*/, const std::string& udf_name,
                       const std::string& param, const std::string& job_id,
                       SourceType /*source_type*/, bool all_dump) {
    if (conf_.parse(param)) {
        setErr("%s", conf_.getErr());
        return true;
    }

    std::string log_name = conf_.log_name_;
    if (log_name.empty()) {
        log_name = udf_name + "-doc_sink-" + job_id.substr(0, job_id.find('@'));
    }
    asynclog::initialize(asynclog::GuaranteedLogger(), conf_.log_path_, log_name,
                         static_cast<uint32_t>(conf_.log_size_));

    all_dump_ = all_dump;

    if (ev_buf_.initStr("", 256)) {
        setErr("alloc event buf failed");
        LOG_CRIT << getErr();
        return true;
    }

    g_driver_state.acquire();
    if (initMongoClient()) return true;

    LOG_INFO << "doc_sink plugin udf_name " << udf_name << " init ok ...";
    return false;
}

bool CEventMongo::Execute(const std::string& /*channel_name*/,
                          const std::string& /*udf_name*/, ParallelParseEvent* parse_ev) {
    sql_buf_len_ = 0;
    const size_t ev_num = parse_ev->sql_buf_->used_num_;
    while (static_cast<size_t>(sql_buf_len_) < ev_num) {
        const size_t incr_gap = WaitForReadySlots(parse_ev, sql_buf_len_, ev_num);
        if (writeEvent(parse_ev, incr_gap)) {
            clearCollectionAndBulk();
            return true;
        }
        sql_buf_len_ += static_cast<int32_t>(incr_gap);
    }
    clearCollectionAndBulk();
    return false;
}

bool CEventMongo::writeEvent(ParallelParseEvent* parse_ev, const size_t& incr_gap) {
    for (size_t i = 0; i < incr_gap; ++i) {
        SqlEvent* ev = parse_ev->sql_buf_->GetElemByPos(sql_buf_len_ + i)->sql_ev_;
        if (IsDdlType(ev->type_)) {
            LOG_WARN << "ddl event not need sync to mongodb";
            continue;
        }
        if (ev->type_ == EventType::T_GTIDSET) continue;

        if (packBatchMsg(ev, static_cast<uint32_t>(i))) return true;
        if (dml_sql_num_ > conf_.batch_wr_num_) {
            if (bulkMongoWrite()) return true;
        }
    }
    if (dml_sql_num_ > 0) {
        if (bulkMongoWrite()) return true;
    }
    return false;
}

bool CEventMongo::bulkMongoWrite() {
    for (auto& entry : coll_bulk_) {
        MongoBulkOperationPtr bulk = entry.second;
        // A bulk operation with nothing queued (its events had no rows, or
        // rows that gave no operation) is not executed: the driver refuses it
        // as an empty bulk write, and there is nothing to send.
        auto counted = bulk_op_num_.find(bulk);
        if (counted == bulk_op_num_.end() || counted->second == 0) continue;

        bson_t reply;
        bson_error_t error;
        memset(&error, 0, sizeof(error));
        bool ok = mongoc_bulk_operation_execute(bulk, &reply, &error) != 0;

        char* reply_text = bson_as_canonical_extended_json(&reply, nullptr);
        LOG_INFO << " reply info: " << (reply_text != nullptr ? reply_text : "");
        bson_free(reply_text);
        bson_destroy(&reply);
        if (!ok) {
            setErr("bulk operation execute failed: %s", error.message);
            return true;
        }
    }
    clearCollectionAndBulk();
    return false;
}

void CEventMongo::clearCollectionAndBulk() {
    for (auto& entry : coll_bulk_) {
        mongoc_bulk_operation_destroy(entry.second);
        mongoc_collection_destroy(entry.first);
    }
    name_coll_.clear();
    coll_bulk_.clear();
    bulk_op_num_.clear();
    dml_sql_num_ = 0;
}

void CEventMongo::Close(const std::string& /*channel_name*/,
                        const std::string& /*udf_name*/) {
    if (mongo_cli_ != nullptr) {
        mongoc_client_destroy(mongo_cli_);
        mongo_cli_ = nullptr;
    }
    // The driver's process-wide state stays: other instances of this library
    // may still use it, and it cannot be set up again once released.
}

void CEventMongo::AddSkipGtid(const std::string& /*gtid*/) {}

// ---------------------------------------------------------------------------
// Row operations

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
    const char* doc_text = ev_buf_.str() + 1;
    bson_error_t error;
    memset(&error, 0, sizeof(error));
    bson_t* doc = nullptr;
    std::string refusal = findMisreadJson(doc_text, ev_buf_.length() - 1);
    if (refusal.empty()) {
        doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(doc_text), -1, &error);
        if (doc == nullptr) refusal = error.message;
    }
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

// ---------------------------------------------------------------------------
// Entry points

extern "C" {

tovrin::CDispatchEvent* Create() { return new tovrin::CEventMongo(); }

void Destroy(tovrin::CDispatchEvent* p) { delete p; }

}  // extern "C"
