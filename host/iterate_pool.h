// The iteration suite's workers: one pool for the process, shared by every
// instance; several iterations may run at once.
#pragma once

#include "hostapi/effect_api.h"

namespace prismatte::host {

// Runs fn for every i in [0, iterations) on the pool's workers and the calling
// thread, returns when all have finished, with the first error any call gave.
PF_Err IterateOnPool(A_long iterations, void* refcon, PF_IterateGenericFn fn);

} // namespace prismatte::host
