// The MongoDB sink's interface operations, write loop and flush, and the
// plug-in's entry points.

#include "plugin/doc_sink/doc_sink.h"

#include <cstring>

#include "log/log.h"
#include "plugin/common/slot_wait.h"

namespace tovrin {

CEventMongo::CEventMongo()
    : mongo_cli_(nullptr), all_dump_(false), sql_buf_len_(0), dml_sql_num_(0) {}

CEventMongo::~CEventMongo() {}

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

    MongoDriverUsed();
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

}  // namespace tovrin

extern "C" {

tovrin::CDispatchEvent* Create() { return new tovrin::CEventMongo(); }

void Destroy(tovrin::CDispatchEvent* p) { delete p; }

}  // extern "C"
