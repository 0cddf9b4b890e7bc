// An assertion that stays active in every build type (NDEBUG is ignored).
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tovrin {

// Run before a failed assertion stops the process.  The module's logger sets
// it, so that the lines already handed over (the one explaining the failure
// among them) reach the log file; it waits a bounded time.  Each module
// (each plug-in, hidden symbols) has its own.
inline std::atomic<void (*)()> before_abort{nullptr};

[[noreturn]] inline void assertFailed(const char* cond, const char* file, int line,
                                      const char* func) {
    fprintf(stderr, "Assertion failed: \"%s\", file %s, line %d, function %s\n", cond, file,
            line, func);
    fflush(stderr);
    if (void (*hook)() = before_abort.load(std::memory_order_acquire)) hook();
    abort();
}

}  // namespace tovrin

// Stops the process with a message naming the condition, source file, line
// and function when `cond` is false.
#define TOVRIN_ASSERT(cond) \
    ((cond) ? static_cast<void>(0) : ::tovrin::assertFailed(#cond, __FILE__, __LINE__, __func__))
