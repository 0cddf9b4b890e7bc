// The TDengine sink's interface operations and write loop.

#include "plugin/tsdb_sink/tsdb_sink.h"

#include <algorithm>
#include <iterator>

#include "common/loggable_text.h"
#include "log/log.h"
#include "plugin/common/slot_wait.h"

namespace tovrin {

namespace {

// Capacities the work strings get in Init.
constexpr size_t kStatementBufferSize = 1024;
constexpr size_t kEventBufSize = 256;
constexpr size_t kNameBufSize = 64;

}  // namespace

CEventTd::CEventTd()
    : taos_conn_(nullptr),
      all_dump_(false),
      write_ret_(0),
      sql_buf_len_(0),
      dml_sql_num_(0) {}

CEventTd::~CEventTd() {
    // A host may destroy the sink without Close.
    closeTaosConn();
    for (auto& kv : dt_msgs_) {
        for (TdTag* t : kv.second.sub_tags_) delete t;
        for (DynamicStr* r : kv.second.spare_rows_) delete r;
    }
}

bool CEventTd::Init(const std::string& /*channel_name*/, const std::string& udf_name,
                    const std::string& param, const std::string& job_id,
                    SourceType /*source_type*/, bool all_dump) {
    // A refused Init leaves nothing to write with, whatever came before, and
    // a connection opened under an earlier Init's settings is not reused.
    ready_ = false;
    closeTaosConn();
    if (conf_.parse(param)) {
        setErr("%s", conf_.getErr());
        return true;
    }
    std::string log_name = conf_.log_name_;
    if (log_name.empty()) log_name = udf_name + "-tsdb_sink-" + job_id.substr(0, job_id.find('@'));
    asynclog::initialize(asynclog::GuaranteedLogger(), conf_.log_path_, log_name,
                         static_cast<uint32_t>(conf_.log_size_));

    if (batch_dml_.initStr("", kStatementBufferSize)) {
        setErr("init dynamic string batch_dml failed");
        return true;
    }
    struct {
        DynamicStr* buf;
        size_t cap;
        const char* err;
    } bufs[] = {
        {&ev_buf_, kEventBufSize, "alloc event buf failed"},
        {&db_name_, kNameBufSize, "alloc db name buf failed"},
        {&tb_name_, kNameBufSize, "alloc tb name buf failed"},
        {&tmp_buf_, kNameBufSize, "alloc tmp buf failed"},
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
    ready_ = true;
    LOG_INFO << "tsdb_sink plugin udf_name " << LoggableText(udf_name) << " init ok ...";
    return false;
}

bool CEventTd::Execute(const std::string& /*channel_name*/, const std::string& /*udf_name*/,
                       ParallelParseEvent* parse_ev) {
    if (!ready_) {
        // Without Init's settings a connection would go to an empty or a
        // refused address, with the rows.
        setErr("the TDengine sink cannot write: Init has not succeeded, or Close was called");
        LOG_CRIT << getErr();
        return true;
    }
    sql_buf_len_ = 0;
    for (auto& kv : dt_msgs_) kv.second.Reset();
    const size_t ev_num = parse_ev->sql_buf_->used_num_;
    while (static_cast<size_t>(sql_buf_len_) < ev_num) {
        const size_t incr_gap = WaitForReadySlots(parse_ev, sql_buf_len_, ev_num);
        if (writeEvent(parse_ev, incr_gap)) {
            // The host runs the list again or skips it; a row kept here would
            // go out twice, or despite the skip, and copies would pile up
            // over a long outage.
            dropPending();
            return true;
        }
        sql_buf_len_ += static_cast<int32_t>(incr_gap);
    }
    // Every set created here had its rows sent: their tables exist.
    new_sets_.clear();
    return false;
}

void CEventTd::Close(const std::string& /*channel_name*/, const std::string& /*udf_name*/) {
    ready_ = false;
    closeTaosConn();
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
            bool failed = flush();
            dml_sql_num_ = 0;
            if (failed) return true;
            continue;
        }
        if (packBatchMsg(ev, static_cast<uint32_t>(i))) return true;
        if (all_dump_) {
            bool failed = flush();
            dml_sql_num_ = 0;
            if (failed) return true;
        }
    }
    if (dml_sql_num_ > 0 || !pending_msgs_.empty() || !del_queue_.empty()) {
        bool failed = flush();
        dml_sql_num_ = 0;
        if (failed) return true;
    }
    dml_sql_num_ = 0;
    return false;
}

