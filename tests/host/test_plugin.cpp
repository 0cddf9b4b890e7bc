// A minimal output plug-in for testing the host side of the plug-in contract.
//
// Its parameter is the path of a text file; it appends one line per call and
// one line per event it is given, so a test can read back what crossed the
// library boundary.  An event whose table is named "refuse" makes Execute
// fail.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "block_util.h"
#include "common/dynamic_str.h"
#include "plugin/common/dispatch_event.h"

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
    DynamicStr buf_;
};

}  // namespace

extern "C" tovrin::CDispatchEvent* Create() { return new CEventProbe; }

extern "C" void Destroy(tovrin::CDispatchEvent* p) { delete p; }
