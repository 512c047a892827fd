/*
 * Chooses a vector level once per process from the CPU's features, builds per-frame tap tables
 * from the kernel parameters, and sends shade and glow rows to the AVX-512, AVX2 or baseline
 * kernels. A job's tables must come from MakeShadeTables before any fast row runs, since each fast
 * function reads the level and weights from job.tables. Flags set while building send rows back to
 * the per-pixel shade functions when a value is not finite or the tap count is out of range.
 */
#include "cpu/shade_fast.h"

#include "cpu/shade_fast_simd.h"

#if PRISMATTE_X86
#include <cpuid.h>
#endif

// The rules of shade_fast_simd.h hold here too: the tables and the fringe
// rows mirror the shade header expression for expression.

namespace prismatte {

using namespace shade_simd;

namespace {

bool Finite(float v) { return std::isfinite(v); }

} // namespace

ShadeIsa ShadeIsaFor(const CpuFeatures& f)
{
    // The operating system must save the registers a variant uses: XMM and
    // YMM state for AVX2, and also the opmask and both halves of the ZMM
    // state for AVX-512.
    constexpr unsigned long long kYmm = 0x6, kZmm = 0xe6;
    if (!f.osxsave)
        return ShadeIsa::kBaseline;
    // Every bit of each mask must be on in XCR0, and AVX-512 also needs all of F, BW, DQ and VL; a
    // CPU that lacks one still gets AVX2 when its YMM state is saved.
    if ((f.xcr0 & kZmm) == kZmm && f.avx512f && f.avx512bw && f.avx512dq && f.avx512vl)
        return ShadeIsa::kAvx512;
    if ((f.xcr0 & kYmm) == kYmm && f.avx2)
        return ShadeIsa::kAvx2;
    return ShadeIsa::kBaseline;
}

CpuFeatures ThisCpu()
{
    CpuFeatures f;
#if PRISMATTE_X86
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Without leaf 1 every feature stays false, which ShadeIsaFor maps to the baseline.
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return f;
    f.osxsave = (c & bit_OSXSAVE) != 0;
    // XGETBV faults unless OSXSAVE is set, so XCR0 is read only after that bit is seen.
    if (f.osxsave) {
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        f.xcr0 = (static_cast<unsigned long long>(hi) << 32) | lo;
    }
    // Leaf 7 is queried only when the CPU reports it; otherwise the AVX flags stay false.
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        f.avx2 = (b & bit_AVX2) != 0;
        f.avx512f = (b & bit_AVX512F) != 0;
        f.avx512dq = (b & bit_AVX512DQ) != 0;
        f.avx512bw = (b & bit_AVX512BW) != 0;
        f.avx512vl = (b & bit_AVX512VL) != 0;
    }
#endif
    return f;
}

ShadeIsa BestShadeIsa()
{
    // Detected on the first call only; a function-local static is initialised once even when
    // several threads call at once.
    static const ShadeIsa best = ShadeIsaFor(ThisCpu());
    return best;
}

const char* ShadeIsaName(ShadeIsa isa)
{
    switch (isa) {
    case ShadeIsa::kAvx512: return "avx512";
    case ShadeIsa::kAvx2: return "avx2";
    default:
#if PRISMATTE_X86
        return "sse2";
#else
        return "baseline";
#endif
    }
}

