// The CPU fast path of the shade and glow passes. It evaluates the shade
// header's arithmetic operation for operation, in the same order, so every
// output float equals the per-pixel reference; what changes is the loop
// around it: tap weights read from per-frame tables, pixels in blocks that
// run as vectors, a row of fringe values computed once.
#pragma once

#include <vector>

#include "cpu/cpu_job.h"
#include "cpu/row_scheduler.h"

namespace prismatte {

// Vector width the fast path runs with. Wider units are chosen at run time,
// so the module stays one baseline x86-64 binary.
enum class ShadeIsa { kBaseline, kAvx2, kAvx512 };

// What the processor reports (CPUID) and what the operating system saves on
// a context switch (XCR0, read with XGETBV).
struct CpuFeatures {
    bool osxsave = false;
    unsigned long long xcr0 = 0;
    bool avx2 = false, avx512f = false, avx512bw = false, avx512dq = false, avx512vl = false;
};

// The widest variant those features allow.
ShadeIsa ShadeIsaFor(const CpuFeatures& features);
CpuFeatures ThisCpu();

// The widest variant this processor and operating system run.
ShadeIsa BestShadeIsa();

const char* ShadeIsaName(ShadeIsa isa);

// Everything about the shade and glow passes that depends only on the record,
// computed once per frame with the header's own expressions.
struct ShadeTables {
    // Spectral taps that sample, in the header's order (taps whose largest
    // channel weight is below the cut are left out; their weights still count
    // in the sums behind nR, nG, nB).
    std::vector<float> kR, kG, kB, t;
    std::vector<float> k; // kB, kG, kR, 0 per tap, as a pixel's channels lie
    float nR = 0, nG = 0, nB = 0;
    // False when a tap value is not finite: such records go through the
    // reference, whose NaN propagation the vector code does not mirror.
    bool spectralExact = true;

    // Glow weights g for t = -glowTaps .. glowTaps, and their total.
    std::vector<float> glowG;
    float glowWs = 0;
    // The row blur pads the fringe row with zeros, which is exact only for
    // finite weights, and keeps its scratch on the stack, which bounds the
    // taps; other records take the reference.
    bool glowRowExact = true;

    // The variant the passes run: the widest this processor runs.
    ShadeIsa isa = ShadeIsa::kBaseline;
};

ShadeTables MakeShadeTables(const KParams& p);

// One row of each pass; job.tables must be set.
RowStatus ShadeRowFast(const CpuJob& job, int row);
// The shade pass's row stored straight as 8-bit pixels (alpha, red, green,
// blue bytes, each channel v * 255 + 0.5 limited to 255 and truncated, below
// zero and NaN 0) into out, dstW of them; false, writing nothing, for a
// record that needs the per-pixel reference.
bool ShadeRowFastArgb8(const CpuJob& job, int row, unsigned char* out);
RowStatus GlowRowFast(const CpuJob& job, int row);
RowStatus GlowColFast(const CpuJob& job, int row);

} // namespace prismatte
