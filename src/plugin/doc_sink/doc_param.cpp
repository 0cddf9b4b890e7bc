#include "plugin/doc_sink/doc_param.h"

#include <rapidjson/document.h>

#include <cstdlib>

#include "plugin/common/param_error.h"

namespace tovrin {

namespace {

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

MongoConf::MongoConf() : log_size_(500), batch_wr_num_(1000) {}

MongoConf::~MongoConf() {}

bool MongoConf::parse(const std::string& param) {
    rapidjson::Document doc;
    // Read without recursion: no nesting depth can exhaust the host's stack.
    doc.Parse<rapidjson::kParseIterativeFlag>(param.c_str(), param.size());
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

}  // namespace tovrin