ShadeTables MakeShadeTables(const KParams& p)
{
    ShadeTables tab;
    tab.isa = BestShadeIsa();

    // The spectral tap loop of ShadePixel, without the samples.
    if (p.spectral != 0 && p.samples > 0) {
        // A zero sigma makes this infinite; if that yields a tap that is not finite, the checks
        // below turn the fast path off.
        float inv2s2 = 1.0f / (2.0f * p.sigma * p.sigma);
        float last = static_cast<float>(p.samples - 1);
        float WR = 0.0f, WG = 0.0f, WB = 0.0f;
        for (int n = 0; n < p.samples; ++n) {
            const float4 tap = SpectralTap(p, n, last, inv2s2);
            // The tap holds blue, green and red in x, y and z, the same order as the float4
            // pixels, with its t in w.
            const float kR = tap.z, kG = tap.y, kB = tap.x;
            // The sums run over every tap, including the ones dropped below, so each norm covers
            // the whole loop.
            WR += kR;
            WG += kG;
            WB += kB;
            // A tap under 0.0001 in all three channels is left out of the tables but still counted
            // in the sums.
            if (KMax(kR, KMax(kG, kB)) < 0.0001f)
                continue;
            const float t = tap.w;
            tab.kR.push_back(kR);
            tab.kG.push_back(kG);
            tab.kB.push_back(kB);
            tab.t.push_back(t);
            // k interleaves each kept tap as B, G, R, 0, one float4-shaped group per tap, beside
            // the per-channel arrays.
            tab.k.insert(tab.k.end(), {kB, kG, kR, 0.0f});
            tab.spectralExact = tab.spectralExact && Finite(kR) && Finite(kG) && Finite(kB) && Finite(t);
        }
        // A total that is zero or negative gives a norm of 0 instead of a division by it.
        tab.nR = WR > 0.0f ? 1.0f / WR : 0.0f;
        tab.nG = WG > 0.0f ? 1.0f / WG : 0.0f;
        tab.nB = WB > 0.0f ? 1.0f / WB : 0.0f;
        tab.spectralExact = tab.spectralExact && Finite(tab.nR) && Finite(tab.nG) && Finite(tab.nB);
    }

    // The weights of GlowRow and GlowCol.
    if (p.glowTaps >= 0 && p.glowTaps <= kMaxGlowTaps) {
        float inv2s2 = 1.0f / (2.0f * p.glowSigma * p.glowSigma);
        float ws = 0.0f;
        // With glowTaps 2 and glowSigma 1, inv2s2 is 0.5 and t runs from -2 to 2, giving weights
        // of about 0.135, 0.607, 1, 0.607 and 0.135 and a glowWs of about 2.48; glowG holds 2T+1
        // entries.
        for (int t = -p.glowTaps; t <= p.glowTaps; ++t) {
            float g = std::exp(-static_cast<float>(t * t) * inv2s2);
            ws += g;
            tab.glowG.push_back(g);
            tab.glowRowExact = tab.glowRowExact && Finite(g);
        }
        tab.glowWs = ws;
    } else {
        // An out-of-range tap count leaves glowG empty, which sends both glow passes to the
        // reference.
        tab.glowRowExact = false;
    }
    return tab;
}

RowStatus ShadeRowFast(const CpuJob& job, int row)
{
    const KParams& p = job.params;
    // Tables that are not finite send the whole row through ShadePixel, the same loop as
    // ShadeRowReference.
    if (p.spectral != 0 && !job.tables->spectralExact) {
        float4* out = job.dst + static_cast<std::ptrdiff_t>(row) * p.dstPitch;
        for (int i = 0; i < p.dstW; ++i)
            out[i] = ShadePixel(p, job.src, job.map, i, row);
        return kRowDone;
    }
#if PRISMATTE_X86
    if (job.tables->isa == ShadeIsa::kAvx512) {
        ShadeRowAvx512(job, row);
        return kRowDone;
    }
    if (job.tables->isa == ShadeIsa::kAvx2) {
        ShadeRowAvx2(job, row);
        return kRowDone;
    }
#endif
    ShadeRowBaseline(job, row);
    return kRowDone;
}

// Writes the row straight to 8-bit pixels at out; false means the tables could not be used and
// nothing was written.
bool ShadeRowFastArgb8(const CpuJob& job, int row, unsigned char* out)
{
    if (job.params.spectral != 0 && !job.tables->spectralExact)
        return false;
#if PRISMATTE_X86
    if (job.tables->isa == ShadeIsa::kAvx512) {
        ShadeRowArgb8Avx512(job, row, out);
        return true;
    }
    if (job.tables->isa == ShadeIsa::kAvx2) {
        ShadeRowArgb8Avx2(job, row, out);
        return true;
    }
#endif
    ShadeRowArgb8Baseline(job, row, out);
    return true;
}

namespace {

// Fringe of pixel i (zero outside the frame) to element k of the fringe rows.
void FringeAt(const CpuJob& job, int row, int i, int k, float* fB, float* fG, float* fR)
{
    const KParams& p = job.params;
    float4 f{0.0f, 0.0f, 0.0f, 0.0f};
    // Pixels outside the frame give zero fringe, so weights that reach past an edge add nothing.
    if (i >= 0 && i < p.dstW)
        f = Fringe(p, job.src, job.dst, i, row);
    fB[k] = f.x;
    fG[k] = f.y;
    fR[k] = f.z;
}

} // namespace

