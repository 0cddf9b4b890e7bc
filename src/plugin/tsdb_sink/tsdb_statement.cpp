// The statement-building steps of CEventTd (declared in tsdb_sink.h): the
// target of an event after remapping, the per-target state and tag-value
// sets of inserted rows, their row texts, and the DELETE statements.

#include "plugin/tsdb_sink/tsdb_statement.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "common/always_assert.h"
#include "common/loggable_text.h"
#include "log/log.h"
#include "plugin/tsdb_sink/tsdb_sink.h"

namespace tovrin {

namespace {

// True when the pieces of `text` hold exactly the bytes of `s`.
bool SameText(const BufStr* text, const std::string& s) {
    size_t at = 0;
    for (size_t k = 0; k < text->used_num_; ++k) {
        const StrWithLen* piece = text->elems_[k];
        if (piece->len_ > s.size() - at || memcmp(s.data() + at, piece->str_, piece->len_) != 0)
            return false;
        at += piece->len_;
    }
    return at == s.size();
}

// Tag names joined by ",", or "(none)".
std::string TagNames(const std::vector<std::pair<std::string, int32_t>>& tags) {
    if (tags.empty()) return "(none)";
    std::string out;
    for (const auto& t : tags) {
        if (!out.empty()) out += ',';
        out += t.first;
    }
    return out;
}

}  // namespace

int NulValueColumn(NameStrList* row, size_t col_num) {
    for (size_t j = 0; j < col_num; ++j) {
        const BufStr* v = row->GetElemByPos(j);
        for (size_t k = 0; k < v->used_num_; ++k)
            if (memchr(v->elems_[k]->str_, '\0', v->elems_[k]->len_)) return static_cast<int>(j);
    }
    return -1;
}

std::string UnquoteTagValue(const std::string& v) {
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return v.substr(1, v.size() - 2);
    return v;
}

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
                       LoggableText(dt).c_str(), LoggableText(std::get<0>(piece)).c_str());
                LOG_CRIT << getErr();
                return nullptr;
            }
        }
        msg.sub_param_ = &rule->second;
        // The tag names hold for every later layout; the positions are set
        // with each layout (useEventLayout).
        for (const auto& kv : msg.tag_pos_) msg.tags_by_name_.emplace_back(kv.first, kv.second);
        std::sort(msg.tags_by_name_.begin(), msg.tags_by_name_.end());
    }
    TdMsg& stored = dt_msgs_[dt];
    stored = msg;
    return &stored;
}

bool CEventTd::packInsertSql(SqlEvent* sql_ev, uint32_t /*pos*/) {
    getDmlDbTable(sql_ev);
    if (refuseTargetNames()) return true;
    std::string dt;
    dt.reserve(db_name_.length() + 1 + tb_name_.length());
    dt.append(db_name_.str(), db_name_.length()).append(1, '.').append(tb_name_.str(),
                                                                       tb_name_.length());
    auto it = dt_msgs_.find(dt);
    TdMsg* msg = it != dt_msgs_.end() ? &it->second : buildTarget(sql_ev, dt);
    if (!msg || useEventLayout(sql_ev, dt, *msg)) return true;
    const size_t rows = sql_ev->datas_.used_num_;
    for (size_t r = 0; r < rows; ++r)
        if (packInsertRow(sql_ev, dt, *msg, r)) return true;
    dml_sql_num_ += static_cast<int32_t>(rows);
    return false;
}

bool CEventTd::packInsertSqlByPos(SqlEvent* sql_ev, const std::string& dt, size_t pos) {
    auto it = dt_msgs_.find(dt);
    TdMsg* msg = it != dt_msgs_.end() ? &it->second : buildTarget(sql_ev, dt);
    if (!msg || useEventLayout(sql_ev, dt, *msg)) return true;
    return packInsertRow(sql_ev, dt, *msg, pos);
}

