/*
 * Reads the TDengine sink's JSON parameter into TdConfig: log settings with defaults, the required
 * connection fields, optional batch and retry counts, table remap rules and sub-table name
 * templates. parse stops at the first bad member, sets its reason and returns true; members read
 * before that point keep their new values. parseGenSubRegex turns one template into alternating
 * literal and tag pieces, checked against that element's tags. getRemapDbTable later uses
 * remap_rules_ to rewrite a database name or a database.table name in a scratch buffer.
 */
#include "plugin/tsdb_sink/tsdb_param.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/loggable_text.h"
#include "common/util.h"
#include "plugin/common/param_error.h"

namespace tovrin {

namespace {

// Whitespace that Trim strips from each remap rule token and each tag token.
const char* const kTrimChars = " \t\n\r";

// The value of member `key` of `obj` when it is a string.  Returns 0 when the
// member is absent, 1 when present (value in `out`), -1 when of another type.
int getStrMember(const rapidjson::Value& obj, const char* key, std::string& out) {
    rapidjson::Value::ConstMemberIterator it = obj.FindMember(key);
    if (it == obj.MemberEnd()) return 0;
    if (!it->value.IsString()) return -1;
    // Copies the stored length, so a value that holds a NUL byte is copied whole rather than cut
    // at that byte.
    out.assign(it->value.GetString(), it->value.GetStringLength());
    return 1;
}

// Reads a port written in decimal digits only (leading zeros allowed) into
// `port`.  True, leaving `port` as it was, for any other text or a value
// outside 1 to 65535.
bool readPort(const std::string& text, int& port) {
    if (text.empty()) return true;
    long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return true;
        value = value * 10 + (c - '0');
        // Checked after each digit, so a long run of digits is refused before value can overflow;
        // leading zeros keep value at 0, so "08080" reads as 8080.
        if (value > 65535) return true;
    }
    // Catches "0" and "000", which reach this point as 0.
    if (value < 1) return true;
    port = static_cast<int>(value);
    return false;
}

}  // namespace

// batch_wr_num_ and retry_num_ keep these defaults unless the parameter names them.
TdConfig::TdConfig()
    : log_size_(0), port_(0), batch_wr_num_(kDefaultBatchWrNum), retry_num_(kDefaultRetryNum) {}

