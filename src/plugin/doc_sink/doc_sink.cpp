#include "plugin/doc_sink/doc_sink.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/always_assert.h"
#include "log/log.h"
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

// The parameter text with the value of every "mongo_passwd" member masked.
// Works on the raw text, since it serves texts that did not parse as JSON:
// after the key (and optional blanks and colon) a quoted value is masked up
// to its closing quote, or to the end of the text when it has none; an
// unquoted value up to the next ",", "}" or line end.
std::string maskParamPassword(const std::string& param) {
    static const char kKey[] = "\"mongo_passwd\"";
    std::string out = param;
    size_t pos = 0;
    while ((pos = out.find(kKey, pos)) != std::string::npos) {
        size_t i = pos + sizeof(kKey) - 1;
        while (i < out.size() && isspace(static_cast<unsigned char>(out[i]))) ++i;
        if (i >= out.size() || out[i] != ':') {
            pos = i;
            continue;
        }
        ++i;
        while (i < out.size() && isspace(static_cast<unsigned char>(out[i]))) ++i;
        size_t begin = i;
        size_t end = i;
        if (i < out.size() && out[i] == '"') {
            begin = end = i + 1;
            while (end < out.size() && out[end] != '"') end += (out[end] == '\\') ? 2 : 1;
            if (end > out.size()) end = out.size();
        } else {
            end = out.find_first_of(",}\n", begin);
            if (end == std::string::npos) end = out.size();
        }
        out.replace(begin, end - begin, kMasked);
        pos = begin + sizeof(kMasked) - 1;
    }
    return out;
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

// The update rows' parse pools and "$set" text buffer.  A row document is
// parsed into pools that start in these blocks (larger documents spill into
// chunks of their own, released after the row), and the rest of the document
// is written into one buffer whose capacity stays.
struct CEventMongo::JsonScratch {
    static constexpr size_t kValueBytes = 16 * 1024;
    static constexpr size_t kStackBytes = 4 * 1024;
    // The text buffer keeps at most this capacity past a row.
    static constexpr size_t kKeptTextBytes = 64 * 1024;
    typedef rapidjson::MemoryPoolAllocator<> Pool;
    typedef rapidjson::GenericDocument<rapidjson::UTF8<>, Pool, Pool> Document;

    JsonScratch() : value_block(new char[kValueBytes]), stack_block(new char[kStackBytes]),
                    writer(text) {}

    std::unique_ptr<char[]> value_block;
    std::unique_ptr<char[]> stack_block;
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer;
};

// ---------------------------------------------------------------------------
// Parameter

MongoConf::MongoConf() : log_size_(500), batch_wr_num_(1000) {}

MongoConf::~MongoConf() {}

bool MongoConf::parse(const std::string& param) {
    rapidjson::Document doc;
    doc.Parse(param.c_str(), param.size());
    if (doc.HasParseError()) {
        // The text carries the password; the operator sees everything else.
        setErr("parse param %s failed: %d", maskParamPassword(param).c_str(),
               static_cast<int>(doc.GetParseError()));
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

bool CEventMongo::initMongoClient() {
    if (mongo_cli_ != nullptr) return false;

    bool with_credentials = !conf_.mongo_user_.empty() && !conf_.mongo_pwd_.empty();
    std::string uri_text = "mongodb://";
    std::string shown_uri = "mongodb://";
    if (with_credentials) {
        uri_text += conf_.mongo_user_ + ":" + conf_.mongo_pwd_ + "@";
        shown_uri += conf_.mongo_user_ + ":" + kMasked + "@";
    }
    uri_text += conf_.mongo_url_;
    shown_uri += conf_.mongo_url_;

    bson_error_t error;
    memset(&error, 0, sizeof(error));
    mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &error);
    if (uri == nullptr) {
        // Neither the error text nor the log may show the password, which
        // the driver's message could quote as well.
        setErr("failed to parse URI: %s, error message: %s", shown_uri.c_str(),
               maskSecret(error.message, conf_.mongo_pwd_).c_str());
        LOG_CRIT << getErr();
        return true;
    }

    mongo_cli_ = mongoc_client_new_from_uri_with_error(uri, &error);
    if (mongo_cli_ == nullptr) {
        setErr("connect url %s failed %s", conf_.mongo_url_.c_str(),
               maskSecret(error.message, conf_.mongo_pwd_).c_str());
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
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(doc_text), -1, &error);
    if (doc == nullptr) {
        setErr("convert json %s to bson failed: %s", ev_buf_.str(), error.message);
        LOG_CRIT << getErr();
    }
    return doc;
}

bool CEventMongo::refuseUnconvertible() {
    bson_t* doc = convertDoc();
    if (doc == nullptr) return true;
    bson_destroy(doc);
    return false;
}

bool CEventMongo::queueRowOp(int kind, MongoBulkOperationPtr bulk, uint32_t& queued) {
    if (kind == 3) return queueUpdate(bulk, queued);

    bson_t* doc = convertDoc();
    if (doc == nullptr) return true;
    if (kind == 1) {
        mongoc_bulk_operation_insert(bulk, doc);
    } else {
        mongoc_bulk_operation_remove_one(bulk, doc);  // the whole document selects
    }
    bson_destroy(doc);
    ++queued;
    return false;
}

// An update's document must convert to BSON like any row document, and its
// "convert json" refusal comes before any other complaint about it.  The
// conversion of the whole text is only made where its outcome can change the
// result: on every path that ends without queueing, and when the id member
// (the one part the "$set" document does not carry) may hold text the
// converter refuses.  On the common path the "$set" document's conversion is
// the check of everything else.
bool CEventMongo::queueUpdate(MongoBulkOperationPtr bulk, uint32_t& queued) {
    const char* doc_text = ev_buf_.str() + 1;
    const size_t doc_len = ev_buf_.length() - 1;

    if (!json_) json_.reset(new JsonScratch());
    JsonScratch::Pool value_pool(json_->value_block.get(), JsonScratch::kValueBytes);
    JsonScratch::Pool stack_pool(json_->stack_block.get(), JsonScratch::kStackBytes);
    JsonScratch::Document doc(&value_pool, JsonScratch::kStackBytes / 2, &stack_pool);
    doc.Parse(doc_text, doc_len);
    if (doc.HasParseError()) {
        if (refuseUnconvertible()) return true;
        setErr("json parse data: %s failed: %d", ev_buf_.str(),
               static_cast<int>(doc.GetParseError()));
        LOG_CRIT << getErr();
        return true;
    }
    if (!doc.IsObject()) {
        if (refuseUnconvertible()) return true;
        setErr("update document %s is not a json object", ev_buf_.str());
        LOG_CRIT << getErr();
        return true;
    }
    auto id_member = doc.FindMember(kSysObjId);
    if (id_member == doc.MemberEnd()) {
        if (refuseUnconvertible()) return true;
        LOG_WARN << "json string no __sys_obj_id__, so ignore";
        return false;
    }
    if (!id_member->value.IsString()) {
        if (refuseUnconvertible()) return true;
        setErr("__sys_obj_id__ of update document %s is not a string", ev_buf_.str());
        LOG_CRIT << getErr();
        return true;
    }
    std::string id(id_member->value.GetString(), id_member->value.GetStringLength());
    if (!bson_utf8_validate(id.data(), id.size(), false) && refuseUnconvertible()) return true;

    // The last member moves into the removed member's place.
    doc.RemoveMember(id_member);
    rapidjson::StringBuffer& rest = json_->text;
    rest.Clear();
    json_->writer.Reset(rest);
    doc.Accept(json_->writer);

    bson_error_t error;
    memset(&error, 0, sizeof(error));
    bson_t* set_doc =
        bson_new_from_json(reinterpret_cast<const uint8_t*>(rest.GetString()),
                           static_cast<ssize_t>(rest.GetSize()), &error);
    if (rest.GetSize() > JsonScratch::kKeptTextBytes) {
        // One very large row does not pin its buffer for the instance's life.
        rest.Clear();
        rest.ShrinkToFit();
    }
    if (set_doc == nullptr) {
        if (refuseUnconvertible()) return true;
        setErr("update __sys_obj_id__ %s failed %s", id.c_str(), error.message);
        LOG_CRIT << getErr();
        return true;
    }

    bson_t selector;
    bson_init(&selector);
    bson_append_utf8(&selector, kSysObjId, -1, id.data(), static_cast<int>(id.size()));
    bson_t update;
    bson_init(&update);
    bson_append_document(&update, "$set", -1, set_doc);
    bson_destroy(set_doc);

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
