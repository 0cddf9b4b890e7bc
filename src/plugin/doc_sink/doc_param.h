// The MongoDB sink's parameter: the JSON text given to Init, read into the
// log settings, the flush threshold and the connection settings.
//
//   MongoConf conf;
//   if (conf.parse(param)) report(conf.getErr());
//
// Not thread-safe: parsed on the thread that calls Init, then only read.
#pragma once

#include <string>

#include "cdc_error.h"

namespace tovrin {

// Every value is a JSON string; numbers are decimal text read with atoi.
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

}  // namespace tovrin
