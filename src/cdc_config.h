// Services the CDC host provides to the plug-ins it loads.
#pragma once

namespace tovrin {

// The host's assertion routine.  The plug-ins import it (it is left undefined
// in them and bound to the host at load time) and call it with false only
// when a text piece of an event record cannot be allocated; it does not
// return then.  Declared with default visibility so that the plug-ins, built
// with hidden visibility, can still import it.
__attribute__((visibility("default"))) void cdc_assert(bool cond);

}  // namespace tovrin
