// A small CDC host for tests: it loads an output plug-in with dlopen and
// drives it the way the real host does, over a parse handle it owns.
//
// Usage (link tovrin_test_host_oldabi, test declared with OLDABI):
//
//   #include "host/test_host.h"
//   using namespace tovrin::testhost;
//
//   PluginHost host(/*workers=*/2);                 // parse handle, started
//   ASSERT_FALSE(host.Load(MY_SINK_SO)) << host.error();
//   ASSERT_FALSE(host.Create()) << host.error();
//   ASSERT_FALSE(host.Init(R"({"log_path":"/tmp/x"})")) << host.error();
//
//   BlockList blocks(ChunkLayout{{16}});            // 16 payload bytes a chunk
//   blocks.Add(Insert("db", "t", {{"id", 3}, {"v", 253}}, {{"1", "a"}}));
//   blocks.Add(Delete("db", "t", {{"id", 3}, {"v", 253}}, {{"1", "a"}}));
//   ASSERT_FALSE(host.Execute(std::move(blocks))) << host.error();
//   // or: host.Execute({Insert(...), GtidSet("uuid:1-3")}, ChunkLayout{{5}});
//
//   host.Close();
//   host.Destroy();
//
// Conventions: every call that can fail returns true on failure and false on
// success (like the plug-in interface); the reason is in error(), which after
// a failed Init or Execute is the plug-in's getErr() text.
//
// Block lists: Execute takes the list over and keeps it alive until the next
// Parse has returned or the host is destroyed, as the real host must.  After a failed Execute the host tells the parse handle
// to stop, so the next Execute starts cleanly.
//
// The host's assertion routine tovrin::cdc_assert is compiled into every test
// program that links this library, and the program is linked with its symbols
// exported, so a dlopen'ed plug-in binds to it.
//
// The library stays loaded until Unload() (never implicitly): a plug-in may
// keep threads of its own (its logger) running until the process ends.
// Not thread-safe: call one host from one thread, as the real host does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "block_util.h"
#include "host/event_encoder.h"
#include "plugin/common/dispatch_event.h"

namespace tovrin {
namespace testhost {

using CreateFn = tovrin::CDispatchEvent* (*)();
using DestroyFn = void (*)(tovrin::CDispatchEvent*);

// The values the host passes to the plug-in's calls.
struct SinkArgs {
    std::string channel_name = "test_channel";
    std::string udf_name = "test_udf";
    std::string job_id = "job1@host1";
    SourceType source_type = SourceType::S_Mysql;
    bool all_dump = false;
};

class PluginHost {
public:
    // Creates and starts a parse handle with `workers` workers.
    explicit PluginHost(int workers = 2, SinkArgs args = SinkArgs());
    // Destroys a sink still alive (without Close), then the parse handle.
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // dlopen (RTLD_NOW | RTLD_LOCAL) and look up Create and Destroy.
    bool Load(const std::string& so_path);
    // dlclose; the sink must have been destroyed.
    void Unload();

    // The plug-in's calls, in the host's order.
    bool Create();
    bool Init(const std::string& param);
    bool Execute(BlockList blocks);
    bool Execute(const std::vector<EventDesc>& events, const ChunkLayout& layout = ChunkLayout());
    void AddSkipGtid(const std::string& gtid);
    void Close();
    void Destroy();

    SinkArgs& args() { return args_; }
    const std::string& error() const { return error_; }
    CDispatchEvent* sink() { return sink_; }
    ParallelParseEvent& handle() { return *handle_; }
    // The raw entry points (null before Load), e.g. to call Destroy(nullptr).
    CreateFn create_fn() const { return create_; }
    DestroyFn destroy_fn() const { return destroy_; }

private:
    bool fail(const std::string& why);

    SinkArgs args_;
    std::string error_;
    void* lib_ = nullptr;
    CreateFn create_ = nullptr;
    DestroyFn destroy_ = nullptr;
    CDispatchEvent* sink_ = nullptr;
    // The list last given to the handle.  Declared before the handle so that
    // it outlives the handle's workers.
    std::unique_ptr<BlockList> current_;
    std::unique_ptr<ParallelParseEvent> handle_;
};

}  // namespace testhost
}  // namespace tovrin
