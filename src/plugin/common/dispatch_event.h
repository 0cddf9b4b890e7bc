// The interface between the CDC host and its output plug-ins.
//
// A plug-in is a shared library exporting the C functions Create and
// Destroy.  The host drives each sink object in this order, from one thread
// at a time:
//   Create; Init once; for every block list: ParallelParseEvent::Parse, then
//   Execute with the handle; AddSkipGtid at any time; Close; Destroy.
// Init and Execute return false on success and true on failure, leaving the
// reason for the host in getErr().  Destroy does not close the target, so
// Close comes first.
//
// Standard strings, the block list and the parse handle cross the library
// boundary, so the host and every plug-in are built with the same
// standard-library ABI (the reference-counted string) and this same header.
#pragma once

#include <cstdint>
#include <string>

#include "block_util.h"
#include "cdc_error.h"

namespace tovrin {

// Kind of source database the host reads from; passed to Init.
enum class SourceType : uint8_t {
    S_Mysql = 0,
    S_Maria = 1,
    S_TdEngine = 2,
    S_Mongo = 3,
    S_Es = 4,
    S_Rabbitmq = 5,
};

class CDispatchEvent : public ErrorBase {
public:
    CDispatchEvent() {}
    ~CDispatchEvent() override {}

    // Parses `param`, starts the library's logger and prepares the sink.
    virtual bool Init(const std::string& channel_name, const std::string& udf_name,
                      const std::string& param, const std::string& job_id,
                      SourceType source_type, bool all_dump) = 0;
    // Writes the events of the handle's current list in list order, as their
    // slots become ready.  Stops at the first failure.
    virtual bool Execute(const std::string& channel_name, const std::string& udf_name,
                         ParallelParseEvent* parse_ev) = 0;
    // Closes the target connection, if any.
    virtual void Close(const std::string& channel_name, const std::string& udf_name) = 0;
    virtual void AddSkipGtid(const std::string& gtid) = 0;

    std::string GetVerion() { return "1.0"; }
};

}  // namespace tovrin

// Entry points every plug-in defines.  Default visibility: the plug-ins are
// built with hidden symbols and export these two only.
extern "C" {
__attribute__((visibility("default"))) tovrin::CDispatchEvent* Create();
__attribute__((visibility("default"))) void Destroy(tovrin::CDispatchEvent* p);
}
