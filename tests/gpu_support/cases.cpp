#include "gpu_support/cases.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "support/frames.h"

// Tolerance between a GPU build and the CPU build. The GPU texts are compiled
// with -cl-single-precision-constant -cl-fast-relaxed-math (Metal: fast maths)
// and take K_EXP from native_exp / fast::exp, so the arithmetic may contract
// into FMAs, reassociate, divide through a reciprocal and take exp from a
// hardware approximation, all of which the CPU build (exact expf, no
// contraction) does not. What that does to one output value, for pixels in
// 0..1:
// - sample positions (at most a few hundred px) carry a few ulp of relative
//   error, about 1e-4 px; bilinear sampling is continuous, so the value moves
//   by at most that times the local gradient (below 1 per px here): < 1e-4;
// - exp: the relaxed-maths bound is 3 + floor(|2x|) ulp, and fast GPU exps
//   are of that order; the spectral weights reach x of about -100 (sigma down
//   to 0.07 spectrum units), so a weight may be off by ~2e-5 relative, and
//   the normalised sums of weights in 0..1 move by as much: < 1e-4;
// - a tap weight within that error of the 1e-4 skip threshold moves the
//   channel by less than 1e-4 of a sample;
// - the glow adds a blurred fringe times glow <= 0.7, with the same weight
//   errors.
// The sum stays below 5e-4; the limit of 2e-3 leaves room for a driver at
// the loose end, and is still far below what a wrong binding, a swapped
// channel or a one-pixel shift produces (> 1e-2 on these frames). The mean
// limit of 1e-4 catches a small error spread over the whole frame that the
// max limit would let through.

namespace prismatte::test {
namespace {

// Controls from the preset table, in the controls' units (percentages as
// fractions); a preset also turns the clean zone, the lens and the glow on.
struct Preset {
    const char* name;
    int mode;
    float amount, angle;
    int channels;
    bool reverse;
    float dispersion, falloff, softness, shapeAspect, shapeRotation;
    bool highlightsOnly;
    float threshold, thresholdSoftness, distortion, anamorphic, glowAmount, glowSize, wiggleAmount, wiggleSpeed;
};

const Preset kPresetTable[] = {
    {"Default", 1, 10, 90, 4, false, 30, 0, 0, 0, 0, false, 70, 20, 0, 0, 0, 20, 0, 4},
    {"Cheap Lens", 1, 6, 90, 4, false, 50, 30, 60, 0, 0, true, 55, 30, 15, 0, 15, 12, 0, 4},
    {"Prism", 1, 28, 90, 4, false, 100, 10, 40, 0, 0, false, 70, 20, 0, 0, 35, 18, 0, 4},
    {"VHS", 2, 5, 90, 1, false, 25, 0, 0, 0, 0, false, 70, 20, 0, 0, 20, 8, 25, 10},
    {"Glitch Hit", 2, 35, 90, 4, false, 0, 0, 0, 0, 0, false, 70, 20, 0, 0, 0, 20, 90, 14},
    {"Anamorphic Lens", 1, 14, 90, 2, false, 60, 25, 50, 50, 0, true, 65, 25, 5, 60, 30, 25, 0, 4},
};

Controls FromPreset(const Preset& s)
{
    Controls c;
    c.mode = s.mode;
    c.amount = s.amount;
    c.angle = s.angle;
    c.channels = s.channels;
    c.reverse = s.reverse;
    c.dispersion = s.dispersion / 100;
    c.falloff = s.falloff / 100;
    c.softness = s.softness / 100;
    c.shapeAspect = s.shapeAspect / 100;
    c.shapeRotation = s.shapeRotation;
    c.highlightsOnly = s.highlightsOnly;
    c.threshold = s.threshold / 100;
    c.thresholdSoftness = s.thresholdSoftness / 100;
    c.distortion = s.distortion / 100;
    c.anamorphic = s.anamorphic / 100;
    c.glowAmount = s.glowAmount / 100;
    c.glowSize = s.glowSize;
    c.wiggleAmount = s.wiggleAmount / 100;
    c.wiggleSpeed = s.wiggleSpeed;
    return c;
}

// Bright, coloured, with soft edges into transparency, so highlights, fringes
// over alpha and the glow all show.
std::vector<float4> Picture(int w, int h)
{
    std::vector<float4> v(static_cast<size_t>(w * h));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float u = float(x) / float(w), t = float(y) / float(h);
            float edge = std::fmin(std::fmin(u, 1 - u), std::fmin(t, 1 - t));
            float a = std::fmin(1.0f, std::fmax(0.0f, (edge - 0.04f) * 12.0f));
            float r = 0.5f + 0.5f * std::sin(float(x) * 0.37f + float(y) * 0.11f);
            float g = 0.5f + 0.5f * std::sin(float(y) * 0.29f - float(x) * 0.05f + 1.0f);
            float b = ((x / 7 + y / 5) % 3 == 0) ? 1.0f : 0.2f * u;
            v[static_cast<size_t>(y * w + x)] = {b * a, g * a, r * a, a};
        }
    }
    return v;
}

} // namespace

