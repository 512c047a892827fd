// The fast shade and glow passes against the per-pixel reference: random
// looks over every option, on odd buffer geometries, must give identical
// floats, bit for bit, in every vector width this processor runs.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/shade_fast.h"
#include "cpu/shade_fast_simd.h"
#include "support/fake_host.h"
#include "support/frames.h"

namespace prismatte {
namespace {

// Thin wrapper over a seeded Mersenne Twister, so every draw, and so every scene, repeats exactly
// from the seed. Chance(p) is true with probability p, so Chance(0.1f) holds about one draw in
// ten.
struct Rng {
    std::mt19937 gen;
    explicit Rng(unsigned seed) : gen(seed) {}
    float Uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen); }
    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); }
    bool Chance(float p) { return Uniform(0.0f, 1.0f) < p; }
};

// Draws one look with each control spread over its range. Some controls get a weighted chance of
// an edge value: exact zeros, large amounts, or values a little below 0 or above 1. Centres may
// fall up to a fifth of the layer outside it.
Controls RandomControls(Rng& rng, float width, float height)
{
    Controls c;
    c.mode = rng.Int(1, 2);
    c.centreX = rng.Uniform(-0.2f, 1.2f) * width;
    c.centreY = rng.Uniform(-0.2f, 1.2f) * height;
    // Three branches: about 10% of looks get an amount of exactly 0, about 9% (0.9 × 0.1) a large
    // 60 to 400, and the rest 0 to 40.
    c.amount = rng.Chance(0.1f) ? 0.0f : rng.Chance(0.1f) ? rng.Uniform(60, 400) : rng.Uniform(0, 40);
    c.angle = rng.Uniform(-360, 360);
    c.channels = rng.Int(0, 6); // 0 and 6 fall back to all three
    for (int k = 0; k < 3; ++k) {
        c.colourA[k] = rng.Chance(0.2f) ? 0.0f : rng.Uniform(0, 1);
        c.colourB[k] = rng.Chance(0.2f) ? 0.0f : rng.Uniform(0, 1);
    }
    c.reverse = rng.Chance(0.5f);
    c.dispersion = rng.Chance(0.15f) ? 0.0f : rng.Uniform(-0.1f, 1.2f);
    // Half the looks leave the six falloff and shape controls as Controls starts them; the other
    // half randomise all six together.
    if (rng.Chance(0.5f)) {
        c.falloff = rng.Uniform(-0.1f, 1.1f);
        c.softness = rng.Uniform(-0.1f, 1.1f);
        c.falloffCentreX = rng.Uniform(0, width);
        c.falloffCentreY = rng.Uniform(0, height);
        c.shapeAspect = rng.Uniform(-1, 1);
        c.shapeRotation = rng.Uniform(-180, 180);
    }
    c.highlightsOnly = rng.Chance(0.4f);
    c.threshold = rng.Uniform(0, 1);
    c.thresholdSoftness = rng.Chance(0.1f) ? 0.0f : rng.Uniform(0, 0.6f);
    if (rng.Chance(0.5f)) {
        c.distortion = rng.Uniform(-1, 1);
        c.anamorphic = rng.Uniform(-1, 1);
    }
    c.glowAmount = rng.Chance(0.5f) ? 0.0f : rng.Uniform(0, 1);
    c.glowSize = rng.Chance(0.1f) ? 0.0f : rng.Uniform(0, 30);
    // 60% of looks keep mix at exactly 1; the rest spread from -0.1 to 1.1.
    c.mix = rng.Chance(0.6f) ? 1.0f : rng.Uniform(-0.1f, 1.1f);
    c.quality = rng.Int(1, 3);
    c.mapChannel = rng.Int(1, 2);
    c.invertMap = rng.Chance(0.5f);
    c.repeatEdges = rng.Chance(0.4f);
    return c;
}

