// The two CDC host queries of sync_audit ("get_leader", "list_dump_jobs").
#include "cdc_query.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "common/util.h"
#include "http/http_client.h"
#include "log/log.h"
#include "log_text.h"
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

// The text is not JSON and may hold anything, line feeds included: it is
// shown with its secrets masked and escaped, on the line's one line.
std::string ParseFailure(const std::string& text, const rapidjson::Document& doc) {
    return "json parse http resp msg: " + LoggableText(MaskSecretsForLog(text)) + " failed " +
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

// ---- Masking of secrets in logged texts ------------------------------------
//
// The text was not valid JSON, so its structure cannot be trusted; it is
// read the way a JSON reader at any nesting depth could read it.  A JSON
// text nested in a string (as "plugin_param" is) writes its quotes as \",
// one level deeper as \\\", and may spell any character as \uXXXX.

// One character of the text as some reader may see it.
struct JsonChar {
    size_t end;        // index after its spelling
    char ch;           // the character; '\0' for one outside ASCII
    size_t backslashes;  // a quote: the backslashes written before it
};

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Reads the character spelled at `i`: a run of backslashes and then u with
// four hex digits is the character it encodes, then n, t, r, b or f is white
// space, then a quote is a quote; anything else is itself.
JsonChar ReadJsonChar(const std::string& s, size_t i) {
    size_t j = i;
    while (j < s.size() && s[j] == '\\') ++j;
    if (j == i || j >= s.size()) return JsonChar{i + 1, s[i], 0};
    const char c = s[j];
    if (c == 'u' && j + 4 < s.size() && IsHexDigit(s[j + 1]) && IsHexDigit(s[j + 2]) &&
        IsHexDigit(s[j + 3]) && IsHexDigit(s[j + 4])) {
        const unsigned long code = std::stoul(s.substr(j + 1, 4), nullptr, 16);
        return JsonChar{j + 5, code < 0x80 ? static_cast<char>(code) : '\0', 0};
    }
    if (c != '\0' && std::strchr("ntrbf", c) != nullptr) return JsonChar{j + 1, ' ', 0};
    if (c == '"') return JsonChar{j + 1, '"', j - i};
    return JsonChar{j + 1, c, 0};
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsOneOf(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

// What may stand between a secret's name and its separator: anything but
// the characters that end an entry of a JSON text, a list or a query
// string.  So the rest of the name, its quotes and blanks, a subscript or
// member (password[0], user.password.new, password/new) and the leading
// characters of a separator such as "->", "~=" or "!=" all may.
bool MayFollowName(char c) { return !IsOneOf(c, ",;{}&"); }

// The characters separators are written with (":", "=", "=>", ":=", "->",
// "<-").
bool IsSeparatorChar(char c) { return IsOneOf(c, ":=<>-~|!"); }

// Where a secret's value starts, and how it was named: `name: value` as a
// JSON member (or a label in a text), or `name=value` (also `name > value`,
// `name < value`) in a text.
struct SecretValue {
    size_t start;
    bool after_equals;
};

// When a member whose name holds "passw" (any case) starts at `i`, where its
// value starts (after the first ":", "=", "<" or ">" and blanks).
std::optional<SecretValue> SecretValueAt(const std::string& s, size_t i) {
    static const char kStem[] = "passw";
    for (const char* k = kStem; *k != '\0'; ++k) {
        if (i >= s.size()) return std::nullopt;
        JsonChar c = ReadJsonChar(s, i);
        if (std::tolower(static_cast<unsigned char>(c.ch)) != *k) return std::nullopt;
        i = c.end;
    }
    bool after_equals = false;
    for (;;) {  // the rest of the name, its closing quote and blanks, then ":"
        if (i >= s.size()) return std::nullopt;
        JsonChar c = ReadJsonChar(s, i);
        i = c.end;
        if (IsOneOf(c.ch, ":=<>")) {
            after_equals = c.ch != ':';
            break;
        }
        if (!MayFollowName(c.ch)) return std::nullopt;
    }
    while (i < s.size()) {
        JsonChar c = ReadJsonChar(s, i);
        if (!IsBlank(c.ch)) break;
        i = c.end;
    }
    return SecretValue{i, after_equals};
}

// For a string value whose opening quote is `open` (backslashes and a
// quote), the index of its closing quote's first backslash; none when the
// end cannot be told for certain.  At nesting depth d a quote is written
// after 2^d - 1 backslashes, and the closing one is the first whose run r
// has r mod 2^(d+1) == 2^d - 1 (fewer or other runs are escaped quotes or
// backslashes of the value).  A \u escape inside the value could spell a
// backslash that changes this count, so such a value has no certain end.
std::optional<size_t> StringValueEnd(const std::string& s, size_t value_start, JsonChar open) {
    const size_t k = open.backslashes;
    if (s[value_start] != (k == 0 ? '"' : '\\') || ((k + 1) & k) != 0) return std::nullopt;
    const size_t modulus = 2 * (k + 1);
    for (size_t q = open.end; q < s.size(); ++q) {
        if (s[q] == 'u' && q > 0 && s[q - 1] == '\\') return std::nullopt;
        if (s[q] != '"') continue;
        size_t run = 0;
        while (q - run > open.end && s[q - run - 1] == '\\') ++run;
        if (run % modulus == k) return q - k;
    }
    return std::nullopt;
}

// A run of separator characters at `p`: where it ends, and whether it holds
// one that separates on its own (":", "=", "<", ">").
struct SeparatorRun {
    size_t end;
    bool separates;
};

SeparatorRun SeparatorRunAt(const std::string& s, size_t p) {
    SeparatorRun run{p, false};
    while (run.end < s.size()) {
        JsonChar c = ReadJsonChar(s, run.end);
        if (!IsSeparatorChar(c.ch)) break;
        run.separates = run.separates || IsOneOf(c.ch, ":=<>");
        run.end = c.end;
    }
    return run;
}

// Where the value starts when more separator characters follow the first
// one (`=> v`, `:= v`, `: = v`): a run of them followed by blanks, or by the
// end of the text, belongs to the separator; a run written against what
// follows (`:=v`, `: -1`) is read with the value.  `v` itself when no such
// run follows.
size_t AfterSeparatorRuns(const std::string& s, size_t v) {
    size_t p = v;
    while (p < s.size()) {
        const size_t q = SeparatorRunAt(s, p).end;
        if (q == p) break;
        size_t r = q;
        while (r < s.size()) {
            JsonChar c = ReadJsonChar(s, r);
            if (!IsBlank(c.ch)) break;
            r = c.end;
        }
        if (r == q && r < s.size()) break;
        p = r;
    }
    return p;
}

// White space that ends an unquoted value: raw characters only.  A line
// break spelled \n inside a nested text does not end it; the value then
// runs on to a later end, which hides more but never less.
bool IsRawSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Tells whether a position lies inside a string of the outermost level of a
// text that reads as JSON (it opens with "{" or "["): an unescaped quote
// there (an even run of backslashes before it) ends that string, and with
// it any unquoted value written inside the string.  Other texts give no such
// certainty.  Positions must be asked in increasing order: the text is read
// once.
class OuterJsonStrings {
public:
    explicit OuterJsonStrings(const std::string& s) : s_(s) {
        while (pos_ < s_.size() && IsBlank(s_[pos_])) ++pos_;
        json_ = pos_ < s_.size() && (s_[pos_] == '{' || s_[pos_] == '[');
    }

    bool Inside(size_t pos) {
        if (!json_) return false;
        for (; pos_ < pos && pos_ < s_.size(); ++pos_) {
            if (s_[pos_] == '"' && run_ % 2 == 0) inside_ = !inside_;
            run_ = s_[pos_] == '\\' ? run_ + 1 : 0;
        }
        return inside_;
    }

private:
    const std::string& s_;
    bool json_ = false;
    size_t pos_ = 0;
    bool inside_ = false;
    size_t run_ = 0;  // backslashes right before pos_
};

// The end of an unquoted value that starts at `v`, inside an outermost JSON
// string or not; none when it cannot be told for certain.  Such a value is not JSON, so where it ends is read
// generously: anything a reader could take as part of it is part of it.
// - It ends at raw white space or the end of the text; a value of a JSON
//   member (`name: value`) also at ",", "}" or "]".
// - A quote that closes the outermost JSON string the value sits in ends it.
// - Any other quote, '"' as spelled at its level or "'", opens a quoted
//   part that runs to its closing quote, white space and separators
//   included; a part that does not close leaves the end uncertain.
// - A quote spelled as a \u escape leaves the end uncertain.
std::optional<size_t> BareValueEnd(const std::string& s, size_t v, bool after_equals,
                                   bool in_json_string) {
    size_t e = v;
    while (e < s.size()) {
        const char c = s[e];
        if (IsRawSpace(c)) return e;
        if (!after_equals && (c == ',' || c == '}' || c == ']')) return e;
        if (c == '\'') {
            size_t q = e + 1;
            while (q < s.size() && s[q] != '\'') q += s[q] == '\\' ? 2 : 1;
            if (q >= s.size()) return std::nullopt;
            e = q + 1;
            continue;
        }
        if (c == '"' || c == '\\') {
            size_t quote = e;  // after the backslash run
            while (quote < s.size() && s[quote] == '\\') ++quote;
            if (quote < s.size() && s[quote] == 'u') {
                const JsonChar spelled = ReadJsonChar(s, e);
                if (spelled.ch == '"' || spelled.ch == '\'') return std::nullopt;
                e = spelled.end;
                continue;
            }
            if (quote < s.size() && s[quote] == '"') {
                const JsonChar open = ReadJsonChar(s, e);
                if (in_json_string && open.backslashes % 2 == 0) return quote;
                std::optional<size_t> close = StringValueEnd(s, e, open);
                if (!close) return std::nullopt;
                e = *close + open.backslashes + 1;
                continue;
            }
        }
        ++e;
    }
    return e;
}

}  // namespace

// What is withheld: the value of every member whose name holds "passw" in
// any case (password, meta_passwd, db_passwd, ...), in any spelling a JSON
// reader at some depth accepts, followed by ":" (or "=", "<" or ">", as in a
// text of name=value pairs), whatever stands between the name and that
// character (MayFollowName):
// - a string value of a JSON member whose end is certain becomes "***"
//   between its quotes;
// - an unquoted value becomes "***" up to its end (BareValueEnd), whatever
//   characters it holds;
// - when more separator characters follow the first (`=> "v"`, `:= v`,
//   `: = v`), it is not certain which of them belong to the value: they
//   become "***" with the value, which is then read as in a text (to white
//   space, its quoted parts included);
// - an object or array value, and any value whose end cannot be told for
//   certain, is withheld with the rest of the text, and only its length is
//   given ("[<n> bytes withheld]").
// A \u escape of a backslash (\u005c) could spell escapes, and with them a
// member name, that only a second reading sees: such a text is withheld
// whole.  Everything else is shown as it is.
std::string MaskSecretsForLog(const std::string& text) {
    auto withheld = [](size_t n) { return "[" + std::to_string(n) + " bytes withheld]"; };
    for (size_t i = 0; i + 5 < text.size(); ++i) {
        if (text[i] == '\\' && text[i + 1] == 'u' && text.compare(i + 2, 3, "005") == 0 &&
            (text[i + 5] == 'c' || text[i + 5] == 'C')) {
            return withheld(text.size());
        }
    }
    std::string out;
    size_t shown = 0;  // text before this index is in `out` or withheld
    OuterJsonStrings strings(text);
    for (size_t i = 0; i < text.size();) {
        std::optional<SecretValue> value = SecretValueAt(text, i);
        if (!value) {
            ++i;
            continue;
        }
        const size_t v = value->start;
        out.append(text, shown, v - shown);
        if (v >= text.size()) return out;
        // More separator characters after the first one: no JSON member
        // reading holds, and which of them belong to the value is not
        // certain, so they are masked with it.
        const size_t p = AfterSeparatorRuns(text, v);
        if (p >= text.size()) return out + "***";
        const SeparatorRun glued = SeparatorRunAt(text, p);
        const bool after_equals = value->after_equals || p != v || glued.separates;
        if (glued.end < text.size()) {
            const char opener = ReadJsonChar(text, glued.end).ch;
            if (opener == '{' || opener == '[') return out + withheld(text.size() - v);
        }
        const JsonChar first = ReadJsonChar(text, p);
        if (first.ch == '"' && !after_equals) {
            if (std::optional<size_t> close = StringValueEnd(text, v, first)) {
                out.append(text, v, first.end - v);
                out += "***";
                shown = i = *close;
                continue;
            }
            return out + withheld(text.size() - v);
        }
        std::optional<size_t> end = BareValueEnd(text, p, after_equals, strings.Inside(p));
        if (!end) return out + withheld(text.size() - v);
        out += "***";
        shown = i = *end;
    }
    out.append(text, shown, std::string::npos);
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
    LOG_CRIT << "get job_id: " << LoggableText(job_id) << " dump job failed";
    return true;
}
