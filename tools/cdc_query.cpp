// The two CDC host queries of sync_audit ("get_leader", "list_dump_jobs").
#include "cdc_query.h"

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <exception>
#include <string>

#include "common/util.h"
#include "easy/easy_io.h"
#include "http/http_client.h"
#include "log/log.h"
#include "log_text.h"
#include "mysql_connect.h"
#include "reply_mask.h"
#include "sync_globals.h"

namespace {

// Replies must come within this time after the request went out.
constexpr int kReplyTimeoutMs = 5000;

// Every JSON text is read without recursion: no nesting depth of a reply
// can exhaust the stack.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;

// The replies nest four levels deep (the job list, a job, its plug-in list,
// a plug-in); a deeper one is no reply of the CDC host, and its parse ends
// at once instead of holding a stack of the reply's depth.
constexpr size_t kMaxDepth = 32;

// What the parsed document of one text may take (values, names and string
// copies), so that a reply up to the HTTP client's body limit is read in
// well under a gigabyte.
constexpr size_t kMaxDocumentBytes = size_t{128} << 20;

// At most this much of a text that could not be read is shown in its line.
constexpr size_t kShownTextBytes = 4096;

// Why a text could not be read: a syntax error (rapidjson's code), or a
// bound of ours.
struct ParseOutcome {
    rapidjson::ParseErrorCode code = rapidjson::kParseErrorNone;
    const char* bound = nullptr;  // the bound exceeded, when one was
};

// Passes the reader's events to the document while counting its depth and
// the memory it takes; returning false ends the parse.
class BoundedHandler {
public:
    explicit BoundedHandler(rapidjson::Document& doc) : doc_(doc) {}

    bool Null() { return value(0) && doc_.Null(); }
    bool Bool(bool b) { return value(0) && doc_.Bool(b); }
    bool Int(int i) { return value(0) && doc_.Int(i); }
    bool Uint(unsigned u) { return value(0) && doc_.Uint(u); }
    bool Int64(int64_t i) { return value(0) && doc_.Int64(i); }
    bool Uint64(uint64_t u) { return value(0) && doc_.Uint64(u); }
    bool Double(double d) { return value(0) && doc_.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) {
        return value(size_t{n} + 1) && doc_.RawNumber(s, n, copy);
    }
    bool String(const char* s, rapidjson::SizeType n, bool copy) {
        return value(size_t{n} + 1) && doc_.String(s, n, copy);
    }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) {
        return value(size_t{n} + 1) && doc_.Key(s, n, copy);
    }
    bool StartObject() { return open() && doc_.StartObject(); }
    bool EndObject(rapidjson::SizeType n) {
        --depth_;
        return doc_.EndObject(n);
    }
    bool StartArray() { return open() && doc_.StartArray(); }
    bool EndArray(rapidjson::SizeType n) {
        --depth_;
        return doc_.EndArray(n);
    }

    const char* bound() const { return bound_; }

private:
    bool value(size_t extra) {
        bytes_ += sizeof(rapidjson::Value) + extra;
        if (bytes_ <= kMaxDocumentBytes) return true;
        bound_ = "it takes more than 128 MiB when read";
        return false;
    }
    bool open() {
        if (++depth_ > kMaxDepth) {
            bound_ = "it is nested deeper than 32 levels";
            return false;
        }
        return value(0);
    }

    rapidjson::Document& doc_;
    size_t depth_ = 0;
    size_t bytes_ = 0;
    const char* bound_ = nullptr;
};

// Parses `text` into `doc` within the bounds above; false on success.
bool ParseBounded(const std::string& text, rapidjson::Document& doc, ParseOutcome& outcome) {
    auto generate = [&](rapidjson::Document& target) {
        BoundedHandler handler(target);
        rapidjson::Reader reader;
        rapidjson::MemoryStream stream(text.data(), text.size());
        rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, handler);
        outcome.code = result.Code();
        outcome.bound = handler.bound();
        return !result.IsError();
    };
    doc.Populate(generate);
    return outcome.code != rapidjson::kParseErrorNone;
}

// The CDC host keys its JSON interface on these fixed texts; "job_id" stays
// empty in both queries: the host lists every job and we select.
std::string RequestBody(const char* job_type) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartObject();
    w.Key("version");
    w.String("1.0");
    w.Key("job_id");
    w.String("");
    w.Key("job_type");
    w.String(job_type);
    w.Key("timestamp");
    w.String("1435749309");
    w.Key("user_name");
    w.String("tovrin_test");
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize());
}