std::vector<GpuCase> GpuCases()
{
    std::vector<GpuCase> cases;
    for (const Preset& s : kPresetTable)
        cases.push_back({s.name, FromPreset(s)});

    GpuCase map{"luminance map, inverted, Best", FromPreset(kPresetTable[0])};
    map.controls.quality = 3;
    map.controls.invertMap = true;
    map.mapMode = 1;
    cases.push_back(map);

    GpuCase anamorphic{"anamorphic pixels at half resolution", FromPreset(kPresetTable[5])};
    anamorphic.pixelAspect = 2.0f;
    anamorphic.downsample = 0.5f;
    cases.push_back(anamorphic);

    GpuCase repeat{"Repeat Edges, pincushion, partial mix", FromPreset(kPresetTable[2])};
    repeat.controls.repeatEdges = true;
    repeat.controls.distortion = -0.4f;
    repeat.controls.mix = 0.8f;
    cases.push_back(repeat);
    return cases;
}

CaseFrame MakeCaseFrame(const GpuCase& c, int layerW, int layerH)
{
    CaseFrame f{};
    const float ds = c.downsample, par = c.pixelAspect;
    f.width = static_cast<int>(float(layerW) * ds);
    f.height = static_cast<int>(float(layerH) * ds);

    Controls k = c.controls;
    k.centreX = k.falloffCentreX = 0.55f * float(layerW);
    k.centreY = k.falloffCentreY = 0.45f * float(layerH);
    float diagonal = std::sqrt(float(layerW) * par * float(layerW) * par + float(layerH) * float(layerH));
    ApplyWiggle(k, k.wiggleAmount, k.wiggleSpeed, k.wiggleSeed, 1.3f, diagonal);

    KParams& p = f.p;
    SetLook(p, k, 0, 0, float(layerW), float(layerH), par, ds);
    p.sx = ds / par;
    p.sy = ds;
    p.kx = par / ds;
    p.ky = 1.0f / ds;
    p.repeat = k.repeatEdges ? 1 : 0;
    p.minX = p.minY = 0;
    p.maxX = float(f.width - 1);
    p.maxY = float(f.height - 1);
    p.srcPitch = p.srcW = f.width;
    p.srcH = f.height;
    p.dstW = f.width;
    p.dstH = f.height;
    p.dstPitch = f.width + 5;
    p.tmpPitch = f.width + 2;
    f.src = Picture(f.width, f.height);

    if (c.mapMode != 0) {
        // a smaller map stretched over the frame, with a luminance ramp
        const int mw = f.width / 2 + 3, mh = f.height / 3 + 1;
        f.map.resize(static_cast<size_t>(mw * mh));
        for (int y = 0; y < mh; ++y)
            for (int x = 0; x < mw; ++x) {
                float v = float(x + y) / float(mw + mh - 2);
                f.map[static_cast<size_t>(y * mw + x)] = {v, v, v, 1.0f - 0.5f * v};
            }
        p.mapMode = c.mapMode;
        p.mapInvert = k.invertMap ? 1 : 0;
        p.mapPitch = p.mapW = mw;
        p.mapH = mh;
        p.mapScaleX = float(mw) / float(f.width);
        p.mapScaleY = float(mh) / float(f.height);
    } else {
        f.map = {{0, 0, 0, 0}}; // the callers always bind some map buffer
    }
    return f;
}

