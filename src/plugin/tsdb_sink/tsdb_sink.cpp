// TDengine sink: parameter, statement building, write loop and connection.

#include "plugin/tsdb_sink/tsdb_sink.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <new>

#include "common/always_assert.h"
#include "common/util.h"
#include "log/log.h"
#include "plugin/common/slot_wait.h"

namespace tovrin {

namespace {

const char* const kTrimChars = " \t\n\r";

// Capacity of a new row buffer.
constexpr size_t kRowBufferSize = 1024;
// Row buffers a target keeps for its sets beyond those holding pending rows:
// enough for the rows of a busy run, without pinning a rare burst's buffers.
constexpr size_t kSpareRowsPerTarget = 1024;

// The value of member `key` of `obj` when it is a string.  Returns 0 when the
// member is absent, 1 when present (value in `out`), -1 when of another type.
int getStrMember(const rapidjson::Value& obj, const char* key, std::string& out) {
    rapidjson::Value::ConstMemberIterator it = obj.FindMember(key);
    if (it == obj.MemberEnd()) return 0;
    if (!it->value.IsString()) return -1;
    out.assign(it->value.GetString(), it->value.GetStringLength());
    return 1;
}

bool isIdentByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Appends the pieces of `str` to `out`.
inline void appendText(BufStr* str, DynamicStr* out) { str->GetStr(out); }

// Position of the first value of `row` (of `col_num` columns) that holds a
// NUL byte, or -1.  The client takes statements as C strings, so such a value
// would reach the server cut short.
int nulColumn(NameStrList* row, size_t col_num) {
    for (size_t j = 0; j < col_num; ++j) {
        const BufStr* v = row->GetElemByPos(j);
        for (size_t k = 0; k < v->used_num_; ++k)
            if (memchr(v->elems_[k]->str_, '\0', v->elems_[k]->len_)) return static_cast<int>(j);
    }
    return -1;
}

// A tag value as it appears in a sub-table name: without the enclosing
// single quotes of an SQL text literal.
std::string unquoteTagValue(const std::string& v) {
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return v.substr(1, v.size() - 2);
    return v;
}

// The client library's process-wide state.  A 2.x client sets it up once per
// process, on its first connect, and cannot set it up again after
// taos_cleanup; so no instance releases it on Close, where an instance made
// earlier or later may still connect.  It is released when this library is
// unloaded (or the process ends), where no sink of it can connect again and
// the client's own threads must stop before its code may go with it.  The
// MongoDB sink leaves its driver to the same moment.
class TaosClientState {
public:
    void used() { used_.store(true, std::memory_order_relaxed); }
    ~TaosClientState() {
        if (used_.load(std::memory_order_relaxed)) taos_cleanup();
    }

private:
    std::atomic<bool> used_{false};
};

TaosClientState g_taos_client;

}  // namespace

// ---------------------------------------------------------------- TdConfig

TdConfig::TdConfig()
    : log_size_(0), port_(0), batch_wr_num_(4), retry_num_(3) {}

bool TdConfig::parse(const std::string& param) {
    rapidjson::Document doc;
    doc.Parse(param.data(), param.size());
    if (doc.HasParseError()) {
        // The parameter text holds the password, so it is not repeated here;
        // the position says where the text is broken.
        setErr("parse param failed: %d at offset %zu (%s)\n", static_cast<int>(doc.GetParseError()),
               doc.GetErrorOffset(), rapidjson::GetParseError_En(doc.GetParseError()));
        return true;
    }
    if (!doc.IsObject()) {
        setErr("plugin param is not a JSON object");
        return true;
    }

    std::string v;
    auto optional = [&](const char* key, bool& present) -> bool {
        int r = getStrMember(doc, key, v);
        if (r < 0) {
            setErr("member %s of the plugin param is not a string", key);
            return true;
        }
        present = r > 0;
        return false;
    };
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
    log_path_ = present ? v : "../log";
    if (optional("log_name", present)) return true;
    if (present) log_name_ = v;
    if (optional("log_size", present)) return true;
    log_size_ = present ? atoi(v.c_str()) : 500;

    if (required("hostaddr", "miss hostaddr in the plugin param")) return true;
    hostaddr_ = v;
    if (required("port", "miss port in the plugin param")) return true;
    port_ = atoi(v.c_str());
    if (required("user", "miss user in the plugin param")) return true;
    user_ = v;
    if (required("password", "miss password in the plugin param")) return true;
    pwd_ = v;

    if (optional("database", present)) return true;
    if (present) db_ = v;
    if (optional("batch_wr_num", present)) return true;
    if (present) batch_wr_num_ = atoi(v.c_str());
    if (optional("failed_retry_num", present)) return true;
    if (present) {
        int n = atoi(v.c_str());
        // With no attempt a statement would count as sent without reaching
        // the server.
        if (n < 1) {
            setErr("failed_retry_num \"%s\" is invalid: it must be a number of 1 or more",
                   v.c_str());
            return true;
        }
        retry_num_ = n;
    }

    if (optional("remap_rules", present)) return true;
    if (present) {
        for (const std::string& rule : Tokenize(v, ",")) {
            std::vector<std::string> sides = Tokenize(rule, "=>");
            if (sides.size() != 2) {
                setErr("remap_rule %s format is wrong", rule.c_str());
                return true;
            }
            std::vector<std::string> target = Tokenize(sides[1], ".");
            if (target.size() != 2) {
                setErr("remap_rule %s format is wrong", rule.c_str());
                return true;
            }
            remap_rules_[Trim(sides[0], kTrimChars)] =
                std::make_tuple(Trim(target[0], kTrimChars), Trim(target[1], kTrimChars));
        }
    }

    rapidjson::Value::ConstMemberIterator subs = doc.FindMember("sub_tables");
    if (subs != doc.MemberEnd()) {
        if (!subs->value.IsArray()) {
            setErr("member sub_tables of the plugin param is not an array");
            return true;
        }
        int idx = 0;
        for (const rapidjson::Value& elem : subs->value.GetArray()) {
            std::string dt, tags, gen_regex;
            if (!elem.IsObject() || getStrMember(elem, "dt", dt) <= 0 ||
                getStrMember(elem, "tags", tags) <= 0 ||
                getStrMember(elem, "gen_regex", gen_regex) <= 0) {
                setErr("sub_tables element %d must be an object with the string members dt, "
                       "tags and gen_regex",
                       idx);
                return true;
            }
            TdSubParam sub;
            for (const std::string& tag : Tokenize(tags, ",")) sub.tags_.push_back(Trim(tag, kTrimChars));
            if (parseGenSubRegex(sub, gen_regex)) {
                std::string why = getErr();
                setErr("sub_tables element %d (dt %s): %s", idx, dt.c_str(), why.c_str());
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
    while (pos < n) {
        size_t open = gen_regex.find("${", pos);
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
        if (tag.find("${") != std::string::npos) {
            why = "a ${ is not closed by }";
            break;
        }
        if (std::find(subParam.tags_.begin(), subParam.tags_.end(), tag) == subParam.tags_.end()) {
            bad_tag = tag;
            break;
        }
        std::string text = gen_regex.substr(pos, open - pos);
        if (!std::all_of(text.begin(), text.end(), isIdentByte)) {
            // Row data cannot mend the fixed text: every sub-table name built
            // from it would be refused.
            bad_text = text;
            break;
        }
        pieces.emplace_back(std::move(text), TdSubParam::kLiteral);
        pieces.emplace_back(tag, TdSubParam::kTag);
        pos = close + 1;
    }
    if (!why && bad_tag.empty() && bad_text.empty() && pieces.empty()) why = "it holds no ${tag}";
    if (!bad_text.empty()) {
        setErr("gen_regex %s is wrong: its text \"%s\" may hold only letters, digits and "
               "underscores",
               gen_regex.c_str(), bad_text.c_str());
        return true;
    }
    if (!bad_tag.empty()) {
        setErr("gen_regex %s names the tag %s, which is not among its tags", gen_regex.c_str(),
               bad_tag.c_str());
        return true;
    }
    if (why) {
        setErr("gen_regex %s is wrong: %s (expected the form text${tag}text${tag}...)",
               gen_regex.c_str(), why);
        return true;
    }
    subParam.gen_regex_.insert(subParam.gen_regex_.end(), pieces.begin(), pieces.end());
    return false;
}

bool TdConfig::getRemapDbTable(BufStr& db_name, BufStr& tb_name, DynamicStr* ev_buf,
                               bool is_table) {
    if (remap_rules_.empty()) return true;
    db_name.GetStr(ev_buf);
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

// ------------------------------------------------------------ TdTag, TdMsg

TdTag::TdTag() : pack_pos_(0), used_num_(0) {}

TdTag::~TdTag() {
    for (DynamicStr* s : row_body_) delete s;
}

bool TdTag::matchTagVals(const std::map<std::string, std::string>& tag_vals) {
    TOVRIN_ASSERT(tag_vals.size() == tag_vals_.size());
    for (const auto& kv : tag_vals) {
        auto it = tag_vals_.find(kv.first);
        if (it == tag_vals_.end() || it->second != kv.second) return false;
    }
    return true;
}

void TdTag::addRowVal(DynamicStr* str) {
    // Only called when every buffer is in use, so the new one lands at
    // position used_num_.
    row_body_.push_back(str);
    used_num_ += 1;
}

DynamicStr* TdTag::GetRowStr() {
    if (static_cast<size_t>(used_num_) >= row_body_.size()) return nullptr;
    DynamicStr* s = row_body_[used_num_];
    used_num_ += 1;
    return s;
}

void TdTag::dropLastRow() {
    used_num_ -= 1;
    row_body_[used_num_]->setStr(nullptr);
}

void TdTag::releaseRows(std::vector<DynamicStr*>& spare) {
    if (hasPending()) return;
    for (DynamicStr* r : row_body_) {
        r->setStr(nullptr);
        spare.push_back(r);
    }
    row_body_.clear();
    pack_pos_ = used_num_ = 0;
}

bool TdTag::packRow(DynamicStr* dml) {
    if (pack_pos_ >= used_num_) return true;
    DynamicStr* row = row_body_[pack_pos_];
    dml->appendMem("INSERT INTO ", 12);
    dml->appendMem(row_header_.data(), row_header_.size());
    dml->appendByte(' ');
    // Rows are size-checked when packed (CEventTd::packInsertRow), so the
    // row always fits behind its header in an otherwise empty statement.
    dml->appendMem(row->str(), row->length());
    dml->appendByte(';');
    return false;
}

void TdTag::rowSent() {
    row_body_[pack_pos_]->setStr(nullptr);
    pack_pos_ += 1;
    if (pack_pos_ == used_num_) pack_pos_ = used_num_ = 0;
}

int TdMsg::getTagValsPos(const std::map<std::string, std::string>& tag_vals) {
    for (size_t i = 0; i < sub_tags_.size(); ++i)
        if (sub_tags_[i]->matchTagVals(tag_vals)) return static_cast<int>(i);
    return -1;
}

// ---------------------------------------------------------------- CEventTd

CEventTd::CEventTd()
    : taos_conn_(nullptr),
      all_dump_(false),
      write_ret_(0),
      sql_buf_len_(0),
      dml_sql_num_(0),
      del_head_(0),
      pending_ins_(0) {}

CEventTd::~CEventTd() {
    for (auto& kv : dt_msgs_) {
        for (TdTag* t : kv.second.sub_tags_) delete t;
        for (DynamicStr* r : kv.second.spare_rows_) delete r;
    }
}

bool CEventTd::Init(const std::string& /*channel_name*/, const std::string& udf_name,
                    const std::string& param, const std::string& job_id,
                    SourceType /*source_type*/, bool all_dump) {
    if (conf_.parse(param)) {
        setErr("%s", conf_.getErr());
        return true;
    }
    std::string log_name = conf_.log_name_;
    if (log_name.empty()) log_name = udf_name + "-tsdb_sink-" + job_id.substr(0, job_id.find('@'));
    asynclog::initialize(asynclog::GuaranteedLogger(), conf_.log_path_, log_name,
                         static_cast<uint32_t>(conf_.log_size_));

    if (batch_dml_.initStr("", 1024)) {
        setErr("init dynamic string batch_dml failed");
        return true;
    }
    struct {
        DynamicStr* buf;
        size_t cap;
        const char* err;
    } bufs[] = {
        {&ev_buf_, 256, "alloc event buf failed"},
        {&db_name_, 64, "alloc db name buf failed"},
        {&tb_name_, 64, "alloc tb name buf failed"},
        {&tmp_buf_, 64, "alloc tmp buf failed"},
    };
    for (auto& b : bufs) {
        if (b.buf->initStr("", b.cap)) {
            setErr("%s", b.err);
            LOG_CRIT << b.err;
            return true;
        }
    }
    all_dump_ = all_dump;
    job_id_ = job_id;
    LOG_INFO << "tsdb_sink plugin udf_name " << udf_name << " init ok ...";
    return false;
}

bool CEventTd::Execute(const std::string& /*channel_name*/, const std::string& /*udf_name*/,
                       ParallelParseEvent* parse_ev) {
    sql_buf_len_ = 0;
    for (auto& kv : dt_msgs_) kv.second.Reset();
    const size_t ev_num = parse_ev->sql_buf_->used_num_;
    while (static_cast<size_t>(sql_buf_len_) < ev_num) {
        const size_t incr_gap = WaitForReadySlots(parse_ev, sql_buf_len_, ev_num);
        if (writeEvent(parse_ev, incr_gap)) return true;
        sql_buf_len_ += static_cast<int32_t>(incr_gap);
    }
    return false;
}

void CEventTd::Close(const std::string& /*channel_name*/, const std::string& /*udf_name*/) {
    if (!taos_conn_) return;
    taos_close(taos_conn_);
    taos_conn_ = nullptr;
}

void CEventTd::AddSkipGtid(const std::string& /*gtid*/) {}

bool CEventTd::writeEvent(ParallelParseEvent* parse_ev, const size_t& incr_gap) {
    batch_dml_.setStr(nullptr);
    for (size_t i = 0; i < incr_gap; ++i) {
        SqlEvent* ev = parse_ev->sql_buf_->GetElemByPos(sql_buf_len_ + i)->sql_ev_;
        if (IsDdlType(ev->type_)) {
            LOG_WARN << "ddl event not need sync to tdengine";
            continue;
        }
        if (ev->type_ == EventType::T_GTIDSET) {
            bool failed = packRow();
            dml_sql_num_ = 0;
            if (failed) return true;
            continue;
        }
        if (packBatchMsg(ev, static_cast<uint32_t>(i))) return true;
        if (all_dump_) {
            bool failed = packRow();
            dml_sql_num_ = 0;
            if (failed) return true;
        }
    }
    // Rows left pending by a failed flush of an earlier run go out here too.
    if (dml_sql_num_ > 0 || pending_ins_ > 0 || del_head_ < del_ends_.size()) {
        bool failed = packRow();
        dml_sql_num_ = 0;
        if (failed) return true;
    }
    dml_sql_num_ = 0;
    return false;
}

bool CEventTd::packBatchMsg(SqlEvent* sql_ev, uint32_t pos) {
    switch (sql_ev->type_) {
        case EventType::T_UPDATE:
            LOG_CRIT << "Tdengine is not support to update";
            return true;
        case EventType::T_DELETE:
            return packDeleteSql(sql_ev, pos);
        case EventType::T_INSERT:
            return packInsertSql(sql_ev, pos);
        default:
            return false;
    }
}

bool CEventTd::packRow() {
    // Deletes first: every pending DELETE was packed before every pending
    // INSERT row (a delete event flushes the inserts packed before it).
    while (del_head_ < del_ends_.size()) {
        size_t begin = del_head_ == 0 ? 0 : del_ends_[del_head_ - 1];
        batch_dml_.setStr(nullptr);
        batch_dml_.appendMem(del_queue_.str() + begin, del_ends_[del_head_] - begin);
        if (writeDmlSql()) return true;
        ++del_head_;
    }
    del_queue_.setStr(nullptr);
    del_ends_.clear();
    del_head_ = 0;

    // Targets in ascending name order, a target's sets in creation order.
    std::sort(pending_msgs_.begin(), pending_msgs_.end(),
              [](const std::pair<const std::string, TdMsg>* a,
                 const std::pair<const std::string, TdMsg>* b) { return a->first < b->first; });
    for (size_t t = 0; t < pending_msgs_.size(); ++t) {
        TdMsg& msg = pending_msgs_[t]->second;
        std::sort(msg.pending_sets_.begin(), msg.pending_sets_.end());
        for (size_t k = 0; k < msg.pending_sets_.size(); ++k) {
            TdTag* set = msg.sub_tags_[msg.pending_sets_[k]];
            while (true) {
                batch_dml_.setStr(nullptr);
                if (set->packRow(&batch_dml_)) break;
                if (writeDmlSql()) {
                    // The failed row stays pending, ahead of every later row;
                    // what was sent leaves the pending lists.
                    msg.pending_sets_.erase(msg.pending_sets_.begin(),
                                            msg.pending_sets_.begin() + k);
                    pending_msgs_.erase(pending_msgs_.begin(), pending_msgs_.begin() + t);
                    return true;
                }
                set->rowSent();
                --pending_ins_;
            }
            keepSpareRows(msg, set);
        }
        msg.pending_sets_.clear();
    }
    pending_msgs_.clear();
    batch_dml_.setStr(nullptr);
    return false;
}

void CEventTd::keepSpareRows(TdMsg& msg, TdTag* set) {
    set->releaseRows(msg.spare_rows_);
    // A burst of rows must not pin its buffers for good.
    while (msg.spare_rows_.size() > kSpareRowsPerTarget) {
        delete msg.spare_rows_.back();
        msg.spare_rows_.pop_back();
    }
}

// ------------------------------------------------------- statement building

bool CEventTd::getDmlDbTable(SqlEvent* sql_ev) {
    db_name_.setStr(nullptr);
    tb_name_.setStr(nullptr);
    sql_ev->db_name_.GetStr(&db_name_);
    sql_ev->tb_name_.GetStr(&tb_name_);
    if (conf_.remap_rules_.empty()) return false;

    ev_buf_.setStr(nullptr);
    ev_buf_.appendMem(db_name_.str(), db_name_.length());
    ev_buf_.appendByte('.');
    ev_buf_.appendMem(tb_name_.str(), tb_name_.length());
    auto it = conf_.remap_rules_.find(std::string(ev_buf_.str(), ev_buf_.length()));
    if (it != conf_.remap_rules_.end()) {
        db_name_.setStr(nullptr);
        db_name_.appendMem(std::get<0>(it->second).data(), std::get<0>(it->second).size());
        tb_name_.setStr(nullptr);
        tb_name_.appendMem(std::get<1>(it->second).data(), std::get<1>(it->second).size());
        return false;
    }
    ev_buf_.setStr(nullptr);
    ev_buf_.appendMem(db_name_.str(), db_name_.length());
    ev_buf_.appendMem(".*", 2);
    it = conf_.remap_rules_.find(std::string(ev_buf_.str(), ev_buf_.length()));
    if (it != conf_.remap_rules_.end()) {
        db_name_.setStr(nullptr);
        db_name_.appendMem(std::get<0>(it->second).data(), std::get<0>(it->second).size());
    }
    return false;
}

TdMsg* CEventTd::buildTarget(SqlEvent* sql_ev, const std::string& dt) {
    TdMsg msg;
    auto rule = conf_.sub_params_.find(dt);
    const size_t col_num = sql_ev->col_names_.used_num_;
    if (rule != conf_.sub_params_.end()) {
        const std::vector<std::string>& tags = rule->second.tags_;
        for (size_t j = 0; j < col_num; ++j) {
            tmp_buf_.setStr(nullptr);
            sql_ev->col_names_.GetElemByPos(j)->GetStr(&tmp_buf_);
            std::string name(tmp_buf_.str(), tmp_buf_.length());
            if (std::find(tags.begin(), tags.end(), name) != tags.end())
                msg.tag_pos_[name] = static_cast<int32_t>(j);
        }
    }
    if (!msg.tag_pos_.empty()) {
        // Every tag the name pattern uses must be carried by the table's
        // events, or the sub-table names would lose that part.
        for (const auto& piece : rule->second.gen_regex_) {
            if (std::get<1>(piece) != TdSubParam::kTag) continue;
            if (msg.tag_pos_.count(std::get<0>(piece)) == 0) {
                setErr("sub table name of %s uses the tag %s, which the table's events do not "
                       "carry",
                       dt.c_str(), std::get<0>(piece).c_str());
                LOG_CRIT << getErr();
                return nullptr;
            }
        }
        msg.sub_param_ = &rule->second;
        msg.is_tag_col_.assign(col_num, 0);
        for (const auto& kv : msg.tag_pos_) {
            msg.tags_by_name_.emplace_back(kv.first, kv.second);
            msg.is_tag_col_[kv.second] = 1;
        }
        std::sort(msg.tags_by_name_.begin(), msg.tags_by_name_.end());
    }
    TdMsg& stored = dt_msgs_[dt];
    stored = msg;
    return &stored;
}

bool CEventTd::packInsertSql(SqlEvent* sql_ev, uint32_t /*pos*/) {
    getDmlDbTable(sql_ev);
    std::string dt;
    dt.reserve(db_name_.length() + 1 + tb_name_.length());
    dt.append(db_name_.str(), db_name_.length()).append(1, '.').append(tb_name_.str(),
                                                                       tb_name_.length());
    auto it = dt_msgs_.find(dt);
    TdMsg* msg = it != dt_msgs_.end() ? &it->second : buildTarget(sql_ev, dt);
    if (!msg) return true;
    const size_t rows = sql_ev->datas_.used_num_;
    for (size_t r = 0; r < rows; ++r)
        if (packInsertRow(sql_ev, dt, *msg, r)) return true;
    dml_sql_num_ += static_cast<int32_t>(rows);
    return false;
}

bool CEventTd::packInsertSqlByPos(SqlEvent* sql_ev, const std::string& dt, size_t pos) {
    auto it = dt_msgs_.find(dt);
    TdMsg* msg = it != dt_msgs_.end() ? &it->second : buildTarget(sql_ev, dt);
    if (!msg) return true;
    return packInsertRow(sql_ev, dt, *msg, pos);
}

bool CEventTd::buildSubTableName(const std::string& dt, const TdMsg& msg,
                                 const std::map<std::string, std::string>& tag_vals) {
    tmp_buf_.setStr(nullptr);
    for (const auto& piece : msg.sub_param_->gen_regex_) {
        const std::string& text = std::get<0>(piece);
        if (std::get<1>(piece) == TdSubParam::kLiteral) {
            tmp_buf_.appendMem(text.data(), text.size());
        } else {
            // Carried tags were checked when the target was first seen, but a
            // later Init may have replaced the rule with one naming others.
            auto val = tag_vals.find(text);
            if (val == tag_vals.end()) {
                setErr("sub table name of %s uses the tag %s, which the table's events do not "
                       "carry",
                       dt.c_str(), text.c_str());
                LOG_CRIT << getErr();
                return true;
            }
            std::string v = unquoteTagValue(val->second);
            tmp_buf_.appendMem(v.data(), v.size());
        }
    }
    // The name is made from row data and goes into the statement unquoted:
    // anything but a plain identifier could change what the statement does.
    for (size_t i = 0; i < tmp_buf_.length(); ++i) {
        if (!isIdentByte(tmp_buf_.str()[i])) {
            std::string name(tmp_buf_.str(), tmp_buf_.length());
            setErr("sub table name %s of %s is not a plain identifier (letters, digits, "
                   "underscore); the row is refused",
                   name.c_str(), dt.c_str());
            LOG_CRIT << getErr();
            return true;
        }
    }
    return false;
}

TdTag* CEventTd::newTagSet(SqlEvent* sql_ev, const std::string& dt, TdMsg& msg,
                           NameStrList* row) {
    const size_t col_num = sql_ev->col_names_.used_num_;
    std::map<std::string, std::string> tag_vals;
    for (const auto& tp : msg.tags_by_name_) {
        tmp_buf_.setStr(nullptr);
        row->GetElemByPos(tp.second)->GetStr(&tmp_buf_);
        tag_vals[tp.first].assign(tmp_buf_.str(), tmp_buf_.length());
    }
    if (!msg.tags_by_name_.empty() && buildSubTableName(dt, msg, tag_vals)) return nullptr;

    TdTag* set = new TdTag();
    // Built in scratch space, kept at its exact size: a super table may hold
    // a set for every device ever seen.
    DynamicStr* h = &ev_buf_;
    h->setStr(nullptr);
    if (msg.tags_by_name_.empty()) {
        h->appendMem(dt.data(), dt.size());
        h->appendMem(" (", 2);
        for (size_t j = 0; j < col_num; ++j) {
            if (j) h->appendByte(',');
            sql_ev->col_names_.GetElemByPos(j)->GetStr(h);
        }
        h->appendMem(") VALUES ", 9);
    } else {
        set->tag_vals_ = tag_vals;
        h->appendMem(db_name_.str(), db_name_.length());
        h->appendByte('.');
        h->appendMem(tmp_buf_.str(), tmp_buf_.length());
        h->appendMem(" USING ", 7);
        h->appendMem(dt.data(), dt.size());
        h->appendMem(" (", 2);
        bool first = true;
        for (const auto& kv : tag_vals) {
            if (!first) h->appendByte(',');
            first = false;
            h->appendMem(kv.first.data(), kv.first.size());
        }
        h->appendMem(") TAGS (", 8);
        first = true;
        for (const auto& kv : tag_vals) {
            if (!first) h->appendByte(',');
            first = false;
            h->appendMem(kv.second.data(), kv.second.size());
        }
        h->appendMem(") (", 3);
        first = true;
        for (size_t j = 0; j < col_num; ++j) {
            if (msg.tagPos(static_cast<int>(j))) continue;
            if (!first) h->appendByte(',');
            first = false;
            sql_ev->col_names_.GetElemByPos(j)->GetStr(h);
        }
        h->appendMem(") VALUES ", 9);
    }
    set->row_header_.assign(h->str(), h->length());
    msg.sub_tags_.push_back(set);
    return set;
}

bool CEventTd::packInsertRow(SqlEvent* sql_ev, const std::string& dt, TdMsg& msg, size_t pos) {
    const size_t col_num = sql_ev->col_names_.used_num_;
    NameStrList* name_list = sql_ev->datas_.GetElemByPos(pos);
    TOVRIN_ASSERT(name_list->used_num_ == col_num);

    // Tag positions come from the target's first event; an event with fewer
    // columns cannot be read with them.
    if (!msg.tags_by_name_.empty() && msg.is_tag_col_.size() > col_num) {
        for (const auto& tp : msg.tags_by_name_) {
            if (static_cast<size_t>(tp.second) >= col_num) {
                setErr("an event of %s carries %zu columns, but its tag %s is at column %d",
                       dt.c_str(), col_num, tp.first.c_str(), tp.second + 1);
                LOG_CRIT << getErr();
                return true;
            }
        }
    }

    if (refuseNulValue("a row", dt, sql_ev, name_list)) return true;

    TdTag* set = nullptr;
    int32_t set_idx = 0;
    if (msg.tags_by_name_.empty()) {
        set = msg.sub_tags_.empty() ? newTagSet(sql_ev, dt, msg, name_list) : msg.sub_tags_[0];
    } else {
        // The row's tag values, length-prefixed in tag-name order, key its set.
        tag_key_.clear();
        for (const auto& tp : msg.tags_by_name_) {
            BufStr* v = name_list->GetElemByPos(tp.second);
            size_t len = 0;
            for (size_t k = 0; k < v->used_num_; ++k) len += v->elems_[k]->len_;
            tag_key_.append(reinterpret_cast<const char*>(&len), sizeof(len));
            for (size_t k = 0; k < v->used_num_; ++k)
                tag_key_.append(v->elems_[k]->str_, v->elems_[k]->len_);
        }
        auto found = msg.set_by_vals_.find(tag_key_);
        if (found != msg.set_by_vals_.end()) {
            set_idx = found->second;
            set = msg.sub_tags_[set_idx];
        } else {
            set = newTagSet(sql_ev, dt, msg, name_list);
            set_idx = static_cast<int32_t>(msg.sub_tags_.size() - 1);
            if (set) msg.set_by_vals_.emplace(tag_key_, set_idx);
        }
    }
    if (!set) return true;

    const bool was_pending = set->hasPending();
    DynamicStr* row = set->GetRowStr();
    if (!row) {
        if (!msg.spare_rows_.empty()) {
            row = msg.spare_rows_.back();
            msg.spare_rows_.pop_back();
        } else {
            row = new (std::nothrow) DynamicStr();
            if (!row || row->initStr("", kRowBufferSize)) TOVRIN_ASSERT(0);
        }
        set->addRowVal(row);
    }
    row->setStr(nullptr);
    row->appendByte('(');
    bool first = true;
    for (size_t j = 0; j < col_num; ++j) {
        if (msg.tagPos(static_cast<int>(j))) continue;
        if (!first) row->appendByte(',');
        first = false;
        name_list->GetElemByPos(j)->GetStr(row);
    }
    row->appendMem(") ", 2);

    // "INSERT INTO " + header + " " + row must stay below the limit, or the
    // row could never be sent: refuse it now rather than keep it forever.
    const size_t stmt_len = 12 + set->row_header_.size() + 1 + row->length();
    if (stmt_len >= max_sql_len) {
        set->dropLastRow();
        if (!was_pending) keepSpareRows(msg, set);
        setErr("a row of %s needs a statement of %zu bytes, which is not below the limit of %zu",
               dt.c_str(), stmt_len + 1, max_sql_len);
        LOG_CRIT << getErr();
        return true;
    }
    ++pending_ins_;
    if (!was_pending) {
        if (msg.pending_sets_.empty()) pending_msgs_.push_back(&*dt_msgs_.find(dt));
        msg.pending_sets_.push_back(set_idx);
    }
    return false;
}

bool CEventTd::packDeleteSql(SqlEvent* sql_ev, uint32_t /*pos*/) {
    // The rows packed before this event go out first, so that an insert
    // followed by a delete of the same row, or a delete followed by a
    // re-insert, ends on the server as it did at the source.
    if (pending_ins_ > 0 && packRow()) return true;
    const size_t rows = sql_ev->datas_.used_num_;
    for (size_t r = 0; r < rows; ++r)
        if (packDeleteSqlByPos(sql_ev, r)) return true;
    dml_sql_num_ += static_cast<int32_t>(rows);
    return false;
}

bool CEventTd::packDeleteSqlByPos(SqlEvent* sql_ev, size_t pos) {
    DynamicStr& q = del_queue_;
    const size_t begin = q.length();
    const size_t col_num = sql_ev->col_names_.used_num_;
    NameStrList* name_list = sql_ev->datas_.GetElemByPos(pos);
    TOVRIN_ASSERT(name_list->used_num_ == col_num);
    getDmlDbTable(sql_ev);
    if (nulColumn(name_list, col_num) >= 0) {
        std::string dt = db_name_.toString() + "." + tb_name_.toString();
        return refuseNulValue("a deleted row", dt, sql_ev, name_list);
    }
    q.appendMem("DELETE FROM ", 12);
    q.appendMem(db_name_.str(), db_name_.length());
    q.appendByte('.');
    q.appendMem(tb_name_.str(), tb_name_.length());
    q.appendMem(" WHERE ", 7);
    for (size_t j = 0; j < col_num; ++j) {
        sql_ev->col_names_.GetElemByPos(j)->GetStr(&q);
        ev_buf_.setStr(nullptr);
        name_list->GetElemByPos(j)->GetStr(&ev_buf_);
        if (ev_buf_.length() == 4 && memcmp(ev_buf_.str(), "NULL", 4) == 0) {
            q.appendMem(" IS NULL", 8);
        } else {
            q.appendMem(" = ", 3);
            q.appendMem(ev_buf_.str(), ev_buf_.length());
        }
        q.appendMem(" AND ", 5);
    }
    q.trunc(5);
    q.appendByte(';');
    // Like an INSERT row, a DELETE that can never be sent is refused now
    // rather than kept first in line, where it would block every later one.
    const size_t stmt_len = q.length() - begin;
    if (stmt_len > max_sql_len) {
        q.trunc(stmt_len);
        std::string dt = db_name_.toString() + "." + tb_name_.toString();
        setErr("a deleted row of %s needs a statement of %zu bytes, which is not below the limit "
               "of %zu",
               dt.c_str(), stmt_len, max_sql_len);
        LOG_CRIT << getErr();
        return true;
    }
    del_ends_.push_back(q.length());
    return false;
}

bool CEventTd::refuseNulValue(const char* what, const std::string& dt, SqlEvent* sql_ev,
                              NameStrList* row) {
    int col = nulColumn(row, sql_ev->col_names_.used_num_);
    if (col < 0) return false;
    tmp_buf_.setStr(nullptr);
    sql_ev->col_names_.GetElemByPos(col)->GetStr(&tmp_buf_);
    std::string name = tmp_buf_.toString();
    setErr("%s of %s has a NUL byte in column %s; the row is refused", what, dt.c_str(),
           name.c_str());
    LOG_CRIT << getErr();
    return true;
}

// ---------------------------------------------------- connection and sending

bool CEventTd::initTaosConn() {
    if (taos_conn_) return false;
    g_taos_client.used();
    taos_conn_ = taos_connect(conf_.hostaddr_.c_str(), conf_.user_.c_str(), conf_.pwd_.c_str(),
                              conf_.db_.c_str(), static_cast<uint16_t>(conf_.port_ & 0xFFFF));
    if (taos_conn_) return false;
    setErr("connect tdengine server %s:%d, db: %s failed: %s", conf_.hostaddr_.c_str(),
           conf_.port_, conf_.db_.c_str(), taos_errstr(nullptr));
    LOG_CRIT << getErr();
    return true;
}

bool CEventTd::writeDmlSql() {
    if (initTaosConn()) {
        write_ret_ = 1;
        return true;
    }
    // DynamicStr keeps a NUL behind its content; make sure a block exists.
    if (!batch_dml_.str()) batch_dml_.appendMem(nullptr, 0);
    const char* sql = batch_dml_.str();
    for (int attempt = 0; attempt < conf_.retry_num_; ++attempt) {
        TAOS_RES* res = taos_query(taos_conn_, sql);
        if (!res) {
            setErr("execute sql %s, failed", sql);
            LOG_CRIT << getErr();
            continue;
        }
        if (taos_errno(res) != 0) {
            setErr("execute sql %s, failed: %s", sql, taos_errstr(res));
            LOG_CRIT << getErr();
            taos_free_result(res);
            continue;
        }
        taos_free_result(res);
        return false;
    }
    return true;
}

}  // namespace tovrin

// ------------------------------------------------------------- entry points

extern "C" {

tovrin::CDispatchEvent* Create() { return new tovrin::CEventTd(); }

void Destroy(tovrin::CDispatchEvent* p) { delete p; }

}
