// SinkDriver over libtsdb_sink.so, loaded and driven by the test host.
#include <list>

#include "host/test_host.h"
#include "sink_driver.h"

namespace tsdbtest {
namespace {

class HostSinkDriver : public SinkDriver {
public:
    HostSinkDriver() : host_(2) {
        if (host_.Load(TSDB_SINK_SO) || host_.Create()) load_error_ = host_.error();
    }
    // A host closes a sink before destroying it.
    ~HostSinkDriver() override {
        if (load_error_.empty() && !closed_) Close();
    }

    bool Init(const std::string& udf_name, const std::string& param, const std::string& job_id,
              bool all_dump) override {
        if (!load_error_.empty()) return true;
        host_.args().udf_name = udf_name;
        host_.args().job_id = job_id;
        host_.args().all_dump = all_dump;
        closed_ = false;
        return host_.Init(param);
    }

    bool Execute(const std::vector<EventDesc>& events, bool settle) override {
        if (!load_error_.empty()) return true;
        // Small chunks, so that values split across chunks.
        tovrin::testhost::ChunkLayout layout{{16}};
        if (!settle) return host_.Execute(events, layout);
        // Parse, let every slot fill, then hand the handle to the plug-in.
        lists_.emplace_back(layout);
        for (const EventDesc& ev : events) lists_.back().Add(ev);
        if (host_.handle().Parse(lists_.back().list())) return true;
        WaitAllReady(host_.handle());
        return host_.sink()->Execute(host_.args().channel_name, host_.args().udf_name,
                                     &host_.handle());
    }

    void Close() override {
        host_.Close();
        closed_ = true;
    }
    void DestroyWithoutClose() override { closed_ = true; }

    std::string Err() override {
        if (!load_error_.empty()) return load_error_;
        return host_.sink()->getErr();
    }

private:
    // Lists parsed here, alive until the host's handle is gone.
    std::list<tovrin::testhost::BlockList> lists_;
    tovrin::testhost::PluginHost host_;
    std::string load_error_;
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<SinkDriver> NewSinkDriver() {
    return std::unique_ptr<SinkDriver>(new HostSinkDriver());
}

}  // namespace tsdbtest
