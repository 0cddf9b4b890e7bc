// The host's assertion routine, for test programs that play the CDC host.
// A plug-in loaded by such a program binds to this definition, so the program
// is linked with its symbols exported.
#include <cstdio>
#include <cstdlib>

#include "cdc_config.h"

namespace tovrin {

void cdc_assert(bool cond) {
    if (cond) {
        return;
    }
    fprintf(stderr, "cdc_assert: allocation of an event text piece failed\n");
    fflush(stderr);
    abort();
}

}  // namespace tovrin
