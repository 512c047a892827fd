// The fast path eight lanes wide, for processors with AVX2.
#include "cpu/shade_fast_simd.h"

#if PRISMATTE_X86
namespace prismatte::shade_simd {

// The always-inline body compiles here with AVX2 enabled, eight lanes per vector, so this runs
// only where the processor and operating system support AVX2.
__attribute__((target("avx2"))) void ShadeRowAvx2(const CpuJob& job, int row) { ShadeRowBody<8>(job, row); }

__attribute__((target("avx2"))) void ShadeRowArgb8Avx2(const CpuJob& job, int row, unsigned char* out)
{
    ShadeRowArgb8Body<8>(job, row, out);
}

// Each tap loads eight consecutive fringe floats, so the last block can read up to seven floats
// beyond the pixels' own taps.
__attribute__((target("avx2"))) void GlowRowAvx2(const CpuJob& job, int row, int c0, int n, const float* fB, const float* fG, const float* fR)
{
    GlowRowBody<8>(job, row, c0, n, fB, fG, fR);
}

__attribute__((target("avx2"))) void GlowColAvx2(const CpuJob& job, int row, int c0, int n, float* acc)
{
    GlowColBody<8>(job, row, c0, n, acc);
}

} // namespace prismatte::shade_simd
#endif
