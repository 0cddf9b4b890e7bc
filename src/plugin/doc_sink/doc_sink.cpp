// The MongoDB sink's interface operations, its write loop with the row steps
// and the flush, and the plug-in's entry points.

#include "plugin/doc_sink/doc_sink.h"

#include <cstring>

#include "common/always_assert.h"
#include "common/loggable_text.h"
#include "log/log.h"
#include "plugin/common/slot_wait.h"

namespace tovrin {

CEventMongo::CEventMongo()
    : mongo_cli_(nullptr), all_dump_(false), sql_buf_len_(0), dml_sql_num_(0) {}

CEventMongo::~CEventMongo() {
    // A host may destroy the sink without Close.
    clearCollectionAndBulk();
    DestroyMongoClient(mongo_cli_);
}

bool CEventMongo::Init(const std::string& /*channel_name*/, const std::string& udf_name,
                       const std::string& param, const std::string& job_id,
                       SourceType /*source_type*/, bool all_dump) {
    // Every Init builds its own client from its own settings: a client kept
    // from an earlier Init would go on writing to that Init's address after
    // this one was refused, or had named another.
    clearCollectionAndBulk();
    DestroyMongoClient(mongo_cli_);
    mongo_cli_ = nullptr;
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

    MongoDriverUsed();
    if (initMongoClient()) return true;

    LOG_INFO << "doc_sink plugin udf_name " << LoggableText(udf_name) << " init ok ...";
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

bool CEventMongo::initMongoClient() {
    std::string reason;
    mongo_cli_ = NewMongoClient(conf_, reason);
    if (mongo_cli_ == nullptr) {
        setErr("%s", reason.c_str());
        LOG_CRIT << getErr();
        return true;
    }
    return false;
}

int CEventMongo::getMsgType(SqlEvent* sql_ev, NameStrList* data_list) {
    int kind = kDocNoOp;
    const size_t col_num = sql_ev->col_names_.used_num_;
    for (size_t j = 0; j < col_num; ++j) {
        ev_buf_.setStr(nullptr);
        sql_ev->col_names_.GetElemByPos(j)->GetStr(&ev_buf_);
        if (!ev_buf_.matchWithLen("optype", 6)) continue;
        ev_buf_.setStr(nullptr);
        data_list->GetElemByPos(j)->GetStr(&ev_buf_);
        int named = DocOpKindOf(ev_buf_.str(), ev_buf_.length());
        if (named != kDocNoOp) kind = named;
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

    // A name the driver would read otherwise (cut at a NUL byte), or that no
    // server takes or that names the server's own collections, writes
    // nowhere: the rows are refused before any collection is opened.
    std::string refusal = CollectionNameRefusal(db_name_, tb_name);
    if (!refusal.empty()) {
        setErr("rows of %s are refused: %s", LoggableText(collation_name_).c_str(),
               refusal.c_str());
        LOG_CRIT << getErr();
        return true;
    }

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
    std::string reason;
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
            if (kind == kDocNoOp) continue;
            if (ev_buf_.length() < 2) {
                // Nothing to cut the enclosing quotes from: refuse the row
                // rather than read past the value.
                setErr("doc value %s of %s is shorter than its two enclosing quotes",
                       LoggableText(ev_buf_.str(), ev_buf_.length()).c_str(),
                       LoggableText(collation_name_).c_str());
                LOG_CRIT << getErr();
                return true;
            }
            // The document is the value less its quotes; the scratch text
            // keeps the opening one, as the failure texts show it.
            ev_buf_.trunc(1);
            if (QueueDocOperation(kind, ev_buf_.str() + 1, ev_buf_.length() - 1,
                                  std::string_view(ev_buf_.str(), ev_buf_.length()), bulk, queued,
                                  reason)) {
                setErr("%s", reason.c_str());
                LOG_CRIT << getErr();
                return true;
            }
        }
    }

    dml_sql_num_ += static_cast<int32_t>(row_num);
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
        LOG_INFO << " reply info: " << LoggableText(reply_text != nullptr ? reply_text : "");
        bson_free(reply_text);
        bson_destroy(&reply);
        if (!ok) {
            // The server's answer is in the reply line above.
            setErr("bulk operation execute failed: %s", LoggableText(error.message).c_str());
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
    DestroyMongoClient(mongo_cli_);
    mongo_cli_ = nullptr;
    // The driver's process-wide state stays: other instances of this library
    // may still use it, and it cannot be set up again once released.
}

void CEventMongo::AddSkipGtid(const std::string& /*gtid*/) {}

}  // namespace tovrin

extern "C" {

tovrin::CDispatchEvent* Create() { return new tovrin::CEventMongo(); }

void Destroy(tovrin::CDispatchEvent* p) { delete p; }

}  // extern "C"
