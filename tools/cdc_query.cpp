// The two CDC host queries of sync_audit ("get_leader", "list_dump_jobs").
#include "cdc_query.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cstring>
#include <exception>
#include <string>

#include "http/http_client.h"
#include "log/log.h"
#include "sync_audit.h"

namespace {

// Replies must come within this time after the request went out.
constexpr int kReplyTimeoutMs = 5000;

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

std::string ParseFailure(const std::string& text, const rapidjson::Document& doc) {
    return "json parse http resp msg: " + MaskSecretsForLog(text) + " failed " +
           std::to_string(static_cast<int>(doc.GetParseError()));
}

// The helpers below return true on failure with the CRIT line's text in
// `why`; the two queries write the lines themselves, so that each line names
// the query it belongs to.

// Runs the part both queries share: the exchange, the checks of its outcome,
// the parse, and the test for "attachment".  False with `doc` parsed.
bool RunQuery(const Query& q, const std::string& address, rapidjson::Document& doc,
              std::string& why) {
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
        why = std::string(q.start_failed) + client.getErr();
        return true;
    }
    // One line for every way of getting no usable reply: another status, a
    // time-out, a failed or broken connection, an empty body.
    if (client.get_errcode() != 0 || client.get_resp().empty()) {
        why = q.http_failed;
        return true;
    }
    const std::string& resp = client.get_resp();
    doc.Parse(resp.c_str(), resp.size());
    if (doc.HasParseError()) {
        why = ParseFailure(resp, doc);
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

// The is_tovrin flag from its decimal text, read the way atoi reads it
// (leading white space, a sign, digits), but without atoi's overflow: set
// exactly when some digit before the first non-digit is not 0.
bool DecimalTextIsNonZero(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        if (text[i] != '0') return true;
    }
    return false;
}

// Appends the target of one "sql_sink" plug-in.
bool AddSqlSinkTarget(const rapidjson::Value& plugin, const std::string& where, std::string& why) {
    std::string param_text;
    if (ReadString(plugin, "plugin_param", where, param_text, why)) return true;
    rapidjson::Document param;
    param.Parse(param_text.c_str(), param_text.size());
    if (param.HasParseError()) {
        why = ParseFailure(param_text, param);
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
    const std::string where = "job_id: " + job_id;

    bool is_tovrin = true;  // a job that does not say is not given a source connection
    auto flag = job.FindMember("is_tovrin");
    if (flag != job.MemberEnd()) {
        if (!flag->value.IsString()) {
            why = "json response is_tovrin in " + where + " is not a string";
            return true;
        }
        is_tovrin = DecimalTextIsNonZero(
            std::string(flag->value.GetString(), flag->value.GetStringLength()));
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
        why = "job_id: " + job_id + " do not have dump to sql";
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

// ---- Masking of secrets in logged texts ------------------------------------

const char* const kSecretMembers[] = {"password", "meta_passwd"};

size_t BackslashRunBefore(const std::string& s, size_t pos) {
    size_t n = 0;
    while (pos > n && s[pos - n - 1] == '\\') ++n;
    return n;
}

bool IsJsonSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// True when `s` holds, at `pos`, `k` backslashes and a quote.
bool QuoteFormAt(const std::string& s, size_t pos, size_t k) {
    if (pos + k >= s.size()) return false;
    for (size_t i = 0; i < k; ++i) {
        if (s[pos + i] != '\\') return false;
    }
    return s[pos + k] == '"';
}

size_t CountSecretSpellings(const std::string& s) {
    size_t n = 0;
    for (size_t i = 0; i + 5 <= s.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) == 'p' &&
            std::tolower(static_cast<unsigned char>(s[i + 1])) == 'a' &&
            std::tolower(static_cast<unsigned char>(s[i + 2])) == 's' &&
            std::tolower(static_cast<unsigned char>(s[i + 3])) == 's' &&
            std::tolower(static_cast<unsigned char>(s[i + 4])) == 'w') {
            ++n;
        }
    }
    return n;
}

}  // namespace

// A member name is recognised with its quotes at JSON nesting depth 0, 1 or
// 2 (inside a JSON text that is itself a string value, as "plugin_param"
// is): a quote of depth d is preceded by 2^d - 1 backslashes, and the string
// value that follows ends at the first quote whose backslash run r has
// r mod 2^(d+1) == 2^d - 1.  Everything between the value's quotes becomes
// "***"; an unterminated value is masked to the end of the text.
std::string MaskSecretsForLog(const std::string& text) {
    std::string out;
    size_t recognised = 0;
    bool reliable = true;
    size_t i = 0;
    while (i < text.size()) {
        bool matched = false;
        if (text[i] == '"') {
            const size_t run = BackslashRunBefore(text, i);
            for (size_t depth = 0; depth <= 2 && !matched; ++depth) {
                const size_t k = (size_t{1} << depth) - 1;
                if (run != k) continue;
                for (const char* member : kSecretMembers) {
                    const std::string name(member);
                    size_t p = i + 1;
                    if (text.compare(p, name.size(), name) != 0) continue;
                    p += name.size();
                    if (!QuoteFormAt(text, p, k)) continue;
                    p += k + 1;
                    while (p < text.size() && IsJsonSpace(text[p])) ++p;
                    if (p >= text.size() || text[p] != ':') continue;
                    ++p;
                    while (p < text.size() && IsJsonSpace(text[p])) ++p;
                    // The member name and ":" are kept as they are.
                    out.append(text, i, p - i);
                    matched = true;
                    ++recognised;
                    if (QuoteFormAt(text, p, k)) {
                        const size_t v = p + k + 1;
                        const size_t modulus = size_t{2} << depth;
                        size_t q = v;
                        for (; q < text.size(); ++q) {
                            if (text[q] != '"') continue;
                            const size_t r = BackslashRunBefore(text, q);
                            if (q - r >= v && r % modulus == k) break;
                        }
                        out.append(text, p, k + 1);
                        out += "***";
                        if (q >= text.size()) {
                            i = text.size();
                        } else {
                            out.append(text, q - k, k + 1);
                            i = q + 1;
                        }
                    } else if (p < text.size() && (text[p] == '{' || text[p] == '[')) {
                        reliable = false;
                        i = p;
                    } else if (p < text.size() && std::strchr("-0123456789tfn", text[p]) == nullptr) {
                        // Not the start of a plain value: an escaped space
                        // of a nested text, or a quote of another depth.
                        reliable = false;
                        i = p;
                    } else {
                        size_t q = p;
                        while (q < text.size() && text[q] != ',' && text[q] != '}' &&
                               text[q] != ']' && text[q] != '\\' && text[q] != '"' &&
                               !IsJsonSpace(text[q])) {
                            ++q;
                        }
                        out += "***";
                        i = q;
                    }
                    break;
                }
            }
        }
        if (!matched) out += text[i++];
    }
    // Every spelling of a password member left in the text must be one whose
    // value was masked here; a \u escape may spell one that cannot be seen.
    if (!reliable || text.find("\\u") != std::string::npos ||
        CountSecretSpellings(out) != recognised) {
        return "[" + std::to_string(text.size()) + " bytes withheld]";
    }
    return out;
}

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
        return false;
    }
    LOG_CRIT << "get job_id: " << job_id << " dump job failed";
    return true;
}
