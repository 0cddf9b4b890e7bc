// A minimal output plug-in for testing the host side of the plug-in contract.
//
// Its parameter is the path of a text file; it appends one line per call and
// one line per event it is given, so a test can read back what crossed the
// library boundary.  An event whose table is named "refuse" makes Execute
// fail.
//
// An event whose table is named "fail_alloc" plays a plug-in whose own
// condition fails: the probe starts its logger (files probe.* beside the
// output file), logs as many lines as the event's first value says and a
// CRIT line, and then cannot allocate a text piece of its own, which ends in
// the host's cdc_assert.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <thread>

#include "block_util.h"
#include "common/dynamic_str.h"
#include "log/log.h"
#include "plugin/common/dispatch_event.h"

namespace {

// While true, the probe's own nothrow allocations fail (the host's do not:
// this definition is local to the library).
std::atomic<bool> fail_nothrow_allocations{false};

}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (fail_nothrow_allocations.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

using tovrin::BufStr;
using tovrin::DynamicStr;

class CEventProbe : public tovrin::CDispatchEvent {
public:
    ~CEventProbe() override {
        if (out_ != nullptr) {
            fclose(out_);
        }
    }

    bool Init(const std::string& channel_name, const std::string& udf_name,
              const std::string& param, const std::string& job_id, tovrin::SourceType source_type,
              bool all_dump) override {
        if (param.empty()) {
            setErr("no output file given");
            return true;
        }
        const size_t slash = param.rfind('/');
        log_dir_ = slash == std::string::npos ? "." : param.substr(0, slash);
        out_ = fopen(param.c_str(), "a");
        if (out_ == nullptr) {
            setErr("cannot open %s", param.c_str());
            return true;
        }
        fprintf(out_, "init %s %s %s %d %d\n", channel_name.c_str(), udf_name.c_str(),
                job_id.c_str(), static_cast<int>(source_type), all_dump ? 1 : 0);
        return false;
    }

    bool Execute(const std::string& /*channel_name*/, const std::string& /*udf_name*/,
                 tovrin::ParallelParseEvent* parse_ev) override {
        tovrin::MemSqlBuf* slots = parse_ev->sql_buf_;
        fprintf(out_, "execute %zu\n", slots->used_num_);
        for (size_t i = 0; i < slots->used_num_; ++i) {
            tovrin::MemSqlEv* slot = slots->GetElemByPos(i);
            while (!slot->GetState()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            tovrin::SqlEvent* ev = slot->sql_ev_;
            if (text(ev->tb_name_) == "fail_alloc") {
                failAllocation(std::stoul(text(*ev->datas_.GetElemByPos(0)->GetElemByPos(0))));
            }
            if (text(ev->tb_name_) == "refuse") {
                setErr("refused event %zu", i);
                fflush(out_);
                return true;
            }
            std::string line = tovrin::getEventTypeStr(ev->type_);
            line += " " + text(ev->db_name_) + "." + text(ev->tb_name_);
            for (size_t c = 0; c < ev->col_names_.used_num_; ++c) {
                line += (c == 0 ? " (" : ",") + text(*ev->col_names_.GetElemByPos(c));
                line += c + 1 == ev->col_names_.used_num_ ? ")" : "";
            }
            appendRows(line, " old", ev->olds_);
            appendRows(line, " row", ev->datas_);
            fprintf(out_, "%s\n", line.c_str());
        }
        fflush(out_);
        return false;
    }

    void Close(const std::string& /*channel_name*/, const std::string& /*udf_name*/) override {
        if (out_ != nullptr) {
            fprintf(out_, "close\n");
            fclose(out_);
            out_ = nullptr;
        }
    }

    void AddSkipGtid(const std::string& gtid) override {
        if (out_ != nullptr) {
            fprintf(out_, "skip %s\n", gtid.c_str());
        }
    }

private:
    void failAllocation(unsigned long lines) {
        asynclog::initialize(asynclog::GuaranteedLogger(), log_dir_, "probe", 1024);
        for (unsigned long i = 0; i < lines; ++i) {
            LOG_INFO << "line " << i;
        }
        LOG_CRIT << "a text piece cannot be allocated";
        BufStr fresh;  // its first piece must be allocated
        tovrin::StrWithLen piece;
        piece.InitStr(log_dir_);
        fail_nothrow_allocations = true;
        fresh.Append(piece);
        fail_nothrow_allocations = false;
    }

    // Texts are read the way the sinks read them: appended into one reused
    // growable string.
    std::string text(BufStr& s) {
        buf_.setStr(nullptr);
        s.GetStr(&buf_);
        return buf_.toString();
    }

    void appendRows(std::string& line, const char* label, tovrin::RowStrList& rows) {
        for (size_t r = 0; r < rows.used_num_; ++r) {
            tovrin::NameStrList* row = rows.GetElemByPos(r);
            line += label;
            for (size_t c = 0; c < row->used_num_; ++c) {
                line += (c == 0 ? " " : "|") + text(*row->GetElemByPos(c));
            }
        }
    }

    FILE* out_ = nullptr;
    std::string log_dir_;
    DynamicStr buf_;
};

}  // namespace

extern "C" tovrin::CDispatchEvent* Create() { return new CEventProbe; }

extern "C" void Destroy(tovrin::CDispatchEvent* p) { delete p; }