// Premultiplied pixels with transparent patches, exact zeros and values
// above 1, as float input can carry.
std::vector<float4> RandomPixels(Rng& rng, size_t count)
{
    std::vector<float4> v(count);
    for (float4& p : v) {
        // Alpha is 0 in about 15% of pixels and exactly 1 in about a quarter (0.85 × 0.3). Colour
        // is multiplied by alpha, so a transparent pixel is all zeros.
        float a = rng.Chance(0.15f) ? 0.0f : rng.Chance(0.3f) ? 1.0f : rng.Uniform(0, 1);
        // One pixel in ten draws colour up to 4 times alpha instead of up to alpha.
        float hi = rng.Chance(0.1f) ? 4.0f : 1.0f;
        // The third component, red in the blue, green, red, alpha order Difference names, is
        // exactly zero in 10% of pixels.
        p = {rng.Uniform(0, hi) * a, rng.Uniform(0, hi) * a, rng.Chance(0.1f) ? 0.0f : rng.Uniform(0, hi) * a, a};
    }
    return v;
}

// One frame's buffers and record, laid out the way the passes see them,
// with pitches wider than the rows.
struct Scene {
    KParams p{};
    // src and map are inputs. dst and tmp are written by the passes, with tmp as the glow scratch,
    // and both are compared in full.
    std::vector<float4> src, map, dst, tmp;
    std::string description;
};

// Builds a random frame. The look is set for a layer up to 60 by 40. Then the downsample and
// aspect factors, the clip rectangle, and the source, destination and optional map buffers are
// each drawn on their own, so the buffers need not match the layer or each other in size or
// origin.
Scene RandomScene(Rng& rng, int index)
{
    Scene s;
    const float layerW = static_cast<float>(rng.Int(1, 60));
    const float layerH = static_cast<float>(rng.Int(1, 40));
    // One of three pixel aspects, picked by index into a temporary list.
    const float aspect = std::vector<float>{1.0f, 0.9f, 2.0f}[static_cast<size_t>(rng.Int(0, 2))];
    // About 30% of scenes halve the resolution along each axis, with the two axes drawn
    // separately.
    const float dsx = rng.Chance(0.7f) ? 1.0f : 0.5f;
    const float dsy = rng.Chance(0.7f) ? 1.0f : 0.5f;
    const Controls c = RandomControls(rng, layerW, layerH);
    KParams& p = s.p;
    SetLook(p, c, 0, 0, layerW, layerH, aspect, std::max(dsx, dsy));
    // Assigned after SetLook, so these values replace any it stored. sx and kx are reciprocals, as
    // are sy and ky: with aspect 2 and dsx 0.5, sx is 0.25 and kx is 4.
    p.sx = dsx / aspect;
    p.sy = dsy;
    p.kx = aspect / dsx;
    p.ky = 1.0f / dsy;
    p.repeat = c.repeatEdges ? 1 : 0;
    // The clip rectangle may start up to two pixels before the origin and stop up to two short of
    // the scaled layer. A 41-wide layer at dsx 0.5 gives floor(20.5) = 20, so maxX is 18, 19 or
    // 20.
    p.minX = static_cast<float>(rng.Int(-2, 1));
    p.minY = static_cast<float>(rng.Int(-2, 1));
    p.maxX = std::floor(layerW * dsx) - static_cast<float>(rng.Int(0, 2));
    p.maxY = std::floor(layerH * dsy) - static_cast<float>(rng.Int(0, 2));

    // About one scene in twenty has no source. src then holds one transparent pixel so job.src
    // still points at storage, while srcW, srcH and srcPitch keep whatever SetLook left.
    const bool noInput = rng.Chance(0.05f);
    if (!noInput) {
        p.srcW = rng.Int(1, 45);
        p.srcH = rng.Int(1, 30);
        // Pitches run up to three pixels past the width, so rows have padding; the source origin
        // offsets range from -4 to 4.
        p.srcPitch = p.srcW + rng.Int(0, 3);
        p.srcOx = rng.Int(-4, 4);
        p.srcOy = rng.Int(-4, 4);
        s.src = RandomPixels(rng, static_cast<size_t>(p.srcPitch * p.srcH));
    } else {
        s.src.assign(1, float4{0, 0, 0, 0});
    }
    // About 5% of scenes get rows only 1 to 3 pixels wide. The destination and scratch pitches are
    // drawn separately, so they can differ.
    p.dstW = rng.Chance(0.05f) ? rng.Int(1, 3) : rng.Int(1, 45);
    p.dstH = rng.Int(1, 30);
    p.dstPitch = p.dstW + rng.Int(0, 3);
    p.tmpPitch = p.dstW + rng.Int(0, 2);
    p.dstOx = rng.Int(-5, 5);
    p.dstOy = rng.Int(-5, 5);

    // About 30% of scenes get a map with its own size, pitch, scale and offset. The rest leave
    // mapMode as SetLook set it and s.map empty.
    if (rng.Chance(0.3f)) {
        p.mapMode = c.mapChannel;
        p.mapInvert = c.invertMap ? 1 : 0;
        p.mapW = rng.Int(1, 20);
        p.mapH = rng.Int(1, 20);
        p.mapPitch = p.mapW + rng.Int(0, 2);
        p.mapScaleX = rng.Uniform(0.3f, 2.0f);
        p.mapScaleY = rng.Uniform(0.3f, 2.0f);
        p.mapOffX = rng.Uniform(-3, 3);
        p.mapOffY = rng.Uniform(-3, 3);
        s.map = RandomPixels(rng, static_cast<size_t>(p.mapPitch * p.mapH));
    }
    // Sentinels in the padding show writes past a row's end.
    s.dst.assign(static_cast<size_t>(p.dstPitch * p.dstH), float4{-7, -7, -7, -7});
    // The scratch buffer gets its own sentinel. Both buffers are compared whole, padding included,
    // so a stray write to either shows.
    s.tmp.assign(static_cast<size_t>(p.tmpPitch * p.dstH), float4{-9, -9, -9, -9});

    // Reads values after SetLook, such as samples, spectral and glow taps, and is attached to
    // every failure message for this scene.
    std::ostringstream d;
    d << "look " << index << ": mode " << c.mode << ", channels " << c.channels << (c.reverse ? " reversed" : "")
      << ", quality " << c.quality << ", amount " << c.amount << ", dispersion " << c.dispersion << ", samples "
      << p.samples << (p.spectral ? " spectral" : " crisp") << (p.hiOn ? ", highlights" : "")
      << ", distort " << p.distort << ", anamorphic " << c.anamorphic << ", mix " << p.mix << ", glow " << p.glow
      << " taps " << p.glowTaps << ", map mode " << p.mapMode << (p.repeat ? ", repeat edges" : "")
      << (noInput ? ", no input" : "") << ", src " << p.srcW << "x" << p.srcH << " at (" << p.srcOx << ", "
      << p.srcOy << "), dst " << p.dstW << "x" << p.dstH << " at (" << p.dstOx << ", " << p.dstOy << ")";
    s.description = d.str();
    return s;
}

