// The shared tap loop of the CPU fast path: vector helpers and the row
// bodies of the shade and glow passes, templated on the lane count. Each
// instruction set's file instantiates them inside functions compiled for it,
// so the module stays one baseline x86-64 binary.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

#include "cpu/shade_fast.h"

#if defined(__x86_64__) || defined(__i386__)
#define PRISMATTE_X86 1
#endif

// Rules of the fast path: every expression below mirrors one of the shade header,
// with the same operands in the same order, lane by lane. Products of a record
// field by another are formed exactly where the header forms them. Nothing
// may be contracted, reassociated or replaced by an approximation; the build
// compiles with -ffp-contract=off, so no ISA version forms a fused multiply-add.

namespace prismatte {

#if PRISMATTE_X86
// Makes GCC declare the AVX and AVX-512 builtins in every file that includes this one;
// never defined or called.
__attribute__((target("avx2"))) void DeclareAvxBuiltins();
__attribute__((target("avx512f,avx512dq"))) void DeclareAvx512Builtins();
#endif

namespace shade_simd {

#define FAST_INLINE inline __attribute__((always_inline))

typedef float F4 __attribute__((vector_size(16)));

template <int N>
struct Lanes {
    typedef float F __attribute__((vector_size(4 * N)));
    typedef int I __attribute__((vector_size(4 * N)));
    typedef unsigned U __attribute__((vector_size(4 * N)));
};

// Four channels of N pixels, one vector each.
template <int N>
struct Px {
    typename Lanes<N>::F b, g, r, a;
};

// 0, 1, ..., N - 1 as a constant (filled lane by lane, it is built with an
// insert per lane).
template <int N, int... L>
FAST_INLINE typename Lanes<N>::I Iota(std::integer_sequence<int, L...>)
{
    return typename Lanes<N>::I{L...};
}

template <typename V>
FAST_INLINE V Load(const float* p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// fmin/fmax semantics, as KMin/KMax: a where a < b or b is NaN, else b.
// Built of helpers that each compare once: GCC 12 turns a function with two
// vector compares, inlined into one compiled for wider vectors than the
// baseline, into a compare per lane.
template <typename F>
FAST_INLINE F SelectLess(F a, F b)
{
    return (a < b) ? a : b;
}
template <typename F>
FAST_INLINE F SelectGreater(F a, F b)
{
    return (a > b) ? a : b;
}
// v, or a where v is NaN.
template <typename F>
FAST_INLINE F NumberOr(F v, F a)
{
    return (v == v) ? v : a;
}
// -1 in the lanes where v < limit, else 0, for float or unsigned lanes.
// (Selected as floats: a compare turned straight into integers is also
// done lane by lane.)
template <typename V, typename T>
FAST_INLINE auto LessMask(V v, T limit)
{
    typedef decltype(v < limit) I;
    typedef float F __attribute__((vector_size(sizeof(V))));
    return (I)((v < limit) ? (F)(I{} - 1) : F{});
}
template <typename F>
FAST_INLINE F VMin(F a, F b)
{
    return NumberOr(SelectLess(a, b), a);
}
template <typename F>
FAST_INLINE F VMax(F a, F b)
{
    return NumberOr(SelectGreater(a, b), a);
}

// KFloor, lane by lane.
template <typename F, typename I>
FAST_INLINE F VFloor(F v)
{
    F t = __builtin_convertvector(__builtin_convertvector(v, I), F);
    F fl = (t > v) ? t - 1.0f : t;
    F magnitude = (F)((I)v & 0x7fffffff);
    return (magnitude < 8388608.0f) ? fl : v;
}

template <typename F>
FAST_INLINE F VSqrt(F v)
{
    float lanes[sizeof(F) / sizeof(float)];
    std::memcpy(lanes, &v, sizeof v);
    for (float& l : lanes)
        l = std::sqrt(l);
    std::memcpy(&v, lanes, sizeof v);
    return v;
}

template <typename F>
FAST_INLINE F VSmoothStep(float e0, float e1, F x)
{
    F t = VMin(VMax((x - e0) / (e1 - e0), F{} + 0.0f), F{} + 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

template <int N>
FAST_INLINE typename Lanes<N>::F VHighlight(const KParams& p, const Px<N>& s)
{
    return VSmoothStep(p.hiLo, p.hiHi, 0.0722f * s.b + 0.7152f * s.g + 0.2126f * s.r);
}

template <int N, typename F>
FAST_INLINE Px<N> Scale(const Px<N>& s, F k)
{
    return {s.b * k, s.g * k, s.r * k, s.a * k};
}

// Rows of four floats (one pixel each) to four channel vectors, and back.
FAST_INLINE void Transpose(const F4 (&r)[4], Px<4>& out)
{
    F4 t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
    F4 t1 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
    F4 t2 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
    F4 t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
    out.b = __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
    out.g = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
    out.r = __builtin_shufflevector(t2, t3, 0, 1, 4, 5);
    out.a = __builtin_shufflevector(t2, t3, 2, 3, 6, 7);
}

// Four registers holding pixels l and l + 4 in their two 128-bit halves, to
// channels; the shuffles stay within halves.
FAST_INLINE void TransposeHalves(Lanes<8>::F r0, Lanes<8>::F r1, Lanes<8>::F r2, Lanes<8>::F r3, Px<8>& out)
{
    typedef Lanes<8>::F F;
    F t0 = __builtin_shufflevector(r0, r1, 0, 8, 1, 9, 4, 12, 5, 13);
    F t1 = __builtin_shufflevector(r2, r3, 0, 8, 1, 9, 4, 12, 5, 13);
    F t2 = __builtin_shufflevector(r0, r1, 2, 10, 3, 11, 6, 14, 7, 15);
    F t3 = __builtin_shufflevector(r2, r3, 2, 10, 3, 11, 6, 14, 7, 15);
    out.b = __builtin_shufflevector(t0, t1, 0, 1, 8, 9, 4, 5, 12, 13);
    out.g = __builtin_shufflevector(t0, t1, 2, 3, 10, 11, 6, 7, 14, 15);
    out.r = __builtin_shufflevector(t2, t3, 0, 1, 8, 9, 4, 5, 12, 13);
    out.a = __builtin_shufflevector(t2, t3, 2, 3, 10, 11, 6, 7, 14, 15);
}

FAST_INLINE void Transpose(const F4 (&r)[8], Px<8>& out)
{
    TransposeHalves(__builtin_shufflevector(r[0], r[4], 0, 1, 2, 3, 4, 5, 6, 7),
                    __builtin_shufflevector(r[1], r[5], 0, 1, 2, 3, 4, 5, 6, 7),
                    __builtin_shufflevector(r[2], r[6], 0, 1, 2, 3, 4, 5, 6, 7),
                    __builtin_shufflevector(r[3], r[7], 0, 1, 2, 3, 4, 5, 6, 7), out);
}

// Sixteen pixels: four transposes of four, their channels set side by side.
FAST_INLINE void Transpose(const F4 (&r)[16], Px<16>& out)
{
    Px<4> q[4];
    for (int k = 0; k < 4; ++k) {
        const F4 rows[4] = {r[4 * k], r[4 * k + 1], r[4 * k + 2], r[4 * k + 3]};
        Transpose(rows, q[k]);
    }
    auto join = [](F4 a, F4 b, F4 c, F4 d) {
        const Lanes<8>::F ab = __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
        const Lanes<8>::F cd = __builtin_shufflevector(c, d, 0, 1, 2, 3, 4, 5, 6, 7);
        return __builtin_shufflevector(ab, cd, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    };
    out.b = join(q[0].b, q[1].b, q[2].b, q[3].b);
    out.g = join(q[0].g, q[1].g, q[2].g, q[3].g);
    out.r = join(q[0].r, q[1].r, q[2].r, q[3].r);
    out.a = join(q[0].a, q[1].a, q[2].a, q[3].a);
}

// N pixels in memory order to out; a full block goes straight to the row in
// fixed-size stores, a tail pixel by pixel (a variable-length copy costs a
// string move and a store-forwarding stall per block).
template <int N>
FAST_INLINE void StorePixels(const F4 (&pixels)[N], float4* out, int count)
{
    if (count == N) {
        for (int l = 0; l < N; ++l)
            std::memcpy(out + l, &pixels[l], sizeof(float4));
        return;
    }
    for (int l = 0; l < count; ++l)
        std::memcpy(out + l, &pixels[l], sizeof(float4));
}

FAST_INLINE void Store(const Px<16>& px, float4* out, int count)
{
    // Each quarter of the channel vectors is four pixels.
    F4 pixels[16];
    for (int k = 0; k < 4; ++k) {
        F4 rows[4];
        std::memcpy(&rows[0], reinterpret_cast<const char*>(&px.b) + 16 * k, 16);
        std::memcpy(&rows[1], reinterpret_cast<const char*>(&px.g) + 16 * k, 16);
        std::memcpy(&rows[2], reinterpret_cast<const char*>(&px.r) + 16 * k, 16);
        std::memcpy(&rows[3], reinterpret_cast<const char*>(&px.a) + 16 * k, 16);
        Px<4> t;
        Transpose(rows, t);
        pixels[4 * k] = t.b;
        pixels[4 * k + 1] = t.g;
        pixels[4 * k + 2] = t.r;
        pixels[4 * k + 3] = t.a;
    }
    StorePixels(pixels, out, count);
}

template <int N>
FAST_INLINE void Store(const Px<N>& px, float4* out, int count)
{
    // The transpose is its own inverse: channels in, pixels out.
    Px<N> t;
    if constexpr (N == 4) {
        const F4 rows[4] = {px.b, px.g, px.r, px.a};
        Transpose(rows, t);
    } else {
        F4 rows[8];
        std::memcpy(&rows[0], &px.b, 16);
        std::memcpy(&rows[1], &px.g, 16);
        std::memcpy(&rows[2], &px.r, 16);
        std::memcpy(&rows[3], &px.a, 16);
        std::memcpy(&rows[4], reinterpret_cast<const char*>(&px.b) + 16, 16);
        std::memcpy(&rows[5], reinterpret_cast<const char*>(&px.g) + 16, 16);
        std::memcpy(&rows[6], reinterpret_cast<const char*>(&px.r) + 16, 16);
        std::memcpy(&rows[7], reinterpret_cast<const char*>(&px.a) + 16, 16);
        Transpose(rows, t);
    }
    F4 pixels[N];
    static_assert(sizeof pixels == sizeof t, "N pixels of four floats");
    // t now holds pixels in the order the transpose leaves them: for eight,
    // pixels l and l + 4 share the l-th register.
    if constexpr (N == 4) {
        std::memcpy(pixels, &t, sizeof t);
    } else {
        const char* q = reinterpret_cast<const char*>(&t);
        for (int l = 0; l < 4; ++l) {
            std::memcpy(&pixels[l], q + 32 * l, 16);
            std::memcpy(&pixels[l + 4], q + 32 * l + 16, 16);
        }
    }
    StorePixels(pixels, out, count);
}

// The sign bits of a lane mask, one per lane (movmskps): a test of the whole
// mask costs one instruction instead of a chain of shuffles. Each width runs
// only inside functions compiled for its instruction set.
#if PRISMATTE_X86
FAST_INLINE unsigned SignBits(Lanes<4>::I mask)
{
    return static_cast<unsigned>(__builtin_ia32_movmskps((Lanes<4>::F)mask));
}
FAST_INLINE unsigned SignBits(Lanes<8>::I mask)
{
    return static_cast<unsigned>(__builtin_ia32_movmskps256((Lanes<8>::F)mask));
}
FAST_INLINE unsigned SignBits(Lanes<16>::I mask)
{
    return static_cast<unsigned>(__builtin_ia32_cvtd2mask512(mask)); // vpmovd2m
}
#else
template <typename I>
FAST_INLINE unsigned SignBits(I mask)
{
    unsigned bits = 0;
    for (unsigned l = 0; l < sizeof(I) / sizeof(int); ++l)
        bits |= (mask[l] < 0 ? 1u : 0u) << l;
    return bits;
}
#endif

template <typename I>
FAST_INLINE bool AllLanes(I mask)
{
    constexpr unsigned kAll = (1u << (sizeof(I) / sizeof(int))) - 1;
    return SignBits(mask) == kAll;
}

// The four texels of each lane near the buffer's edges.
__attribute__((noinline)) inline void FetchLanes(const KParams& p, const float4* src, int lanes, const int* ix,
                                                 const int* iy, float4* a, float4* b, float4* c, float4* d)
{
    for (int l = 0; l < lanes; ++l) {
        a[l] = FetchTexel(p, src, ix[l], iy[l]);
        b[l] = FetchTexel(p, src, ix[l] + 1, iy[l]);
        c[l] = FetchTexel(p, src, ix[l], iy[l] + 1);
        d[l] = FetchTexel(p, src, ix[l] + 1, iy[l] + 1);
    }
}

// The texels SampleK reads for N positions, and the fractions between them.
template <int N>
struct Texels {
    typename Lanes<N>::I ix, iy;
    typename Lanes<N>::F tx, ty;
};

// KFloor for values known to lie well inside the int range, where the guard
// for large magnitudes and NaN never fires.
template <typename F, typename I>
FAST_INLINE F VFloorSmall(F v)
{
    F t = __builtin_convertvector(__builtin_convertvector(v, I), F);
    return (t > v) ? t - 1.0f : t;
}

// What is known about the positions a sample reads from.
enum Where {
    kAnywhere,
    kInside,            // every texel inside the source buffer
    kInsideNonNegative, // and the buffer's origin is not negative, so fx, fy >= 0
};

template <int N, Where kWhere = kAnywhere>
FAST_INLINE Texels<N> Locate(const KParams& p, typename Lanes<N>::F x, typename Lanes<N>::F y)
{
    typedef typename Lanes<N>::F F;
    typedef typename Lanes<N>::I I;
    F fx = x * p.sx - 0.5f;
    F fy = y * p.sy - 0.5f;
    if (p.repeat != 0) {
        fx = VMin(VMax(fx, F{} + p.minX), F{} + p.maxX);
        fy = VMin(VMax(fy, F{} + p.minY), F{} + p.maxY);
    }
    if constexpr (kWhere == kInsideNonNegative) {
        // Floor is truncation here (-0 truncates to +0, as KFloor gives).
        I ix = __builtin_convertvector(fx, I);
        I iy = __builtin_convertvector(fy, I);
        return {ix, iy, fx - __builtin_convertvector(ix, F), fy - __builtin_convertvector(iy, F)};
    }
    F flx = kWhere == kInside ? VFloorSmall<F, I>(fx) : VFloor<F, I>(fx);
    F fly = kWhere == kInside ? VFloorSmall<F, I>(fy) : VFloor<F, I>(fy);
    return {__builtin_convertvector(flx, I), __builtin_convertvector(fly, I), fx - flx, fy - fly};
}

// Whether offsets into the source buffer, counted in floats, fit an int as the
// plain-load path computes them.
FAST_INLINE bool Addressable(const KParams& p)
{
    return static_cast<long long>(p.srcPitch) * p.srcH < (1LL << 29);
}

// Lanes whose four texels all lie inside the source buffer: 0 <= X <= srcW - 2
// and likewise for Y, compared unsigned so that no wrapped coordinate passes.
template <int N>
FAST_INLINE typename Lanes<N>::I Inside(const KParams& p, const Texels<N>& t)
{
    typedef typename Lanes<N>::I I;
    typedef typename Lanes<N>::U U;
    if (p.srcW < 1 || p.srcH < 1)
        return I{};
    const U X = (U)(t.ix - p.srcOx);
    const U Y = (U)(t.iy - p.srcOy);
    return LessMask(X, static_cast<unsigned>(p.srcW - 1)) & LessMask(Y, static_cast<unsigned>(p.srcH - 1));
}

template <int N>
FAST_INLINE Px<N> Blend(const Texels<N>& t, const Px<N>& a, const Px<N>& b, const Px<N>& c, const Px<N>& d)
{
    typedef typename Lanes<N>::F F;
    F w00 = (1.0f - t.tx) * (1.0f - t.ty);
    F w10 = t.tx * (1.0f - t.ty);
    F w01 = (1.0f - t.tx) * t.ty;
    F w11 = t.tx * t.ty;
    return {a.b * w00 + b.b * w10 + c.b * w01 + d.b * w11,
            a.g * w00 + b.g * w10 + c.g * w01 + d.g * w11,
            a.r * w00 + b.r * w10 + c.r * w01 + d.r * w11,
            a.a * w00 + b.a * w10 + c.a * w01 + d.a * w11};
}

// The wide layouts: with N lanes, each of four registers holds N / 4
// pixels, one per 128-bit group, their channels in memory order. Texels are
// blended as they are loaded; only results are transposed. In the strided
// layout register q holds the pixels q, q + 4, ...; in the run layout
// register q holds the neighbours q N / 4, q N / 4 + 1, ..., which lie side
// by side in memory when their texels do.
enum Layout { kStrided, kRun };

template <Layout kLayout, int N>
constexpr int PixelOf(int q, int g)
{
    return kLayout == kRun ? q * (N / 4) + g : q + 4 * g;
}

template <typename F>
constexpr int kWidth = static_cast<int>(sizeof(F) / sizeof(float));

template <int q, Layout kLayout, typename F, int... I>
FAST_INLINE F SpreadLanes(F w, std::integer_sequence<int, I...>)
{
    return __builtin_shufflevector(w, w, PixelOf<kLayout, kWidth<F>>(q, I / 4)...);
}

// The lane of w of each group's pixel in register q, across its group: the
// channel-layout value of that pixel.
template <int q, Layout kLayout = kStrided, typename F>
FAST_INLINE F Spread(F w)
{
    return SpreadLanes<q, kLayout>(w, std::make_integer_sequence<int, kWidth<F>>{});
}

template <int N, int... I>
FAST_INLINE typename Lanes<N>::F RepeatLanes(F4 v, std::integer_sequence<int, I...>)
{
    return __builtin_shufflevector(v, v, (I % 4)...);
}

// v in every group of four.
template <int N>
FAST_INLINE typename Lanes<N>::F Repeat(F4 v)
{
    return RepeatLanes<N>(v, std::make_integer_sequence<int, N>{});
}

template <int c, typename F, int... I>
FAST_INLINE F ChannelLanes(F v, std::integer_sequence<int, I...>)
{
    return __builtin_shufflevector(v, v, (4 * (I / 4) + c)...);
}

// Channel c of each pixel, across the pixel's group.
template <int c, typename F>
FAST_INLINE F Channel(F v)
{
    return ChannelLanes<c>(v, std::make_integer_sequence<int, kWidth<F>>{});
}

// The texel pairs (a b or c d) of the pixels of one register, one 8-float
// load each, to the left texels of all and the right texels of all.
FAST_INLINE void SplitPairs(const Lanes<8>::F (&v)[2], Lanes<8>::F& left, Lanes<8>::F& right)
{
    left = __builtin_shufflevector(v[0], v[1], 0, 1, 2, 3, 8, 9, 10, 11);
    right = __builtin_shufflevector(v[0], v[1], 4, 5, 6, 7, 12, 13, 14, 15);
}
FAST_INLINE void SplitPairs(const Lanes<8>::F (&v)[4], Lanes<16>::F& left, Lanes<16>::F& right)
{
    typedef Lanes<16>::F F;
    const F v01 = __builtin_shufflevector(v[0], v[1], 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const F v23 = __builtin_shufflevector(v[2], v[3], 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    left = __builtin_shufflevector(v01, v23, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27);
    right = __builtin_shufflevector(v01, v23, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31);
}

// The bilinear blend of SampleK for the pixels of register q, whose texel
// pairs start at base + offsets. Two base registers, one index each: no
// address arithmetic per load.
template <int q, int N, Layout kLayout = kStrided>
FAST_INLINE typename Lanes<N>::F BlendWide(const float* base, std::ptrdiff_t below, const unsigned* offsets,
                                           typename Lanes<N>::F w00, typename Lanes<N>::F w10,
                                           typename Lanes<N>::F w01, typename Lanes<N>::F w11)
{
    typedef Lanes<8>::F H;
    typedef typename Lanes<N>::F F;
    const float* next = base + below;
    H ab[N / 4], cd[N / 4];
#pragma GCC unroll 4
    for (int g = 0; g < N / 4; ++g) {
        ab[g] = Load<H>(base + offsets[PixelOf<kLayout, N>(q, g)]);
        cd[g] = Load<H>(next + offsets[PixelOf<kLayout, N>(q, g)]);
    }
    F ta, tb, tc, td;
    SplitPairs(ab, ta, tb);
    SplitPairs(cd, tc, td);
    return ta * Spread<q, kLayout>(w00) + tb * Spread<q, kLayout>(w10) + tc * Spread<q, kLayout>(w01) +
           td * Spread<q, kLayout>(w11);
}

// The same blend in the run layout when the pixels' texels lie side by side
// from run (the first pixel's top-left texel): whole-register loads, no
// splitting.
template <int q, int N>
FAST_INLINE typename Lanes<N>::F BlendRun(const float* run, std::ptrdiff_t below, typename Lanes<N>::F w00,
                                          typename Lanes<N>::F w10, typename Lanes<N>::F w01,
                                          typename Lanes<N>::F w11)
{
    typedef typename Lanes<N>::F F;
    const float* at = run + q * N;
    return Load<F>(at) * Spread<q, kRun>(w00) + Load<F>(at + 4) * Spread<q, kRun>(w10) +
           Load<F>(at + below) * Spread<q, kRun>(w01) + Load<F>(at + below + 4) * Spread<q, kRun>(w11);
}

// Four wide registers to channels; the shuffles stay within groups.
FAST_INLINE void TransposeWide(Lanes<8>::F r0, Lanes<8>::F r1, Lanes<8>::F r2, Lanes<8>::F r3, Px<8>& out)
{
    TransposeHalves(r0, r1, r2, r3, out);
}
FAST_INLINE void TransposeWide(Lanes<16>::F r0, Lanes<16>::F r1, Lanes<16>::F r2, Lanes<16>::F r3, Px<16>& out)
{
    typedef Lanes<16>::F F;
    F t0 = __builtin_shufflevector(r0, r1, 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29);
    F t1 = __builtin_shufflevector(r2, r3, 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29);
    F t2 = __builtin_shufflevector(r0, r1, 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31);
    F t3 = __builtin_shufflevector(r2, r3, 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31);
    out.b = __builtin_shufflevector(t0, t1, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
    out.g = __builtin_shufflevector(t0, t1, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
    out.r = __builtin_shufflevector(t2, t3, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
    out.a = __builtin_shufflevector(t2, t3, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
}

// SampleK for N positions whose texels are all inside the buffer.
template <int N>
FAST_INLINE Px<N> SampleInside(const KParams& p, const float4* src, const Texels<N>& t)
{
    typedef typename Lanes<N>::I I;
    // Non-negative and below 2^32 (see Addressable): unsigned, the offsets
    // need no sign extension.
    const I offset = ((t.iy - p.srcOy) * p.srcPitch + (t.ix - p.srcOx)) * 4;
    unsigned offsets[N];
    std::memcpy(offsets, &offset, sizeof offsets);
    const float* base = &src[0].x;
    const std::ptrdiff_t below = 4 * static_cast<std::ptrdiff_t>(p.srcPitch);
    if constexpr (N >= 8) {
        typedef typename Lanes<N>::F F;
        const F w00 = (1.0f - t.tx) * (1.0f - t.ty);
        const F w10 = t.tx * (1.0f - t.ty);
        const F w01 = (1.0f - t.tx) * t.ty;
        const F w11 = t.tx * t.ty;
        Px<N> sum;
        TransposeWide(BlendWide<0, N>(base, below, offsets, w00, w10, w01, w11),
                      BlendWide<1, N>(base, below, offsets, w00, w10, w01, w11),
                      BlendWide<2, N>(base, below, offsets, w00, w10, w01, w11),
                      BlendWide<3, N>(base, below, offsets, w00, w10, w01, w11), sum);
        return sum;
    } else {
        F4 ta[N], tb[N], tc[N], td[N];
#pragma GCC unroll 8
        for (int l = 0; l < N; ++l) {
            const float* s = base + offsets[l];
            ta[l] = Load<F4>(s);
            tb[l] = Load<F4>(s + 4);
            tc[l] = Load<F4>(s + below);
            td[l] = Load<F4>(s + below + 4);
        }
        Px<N> a, b, c, d;
        Transpose(ta, a);
        Transpose(tb, b);
        Transpose(tc, c);
        Transpose(td, d);
        return Blend(t, a, b, c, d);
    }
}

// SampleK for N positions.
template <int N>
FAST_INLINE Px<N> Sample(const KParams& p, const float4* src, typename Lanes<N>::F x, typename Lanes<N>::F y)
{
    const Texels<N> t = Locate<N>(p, x, y);
    if (AllLanes(Inside(p, t)) && Addressable(p))
        return SampleInside(p, src, t);
    int ixs[N], iys[N];
    std::memcpy(ixs, &t.ix, sizeof ixs);
    std::memcpy(iys, &t.iy, sizeof iys);
    float4 ta[N], tb[N], tc[N], td[N];
    FetchLanes(p, src, N, ixs, iys, ta, tb, tc, td);
    F4 ra[N], rb[N], rc[N], rd[N];
    std::memcpy(ra, ta, sizeof ra);
    std::memcpy(rb, tb, sizeof rb);
    std::memcpy(rc, tc, sizeof rc);
    std::memcpy(rd, td, sizeof rd);
    Px<N> a, b, c, d;
    Transpose(ra, a);
    Transpose(rb, b);
    Transpose(rc, c);
    Transpose(rd, d);
    return Blend(t, a, b, c, d);
}

template <typename I>
FAST_INLINE bool AnyLane(I mask)
{
    return SignBits(mask) != 0;
}

// One spectral tap's sample s for the pixels of a register: the highlight
// weight, and the sums.
template <int N, bool kHi>
FAST_INLINE void TapSums(const KParams& p, typename Lanes<N>::F s, typename Lanes<N>::F k, typename Lanes<N>::F& c,
                         typename Lanes<N>::F& a)
{
    typedef typename Lanes<N>::F F;
    if constexpr (kHi) {
        const F m = s * Repeat<N>(F4{0.0722f, 0.7152f, 0.2126f, 0.0f});
        const F luma = Channel<0>(m) + Channel<1>(m) + Channel<2>(m);
        s = s * VSmoothStep(p.hiLo, p.hiHi, luma);
    }
    c += k * s;
    a += k * Channel<3>(s);
}

template <int N, int... I>
FAST_INLINE typename Lanes<N>::F FromRunLanes(typename Lanes<N>::F v, std::integer_sequence<int, I...>)
{
    return __builtin_shufflevector(v, v, (I / (N / 4) + 4 * (I % (N / 4)))...);
}

// A channel vector transposed from the run layout, in pixel order: the
// transpose leaves pixel q N / 4 + g at lane q + 4 g.
template <int N>
FAST_INLINE typename Lanes<N>::F FromRun(typename Lanes<N>::F v)
{
    return FromRunLanes<N>(v, std::make_integer_sequence<int, N>{});
}

// The spectral taps for N pixels in the run layout. Each lane does the
// header's operations in the header's order. Along a row the taps of
// neighbouring pixels mostly read neighbouring texels: such taps load whole
// registers; the others load each pixel's texel pairs.
template <int N, bool kHi, Where kWhere>
FAST_INLINE void SpectralTapsWide(const KParams& p, const float4* src, const ShadeTables& tab,
                                  typename Lanes<N>::F bx, typename Lanes<N>::F by, typename Lanes<N>::F Dx,
                                  typename Lanes<N>::F Dy, Px<N>& colour, Px<N>& alpha)
{
    typedef typename Lanes<N>::F F;
    typedef typename Lanes<N>::I I;
    const size_t taps = tab.t.size();
    const float* tt = tab.t.data();
    const float* ks = tab.k.data();
    const float* base = &src[0].x;
    const std::ptrdiff_t below = 4 * static_cast<std::ptrdiff_t>(p.srcPitch);
    const I step = 4 * Iota<N>(std::make_integer_sequence<int, N>{});
    F c[4] = {}, a[4] = {};
#pragma GCC unroll 2
    for (size_t n = 0; n < taps; ++n) {
        const float t = tt[n];
        const Texels<N> tx = Locate<N, kWhere>(p, bx - t * Dx, by - t * Dy);
        const I offset = ((tx.iy - p.srcOy) * p.srcPitch + (tx.ix - p.srcOx)) * 4;
        const F w00 = (1.0f - tx.tx) * (1.0f - tx.ty);
        const F w10 = tx.tx * (1.0f - tx.ty);
        const F w01 = (1.0f - tx.tx) * tx.ty;
        const F w11 = tx.tx * tx.ty;
        const F k = Repeat<N>(Load<F4>(ks + 4 * n)); // kB, kG, kR, 0
        const int first = offset[0];
        if (AllLanes(offset == first + step)) {
            const float* run = base + first;
            TapSums<N, kHi>(p, BlendRun<0, N>(run, below, w00, w10, w01, w11), k, c[0], a[0]);
            TapSums<N, kHi>(p, BlendRun<1, N>(run, below, w00, w10, w01, w11), k, c[1], a[1]);
            TapSums<N, kHi>(p, BlendRun<2, N>(run, below, w00, w10, w01, w11), k, c[2], a[2]);
            TapSums<N, kHi>(p, BlendRun<3, N>(run, below, w00, w10, w01, w11), k, c[3], a[3]);
        } else {
            unsigned offsets[N];
            std::memcpy(offsets, &offset, sizeof offsets);
            TapSums<N, kHi>(p, BlendWide<0, N, kRun>(base, below, offsets, w00, w10, w01, w11), k, c[0], a[0]);
            TapSums<N, kHi>(p, BlendWide<1, N, kRun>(base, below, offsets, w00, w10, w01, w11), k, c[1], a[1]);
            TapSums<N, kHi>(p, BlendWide<2, N, kRun>(base, below, offsets, w00, w10, w01, w11), k, c[2], a[2]);
            TapSums<N, kHi>(p, BlendWide<3, N, kRun>(base, below, offsets, w00, w10, w01, w11), k, c[3], a[3]);
        }
    }
    Px<N> cs, as;
    TransposeWide(c[0], c[1], c[2], c[3], cs);
    TransposeWide(a[0], a[1], a[2], a[3], as);
    colour = {FromRun<N>(cs.b), FromRun<N>(cs.g), FromRun<N>(cs.r), FromRun<N>(cs.a)};
    alpha = {FromRun<N>(as.b), FromRun<N>(as.g), FromRun<N>(as.r), FromRun<N>(as.a)};
}

template <int N, bool kHi, Where kWhere>
FAST_INLINE void SpectralTaps(const KParams& p, const float4* src, const ShadeTables& tab,
                              typename Lanes<N>::F bx, typename Lanes<N>::F by, typename Lanes<N>::F Dx,
                              typename Lanes<N>::F Dy, typename Lanes<N>::F& sR, typename Lanes<N>::F& sG,
                              typename Lanes<N>::F& sB, typename Lanes<N>::F& tR, typename Lanes<N>::F& tG,
                              typename Lanes<N>::F& tB)
{
    const size_t taps = tab.t.size();
    const float* tt = tab.t.data();
    const float* kRs = tab.kR.data();
    const float* kGs = tab.kG.data();
    const float* kBs = tab.kB.data();
    for (size_t n = 0; n < taps; ++n) {
        const float t = tt[n];
        Px<N> s;
        if constexpr (kWhere != kAnywhere)
            s = SampleInside(p, src, Locate<N, kWhere>(p, bx - t * Dx, by - t * Dy));
        else
            s = Sample<N>(p, src, bx - t * Dx, by - t * Dy);
        if constexpr (kHi)
            s = Scale(s, VHighlight(p, s));
        const float kR = kRs[n], kG = kGs[n], kB = kBs[n];
        sR += kR * s.r;
        tR += kR * s.a;
        sG += kG * s.g;
        tG += kG * s.a;
        sB += kB * s.b;
        tB += kB * s.a;
    }
}

template <int N, bool kHi, Where kWhere>
FAST_INLINE void Taps(const KParams& p, const float4* src, const ShadeTables& tab, typename Lanes<N>::F bx,
                      typename Lanes<N>::F by, typename Lanes<N>::F Dx, typename Lanes<N>::F Dy,
                      typename Lanes<N>::F& sR, typename Lanes<N>::F& sG, typename Lanes<N>::F& sB,
                      typename Lanes<N>::F& tR, typename Lanes<N>::F& tG, typename Lanes<N>::F& tB)
{
    if constexpr (N >= 8 && kWhere != kAnywhere) {
        Px<N> colour, alpha;
        SpectralTapsWide<N, kHi, kWhere>(p, src, tab, bx, by, Dx, Dy, colour, alpha);
        sR = colour.r;
        sG = colour.g;
        sB = colour.b;
        tR = alpha.r;
        tG = alpha.g;
        tB = alpha.b;
    } else {
        SpectralTaps<N, kHi, kWhere>(p, src, tab, bx, by, Dx, Dy, sR, sG, sB, tR, tG, tB);
    }
}

// ShadePixel for the N pixels i0 .. i0 + N - 1 of row j.
template <int N>
FAST_INLINE Px<N> ShadeBlock(const CpuJob& job, const ShadeTables& tab, int i0, int j)
{
    typedef typename Lanes<N>::F F;
    typedef typename Lanes<N>::I I;
    const KParams& p = job.params;
    const float4* src = job.src;

    const I i = i0 + Iota<N>(std::make_integer_sequence<int, N>{});
    F x = (__builtin_convertvector(i + p.dstOx, F) + 0.5f) * p.kx;
    const float y = (static_cast<float>(j + p.dstOy) + 0.5f) * p.ky;

    F vx = x - p.cx;
    const float vy = y - p.cy;
    F r2 = (vx * vx + vy * vy) * p.invRadius * p.invRadius;
    // Dividing by exactly one changes nothing: without distortion the
    // divider is spared.
    F k = 1.0f + p.distort * r2;
    if (1.0f + p.distort != 1.0f)
        k = k / (1.0f + p.distort);
    F bx = p.cx + vx * k;
    F by = p.cy + vy * k;
    F len = VSqrt(vx * vx + vy * vy);
    F r = len * p.invRadius;

    F fdx = x - p.fx;
    const float fdy = y - p.fy;
    F fu = fdx * p.fcos + fdy * p.fsin;
    F fv = (fdy * p.fcos - fdx * p.fsin) * p.fAspect;
    F w = VSmoothStep(p.ramp0, p.ramp1, VSqrt(fu * fu + fv * fv) * p.invFRadius);
    if (p.mapMode != 0) {
        for (int l = 0; l < N; ++l)
            w[l] *= MapStrength(p, job.map, x[l], y);
    }

    F Dx, Dy;
    if (p.radial != 0) {
        F s = VMin(r, F{} + 1.0f) * w * p.amount;
        Dx = (len > 0.0f) ? vx / len * s : F{};
        Dy = (len > 0.0f) ? vy / len * s : F{};
    } else {
        Dx = p.dirX * p.amount * w;
        Dy = p.dirY * p.amount * w;
    }
    Dx *= p.anaX;
    Dy *= p.anaY;

    const Px<N> base = Sample<N>(p, src, bx, by);
    const F hBase = p.hiOn != 0 ? VHighlight(p, base) : F{} + 1.0f;
    F spread = 2.0f * VSqrt(Dx * Dx + Dy * Dy);

    I crisp = LessMask(p.sigma * spread, 0.5f) | LessMask(spread, 0.001f);
    if (p.spectral == 0)
        crisp = crisp | -1;
    const bool anyCrisp = AnyLane(crisp);
    const bool anySpectral = AnyLane(~crisp);

    F accR{}, accG{}, accB{}, aR{}, aG{}, aB{};
    if (anyCrisp) {
        Px<N> s0{}, s2{};
        if (p.wR0 + p.wG0 + p.wB0 > 0.0f)
            s0 = Sample<N>(p, src, bx - Dx, by - Dy);
        if (p.wR2 + p.wG2 + p.wB2 > 0.0f)
            s2 = Sample<N>(p, src, bx + Dx, by + Dy);
        Px<N> s1 = base;
        if (p.hiOn != 0) {
            s0 = Scale(s0, VHighlight(p, s0));
            s1 = Scale(base, hBase);
            s2 = Scale(s2, VHighlight(p, s2));
        }
        accR = p.wR0 * s0.r + p.wR1 * s1.r + p.wR2 * s2.r;
        accG = p.wG0 * s0.g + p.wG1 * s1.g + p.wG2 * s2.g;
        accB = p.wB0 * s0.b + p.wB1 * s1.b + p.wB2 * s2.b;
        aR = p.wR0 * s0.a + p.wR1 * s1.a + p.wR2 * s2.a;
        aG = p.wG0 * s0.a + p.wG1 * s1.a + p.wG2 * s2.a;
        aB = p.wB0 * s0.a + p.wB1 * s1.a + p.wB2 * s2.a;
    }
    if (anySpectral) {
        F sR{}, sG{}, sB{}, tR{}, tG{}, tB{};
        const size_t taps = tab.t.size();
        // Tap positions move monotonically with t, and so do their texels:
        // when the first and the last tap of every lane read inside the
        // buffer, all taps between do.
        const bool inside = taps > 0 && Addressable(p) &&
                            AllLanes(Inside(p, Locate<N>(p, bx - tab.t[0] * Dx, by - tab.t[0] * Dy)) &
                                     Inside(p, Locate<N>(p, bx - tab.t[taps - 1] * Dx, by - tab.t[taps - 1] * Dy)));
#define PRISMATTE_TAPS(hi, where) Taps<N, hi, where>(p, src, tab, bx, by, Dx, Dy, sR, sG, sB, tR, tG, tB)
        const bool nonNegative = p.srcOx >= 0 && p.srcOy >= 0;
        if (inside && nonNegative) {
            if (p.hiOn != 0)
                PRISMATTE_TAPS(true, kInsideNonNegative);
            else
                PRISMATTE_TAPS(false, kInsideNonNegative);
        } else if (inside) {
            if (p.hiOn != 0)
                PRISMATTE_TAPS(true, kInside);
            else
                PRISMATTE_TAPS(false, kInside);
        } else {
            if (p.hiOn != 0)
                PRISMATTE_TAPS(true, kAnywhere);
            else
                PRISMATTE_TAPS(false, kAnywhere);
        }
#undef PRISMATTE_TAPS
        sR *= tab.nR;
        tR *= tab.nR;
        sG *= tab.nG;
        tG *= tab.nG;
        sB *= tab.nB;
        tB *= tab.nB;
        accR = crisp ? accR : sR;
        accG = crisp ? accG : sG;
        accB = crisp ? accB : sB;
        aR = crisp ? aR : tR;
        aG = crisp ? aG : tG;
        aB = crisp ? aB : tB;
    }

    const Px<N> rest = Scale(base, 1.0f - hBase);
    F outA = rest.a + VMax(aR, VMax(aG, aB));
    if (p.hiOn != 0)
        outA = VMax(outA, base.a);
    outA = VMin(outA, F{} + 1.0f);
    const Px<N> res{rest.b + accB, rest.g + accG, rest.r + accR, outA};

    const Px<N> orig = p.distort != 0.0f ? Sample<N>(p, src, x, F{} + y) : base;
    return {orig.b + (res.b - orig.b) * p.mix, orig.g + (res.g - orig.g) * p.mix,
            orig.r + (res.r - orig.r) * p.mix, orig.a + (res.a - orig.a) * p.mix};
}

template <int N>
FAST_INLINE void ShadeRowBody(const CpuJob& job, int row)
{
    const KParams& p = job.params;
    float4* out = job.dst + static_cast<std::ptrdiff_t>(row) * p.dstPitch;
    for (int i0 = 0; i0 < p.dstW; i0 += N) {
        const int count = p.dstW - i0 < N ? p.dstW - i0 : N;
        Store(ShadeBlock<N>(job, *job.tables, i0, row), out + i0, count);
    }
}

// A channel as an 8-bit value: v * 255 + 0.5, limited to 255 and truncated;
// below zero and NaN store 0.
template <int N>
FAST_INLINE typename Lanes<N>::I ByteOf(typename Lanes<N>::F v)
{
    typedef typename Lanes<N>::F F;
    F q = v * 255.0f + 0.5f;
    q = (q >= 0.0f) ? q : F{};
    q = (255.0f < q) ? F{} + 255.0f : q;
    return __builtin_convertvector(q, typename Lanes<N>::I);
}

// N pixels as 8-bit alpha, red, green, blue bytes, straight from the channel
// vectors: no transpose and no float row between.
template <int N>
FAST_INLINE void StoreArgb8(const Px<N>& px, unsigned char* out, int count)
{
    typedef unsigned U __attribute__((vector_size(4 * N)));
    const U word = (U)ByteOf<N>(px.a) | (U)ByteOf<N>(px.r) << 8 | (U)ByteOf<N>(px.g) << 16 | (U)ByteOf<N>(px.b) << 24;
    if (count == N) {
        std::memcpy(out, &word, sizeof word);
        return;
    }
    for (int l = 0; l < count; ++l)
        std::memcpy(out + 4 * l, reinterpret_cast<const char*>(&word) + 4 * l, 4);
}

template <int N>
FAST_INLINE void ShadeRowArgb8Body(const CpuJob& job, int row, unsigned char* out)
{
    const KParams& p = job.params;
    for (int i0 = 0; i0 < p.dstW; i0 += N) {
        const int count = p.dstW - i0 < N ? p.dstW - i0 : N;
        StoreArgb8(ShadeBlock<N>(job, *job.tables, i0, row), out + 4 * static_cast<std::ptrdiff_t>(i0), count);
    }
}

// Glow rows run in chunks of pixels so their scratch fits on the stack.
constexpr int kChunk = 512;
constexpr int kMaxGlowTaps = 256; // beyond this the reference runs
constexpr int kPad = 8;           // the widest vector
constexpr int kFringeFloats = kChunk + 2 * kMaxGlowTaps + kPad;

// GlowRow for pixels c0 .. c0 + n - 1 over their fringe, held in three channel
// rows that start glowTaps pixels before c0 and hold zeros outside the frame:
// a zero tap adds +0 to a sum that is never -0, which is what skipping it does.
template <int N>
FAST_INLINE void GlowRowBody(const CpuJob& job, int row, int c0, int n, const float* fB, const float* fG,
                             const float* fR)
{
    typedef typename Lanes<N>::F F;
    const KParams& p = job.params;
    const ShadeTables& tab = *job.tables;
    const int taps = static_cast<int>(tab.glowG.size());
    float4* out = job.tmp + static_cast<std::ptrdiff_t>(row) * p.tmpPitch + c0;
    for (int i0 = 0; i0 < n; i0 += N) {
        F sB{}, sG{}, sR{};
        for (int t = 0; t < taps; ++t) {
            const float g = tab.glowG[static_cast<size_t>(t)];
            sB += g * Load<F>(fB + i0 + t);
            sG += g * Load<F>(fG + i0 + t);
            sR += g * Load<F>(fR + i0 + t);
        }
        Store(Px<N>{sB / tab.glowWs, sG / tab.glowWs, sR / tab.glowWs, F{}}, out + i0, n - i0 < N ? n - i0 : N);
    }
}

// The column blur of pixels c0 .. c0 + n - 1: sums of whole scratch rows, run
// over the floats as they lie (the alpha lane is summed but unused), each
// left as its glow, glow * sum / ws.
template <int N>
FAST_INLINE void GlowColBody(const CpuJob& job, int row, int c0, int n, float* acc)
{
    typedef typename Lanes<N>::F F;
    const KParams& p = job.params;
    const ShadeTables& tab = *job.tables;
    const int T = p.glowTaps;
    const int first = -T > -row ? -T : -row;
    const int lastT = T < p.dstH - 1 - row ? T : p.dstH - 1 - row;
    const int floats = 4 * n;
    const float* g = tab.glowG.data() + T;
    const float* in = &job.tmp[row * p.tmpPitch + c0].x;
    const std::ptrdiff_t pitch = 4 * static_cast<std::ptrdiff_t>(p.tmpPitch);
    // Four vectors of sums stay in registers while the taps run down the
    // column; each float still sums its taps in order.
    int e = 0;
    for (; e + 4 * N <= floats; e += 4 * N) {
        F s0{}, s1{}, s2{}, s3{};
        for (int t = first; t <= lastT; ++t) {
            const float* r = in + t * pitch + e;
            s0 += g[t] * Load<F>(r);
            s1 += g[t] * Load<F>(r + N);
            s2 += g[t] * Load<F>(r + 2 * N);
            s3 += g[t] * Load<F>(r + 3 * N);
        }
        // The glow of each sum, glow * s / ws, divided lane by lane here
        // rather than per pixel after.
        s0 = p.glow * s0 / tab.glowWs;
        s1 = p.glow * s1 / tab.glowWs;
        s2 = p.glow * s2 / tab.glowWs;
        s3 = p.glow * s3 / tab.glowWs;
        std::memcpy(acc + e, &s0, sizeof s0);
        std::memcpy(acc + e + N, &s1, sizeof s1);
        std::memcpy(acc + e + 2 * N, &s2, sizeof s2);
        std::memcpy(acc + e + 3 * N, &s3, sizeof s3);
    }
    for (; e < floats; ++e) {
        float sum = 0.0f;
        for (int t = first; t <= lastT; ++t)
            sum += g[t] * in[t * pitch + e];
        acc[e] = p.glow * sum / tab.glowWs;
    }
}

// The row functions of each variant, one file each.
void ShadeRowBaseline(const CpuJob& job, int row);
void ShadeRowArgb8Baseline(const CpuJob& job, int row, unsigned char* out);
void GlowRowBaseline(const CpuJob& job, int row, int c0, int n, const float* fB, const float* fG, const float* fR);
void GlowColBaseline(const CpuJob& job, int row, int c0, int n, float* acc);
#if PRISMATTE_X86
void ShadeRowAvx2(const CpuJob& job, int row);
void ShadeRowArgb8Avx2(const CpuJob& job, int row, unsigned char* out);
void GlowRowAvx2(const CpuJob& job, int row, int c0, int n, const float* fB, const float* fG, const float* fR);
void GlowColAvx2(const CpuJob& job, int row, int c0, int n, float* acc);
void ShadeRowAvx512(const CpuJob& job, int row);
void ShadeRowArgb8Avx512(const CpuJob& job, int row, unsigned char* out);
void GlowRowAvx512(const CpuJob& job, int row, int c0, int n, const float* fB, const float* fG, const float* fR);
void GlowColAvx512(const CpuJob& job, int row, int c0, int n, float* acc);
#endif

} // namespace shade_simd
} // namespace prismatte