bool CEventTd::useEventLayout(SqlEvent* sql_ev, const std::string& dt, TdMsg& msg) {
    const size_t col_num = sql_ev->col_names_.used_num_;
    // The check every event makes: its column names against the layout's.
    if (!msg.col_list_.empty() && msg.cols_.size() == col_num) {
        size_t j = 0;
        while (j < col_num && SameText(sql_ev->col_names_.GetElemByPos(j), msg.cols_[j])) ++j;
        if (j == col_num) return false;
    }

    // Another layout (the first one, or the source's definition changed):
    // its names go into the statements unquoted, and it must carry the
    // target's tags, no more and no fewer, or rows could not name their
    // sub-tables, or would write a tag as a column.
    std::vector<std::string> cols(col_num);
    for (size_t j = 0; j < col_num; ++j) {
        tmp_buf_.setStr(nullptr);
        sql_ev->col_names_.GetElemByPos(j)->GetStr(&tmp_buf_);
        cols[j].assign(tmp_buf_.str() != nullptr ? tmp_buf_.str() : "", tmp_buf_.length());
        if (refuseName("column", cols[j].data(), cols[j].size(), dt)) return true;
    }
    std::map<std::string, int32_t> tag_pos;
    if (msg.sub_param_ != nullptr) {
        const std::vector<std::string>& tags = msg.sub_param_->tags_;
        for (size_t j = 0; j < col_num; ++j) {
            if (std::find(tags.begin(), tags.end(), cols[j]) != tags.end())
                tag_pos[cols[j]] = static_cast<int32_t>(j);
        }
    }
    std::vector<std::pair<std::string, int32_t>> tags_by_name(tag_pos.begin(), tag_pos.end());
    bool same_tags = tags_by_name.size() == msg.tags_by_name_.size();
    for (size_t k = 0; same_tags && k < tags_by_name.size(); ++k)
        same_tags = tags_by_name[k].first == msg.tags_by_name_[k].first;
    if (!same_tags) {
        setErr("an event of %s carries the tags %s, but its earlier events carry the tags %s; the "
               "row is refused",
               LoggableText(dt).c_str(), LoggableText(TagNames(tags_by_name)).c_str(),
               LoggableText(TagNames(msg.tags_by_name_)).c_str());
        LOG_CRIT << getErr();
        return true;
    }

    // The rows packed in the old layout go out first, under its columns.
    if (!msg.pending_sets_.empty() && flush()) return true;

    msg.is_tag_col_.assign(col_num, 0);
    for (const auto& t : tags_by_name) msg.is_tag_col_[t.second] = 1;
    msg.col_list_ = "(";
    bool first = true;
    for (size_t j = 0; j < col_num; ++j) {
        if (msg.is_tag_col_[j]) continue;
        if (!first) msg.col_list_ += ',';
        first = false;
        msg.col_list_ += cols[j];
    }
    msg.col_list_ += ") VALUES ";
    msg.cols_ = std::move(cols);
    msg.tags_by_name_ = std::move(tags_by_name);
    msg.tag_pos_.clear();
    for (const auto& t : msg.tags_by_name_) msg.tag_pos_[t.first] = t.second;
    return false;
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
                       LoggableText(dt).c_str(), LoggableText(text).c_str());
                LOG_CRIT << getErr();
                return true;
            }
            std::string v = UnquoteTagValue(val->second);
            tmp_buf_.appendMem(v.data(), v.size());
        }
    }
    // The name is made from row data and goes into the statement unquoted.
    return refuseName("sub table", tmp_buf_.str(), tmp_buf_.length(), dt);
}

bool CEventTd::refuseName(const char* what, const char* name, size_t len,
                          const std::string& owner) {
    if (IsPlainIdentifier(name, len)) return false;
    setErr("%s name \"%s\"%s%s is not a plain identifier (letters, digits, underscore); the row "
           "is refused",
           what, LoggableText(name, len).c_str(), owner.empty() ? "" : " of ",
           LoggableText(owner).c_str());
    LOG_CRIT << getErr();
    return true;
}