bool TdConfig::parse(const std::string& param) {
    rapidjson::Document doc;
    // Read without recursion: no nesting depth can exhaust the host's stack.
    doc.Parse<rapidjson::kParseIterativeFlag>(param.data(), param.size());
    if (doc.HasParseError()) {
        SetParamParseError(*this, doc, "\n");
        return true;
    }
    // A valid JSON array or scalar is refused as well, because every member below is looked up by
    // name.
    if (!doc.IsObject()) {
        setErr("plugin param is not a JSON object");
        return true;
    }

    std::string v;
    // Shared by every key below: v receives the string and present tells whether the key was
    // there; a key of any other JSON type fails rather than counting as absent.
    auto optional = [&](const char* key, bool& present) -> bool {
        int r = getStrMember(doc, key, v);
        if (r < 0) {
            setErr("member %s of the plugin param is not a string", key);
            return true;
        }
        present = r > 0;
        return false;
    };
    // An absent key fails with the caller's own message, and a key of the wrong type fails with
    // optional's message.
    auto required = [&](const char* key, const char* missing) -> bool {
        bool present = false;
        if (optional(key, present)) return true;
        if (!present) {
            setErr("%s", missing);
            return true;
        }
        return false;
    };
    bool present = false;

    if (optional("log_path", present)) return true;
    // An absent log_path restores the default even on a repeated parse, while an absent log_name
    // keeps the value from the previous parse.
    log_path_ = present ? v : kDefaultLogPath;
    if (optional("log_name", present)) return true;
    if (present) log_name_ = v;
    if (optional("log_size", present)) return true;
    // atoi gives 0 for text such as "abc" and stops at the first non-digit, so "10MB" gives 10.
    log_size_ = present ? atoi(v.c_str()) : kDefaultLogSizeMb;

    if (required("hostaddr", "miss hostaddr in the plugin param")) return true;
    hostaddr_ = v;
    if (required("port", "miss port in the plugin param")) return true;
    if (readPort(v, port_)) {
        // The client would connect elsewhere: to the port's low 16 bits, or
        // to its default port for a text without digits.
        setErr("port \"%s\" is invalid: it must be a decimal number of 1 to 65535",
               LoggableText(v).c_str());
        return true;
    }
    if (required("user", "miss user in the plugin param")) return true;
    user_ = v;
    if (required("password", "miss password in the plugin param")) return true;
    pwd_ = v;

    if (optional("database", present)) return true;
    // When "database" is absent, db_ keeps whatever it held before.
    if (present) db_ = v;
    if (optional("batch_wr_num", present)) return true;
    // atoi turns both "0" and "x" into 0, and the result is stored unchecked.
    if (present) batch_wr_num_ = atoi(v.c_str());
    if (optional("failed_retry_num", present)) return true;
    if (present) {
        // For example, "3" gives three attempts, while "0", "-1" and "abc" (0 by atoi) are refused
        // below.
        int n = atoi(v.c_str());
        // With no attempt a statement would count as sent without reaching
        // the server.
        if (n < 1) {
            setErr("failed_retry_num \"%s\" is invalid: it must be a number of 1 or more",
                   LoggableText(v).c_str());
            return true;
        }
        retry_num_ = n;
    }

    if (optional("remap_rules", present)) return true;
    if (present) {
        // remap_rules is one string of comma-separated rules, each of the form source=>db.table;
        // for example, "a.b=>x.y" maps the key "a.b" to (x, y).
        for (const std::string& rule : Tokenize(v, ",")) {
            std::vector<std::string> sides = Tokenize(rule, "=>");
            if (sides.size() != 2) {
                setErr("remap_rule %s format is wrong", LoggableText(rule).c_str());
                return true;
            }
            // Only the target must split into exactly a database and a table; the source side
            // stays whole as the key, so it may be "db.table" or "db.*", the two forms
            // getRemapDbTable looks up.
            std::vector<std::string> target = Tokenize(sides[1], ".");
            if (target.size() != 2) {
                setErr("remap_rule %s format is wrong", LoggableText(rule).c_str());
                return true;
            }
            // A later rule with the same source replaces an earlier one.
            remap_rules_[Trim(sides[0], kTrimChars)] =
                std::make_tuple(Trim(target[0], kTrimChars), Trim(target[1], kTrimChars));
        }
    }

    // sub_tables is optional; each element is checked in full before its entry is stored under dt,
    // and a later duplicate dt replaces an earlier one.
    rapidjson::Value::ConstMemberIterator subs = doc.FindMember("sub_tables");
    if (subs != doc.MemberEnd()) {
        if (!subs->value.IsArray()) {
            setErr("member sub_tables of the plugin param is not an array");
            return true;
        }
        int idx = 0;
        for (const rapidjson::Value& elem : subs->value.GetArray()) {
            std::string dt, tags, gen_regex;
            // A member that is absent (0) or not a string (-1) makes the whole element refused.
            if (!elem.IsObject() || getStrMember(elem, "dt", dt) <= 0 ||
                getStrMember(elem, "tags", tags) <= 0 ||
                getStrMember(elem, "gen_regex", gen_regex) <= 0) {
                setErr("sub_tables element %d must be an object with the string members dt, "
                       "tags and gen_regex",
                       idx);
                return true;
            }
            TdSubParam sub;
            // Tags are filled in first, because parseGenSubRegex checks every tag it finds against
            // this list.
            for (const std::string& tag : Tokenize(tags, ",")) sub.tags_.push_back(Trim(tag, kTrimChars));
            if (parseGenSubRegex(sub, gen_regex)) {
                // Copied into a string so the old reason survives the setErr call that replaces it
                // with the wrapped message.
                std::string why = getErr();
                setErr("sub_tables element %d (dt %s): %s", idx, LoggableText(dt).c_str(),
                       why.c_str());
                return true;
            }
            sub_params_[dt] = sub;
            ++idx;
        }
    }
    return false;
}

