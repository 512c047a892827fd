// Runs a row function over every row of a job: on the host's own workers under
// After Effects, on a pool of our own under Premiere Pro.
#pragma once

#include <functional>
#include <thread>

#include "kernels/kernel_cpu.h"
#include "hostapi/effect_api.h"

namespace prismatte {

// The shape of the host's generic iteration callback, so it can be handed to
// the host unchanged: (job, thread index, row, iteration count).
using RowFn = PF_Err (*)(void* job, A_long thread, A_long row, A_long iterations);

struct ShadeTables;

// Shared, read-only, by all row functions of one pass. Owns no buffer.
struct CpuJob {
    KParams params;
    PF_LayerDef* layer;
    float4* pixels;
    const float4* src;
    const float4* map;
    float4* dst;
    float4* tmp;
    // Per-frame tap tables of the fast shade path; null means the reference.
    const ShadeTables* tables;
};

// Calls fn exactly once for each row 0 .. rows - 1 and returns when all are
// done. Throws the missing-suite error when After Effects lacks its iteration
// suite.
PF_Err ForEachRow(const PF_InData* in_data, PF_OutData* out_data, int rows, CpuJob* job, RowFn fn);

namespace detail {

using StartThreadFn = std::thread (*)(std::function<void()> body);

// The Premiere pool: min(hardwareThreads, 32) workers, the caller included,
// pulling rows from a shared counter. A worker the system cannot start is not
// fatal: those already running and the caller share its rows. Running out of
// memory while starting one is PF_Err_OUT_OF_MEMORY, any other failure
// PF_Err_INTERNAL_STRUCT_DAMAGED; a row that fails ends the pass with its
// error (rows already started finish). Every started worker is joined before
// returning, and nothing is thrown.
PF_Err RunRowPool(int rows, CpuJob* job, RowFn fn, unsigned hardwareThreads,
                  StartThreadFn start = nullptr);

} // namespace detail
} // namespace prismatte