// What one query asks and how its lines read.
struct Query {
    const char* job_type;
    const char* pack_failed;   // the request body could not be written
    const char* start_failed;  // followed by the client's error text
    const char* http_failed;   // no 200 reply with a body
};

const Query kLeaderQuery{"get_leader", "pack request body json failed",
                         "get cdc server leader failed: ", "get cdc server leader by http failed"};
const Query kJobsQuery{"list_dump_jobs", "pack request body json failed\n",
                       "list cdc dump jobs failed: ", "list cdc dump jobs by http failed"};

// The text could not be read and may hold anything, line feeds included:
// it is shown with its secrets masked and escaped, on the line's one line.
std::string ParseFailure(const std::string& text, const ParseOutcome& outcome) {
    std::string line = "json parse http resp msg: " +
                       LoggableText(MaskSecretsForLog(text, kShownTextBytes)) + " failed";
    if (outcome.bound != nullptr) return line + ": " + outcome.bound;
    return line + " " + std::to_string(static_cast<int>(outcome.code));
}

// The helpers below return true on failure with the CRIT line's text in
// `why`; the two queries write the lines themselves, so that each line names
// the query it belongs to.

// Runs the part both queries share: the exchange, the checks of its outcome,
// the parse, and the test for "attachment".  False with `doc` parsed.
bool RunQuery(const Query& q, const std::string& address, rapidjson::Document& doc,
              std::string& why) {
    std::string host;
    uint16_t port = 0;
    if (SplitHostPort(address, host, port)) {
        why = std::string(q.start_failed) + "address " + LoggableText(address) +
              " is not host:port with a decimal port of 1 to 65535";
        return true;
    }
    // The HTTP client reports a host it cannot resolve only as a connection
    // failure to 0.0.0.0: such an address is named here instead.
    if (easy_inet_str_to_addr(address.c_str(), 0).family == 0) {
        why = std::string(q.start_failed) + "address " + LoggableText(address) +
              " names no host that can be resolved";
        return true;
    }
    tovrin::HttpClient client(address, kReplyTimeoutMs);
    std::string body;
    try {
        body = RequestBody(q.job_type);
    } catch (const std::exception&) {
        why = q.pack_failed;
        return true;
    }
    tovrin::HttpReq request("POST", "Content-Type:application/json", body);
    if (client.execute(&request) != 0) {
        std::string error = client.getErr();
        while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
        why = std::string(q.start_failed) + LoggableText(error);
        return true;
    }
    // One line for every way of getting no usable reply: another status, a
    // time-out, a failed or broken connection, an empty body.
    if (client.get_errcode() != 0 || client.get_resp().empty()) {
        why = q.http_failed;
        // A reply refused by the client (over its size limits) says why.
        if (client.getErr()[0] != '\0') why += ": " + LoggableText(client.getErr());
        return true;
    }
    const std::string& resp = client.get_resp();
    ParseOutcome outcome;
    if (ParseBounded(resp, doc, outcome)) {
        why = ParseFailure(resp, outcome);
        return true;
    }
    if (!doc.IsObject() || !doc.HasMember("attachment")) {
        why = "json response miss attachment tag";
        return true;
    }
    return false;
}

// Reads the string member `name` of `obj` into `out`; a missing member or
// another type fails, naming `where`.
bool ReadString(const rapidjson::Value& obj, const char* name, const std::string& where,
                std::string& out, std::string& why) {
    auto it = obj.FindMember(name);
    if (it == obj.MemberEnd()) {
        why = std::string("json response miss ") + name + " in " + where;
        return true;
    }
    if (!it->value.IsString()) {
        why = std::string("json response ") + name + " in " + where + " is not a string";
        return true;
    }
    out.assign(it->value.GetString(), it->value.GetStringLength());
    return false;
}

// Appends the target of one "sql_sink" plug-in.
bool AddSqlSinkTarget(const rapidjson::Value& plugin, const std::string& where, std::string& why) {
    std::string param_text;
    if (ReadString(plugin, "plugin_param", where, param_text, why)) return true;
    rapidjson::Document param;
    ParseOutcome outcome;
    if (ParseBounded(param_text, param, outcome)) {
        why = ParseFailure(param_text, outcome);
        return true;
    }
    const std::string param_where = "sql_sink plugin_param of " + where;
    if (!param.IsObject()) {
        why = "json response " + param_where + " is not an object";
        return true;
    }
    std::string host, port, user, password;
    if (ReadString(param, "hostaddr", param_where, host, why) ||
        ReadString(param, "port", param_where, port, why) ||
        ReadString(param, "user", param_where, user, why) ||
        ReadString(param, "password", param_where, password, why)) {
        return true;
    }
    dst_db_params.emplace_back(host + ":" + port, user, password, std::string(), false);
    return false;
}

