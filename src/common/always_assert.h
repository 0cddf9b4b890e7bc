// An assertion that stays active in every build type (NDEBUG is ignored).
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tovrin {

[[noreturn]] inline void assertFailed(const char* cond, const char* file, int line,
                                      const char* func) {
    fprintf(stderr, "Assertion failed: \"%s\", file %s, line %d, function %s\n", cond, file,
            line, func);
    fflush(stderr);
    abort();
}

}  // namespace tovrin

// Stops the process with a message naming the condition, source file, line
// and function when `cond` is false.
#define TOVRIN_ASSERT(cond) \
    ((cond) ? static_cast<void>(0) : ::tovrin::assertFailed(#cond, __FILE__, __LINE__, __func__))