bool CEventTd::packBatchMsg(SqlEvent* sql_ev, uint32_t pos) {
    switch (sql_ev->type_) {
        case EventType::T_UPDATE:
            // Named by the source's database and table, as the event holds them.
            ev_buf_.setStr(nullptr);
            sql_ev->db_name_.GetStr(&ev_buf_);
            ev_buf_.appendByte('.');
            sql_ev->tb_name_.GetStr(&ev_buf_);
            setErr("Tdengine is not support to update: the update event of %s is refused",
                   LoggableText(ev_buf_.str(), ev_buf_.length()).c_str());
            LOG_CRIT << getErr();
            return true;
        case EventType::T_DELETE:
            return packDeleteSql(sql_ev, pos);
        case EventType::T_INSERT:
            return packInsertSql(sql_ev, pos);
        default:
            return false;
    }
}

bool CEventTd::flush() {
    // Deletes first, in event order (the order rule of TdDeleteQueue).
    const bool failed = del_queue_.send([this](const char* text, size_t len) {
        batch_dml_.setStr(nullptr);
        batch_dml_.appendMem(text, len);
        return writeDmlSql();
    });
    if (failed) return true;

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
                if (set->packRow(&batch_dml_, msg.col_list_)) break;
                if (writeDmlSql()) {
                    // The failed row stays pending, ahead of every later row;
                    // what was sent leaves the pending lists.
                    msg.pending_sets_.erase(msg.pending_sets_.begin(),
                                            msg.pending_sets_.begin() + k);
                    pending_msgs_.erase(pending_msgs_.begin(), pending_msgs_.begin() + t);
                    return true;
                }
                set->rowSent();
            }
            msg.setIdle(set);
        }
        msg.pending_sets_.clear();
    }
    pending_msgs_.clear();
    batch_dml_.setStr(nullptr);
    return false;
}

void CEventTd::dropPending() {
    for (auto* target : pending_msgs_) {
        TdMsg& msg = target->second;
        for (int32_t idx : msg.pending_sets_) {
            TdTag* set = msg.sub_tags_[idx];
            set->dropPending();
            msg.setIdle(set);
        }
        msg.pending_sets_.clear();
    }
    pending_msgs_.clear();
    del_queue_.clear();
    batch_dml_.setStr(nullptr);
    dml_sql_num_ = 0;
    dropUnmadeSets();
}

void CEventTd::dropUnmadeSets() {
    // Sets are only ever appended to sub_tags_, so the sets of this list lie
    // behind every older set of their target: dropping some of them moves
    // only later sets of this list, whose positions are set again below.
    bool dropped = false;
    for (NewSet& n : new_sets_) {
        if (n.set->tableMade()) continue;
        TdMsg& msg = n.target->second;
        auto claim = table_names_.find(n.claim);
        if (claim != table_names_.end() && --claim->second.holders == 0) table_names_.erase(claim);
        if (!n.vals_key.empty()) msg.set_by_vals_.erase(n.vals_key);
        auto at = std::find(msg.sub_tags_.rbegin(), msg.sub_tags_.rend(), n.set);
        msg.sub_tags_.erase(std::next(at).base());
        msg.setIdle(n.set);  // its row buffers join the target's spare ones
        delete n.set;
        n.set = nullptr;
        dropped = true;
    }
    if (dropped) {
        for (const NewSet& n : new_sets_) {
            if (n.set == nullptr || n.vals_key.empty()) continue;
            const std::vector<TdTag*>& sets = n.target->second.sub_tags_;
            auto at = std::find(sets.rbegin(), sets.rend(), n.set);
            n.target->second.set_by_vals_[n.vals_key] =
                static_cast<int32_t>(std::next(at).base() - sets.begin());
        }
    }
    new_sets_.clear();
}

}  // namespace tovrin

extern "C" {

tovrin::CDispatchEvent* Create() { return new tovrin::CEventTd(); }

void Destroy(tovrin::CDispatchEvent* p) { delete p; }

}