std::vector<float4> RenderReference(const KParams& p, const std::vector<float4>& src,
                                    const std::vector<float4>& map, bool withGlow)
{
    std::vector<float4> dst(static_cast<size_t>(p.dstPitch * p.dstH), float4{0, 0, 0, 0});
    std::vector<float4> tmp(static_cast<size_t>(p.tmpPitch * p.dstH), float4{0, 0, 0, 0});
    CpuJob job{};
    job.params = p;
    job.src = src.data();
    job.map = map.data();
    job.dst = dst.data();
    job.tmp = tmp.data();
    for (int j = 0; j < p.dstH; ++j)
        ShadeRowReference(&job, j);
    if (withGlow && p.glow > 0.0f) {
        for (int j = 0; j < p.dstH; ++j)
            GlowRowPass(&job, j);
        for (int j = 0; j < p.dstH; ++j)
            GlowColPass(&job, j);
    }
    return dst;
}

::testing::AssertionResult FramesAgree(const std::vector<float4>& got, const std::vector<float4>& want, int w,
                                       int h, int pitch, float maxTolerance, float meanTolerance)
{
    static const char* const kChannels[] = {"blue", "green", "red", "alpha"};
    double sum = 0;
    float worst = -1;
    int wx = 0, wy = 0, wc = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float4& a = got[static_cast<size_t>(y * pitch + x)];
            const float4& b = want[static_cast<size_t>(y * pitch + x)];
            const float da[4] = {a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w};
            for (int c = 0; c < 4; ++c) {
                float d = std::fabs(da[c]);
                if (!(d <= worst)) { // NaN counts as worst
                    worst = d;
                    wx = x;
                    wy = y;
                    wc = c;
                }
                sum += d;
            }
        }
    }
    double mean = sum / (4.0 * w * h);
    const float4& a = got[static_cast<size_t>(wy * pitch + wx)];
    const float4& b = want[static_cast<size_t>(wy * pitch + wx)];
    const float ga[4] = {a.x, a.y, a.z, a.w}, wa[4] = {b.x, b.y, b.z, b.w};
    std::ostringstream s;
    s << "max |diff| " << worst << " at (" << wx << ", " << wy << ", " << kChannels[wc] << "): got " << ga[wc]
      << ", want " << wa[wc] << "; mean |diff| " << mean << " (limits " << maxTolerance << ", " << meanTolerance
      << ")";
    if (worst <= maxTolerance && mean <= meanTolerance)
        return ::testing::AssertionSuccess() << s.str();
    return ::testing::AssertionFailure() << s.str();
}