// The shade pass and, when the glow is on, both glow passes, row by row.
void RunPasses(Scene& s, const ShadeTables* tables)
{
    // Value-initialised, so any CpuJob field not set here starts at zero. Null tables run the
    // per-pixel reference; non-null tables run the fast path.
    CpuJob job{};
    job.params = s.p;
    job.src = s.src.data();
    // With no map drawn, the map pointer falls back to the source buffer, so it still points at
    // pixels.
    job.map = s.map.empty() ? s.src.data() : s.map.data();
    job.dst = s.dst.data();
    job.tmp = s.tmp.data();
    job.tables = tables;
    // ASSERT_EQ in this void helper returns only from RunPasses on failure. The calling test goes
    // on and compares whatever was written.
    for (int j = 0; j < s.p.dstH; ++j)
        ASSERT_EQ(ShadeRow(&job, j), kRowDone);
    // Every shade row finishes before any glow pass, and every glow row pass before the first
    // column pass. The row pass visits rows bottom to top, the column pass top to bottom, in both
    // the reference and fast runs.
    if (s.p.glow > 0.0f) {
        for (int j = s.p.dstH - 1; j >= 0; --j)
            ASSERT_EQ(GlowRowPass(&job, j), kRowDone);
        for (int j = 0; j < s.p.dstH; ++j)
            ASSERT_EQ(GlowColPass(&job, j), kRowDone);
    }
}