// Fills the globals from the matched job.
bool TakeJob(const rapidjson::Value& job, const std::string& job_id, std::string& why) {
    const std::string where = "job_id: " + LoggableText(job_id);

    bool is_tovrin = true;  // a job that does not say is not given a source connection
    auto flag = job.FindMember("is_tovrin");
    if (flag != job.MemberEnd()) {
        if (!flag->value.IsString()) {
            why = "json response is_tovrin in " + where + " is not a string";
            return true;
        }
        // Read as a decimal number the way atoi reads it: set when not 0.
        is_tovrin = tovrin::LeadingInt(std::string(flag->value.GetString(),
                                                   flag->value.GetStringLength())) != 0;
    }

    auto plugins = job.FindMember("output_plugins");
    if (plugins == job.MemberEnd()) {
        why = "json response miss output_plugins in " + where;
        return true;
    }
    if (!plugins->value.IsArray()) {
        why = "json response output_plugins in " + where + " is not an array";
        return true;
    }
    bool has_sql_sink = false;
    for (const rapidjson::Value& plugin : plugins->value.GetArray()) {
        if (!plugin.IsObject()) {
            why = "json response output plugin in " + where + " is not an object";
            return true;
        }
        std::string name;
        if (ReadString(plugin, "plugin_name", where, name, why)) return true;
        if (name != "sql_sink") continue;
        has_sql_sink = true;
        if (AddSqlSinkTarget(plugin, where, why)) return true;
    }
    if (!has_sql_sink) {
        why = "job_id: " + LoggableText(job_id) + " do not have dump to sql";
        return true;
    }

    std::string metadb, meta_user, meta_passwd, dump_tables;
    if (ReadString(job, "metadb", where, metadb, why) ||
        ReadString(job, "meta_user", where, meta_user, why) ||
        ReadString(job, "meta_passwd", where, meta_passwd, why) ||
        ReadString(job, "dump_tables", where, dump_tables, why)) {
        return true;
    }
    src_db_param = SqlParam(metadb, meta_user, meta_passwd, dump_tables, is_tovrin);
    return false;
}

}  // namespace

bool CdcMasterServer(std::string server_host, std::string& master_host) {
    rapidjson::Document doc;
    std::string why;
    if (RunQuery(kLeaderQuery, server_host, doc, why)) {
        LOG_CRIT << why;
        return true;
    }
    const rapidjson::Value& attachment = doc["attachment"];
    if (!attachment.IsObject()) {
        LOG_CRIT << "json response attachment tag is not an object";
        return true;
    }
    auto ip_port = attachment.FindMember("ipPort");
    if (ip_port == attachment.MemberEnd()) {
        LOG_CRIT << "json response miss ipPort in attachment tag";
        return true;
    }
    if (!ip_port->value.IsString()) {
        LOG_CRIT << "json response ipPort in attachment tag is not a string";
        return true;
    }
    master_host.assign(ip_port->value.GetString(), ip_port->value.GetStringLength());
    return false;
}

bool CdcDumpParamById(const std::string& master_host, const std::string& job_id) {
    rapidjson::Document doc;
    std::string why;
    if (RunQuery(kJobsQuery, master_host, doc, why)) {
        LOG_CRIT << why;
        return true;
    }
    const rapidjson::Value& jobs = doc["attachment"];
    if (!jobs.IsArray()) {
        LOG_CRIT << "json response attachment tag is not an array";
        return true;
    }
    for (const rapidjson::Value& job : jobs.GetArray()) {
        // A job without an identifier ends the walk, even before a match.
        if (!job.IsObject() || !job.HasMember("job_id")) {
            LOG_CRIT << "json response miss job_id in attachment tag";
            return true;
        }
        const rapidjson::Value& id = job["job_id"];
        if (!id.IsString()) {
            LOG_CRIT << "json response job_id in attachment tag is not a string";
            return true;
        }
        if (std::string(id.GetString(), id.GetStringLength()) != job_id) continue;
        if (TakeJob(job, job_id, why)) {
            LOG_CRIT << why;
            return true;
        }
        if (const char* reason = NoConnectionReason(src_db_param)) {
            LOG_WARN << "job_id: " << LoggableText(job_id) << ": " << reason
                     << ": no table of it can be checked";
        }
        return false;
    }
    LOG_CRIT << "get job_id: " << LoggableText(job_id) << " dump job failed";
    return true;
}
