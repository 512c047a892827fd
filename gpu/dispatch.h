// The decisions of the GPU backends that need no GPU: which passes run and
// how a Metal grid is cut into threadgroups.
#pragma once

#include <cstdint>

#include "cpu/kernel_cpu.h"

namespace gpu {

// The glow passes run only with a positive strength and a scratch buffer.
inline bool GlowRuns(const prismatte::KParams& p, bool hasScratch) { return p.glow > 0.0f && hasScratch; }

struct Threadgroups {
    uint64_t threadsX, threadsY; // threads per threadgroup
    uint64_t groupsX, groupsY;   // threadgroups in the grid
};

// Whole threadgroups covering width x height: the pipeline's execution width
// across and at most 16 rows down, within its thread limit. The grid overhangs
// the frame; the kernels discard the overhang.
Threadgroups MetalThreadgroups(uint64_t executionWidth, uint64_t maxThreads, int32_t width, int32_t height);

} // namespace gpu