// Empty when the buffers are identical; otherwise the worst (x, y, channel).
std::string Difference(const std::vector<float4>& got, const std::vector<float4>& want, int pitch)
{
    // Compared by bits, not with ==. Two NaNs with the same bits match, and zeros of opposite sign
    // do not.
    if (got.size() == want.size() && std::memcmp(got.data(), want.data(), got.size() * sizeof(float4)) == 0)
        return "";
    static const char* const kChannel[] = {"blue", "green", "red", "alpha"};
    // Starting below zero means even a gap of zero is reported: for +0 against -0, d is 0, which
    // beats -1.
    double worst = -1;
    std::ostringstream out;
    out.precision(9);
    int mismatches = 0;
    for (size_t k = 0; k < got.size(); ++k) {
        const float* g = &got[k].x;
        const float* w = &want[k].x;
        for (int c = 0; c < 4; ++c) {
            if (std::memcmp(&g[c], &w[c], sizeof(float)) == 0)
                continue;
            ++mismatches;
            // A NaN on either side scores 1e30, since the plain difference would be NaN and never
            // compare greater.
            double d = std::isnan(g[c]) || std::isnan(w[c]) ? 1e30 : std::fabs(double(g[c]) - double(w[c]));
            // Strictly greater, so among equal gaps the first in buffer order is kept.
            if (!(d > worst))
                continue;
            worst = d;
            out.str("");
            // Buffer index k becomes (x, y) through the pitch: with pitch 12, k = 50 is (2, 4).
            // Padding pixels get an x at or past the row width.
            out << "worst at (" << k % static_cast<size_t>(pitch) << ", " << k / static_cast<size_t>(pitch) << ") "
                << kChannel[c] << ": fast " << g[c] << " reference " << w[c];
        }
    }
    // The count is appended even when only the sizes differ, so on this path the result is never
    // empty.
    return out.str() + ", " + std::to_string(mismatches) + " floats differ";
}

// The shade pass stored straight as 8-bit pixels, against the effect's own
// conversion of the reference's floats; empty when every byte agrees.
std::string Argb8Difference(const Scene& start, const ShadeTables& tables, const Scene& reference)
{
    // Runs the 8-bit shade store row by row on a fresh job that has no dst or tmp. It converts the
    // matching reference float row to bytes with FromFloatRow and compares; the first differing
    // pixel ends the check with a report.
    const KParams& p = start.p;
    CpuJob job{};
    job.params = p;
    job.src = start.src.data();
    job.map = start.map.empty() ? start.src.data() : start.map.data();
    job.tables = &tables;
    // Each row buffer has one pixel beyond dstW, set to the same bytes in both before each row. A
    // store past the row's end by either side then shows as a mismatch at index dstW.
    std::vector<PF_Pixel> fast(static_cast<size_t>(p.dstW) + 1), want(fast.size());
    for (int j = 0; j < p.dstH; ++j) {
        fast.back() = want.back() = {1, 2, 3, 4};
        // When the fast 8-bit store declines a row, the whole comparison is skipped and counts as
        // agreement.
        if (!ShadeRowFastArgb8(job, j, reinterpret_cast<unsigned char*>(fast.data())))
            return "";
        CpuJob convert{};
        // A one-row output: pointer, byte stride and width dstW. The source floats are row j of
        // the reference dst, found through its pitch, and FromFloatRow is given row 0 of this
        // description.
        convert.rows = {want.data(), static_cast<std::ptrdiff_t>(want.size() * sizeof(PF_Pixel)), p.dstW};
        convert.pixels = const_cast<float4*>(&reference.dst[static_cast<size_t>(j) * p.dstPitch]);
        FromFloatRow<PF_Pixel>(&convert, 0);
        for (size_t i = 0; i < fast.size(); ++i)
            if (std::memcmp(&fast[i], &want[i], sizeof(PF_Pixel)) != 0) {
                const float4& f = reference.dst[static_cast<size_t>(j) * p.dstPitch + i];
                std::ostringstream out;
                out.precision(9);
                // Bytes are printed alpha, red, green, blue, then the reference floats in the same
                // order (w, z, y, x).
                out << "at (" << i << ", " << j << ") bytes " << int(fast[i].alpha) << " " << int(fast[i].red) << " "
                    << int(fast[i].green) << " " << int(fast[i].blue) << ", reference " << int(want[i].alpha) << " "
                    << int(want[i].red) << " " << int(want[i].green) << " " << int(want[i].blue) << " from "
                    << f.w << " " << f.z << " " << f.y << " " << f.x;
                return out.str();
            }
    }
    return "";
}

const char* IsaName(ShadeIsa isa) { return ShadeIsaName(isa); }