bool TdConfig::parseGenSubRegex(TdSubParam& subParam, const std::string& gen_regex) {
    // Accepted form: literal${tag}literal${tag}...${tag}, every literal and
    // every tag name non-empty.  Any other form would yield an empty or
    // silently shortened sub-table name, so it is refused here.
    std::vector<std::tuple<std::string, int>> pieces;
    const char* why = nullptr;
    std::string bad_tag, bad_text;
    size_t pos = 0;
    const size_t n = gen_regex.size();
    // Each pass takes one literal${tag} pair; for example, "t_${id}_${loc}" with the tags id and
    // loc gives literal t_, tag id, literal _, tag loc, and pos ends at n.
    while (pos < n) {
        size_t open = gen_regex.find("${", pos);
        // With pos still below n, text is left over with no ${ after it, as in "t_${id}x".
        if (open == std::string::npos) {
            why = "text after the last ${tag} is not allowed";
            break;
        }
        if (open == pos) {
            why = pos == 0 ? "it must begin with text before the first ${tag}"
                           : "two ${tag} need text between them";
            break;
        }
        size_t close = gen_regex.find('}', open + 2);
        if (close == std::string::npos) {
            why = "a ${ is not closed by }";
            break;
        }
        std::string tag = gen_regex.substr(open + 2, close - open - 2);
        if (tag.empty()) {
            why = "${} names no tag";
            break;
        }
        // A tag such as "a${b" comes from a second ${ opened before the first one closed, as in
        // "t${a${b}".
        if (tag.find("${") != std::string::npos) {
            why = "a ${ is not closed by }";
            break;
        }
        // Only tags listed in this element's tags may appear; the first unknown tag ends the scan.
        if (std::find(subParam.tags_.begin(), subParam.tags_.end(), tag) == subParam.tags_.end()) {
            bad_tag = tag;
            break;
        }
        std::string text = gen_regex.substr(pos, open - pos);
        if (!std::all_of(text.begin(), text.end(), IsIdentifierByte)) {
            // Row data cannot mend the fixed text: every sub-table name built
            // from it would be refused.
            bad_text = text;
            break;
        }
        pieces.emplace_back(std::move(text), TdSubParam::kLiteral);
        pieces.emplace_back(tag, TdSubParam::kTag);
        pos = close + 1;
    }
    // An empty gen_regex skips the loop entirely and is refused here.
    if (!why && bad_tag.empty() && bad_text.empty() && pieces.empty()) why = "it holds no ${tag}";
    // Each break sets only one cause, so exactly one of the three messages below is reported.
    if (!bad_text.empty()) {
        setErr("gen_regex %s is wrong: its text \"%s\" may hold only letters, digits and "
               "underscores",
               LoggableText(gen_regex).c_str(), LoggableText(bad_text).c_str());
        return true;
    }
    if (!bad_tag.empty()) {
        setErr("gen_regex %s names the tag %s, which is not among its tags",
               LoggableText(gen_regex).c_str(), LoggableText(bad_tag).c_str());
        return true;
    }
    if (why) {
        setErr("gen_regex %s is wrong: %s (expected the form text${tag}text${tag}...)",
               LoggableText(gen_regex).c_str(), why);
        return true;
    }
    // Appends to the list; with the fresh TdSubParam that parse passes in, this becomes the whole
    // template.
    subParam.gen_regex_.insert(subParam.gen_regex_.end(), pieces.begin(), pieces.end());
    return false;
}

// Returns false with the remapped name in ev_buf, or true when no rule applies; ev_buf must then
// hold nothing before db_name is appended, and on a miss it keeps the text of the last lookup,
// such as "db.*".
bool TdConfig::getRemapDbTable(BufStr& db_name, BufStr& tb_name, DynamicStr* ev_buf,
                               bool is_table) {
    // With no rules, nothing is read or written, ev_buf included.
    if (remap_rules_.empty()) return true;
    db_name.GetStr(ev_buf);
    // In database-only mode, the first rule in key order whose key is exactly this database name
    // plus a dot gives the target database; for example, db "src" matches the key "src.t1" and
    // yields "x" from "src.t1=>x.y".
    if (!is_table) {
        for (const auto& rule : remap_rules_) {
            size_t dot = rule.first.find('.');
            if (dot == std::string::npos) continue;  // a key without "." names no database
            if (ev_buf->length() == dot && memcmp(ev_buf->str(), rule.first.data(), dot) == 0) {
                ev_buf->setStr(nullptr);
                ev_buf->appendMem(std::get<0>(rule.second).c_str());
                return false;
            }
        }
        return true;
    }
    // An exact "db.table" key wins over the "db.*" wildcard that is tried next.
    std::string db = ev_buf->toString();
    ev_buf->appendByte('.');
    tb_name.GetStr(ev_buf);
    auto it = remap_rules_.find(ev_buf->toString());
    if (it != remap_rules_.end()) {
        ev_buf->setStr(nullptr);
        ev_buf->appendMem(std::get<0>(it->second).c_str());
        ev_buf->appendByte('.');
        ev_buf->appendMem(std::get<1>(it->second).c_str());
        return false;
    }
    // In wildcard mode, "src.*=>x.y" maps src.orders to x.orders: the rule's table side is ignored
    // and the source table name is kept.
    ev_buf->setStr(nullptr);
    ev_buf->appendMem(db.data(), db.size());
    ev_buf->appendMem(".*");
    it = remap_rules_.find(ev_buf->toString());
    if (it == remap_rules_.end()) return true;
    ev_buf->setStr(nullptr);
    ev_buf->appendMem(std::get<0>(it->second).c_str());
    ev_buf->appendByte('.');
    tb_name.GetStr(ev_buf);
    return false;
}

}  // namespace tovrin
