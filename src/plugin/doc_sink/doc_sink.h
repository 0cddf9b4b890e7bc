// MongoDB sink plug-in: turns rows that carry a JSON document into MongoDB
// bulk insert, update and delete operations, one bulk operation per
// collection, flushed by row count and at the end of every run of events.
// How a row becomes an operation is told in doc_convert.h; the client is
// made by doc_client.h.
//
// Thread safety: one sink object is used by one host thread at a time (the
// host's calling thread) and takes no lock of its own.  Instances share the
// driver's process-wide state, which only the library's unload releases
// (doc_client.h).
#pragma once

#include <mongoc/mongoc.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "block_util.h"
#include "cdc_error.h"
#include "common/dynamic_str.h"
#include "plugin/common/dispatch_event.h"
#include "plugin/doc_sink/doc_client.h"
#include "plugin/doc_sink/doc_convert.h"
#include "plugin/doc_sink/doc_param.h"

namespace tovrin {

typedef mongoc_collection_t* MongoCollectionPtr;
typedef mongoc_bulk_operation_t* MongoBulkOperationPtr;

class CEventMongo : public CDispatchEvent {
public:
    CEventMongo();
    ~CEventMongo() override;

    CEventMongo(const CEventMongo&) = delete;
    CEventMongo& operator=(const CEventMongo&) = delete;

    bool Init(const std::string& channel_name, const std::string& udf_name,
              const std::string& param, const std::string& job_id, SourceType source_type,
              bool all_dump) override;
    bool Execute(const std::string& channel_name, const std::string& udf_name,
                 ParallelParseEvent* parse_ev) override;
    void Close(const std::string& channel_name, const std::string& udf_name) override;
    void AddSkipGtid(const std::string& gtid) override;

protected:
    // Row steps.
    // Queues the rows of one insert, update or delete event in the bulk
    // operation of its collection.  `pos` is not used.
    bool packBatchMsg(SqlEvent* sql_ev, uint32_t pos);
    // Operation kind of one row (doc_convert.h: DocOpKind).
    int getMsgType(SqlEvent* sql_ev, NameStrList* data_list);

    // Write loop and flush.
    bool writeEvent(ParallelParseEvent* parse_ev, const size_t& incr_gap);
    // Executes every pending bulk operation that holds an operation, then
    // releases them all.
    bool bulkMongoWrite();
    // Releases every pending bulk operation and collection handle unsent.
    void clearCollectionAndBulk();

    // Creates the client (doc_client.h); false at once when one exists.
    bool initMongoClient();

private:
    MongoConf conf_;
    // Null until Init creates it, and again after Close.
    mongoc_client_t* mongo_cli_;
    // The collections and bulk operations of the current flush interval.
    // Invariants: every handle in name_coll_ has exactly one bulk operation
    // in coll_bulk_ and a count in bulk_op_num_; all three maps are empty and
    // dml_sql_num_ is 0 when Execute starts and when it returns, whatever its
    // result.  The sink owns every handle and bulk operation in them.
    //
    // Keyed by the (database, table) pair rather than by "db.table": a
    // database name holding "." must not make two pairs share a collection.
    std::map<std::pair<std::string, std::string>, MongoCollectionPtr> name_coll_;
    std::map<MongoCollectionPtr, MongoBulkOperationPtr> coll_bulk_;
    bool all_dump_;
    int32_t write_ret_;
    int32_t sql_buf_len_;
    int32_t dml_sql_num_;
    DynamicStr ev_buf_;
    std::string db_name_;
    std::string collation_name_;
    // Operations queued in each pending bulk operation: the driver refuses to
    // execute an empty one, so a flush skips those.
    std::map<MongoBulkOperationPtr, uint32_t> bulk_op_num_;
};

}  // namespace tovrin