std::vector<ConvertCase> ConvertCases()
{
    // 0x3C00 1.0, 0x3800 0.5, 0x3400 0.25 in binary16.
    return {
        {"straight half to premultiplied float", 1, 0, 1, 0, {}, {0x3C00, 0x3800, 0x3400, 0x3800},
         {0.5f, 0.25f, 0.125f, 0.5f}, {}},
        {"unpremultiply at alpha 0", 0, 0, 0, 1, {0.3f, 0.2f, 0.1f, 0.0f}, {}, {0, 0, 0, 0}, {}},
        {"unpremultiply at alpha 1e-6", 0, 0, 0, 1, {0.3f, 0.2f, 0.1f, 1e-6f}, {}, {0, 0, 0, 1e-6f}, {}},
        {"unpremultiply at alpha 0.5", 0, 0, 0, 1, {0.25f, 0.25f, 0.25f, 0.5f}, {}, {0.5f, 0.5f, 0.5f, 0.5f}, {}},
        {"both flags: premultiply, then unpremultiply", 0, 0, 1, 1, {0.25f, 0.5f, 1.0f, 0.5f}, {},
         {0.25f, 0.5f, 1.0f, 0.5f}, {}},
        {"float to half: ties go to the even neighbour", 0, 1, 0, 0,
         {1.0f + 0x1p-11f, 1.0f + 3 * 0x1p-11f, 1.0f + 0x1p-11f + 0x1p-20f, 65520.0f}, {}, {},
         {0x3C00, 0x3C02, 0x3C01, 0x7C00}},
        {"float to half: subnormal ties and the largest half", 0, 1, 0, 0,
         {0x1p-25f, 3 * 0x1p-25f, -2.0f, 65504.0f}, {}, {}, {0x0000, 0x0002, 0xC000, 0x7BFF}},
        {"half to float widens subnormals exactly", 1, 0, 0, 0, {}, {0x0001, 0x03FF, 0x7BFF, 0xBC00},
         {0x1p-24f, 1023 * 0x1p-24f, 65504.0f, -1.0f}, {}},
        {"half to half keeps the bits", 1, 1, 0, 0, {}, {0x0001, 0x3555, 0xFBFF, 0xBC00}, {},
         {0x0001, 0x3555, 0xFBFF, 0xBC00}},
    };
}

ConvertFrame MakeConvertFrame(const ConvertCase& c)
{
    ConvertFrame f;
    const int w = ConvertFrame::kWidth, h = ConvertFrame::kHeight, pitch = ConvertFrame::kPitch;
    const size_t inPixel = c.inHalf ? 8 : 16, outPixel = c.outHalf ? 8 : 16;
    f.params = {pitch, pitch, w, h, c.inHalf, c.outHalf, c.premultiply, c.unpremultiply};
    f.in.assign(static_cast<size_t>(pitch * h) * inPixel, 0);
    f.out.assign(static_cast<size_t>(pitch * h) * outPixel, ConvertFrame::kSentinel);
    const void* pixel = c.inHalf ? static_cast<const void*>(c.inBits) : static_cast<const void*>(c.in);
    std::memcpy(&f.in[static_cast<size_t>(pitch + 1) * inPixel], pixel, inPixel);
    return f;
}

::testing::AssertionResult ConvertedAsExpected(const ConvertCase& c, const std::vector<unsigned char>& out)
{
    const int w = ConvertFrame::kWidth, h = ConvertFrame::kHeight, pitch = ConvertFrame::kPitch;
    const size_t outPixel = c.outHalf ? 8 : 16;
    const unsigned char* at = &out[static_cast<size_t>(pitch + 1) * outPixel];
    for (int k = 0; k < 4; ++k) {
        if (c.outHalf) {
            uint16_t bits;
            std::memcpy(&bits, at + 2 * k, 2);
            if (bits != c.outBits[k])
                return ::testing::AssertionFailure() << c.name << ": component " << k << " is 0x" << std::hex << bits
                                                     << ", want 0x" << c.outBits[k];
        } else {
            float v;
            std::memcpy(&v, at + 4 * k, 4);
            // the unpremultiply divides through a relaxed reciprocal on the GPU
            if (!(std::fabs(v - c.out[k]) <= 4 * std::numeric_limits<float>::epsilon() * std::fabs(c.out[k])))
                return ::testing::AssertionFailure() << c.name << ": component " << k << " is " << v << ", want "
                                                     << c.out[k];
        }
    }
    for (int y = 0; y < h; ++y)
        for (int x = w; x < pitch; ++x)
            for (size_t b = 0; b < outPixel; ++b)
                if (out[static_cast<size_t>(y * pitch + x) * outPixel + b] != ConvertFrame::kSentinel)
                    return ::testing::AssertionFailure()
                           << c.name << ": gap pixel (" << x << ", " << y << ") written";
    return ::testing::AssertionSuccess();
}

} // namespace prismatte::test
