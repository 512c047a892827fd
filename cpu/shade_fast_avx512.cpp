// The fast path sixteen lanes wide, for processors with AVX-512 (F, BW, DQ, VL).
#include "cpu/shade_fast_simd.h"

#if PRISMATTE_X86
namespace prismatte::shade_simd {

// All four subsets are needed because the sixteen-lane helpers use instructions beyond AVX-512F,
// such as vpmovd2m from DQ in SignBits, so this runs only where the processor reports all four.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) void ShadeRowAvx512(const CpuJob& job, int row) { ShadeRowBody<16>(job, row); }

// out receives 4 * dstW bytes, sixteen pixels per store, the tail pixel by pixel.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) void ShadeRowArgb8Avx512(const CpuJob& job, int row,
                                                                                       unsigned char* out)
{
    ShadeRowArgb8Body<16>(job, row, out);
}

__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) void GlowRowAvx512(const CpuJob& job, int row, int c0, int n, const float* fB, const float* fG, const float* fR)
{
    GlowRowBody<16>(job, row, c0, n, fB, fG, fR);
}

// acc receives 4 * n floats, in blocks of 64 with a float-by-float remainder.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) void GlowColAvx512(const CpuJob& job, int row, int c0, int n, float* acc)
{
    GlowColBody<16>(job, row, c0, n, acc);
}

} // namespace prismatte::shade_simd
#endif
