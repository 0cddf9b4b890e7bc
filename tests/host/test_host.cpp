/*
 * Loads an output plug-in with dlopen, resolves Create and Destroy, and drives the sink's calls
 * over a parallel parse handle it owns. Each call that can fail records its reason through fail
 * and returns true. Execute moves the block list onto the heap and keeps it in current_ until a
 * later Parse succeeds or the host is destroyed, so workers never read freed chunks. The expected
 * order is Load, Create, Init, any number of Execute calls, Close, Destroy, then optionally
 * Unload.
 */
#include "host/test_host.h"

#include <dlfcn.h>

namespace tovrin {
namespace testhost {

// The parse handle is created and initialized before any plug-in is loaded.
PluginHost::PluginHost(int workers, SinkArgs args)
    : args_(std::move(args)), handle_(new ParallelParseEvent(workers)) {
    handle_->Init();
}

// The sink is destroyed first, then the handle, and only then the blocks the handle may still
// read; the library itself stays loaded.
PluginHost::~PluginHost() {
    if (sink_ != nullptr && destroy_ != nullptr) {
        destroy_(sink_);
        sink_ = nullptr;
    }
    handle_.reset();  // joins the workers before the blocks go
    current_.reset();
}

// Always returns true, so callers can write `return fail(...)`.
bool PluginHost::fail(const std::string& why) {
    error_ = why;
    return true;
}

bool PluginHost::Load(const std::string& so_path) {
    if (lib_ != nullptr) {
        return fail("a plug-in is already loaded");
    }
    // RTLD_NOW resolves every symbol at load time, so a plug-in with unresolved symbols fails here
    // rather than at its first call.
    void* lib = dlopen(so_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = dlerror();
        return fail(std::string("dlopen failed: ") + (why ? why : "unknown reason"));
    }
    void* create = dlsym(lib, "Create");
    void* destroy = dlsym(lib, "Destroy");
    // On this failure the library is closed again and the host stays unloaded.
    if (create == nullptr || destroy == nullptr) {
        dlclose(lib);
        return fail("plug-in " + so_path + " lacks Create or Destroy");
    }
    lib_ = lib;
    create_ = reinterpret_cast<CreateFn>(create);
    destroy_ = reinterpret_cast<DestroyFn>(destroy);
    return false;
}

void PluginHost::Unload() {
    if (lib_ != nullptr) {
        dlclose(lib_);
        lib_ = nullptr;
        create_ = nullptr;
        destroy_ = nullptr;
    }
}

bool PluginHost::Create() {
    if (create_ == nullptr) {
        return fail("no plug-in loaded");
    }
    // A second Create fails while a sink exists, so the first one is never leaked.
    if (sink_ != nullptr) {
        return fail("a sink object already exists");
    }
    sink_ = create_();
    if (sink_ == nullptr) {
        return fail("Create returned null");
    }
    return false;
}

bool PluginHost::Init(const std::string& param) {
    if (sink_ == nullptr) {
        return fail("no sink object");
    }
    if (sink_->Init(args_.channel_name, args_.udf_name, param, args_.job_id, args_.source_type,
                    args_.all_dump)) {
        return fail(sink_->getErr());
    }
    return false;
}

bool PluginHost::Execute(BlockList blocks) {
    if (sink_ == nullptr) {
        return fail("no sink object");
    }
    // Held through a unique_ptr so that the BlockList, and with it the list the handle receives,
    // keeps its address when it moves into current_.
    std::unique_ptr<BlockList> next(new BlockList(std::move(blocks)));
    if (handle_->Parse(next->list())) {
        // Nothing was handed out; the earlier list stays the current one.
        return fail(std::string("Parse failed: ") + handle_->getErr());
    }
    current_ = std::move(next);  // the earlier list is released only now
    if (sink_->Execute(args_.channel_name, args_.udf_name, handle_.get())) {
        // Stopping the parse lets the next Execute start over on a fresh list.
        handle_->StopParse();
        return fail(sink_->getErr());
    }
    return false;
}

bool PluginHost::Execute(const std::vector<EventDesc>& events, const ChunkLayout& layout) {
    BlockList blocks(layout);
    for (const EventDesc& ev : events) {
        blocks.Add(ev);
    }
    return Execute(std::move(blocks));
}

void PluginHost::AddSkipGtid(const std::string& gtid) {
    if (sink_ != nullptr) {
        sink_->AddSkipGtid(gtid);
    }
}

void PluginHost::Close() {
    if (sink_ != nullptr) {
        sink_->Close(args_.channel_name, args_.udf_name);
    }
}

void PluginHost::Destroy() {
    if (sink_ != nullptr && destroy_ != nullptr) {
        destroy_(sink_);
    }
    // Cleared even without destroy_, so later calls report that no sink exists.
    sink_ = nullptr;
}

}  // namespace testhost
}  // namespace tovrin