// Every vector width this processor and operating system run, narrowest
// first, said in the test's output, so a run on a processor without the
// wider units shows what it did not cover.
std::vector<ShadeIsa> IsasToTest()
{
    // Baseline always comes first, and AVX2 is added whenever AVX-512 is, so a width is tested
    // only alongside every narrower one.
    std::vector<ShadeIsa> isas{ShadeIsa::kBaseline};
    const ShadeIsa best = BestShadeIsa();
    if (best == ShadeIsa::kAvx2 || best == ShadeIsa::kAvx512)
        isas.push_back(ShadeIsa::kAvx2);
    if (best == ShadeIsa::kAvx512)
        isas.push_back(ShadeIsa::kAvx512);
    std::string names;
    for (ShadeIsa isa : isas)
        names += std::string(names.empty() ? "" : " ") + IsaName(isa);
    ::testing::Test::RecordProperty("isas", names);
    std::printf("fast path checked in: %s%s\n", names.c_str(),
                isas.size() == 1 ? " (this processor has no wider unit)" : "");
    return isas;
}

TEST(ShadeFast, RandomLooksMatchTheReferenceBitForBit)
{
    const std::vector<ShadeIsa> isas = IsasToTest();
    Rng rng(20261216);
    int spectral = 0, glow = 0, mapped = 0;
    // 400 scenes from a fixed seed, so the look index in a failure message names a scene that
    // repeats.
    for (int index = 0; index < 400; ++index) {
        Scene reference = RandomScene(rng, index);
        spectral += reference.p.spectral;
        glow += reference.p.glow > 0.0f;
        mapped += reference.p.mapMode != 0;
        // The untouched starting buffers, copied before the reference run overwrites dst and tmp;
        // each width starts from this copy.
        const Scene start = reference;
        RunPasses(reference, nullptr);
        // Tables are built once per scene, and only their isa field changes between widths.
        ShadeTables tables = MakeShadeTables(start.p);
        for (ShadeIsa isa : isas) {
            tables.isa = isa;
            Scene fast = start;
            RunPasses(fast, &tables);
            const std::string dst = Difference(fast.dst, reference.dst, start.p.dstPitch);
            EXPECT_EQ(dst, "") << IsaName(isa) << " output, " << start.description;
            const std::string tmp = Difference(fast.tmp, reference.tmp, start.p.tmpPitch);
            EXPECT_EQ(tmp, "") << IsaName(isa) << " glow scratch, " << start.description;
            // Without a glow the shaded row is final and may go out as bytes.
            const std::string bytes = start.p.glow > 0.0f ? "" : Argb8Difference(start, tables, reference);
            EXPECT_EQ(bytes, "") << IsaName(isa) << " 8-bit output, " << start.description;
            // Stops the test at the first failing scene and width, so only one failure is
            // reported.
            if (!dst.empty() || !tmp.empty() || !bytes.empty())
                return;
        }
    }
    // The draw must have reached the paths it is meant to cover.
    EXPECT_GT(spectral, 100);
    // With 400 scenes, these need more than a quarter spectral and more than an eighth each with
    // glow and with a map.
    EXPECT_GT(glow, 50);
    EXPECT_GT(mapped, 50);
}

// The lane minimum and maximum as each instruction set compiles them, for
// every pair of special values: the same bits as KMin and KMax, whichever
// operand is NaN or a signed zero.
template <int N>
struct MinMax {
    typedef typename shade_simd::Lanes<N>::F F;
    // Copies through memcpy, so the plain float arrays need no vector alignment.
    static void Run(const float* a, const float* b, float* lo, float* hi)
    {
        F va, vb;
        std::memcpy(&va, a, sizeof va);
        std::memcpy(&vb, b, sizeof vb);
        const F l = shade_simd::VMin(va, vb), h = shade_simd::VMax(va, vb);
        std::memcpy(lo, &l, sizeof l);
        std::memcpy(hi, &h, sizeof h);
    }
};
#if PRISMATTE_X86
// The target attributes let these AVX2 and AVX-512 instantiations compile without those
// instruction sets enabled for the whole file. They are called only for widths that IsasToTest
// lists.
__attribute__((target("avx2"))) void MinMaxAvx2(const float* a, const float* b, float* lo, float* hi)
{
    MinMax<8>::Run(a, b, lo, hi);
}
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) void MinMaxAvx512(const float* a, const float* b,
                                                                                float* lo, float* hi)
{
    MinMax<16>::Run(a, b, lo, hi);
}
#endif