bool CEventTd::refuseTargetNames() {
    if (refuseName("database", db_name_.str(), db_name_.length(), std::string())) return true;
    return refuseName("table", tb_name_.str(), tb_name_.length(), db_name_.toString());
}

bool CEventTd::refuseColumnNames(SqlEvent* sql_ev, const std::string& dt) {
    const size_t col_num = sql_ev->col_names_.used_num_;
    for (size_t j = 0; j < col_num; ++j) {
        tmp_buf_.setStr(nullptr);
        sql_ev->col_names_.GetElemByPos(j)->GetStr(&tmp_buf_);
        if (refuseName("column", tmp_buf_.str(), tmp_buf_.length(), dt)) return true;
    }
    return false;
}

bool CEventTd::claimTableName(const std::string& dt, const std::string& name, bool plain,
                              std::string& key) {
    // The server does not tell table names apart by case.
    key = name;
    for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    auto taken = table_names_.find(key);
    if (taken == table_names_.end()) {
        table_names_.emplace(key, TableClaim{&dt_msgs_.find(dt)->first, plain, 1});
        return false;
    }
    // Plain targets whose names differ only in case write plain rows to one
    // table, each with its own column list: no tag values go astray.
    if (plain && taken->second.plain) {
        taken->second.holders += 1;
        return false;
    }
    // Pieces of a name pattern can join to one text, other super tables of
    // the database can make the same names, and a plain table can have a
    // sub-table's name.
    const std::string shown_name = LoggableText(name);
    const std::string shown_dt = LoggableText(dt);
    const std::string shown_taken = LoggableText(taken->first);
    const std::string shown_owner = LoggableText(*taken->second.target);
    if (plain) {
        setErr("table %s is the sub table %s of %s, which tag values name; the row is refused",
               shown_name.c_str(), shown_taken.c_str(), shown_owner.c_str());
    } else if (taken->second.plain) {
        setErr("sub table %s of %s is the plain table %s; the row is refused", shown_name.c_str(),
               shown_dt.c_str(), shown_owner.c_str());
    } else {
        setErr("sub table %s of %s is the table %s of %s, which other tag values name; the row "
               "is refused",
               shown_name.c_str(), shown_dt.c_str(), shown_taken.c_str(), shown_owner.c_str());
    }
    LOG_CRIT << getErr();
    return true;
}

TdTag* CEventTd::newTagSet(SqlEvent* /*sql_ev*/, const std::string& dt, TdMsg& msg,
                           NameStrList* row) {
    std::map<std::string, std::string> tag_vals;
    for (const auto& tp : msg.tags_by_name_) {
        tmp_buf_.setStr(nullptr);
        row->GetElemByPos(tp.second)->GetStr(&tmp_buf_);
        tag_vals[tp.first].assign(tmp_buf_.str(), tmp_buf_.length());
    }
    std::string claim;
    if (msg.tags_by_name_.empty()) {
        if (claimTableName(dt, dt, true, claim)) return nullptr;
    } else if (buildSubTableName(dt, msg, tag_vals) ||
               claimTableName(dt, db_name_.toString() + "." + tmp_buf_.toString(), false,
                              claim)) {
        return nullptr;
    }

    TdTag* set = new TdTag();
    new_sets_.push_back(NewSet{&*dt_msgs_.find(dt), set, std::move(claim),
                               msg.tags_by_name_.empty() ? std::string() : tag_key_});
    // Built in scratch space, kept at its exact size: a super table may hold
    // a set for every device ever seen.
    DynamicStr* h = &ev_buf_;
    h->setStr(nullptr);
    if (msg.tags_by_name_.empty()) {
        h->appendMem(dt.data(), dt.size());
        h->appendByte(' ');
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
        h->appendMem(") ", 2);
    }
    set->row_header_.assign(h->str(), h->length());
    msg.sub_tags_.push_back(set);
    return set;
}