RowStatus GlowRowFast(const CpuJob& job, int row)
{
    const KParams& p = job.params;
    const ShadeTables& tab = *job.tables;
    if (!tab.glowRowExact) {
        float4* out = job.tmp + static_cast<std::ptrdiff_t>(row) * p.tmpPitch;
        for (int i = 0; i < p.dstW; ++i)
            out[i] = GlowRow(p, job.src, job.dst, i, row);
        return kRowDone;
    }
    const int T = p.glowTaps;
    // This path runs only with T within kMaxGlowTaps, because glowRowExact is false otherwise;
    // these fixed-size rows depend on that bound.
    float fB[kFringeFloats], fG[kFringeFloats], fR[kFringeFloats];
    for (int c0 = 0; c0 < p.dstW; c0 += kChunk) {
        const int n = p.dstW - c0 < kChunk ? p.dstW - c0 : kChunk;
        // Entry k is pixel c0 - T + k, so the rows span T pixels of margin on each side of the
        // chunk plus kPad more. For example, with c0 at 0 and T at 3, entry 0 is pixel -3, which
        // FringeAt sets to zero.
        const int end = n + 2 * T + kPad;
        int k = 0;
        // Pixels of the frame whose source texel lies in the buffer: Fringe
        // without the bounds tests, four channels at a time.
        const int i0 = c0 - T;
        // This is the source row under this destination row, found from the two vertical origins.
        // When it lies outside the source, k stays 0 and every entry goes through FringeAt.
        const int sy = row + p.dstOy - p.srcOy;
        if (sy >= 0 && sy < p.srcH) {
            // [lo, hi) is the part of the window that is inside the frame and whose source texel
            // lies in the source row; entries outside it take the checked path.
            const int lo = std::max({0, p.srcOx - p.dstOx, i0});
            const int hi = std::min({p.dstW, p.srcOx + p.srcW - p.dstOx, i0 + end});
            for (; k < lo - i0; ++k)
                FringeAt(job, row, i0 + k, k, fB, fG, fR);
            const float4* o = job.src + static_cast<std::ptrdiff_t>(sy) * p.srcPitch;
            const int dx = p.dstOx - p.srcOx;
            const float4* c = job.dst + static_cast<std::ptrdiff_t>(row) * p.dstPitch;
            for (; k < hi - i0; ++k) {
                const int i = i0 + k;
                // The fringe is each channel's excess of the shaded pixel over its source, floored
                // at zero; only B, G and R are kept.
                const F4 f = VMax(Load<F4>(&c[i].x) - Load<F4>(&o[i + dx].x), F4{});
                fB[k] = f[0];
                fG[k] = f[1];
                fR[k] = f[2];
            }
        }
        for (; k < end; ++k)
            FringeAt(job, row, i0 + k, k, fB, fG, fR);
#if PRISMATTE_X86
        if (tab.isa == ShadeIsa::kAvx512) {
            GlowRowAvx512(job, row, c0, n, fB, fG, fR);
            continue;
        }
        if (tab.isa == ShadeIsa::kAvx2) {
            GlowRowAvx2(job, row, c0, n, fB, fG, fR);
            continue;
        }
#endif
        GlowRowBaseline(job, row, c0, n, fB, fG, fR);
    }
    return kRowDone;
}

RowStatus GlowColFast(const CpuJob& job, int row)
{
    const KParams& p = job.params;
    const ShadeTables& tab = *job.tables;
    float4* out = job.dst + static_cast<std::ptrdiff_t>(row) * p.dstPitch;
    // glowTaps < 0 is tested first so the cast never wraps. A glowG not built for this tap count
    // means the tables do not match p, so the reference runs instead.
    if (p.glowTaps < 0 || tab.glowG.size() != 2 * static_cast<size_t>(p.glowTaps) + 1) {
        for (int i = 0; i < p.dstW; ++i)
            out[i] = GlowCol(p, job.tmp, job.dst, i, row);
        return kRowDone;
    }
    float glows[4 * kChunk];
    for (int c0 = 0; c0 < p.dstW; c0 += kChunk) {
        const int n = p.dstW - c0 < kChunk ? p.dstW - c0 : kChunk;
#if PRISMATTE_X86
        if (tab.isa == ShadeIsa::kAvx512)
            GlowColAvx512(job, row, c0, n, glows);
        else if (tab.isa == ShadeIsa::kAvx2)
            GlowColAvx2(job, row, c0, n, glows);
        else
#endif
            GlowColBaseline(job, row, c0, n, glows);

        // The rest of GlowCol, per pixel.
        for (int i = 0; i < n; ++i) {
            const float* g = &glows[4 * i];
            // This writes dst in place: each pixel adds its glow from the chunk buffer to the
            // value already there.
            out[c0 + i] = AddGlow(out[c0 + i], g[0], g[1], g[2]);
        }
    }
    return kRowDone;
}

} // namespace prismatte