TEST(ShadeFast, LaneMinimumAndMaximumAreKMinAndKMax)
{
    // Eight values cover NaN, both infinities and both signed zeros. Every ordered pair gives 64
    // pairs, which split exactly into blocks of 4, 8 or 16 lanes.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float values[] = {nan, -inf, -1.0f, -0.0f, 0.0f, 0.25f, 1.0f, inf};
    std::vector<float> a, b;
    for (float x : values)
        for (float y : values) {
            a.push_back(x);
            b.push_back(y);
        }
    // Results are compared by bit pattern, so a NaN must match NaN bit for bit and -0 differs from
    // +0.
    auto bits = [](float v) {
        unsigned u;
        std::memcpy(&u, &v, sizeof u);
        return u;
    };
    for (ShadeIsa isa : IsasToTest()) {
        // With 64 pairs this makes 4, 8 or 16 blocks for 16, 8 or 4 lanes.
        const int lanes = isa == ShadeIsa::kAvx512 ? 16 : isa == ShadeIsa::kAvx2 ? 8 : 4;
        for (size_t i = 0; i < a.size(); i += static_cast<size_t>(lanes)) {
            float lo[16], hi[16];
            switch (isa) {
#if PRISMATTE_X86
            case ShadeIsa::kAvx512: MinMaxAvx512(&a[i], &b[i], lo, hi); break;
            case ShadeIsa::kAvx2: MinMaxAvx2(&a[i], &b[i], lo, hi); break;
#endif
            // Baseline runs the 4-lane version, as does every width on a build without
            // PRISMATTE_X86.
            default: MinMax<4>::Run(&a[i], &b[i], lo, hi); break;
            }
            for (int l = 0; l < lanes; ++l) {
                const float x = a[i + static_cast<size_t>(l)], y = b[i + static_cast<size_t>(l)];
                EXPECT_EQ(bits(lo[l]), bits(KMin(x, y))) << IsaName(isa) << " min of " << x << ", " << y;
                EXPECT_EQ(bits(hi[l]), bits(KMax(x, y))) << IsaName(isa) << " max of " << x << ", " << y;
            }
        }
    }
}

// Values outside 0..1, infinities and NaN go to bytes as the effect's own
// conversion takes them, in vector lanes and in a row's tail.
TEST(ShadeFast, EightBitRowsLimitValuesAsTheEffectDoes)
{
    const std::vector<ShadeIsa> isas = IsasToTest();
    const float inf = std::numeric_limits<float>::infinity();
    // Width 19 leaves a tail of 3 after whole blocks of 4, 8 or 16 (19 = 16 + 3), so both lane and
    // tail conversion run.
    const int w = 19, h = 3;
    // 0.4999/255 is just under half of one 8-bit step. The values run from negative, through 0..1,
    // to far above it, plus both infinities and NaN.
    for (float v : {-2.0f, -0.5f, -0.001f, 0.0f, 0.4999f / 255.0f, 1.0f, 1.5f, 300.0f, inf, -inf,
                    std::numeric_limits<float>::quiet_NaN()}) {
        Controls c;
        c.amount = 3;
        Scene start;
        start.p = test::FrameParams(c, w, h);
        // Each pixel holds v, half of v, minus v and v in the blue, green, red, alpha positions,
        // so a positive v also yields a negative channel and the reverse.
        start.src.assign(static_cast<size_t>(w * h), float4{v, 0.5f * v, -v, v});
        start.dst.assign(start.src.size(), float4{});
        start.tmp = start.dst;
        // Copied before the reference run, so start keeps the untouched source for the 8-bit pass.
        Scene reference = start;
        RunPasses(reference, nullptr);
        ShadeTables tables = MakeShadeTables(start.p);
        for (ShadeIsa isa : isas) {
            tables.isa = isa;
            // Only the 8-bit store is checked here; the float outputs are not compared.
            EXPECT_EQ(Argb8Difference(start, tables, reference), "") << "value " << v << ", " << IsaName(isa);
        }
    }
}