bool CEventTd::packInsertRow(SqlEvent* sql_ev, const std::string& dt, TdMsg& msg, size_t pos) {
    const size_t col_num = sql_ev->col_names_.used_num_;
    NameStrList* name_list = sql_ev->datas_.GetElemByPos(pos);
    TOVRIN_ASSERT(name_list->used_num_ == col_num);

    // The layout (tag positions, column list) is this event's: set by
    // useEventLayout before its first row.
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
    DynamicStr* row = msg.takeRowBuffer(set);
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

    // kInsertInto + header + " " + row must stay below the limit, or the
    // row could never be sent: refuse it now rather than keep it forever.
    const size_t stmt_len =
        kInsertIntoLen + set->row_header_.size() + msg.col_list_.size() + 1 + row->length();
    if (stmt_len >= max_sql_len) {
        set->dropLastRow();
        if (!was_pending) msg.setIdle(set);
        setErr("a row of %s needs a statement of %zu bytes, which is not below the limit of %zu",
               LoggableText(dt).c_str(), stmt_len + 1, max_sql_len);
        LOG_CRIT << getErr();
        return true;
    }
    if (!was_pending && msg.markPending(set_idx)) pending_msgs_.push_back(&*dt_msgs_.find(dt));
    return false;
}

bool CEventTd::packDeleteSql(SqlEvent* sql_ev, uint32_t /*pos*/) {
    // Every DELETE statement of the event names its target and columns.
    getDmlDbTable(sql_ev);
    if (refuseTargetNames() ||
        refuseColumnNames(sql_ev, db_name_.toString() + "." + tb_name_.toString())) {
        return true;
    }
    // The order rule of TdDeleteQueue: the rows packed before this event go
    // out first.
    if (!pending_msgs_.empty() && flush()) return true;
    const size_t rows = sql_ev->datas_.used_num_;
    for (size_t r = 0; r < rows; ++r)
        if (packDeleteSqlByPos(sql_ev, r)) return true;
    dml_sql_num_ += static_cast<int32_t>(rows);
    return false;
}

bool CEventTd::packDeleteSqlByPos(SqlEvent* sql_ev, size_t pos) {
    const size_t col_num = sql_ev->col_names_.used_num_;
    NameStrList* name_list = sql_ev->datas_.GetElemByPos(pos);
    TOVRIN_ASSERT(name_list->used_num_ == col_num);
    getDmlDbTable(sql_ev);
    if (NulValueColumn(name_list, col_num) >= 0) {
        std::string dt = db_name_.toString() + "." + tb_name_.toString();
        return refuseNulValue("a deleted row", dt, sql_ev, name_list);
    }
    DynamicStr& q = del_queue_.open();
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
    const size_t stmt_len = del_queue_.openLength();
    if (stmt_len > max_sql_len) {
        del_queue_.drop();
        std::string dt = db_name_.toString() + "." + tb_name_.toString();
        setErr("a deleted row of %s needs a statement of %zu bytes, which is not below the limit "
               "of %zu",
               LoggableText(dt).c_str(), stmt_len, max_sql_len);
        LOG_CRIT << getErr();
        return true;
    }
    del_queue_.commit();
    return false;
}

bool CEventTd::refuseNulValue(const char* what, const std::string& dt, SqlEvent* sql_ev,
                              NameStrList* row) {
    int col = NulValueColumn(row, sql_ev->col_names_.used_num_);
    if (col < 0) return false;
    tmp_buf_.setStr(nullptr);
    sql_ev->col_names_.GetElemByPos(col)->GetStr(&tmp_buf_);
    std::string name = tmp_buf_.toString();
    setErr("%s of %s has a NUL byte in column %s; the row is refused", what,
           LoggableText(dt).c_str(), LoggableText(name).c_str());
    LOG_CRIT << getErr();
    return true;
}

}  // namespace tovrin
