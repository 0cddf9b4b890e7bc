// SinkDriver over the sink code linked into the test program.
#include <list>

#include "plugin/tsdb_sink/tsdb_sink.h"
#include "sink_driver.h"

namespace tsdbtest {
namespace {

// Runs a CEventTd linked into the test over its own ParallelParseEvent handle (built with 2). Each
// Execute parses a fresh BlockList and passes the handle to the sink under the channel name
// "channel".
class DirectSinkDriver : public SinkDriver {
public:
    // The handle is set up once here and serves every later Execute.
    DirectSinkDriver() : handle_(2) { handle_.Init(); }
    // A host closes a sink before destroying it.
    ~DirectSinkDriver() override {
        // Close runs here only if neither Close nor DestroyWithoutClose ran since the last Init.
        if (!closed_) Close();
    }

    bool Init(const std::string& udf_name, const std::string& param, const std::string& job_id,
              bool all_dump) override {
        udf_ = udf_name;
        closed_ = false;
        return sink_.Init("channel", udf_name, param, job_id, tovrin::SourceType::S_Mysql,
                          all_dump);
    }

    bool Execute(const std::vector<EventDesc>& events, bool settle) override {
        // Small chunks, so that values split across chunks as they do in the host.
        lists_.emplace_back(tovrin::testhost::ChunkLayout{{16}});
        for (const EventDesc& ev : events) lists_.back().Add(ev);
        // A true Parse result ends the call with true, and the sink is not reached.
        if (handle_.Parse(lists_.back().list())) return true;
        if (settle) WaitAllReady(handle_);
        return sink_.Execute("channel", udf_, &handle_);
    }

    void Close() override {
        sink_.Close("channel", udf_);
        closed_ = true;
    }
    void DestroyWithoutClose() override { closed_ = true; }
    std::string Err() override { return sink_.getErr(); }

    long PendingRows() override {
        long n = 0;
        // Rows packed but not sent: for each sub-tag set, used_num_ minus pack_pos_; for example,
        // 5 used and 2 packed add 3.
        for (const auto& kv : sink_.dt_msgs_)
            for (const tovrin::TdTag* set : kv.second.sub_tags_)
                n += set->used_num_ - set->pack_pos_;
        return n;
    }
    long RowBuffers() override {
        long n = 0;
        for (const auto& kv : sink_.dt_msgs_) {
            n += static_cast<long>(kv.second.spare_rows_.size());
            for (const tovrin::TdTag* set : kv.second.sub_tags_)
                n += static_cast<long>(set->row_body_.size());
        }
        return n;
    }

private:
    // lists_ is declared before handle_, so it is destroyed after it. A std::list also keeps
    // earlier lists in place when another is appended.
    std::list<tovrin::testhost::BlockList> lists_;  // outlive the handle's workers
    tovrin::ParallelParseEvent handle_;
    tovrin::CEventTd sink_;
    std::string udf_;
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<SinkDriver> NewSinkDriver() {
    return std::unique_ptr<SinkDriver>(new DirectSinkDriver());
}

}  // namespace tsdbtest