// Wide rows exercise whole vector blocks and the spectral path far from the
// edges, where the plain-load branch of the sampler runs.
TEST(ShadeFast, WideFramesMatchTheReference)
{
    const std::vector<ShadeIsa> isas = IsasToTest();
    Rng rng(7);
    // Fields run in order: name, quality, amount, dispersion, glow, highlights, channels, width,
    // height. The source offsets default to 0, and only the last row sets them.
    struct Row {
        const char* name;
        int quality;
        float amount, dispersion, glow;
        bool hi;
        int channels, w, h;
        int srcOx = 0, srcOy = 0;
    } rows[] = {
        {"draft", 1, 10, 0.3f, 0, false, 4, 141, 37},         {"default", 2, 10, 0.3f, 0, false, 4, 141, 37},
        {"best 40", 3, 40, 0.3f, 0, false, 4, 141, 37},       {"prism", 2, 28, 1.0f, 0.7f, false, 4, 141, 37},
        {"highlights", 2, 20, 0.6f, 0.3f, true, 1, 141, 37},  {"custom", 2, 15, 0.5f, 0, false, 5, 141, 37},
        {"glow over several chunks", 1, 30, 0, 0.8f, false, 4, 1100, 9},
        {"source origin left of and above the layer", 2, 12, 0.5f, 0.2f, false, 4, 141, 37, -3, -2},
    };
    // 141 = 8 × 16 + 13, so every width ends in a partial block.
    for (const Row& r : rows) {
        const int w = r.w, h = r.h;
        Controls c;
        c.quality = r.quality;
        c.amount = r.amount;
        c.dispersion = r.dispersion;
        c.glowAmount = r.glow;
        c.highlightsOnly = r.hi;
        c.channels = r.channels;
        c.colourA[0] = 1.0f;
        c.colourB[1] = 0.5f;
        c.glowSize = 60;
        c.centreX = 70;
        c.centreY = 20;
        // Buffers are unpadded here, and Difference reads them with pitch w. The same rng draws
        // fresh pixels for each row.
        const size_t pixels = static_cast<size_t>(w * h);
        Scene reference;
        reference.p = test::FrameParams(c, w, h);
        reference.p.srcOx = r.srcOx;
        reference.p.srcOy = r.srcOy;
        reference.src = RandomPixels(rng, pixels);
        reference.dst.assign(pixels, float4{});
        reference.tmp.assign(pixels, float4{});
        // Copied before the reference run, so fast holds the untouched buffers, and each width
        // starts from its own copy f.
        Scene fast = reference;
        RunPasses(reference, nullptr);
        ShadeTables tables = MakeShadeTables(fast.p);
        for (ShadeIsa isa : isas) {
            tables.isa = isa;
            Scene f = fast;
            RunPasses(f, &tables);
            EXPECT_EQ(Difference(f.dst, reference.dst, w), "") << r.name << ", " << IsaName(isa);
        }
    }
}

