// The decisions of the GPU backends that need no GPU: which passes run and
// how a Metal grid is cut into threadgroups, where a copy may go.
#pragma once

#include <cstdint>

#include "kernels/kernel_cpu.h"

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

// A block of float4 pixels: width x height from (x, y) of a buffer whose rows
// are inPitch pixels apart, to the start of one whose rows are outPitch apart.
struct CopyRegion {
    int inPitch = 0;
    int outPitch = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// A copy region that stays inside the rows of both buffers: non-negative
// offsets, and the copied width within each pitch.
inline bool CopyFits(const CopyRegion& r)
{
    if (r.width <= 0 || r.height <= 0)
        return r.width >= 0 && r.height >= 0;
    return r.x >= 0 && r.y >= 0 && r.inPitch >= 0 && r.outPitch >= r.width &&
           static_cast<int64_t>(r.x) + r.width <= r.inPitch;
}

// Byte offsets of one row of a copy, for backends that copy row by row.
struct RowCopy {
    uint64_t from, to, bytes;
};
inline RowCopy CopyRow(const CopyRegion& r, int row)
{
    const uint64_t pixel = sizeof(prismatte::float4);
    return {(static_cast<uint64_t>(r.y + row) * static_cast<uint64_t>(r.inPitch) + static_cast<uint64_t>(r.x)) * pixel,
            static_cast<uint64_t>(row) * static_cast<uint64_t>(r.outPitch) * pixel,
            static_cast<uint64_t>(r.width) * pixel};
}

struct Threadgroups {
    uint64_t threadsX, threadsY; // threads per threadgroup
    uint64_t groupsX, groupsY;   // threadgroups in the grid
};

// Whole threadgroups covering width x height: the pipeline's execution width
// across and at most 16 rows down, within its thread limit. The grid overhangs
// the frame; the kernels discard the overhang.
Threadgroups MetalThreadgroups(uint64_t executionWidth, uint64_t maxThreads, int32_t width, int32_t height);

} // namespace gpu
