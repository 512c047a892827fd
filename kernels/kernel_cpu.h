// The C++ build of the shared kernel headers: the same text the GPU dialects
// compile, with a prelude that passes the record by constant reference.
#pragma once

#include <cmath>
#include <cstddef>

#include "kernels/kparams_cpu.h"

namespace prismatte {

struct float4 {
    float x, y, z, w; // blue, green, red, alpha; premultiplied
};

// fmin/fmax semantics (a NaN operand yields the other one) without the
// library call gcc emits for std::fmin on baseline x86-64.
inline float KMin(float a, float b) { return (a < b || b != b) ? a : b; }
inline float KMax(float a, float b) { return (a > b || b != b) ? a : b; }

// Exact floor, inline: baseline x86-64 has no rounding instruction and the
// library call sits in every bilinear sample.
inline float KFloor(float v)
{
    if (!(std::fabs(v) < 8388608.0f)) // already integral, or NaN
        return v;
    float t = static_cast<float>(static_cast<int>(v));
    return t > v ? t - 1.0f : t;
}

#define KFN inline
#define KPARAMS const KParams&
#define BUF_DECL const float4*
#define LOAD(buf, i) ((buf)[i])
#define F4(a, b, c, d) (float4{(a), (b), (c), (d)})
#define K_SQRT std::sqrt
// Exact here; the GPU dialects use their fast exponential.
#define K_EXP std::exp
#define K_FLOOR KFloor
#define K_MIN KMin
#define K_MAX KMax

#include "shade.h"

#undef KFN
#undef KPARAMS
#undef BUF_DECL
#undef LOAD
#undef F4
#undef K_SQRT
#undef K_EXP
#undef K_FLOOR
#undef K_MIN
#undef K_MAX

static_assert(sizeof(float4) == 16, "float4 is four packed floats");

} // namespace prismatte