// RenderCpu sets up the tables itself: every shading pass it hands the host
// carries them, for this processor's widest unit, with nothing left to the
// reference; and its float output equals the reference passes run on the
// same record.
TEST(ShadeFast, RenderCpuUsesTheFastPathWithIdenticalOutput)
{
    ::testing::Test::RecordProperty("isa", IsaName(BestShadeIsa()));
    std::printf("fast path through RenderCpu: %s\n", IsaName(BestShadeIsa()));
    Rng rng(11);
    const int w = 67, h = 23;
    // Without glow, a single store pass should do all the shading; with glow, the shade, row and
    // column passes should follow in turn.
    for (float glowAmount : {0.0f, 0.5f}) {
        Controls c;
        c.amount = 12;
        c.dispersion = 0.8f;
        c.glowAmount = glowAmount;
        c.glowSize = 6;
        c.centreX = 30;
        c.centreY = 10;
        test::HostWorld<PF_PixelFloat> input(w, h, 2), output(w, h, 1);
        std::vector<float4> src = RandomPixels(rng, static_cast<size_t>(w * h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float4& s = src[static_cast<size_t>(y * w + x)];
                // The host float pixel is initialised alpha, red, green, blue from the float4
                // components w, z, y, x.
                input.at(x, y) = {s.w, s.z, s.y, s.x};
            }
        const FrameInfo frame = test::MakeFrame(c, w, h);
        test::FakeHost host;
        // RenderCpu runs through the fake host's iteration suite, which records each pass and the
        // tables its job carried.
        ASSERT_EQ(RenderCpu<PF_PixelFloat>(&host.in, &host.out, frame, &input.def, nullptr, &output.def),
                  PF_Err_NONE);
        std::vector<RowFn> shading;
        // Passes with other row functions are left out, so only the shading sequence is compared.
        for (const test::FakeHost::Pass& pass : host.passes) {
            if (pass.fn != ShadeRow && pass.fn != ShadeAndStoreRow<PF_PixelFloat> && pass.fn != GlowRowPass &&
                pass.fn != GlowColPass)
                continue;
            shading.push_back(pass.fn);
            // Every shading pass must carry tables for the widest available width, with both
            // exactness flags set.
            EXPECT_TRUE(pass.tables) << "a shading pass ran the per-pixel reference";
            EXPECT_STREQ(IsaName(pass.isa), IsaName(BestShadeIsa()));
            EXPECT_TRUE(pass.spectralExact);
            EXPECT_TRUE(pass.glowRowExact);
        }
        const std::vector<RowFn> expected =
            glowAmount > 0 ? std::vector<RowFn>{ShadeRow, GlowRowPass, GlowColPass}
                           : std::vector<RowFn>{ShadeAndStoreRow<PF_PixelFloat>};
        EXPECT_EQ(shading, expected) << "glow " << glowAmount;
        std::vector<float4> got(static_cast<size_t>(w * h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const PF_PixelFloat& o = output.at(x, y);
                // Read back in float4 order (blue, green, red, alpha) to match the reference.
                got[static_cast<size_t>(y * w + x)] = {o.blue, o.green, o.red, o.alpha};
            }

        Scene reference;
        // The reference uses the same parameter record RenderCpu received in frame, over unpadded
        // w by h buffers.
        reference.p = frame.params;
        reference.src = src;
        reference.dst.assign(src.size(), float4{});
        reference.tmp.assign(src.size(), float4{});
        RunPasses(reference, nullptr);
        EXPECT_EQ(Difference(got, reference.dst, w), "") << "glow " << glowAmount;
        EXPECT_TRUE(output.PaddingUntouched());
    }
}

// The variant chosen from CPUID and XCR0: AVX-512 only when the processor has
// F, BW, DQ and VL and the operating system saves the opmask and ZMM state.
TEST(ShadeFast, VariantNeedsBothTheProcessorAndTheOperatingSystem)
{
    // Starts from a feature set with every flag AVX-512 needs. Each case changes part of it, and
    // the last clears everything.
    CpuFeatures all;
    all.osxsave = true;
    all.xcr0 = 0xe7;
    all.avx2 = all.avx512f = all.avx512bw = all.avx512dq = all.avx512vl = true;
    struct Case {
        const char* what;
        void (*change)(CpuFeatures&);
        ShadeIsa want;
    } cases[] = {
        {"everything", [](CpuFeatures&) {}, ShadeIsa::kAvx512},
        {"no ZMM upper halves saved", [](CpuFeatures& f) { f.xcr0 = 0x67; }, ShadeIsa::kAvx2},
        {"no opmask state saved", [](CpuFeatures& f) { f.xcr0 = 0xc7; }, ShadeIsa::kAvx2},
        {"no AVX-512 BW", [](CpuFeatures& f) { f.avx512bw = false; }, ShadeIsa::kAvx2},
        {"no AVX-512 VL", [](CpuFeatures& f) { f.avx512vl = false; }, ShadeIsa::kAvx2},
        {"no YMM state saved", [](CpuFeatures& f) { f.xcr0 = 0x3; }, ShadeIsa::kBaseline},
        {"no XSAVE enabled by the OS", [](CpuFeatures& f) { f.osxsave = false; }, ShadeIsa::kBaseline},
        {"AVX2 only", [](CpuFeatures& f) { f.avx512f = f.avx512bw = f.avx512dq = f.avx512vl = false; },
         ShadeIsa::kAvx2},
        {"nothing", [](CpuFeatures& f) { f = CpuFeatures{}; }, ShadeIsa::kBaseline},
    };
    // Each case starts from a fresh copy of all, so changes do not carry over.
    for (const Case& c : cases) {
        CpuFeatures f = all;
        c.change(f);
        EXPECT_EQ(ShadeIsaFor(f), c.want) << c.what;
    }
    // BestShadeIsa must equal the width computed from this machine's own features.
    EXPECT_EQ(BestShadeIsa(), ShadeIsaFor(ThisCpu()));
}

} // namespace
} // namespace prismatte
