// The record every row of a CPU pass shares.
#pragma once

#include <cstddef>

#include "kernels/kernel_cpu.h"

namespace prismatte {

struct ShadeTables;
class SourceRows;

// A world's rows in the caller's own pixel format, for the conversion passes.
struct PixelRows {
    void* data = nullptr;
    std::ptrdiff_t rowbytes = 0;
    int width = 0;
};

// Shared, read-only, by all row functions of one pass. Owns no buffer.
struct CpuJob {
    KParams params;
    PixelRows rows;
    float4* pixels;
    const float4* src;
    const float4* map;
    float4* dst;
    float4* tmp;
    // Per-frame tap tables of the fast shade path; null means the reference.
    const ShadeTables* tables;
    // Set when the source is made as the pass goes (see SourceRows).
    SourceRows* sourceRows;
};

} // namespace prismatte
