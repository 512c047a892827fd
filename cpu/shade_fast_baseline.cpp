// The fast path four lanes wide: SSE2, which every x86-64 processor runs, or
// the compiler's generic vectors elsewhere.
#include "cpu/shade_fast_simd.h"

namespace prismatte::shade_simd {

void ShadeRowBaseline(const CpuJob& job, int row) { ShadeRowBody<4>(job, row); }

void ShadeRowArgb8Baseline(const CpuJob& job, int row, unsigned char* out) { ShadeRowArgb8Body<4>(job, row, out); }

void GlowRowBaseline(const CpuJob& job, int row, int c0, int n, const float* fB, const float* fG, const float* fR)
{
    GlowRowBody<4>(job, row, c0, n, fB, fG, fR);
}

void GlowColBaseline(const CpuJob& job, int row, int c0, int n, float* acc)
{
    GlowColBody<4>(job, row, c0, n, acc);
}

} // namespace prismatte::shade_simd
