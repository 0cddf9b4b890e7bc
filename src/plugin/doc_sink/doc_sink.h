// MongoDB sink plug-in: turns rows that carry a JSON document into MongoDB
// bulk insert, update and delete operations, one bulk operation per
// collection, flushed by row count and at the end of every run of events.
//
// Row convention of the source tables: a column "optype" whose value
// ('insert', 'delete', 'update', quotes included) picks the operation, a
// column "doc" holding the whole document as quoted JSON text, and for
// updates a string member "__sys_obj_id__" naming the documents to change.
// The target database is the source database's part after its first
// "_$$_"; the collection is the source table.
//
// Thread-safety: one instance is driven by one thread at a time (the host's
// calling thread); nothing is locked.
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "block_util.h"
#include "cdc_error.h"
#include "common/dynamic_str.h"
#include "plugin/common/dispatch_event.h"

namespace tovrin {

typedef mongoc_collection_t* MongoCollectionPtr;
typedef mongoc_bulk_operation_t* MongoBulkOperationPtr;

// The sink's JSON parameter.  Every value is a JSON string; numbers are
// decimal text read with atoi.
class MongoConf : public ErrorBase {
public:
    MongoConf();
    ~MongoConf() override;

    MongoConf(const MongoConf&) = delete;
    MongoConf& operator=(const MongoConf&) = delete;

    // Reads `param`; false on success, true with the reason in getErr().
    // Keys absent from the text: "log_path" and "log_size" fall back to their
    // defaults, "log_name" and "batch_wr_num_" keep their previous values,
    // and the connection keys after "mongo_url" become empty.
    bool parse(const std::string& param);

    std::string log_path_;
    std::string log_name_;
    int log_size_;
    int batch_wr_num_;
    std::string mongo_url_;
    std::string mongo_user_;
    std::string mongo_pwd_;
    std::string mongo_database_;
};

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
    // Queues the rows of one insert, update or delete event in the bulk
    // operation of its collection.  `pos` is not used.
    bool packBatchMsg(SqlEvent* sql_ev, uint32_t pos);
    // Executes every pending bulk operation that holds an operation, then
    // releases them all.
    bool bulkMongoWrite();
    // Releases every pending bulk operation and collection handle unsent.
    void clearCollectionAndBulk();
    bool initMongoClient();
    bool writeEvent(ParallelParseEvent* parse_ev, const size_t& incr_gap);
    // Operation kind of one row: 0 none, 1 insert, 2 delete, 3 update.
    int getMsgType(SqlEvent* sql_ev, NameStrList* data_list);

private:
    // Queues one row's operation of kind 1 to 3; the document text is the
    // scratch text from its second byte on.  `queued` counts the operations
    // of `bulk`.
    bool queueRowOp(int kind, MongoBulkOperationPtr bulk, uint32_t& queued);
    // Queues the update of the documents named by the "__sys_obj_id__" of
    // the row's converted document `doc`, setting its other members.
    bool queueUpdate(const bson_t* doc, MongoBulkOperationPtr bulk, uint32_t& queued);
    // The row's document (the scratch text from its second byte on) as BSON,
    // or null with the "convert json" error text set and logged.  Every kind
    // of row is read by this one conversion.
    bson_t* convertDoc();

    MongoConf conf_;
    mongoc_client_t* mongo_cli_;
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

// `text` percent-encoded for the user or password of a connection URI: RFC
// 3986 unreserved characters stay as they are, every other byte becomes %XX.
std::string EncodeUriUserinfo(const std::string& text);

}  // namespace tovrin
