// An assertion that stays active in every build type (NDEBUG is ignored).
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tovrin {

// Run before a failed assertion stops the process.  The module's logger sets
// it, so that the lines already handed over (the one explaining the failure
// among them) reach the log file.  Its wait is bounded: it ends once the
// lines queued at the call are written (with a dropping ring logger, once
// the writer has read at most one ring's worth of lines further), and gives
// up as soon as no line has reached the files for one second (a hung disk).
// Each module (each plug-in, hidden symbols) has its own.
inline std::atomic<void (*)()> before_abort{nullptr};

// Runs this module's before-abort hook, if there is one.
inline void runBeforeAbort() {
    if (void (*hook)() = before_abort.load(std::memory_order_acquire)) hook();
}

[[noreturn]] inline void assertFailed(const char* cond, const char* file, int line,
                                      const char* func) {
    fprintf(stderr, "Assertion failed: \"%s\", file %s, line %d, function %s\n", cond, file,
            line, func);
    fflush(stderr);
    runBeforeAbort();
    abort();
}

}  // namespace tovrin

// Stops the process with a message naming the condition, source file, line
// and function when `cond` is false.
#define TOVRIN_ASSERT(cond) \
    ((cond) ? static_cast<void>(0) : ::tovrin::assertFailed(#cond, __FILE__, __LINE__, __func__))
