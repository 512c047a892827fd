// The decisions of the GPU backends that need no GPU: which passes run and
// how a Metal grid is cut into threadgroups.
#pragma once

#include <cstdint>

#include "cpu/kernel_cpu.h"

namespace gpu {

// The glow passes run only with a positive strength and a scratch buffer.
inline bool GlowRuns(const prismatte::KParams& p, bool hasScratch) { return p.glow > 0.0f && hasScratch; }

// The local size of an OpenCL pass: 16 x 16 where the kernel's work-group
// limit on the device and the device's per-dimension item limits allow it,
// else a power-of-two shape within them, halving the taller side first and
// keeping rows wide on a tie, as work items along a row read neighbouring
// memory (at worst 1 x 1). A limit of 0 (unknown) counts as no limit.
struct WorkGroup {
    uint64_t x = 16, y = 16;
};
WorkGroup OpenCLWorkGroup(uint64_t kernelLimit, uint64_t maxItemsX, uint64_t maxItemsY);

struct Threadgroups {
    uint64_t threadsX, threadsY; // threads per threadgroup
    uint64_t groupsX, groupsY;   // threadgroups in the grid
};

// Whole threadgroups covering width x height: the pipeline's execution width
// across and at most 16 rows down, within its thread limit. The grid overhangs
// the frame; the kernels discard the overhang.
Threadgroups MetalThreadgroups(uint64_t executionWidth, uint64_t maxThreads, int32_t width, int32_t height);

} // namespace gpu
