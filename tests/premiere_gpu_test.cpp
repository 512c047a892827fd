// Premiere's GPU filter: reading Premiere's parameters, and the filter in the
// loaded module driven by our host's Premiere GPU renderer on OpenCL, held
// against the CPU render of the same effect instance.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effect/params.h"
#include "gpu/premiere_params.h"
#include "gpu_support/cases.h"
#include "host/premiere_gpu_host.h"
#include "platform/directories.h"
#include "support/fresh_process.h"
#include "support/gpu_host.h"
#include "support/loaded_module.h"

namespace prismatte::test {
namespace {

namespace fs = std::filesystem;
using host::GpuFormat;
using host::PremiereFrameSetup;
using Output = PremiereFrameSetup::Output;

// ---------------------------------------------------------------------------
// Parameter reading, over a table of values as Premiere would give them

std::map<csSDK_int32, PrParam> gParams;
// Every index asked for, in order, so tests can count whether a gated value was read at all.
std::vector<csSDK_int32> gQueries;

// The output is zeroed before any copy, so an index missing from the table still succeeds but
// reads as an all-zero param with type tag 0.
prSuiteError FakeGetParam(csSDK_int32, csSDK_int32 index, PrTime, PrParam* out)
{
    gQueries.push_back(index);
    auto it = gParams.find(index);
    std::memset(out, 0, sizeof *out);
    if (it != gParams.end())
        *out = it->second;
    return suiteError_NoError;
}

// A segment suite whose only filled entry is the fake getter.
const PrSDKVideoSegmentSuite kFakeSegments{FakeGetParam};

// Zeroed so the union bytes a type does not use hold no leftover values.
PrParam Param(csSDK_int32 type)
{
    PrParam p;
    std::memset(&p, 0, sizeof p);
    p.mType = type;
    return p;
}
PrParam F64(double v)
{
    PrParam p = Param(kPrParamType_Float64);
    p.mFloat64 = v;
    return p;
}
PrParam I32(int v)
{
    PrParam p = Param(kPrParamType_Int32);
    p.mInt32 = v;
    return p;
}
PrParam Point(double x, double y)
{
    PrParam p = Param(kPrParamType_Point);
    p.mPoint = {x, y};
    return p;
}
// Packs 16-bit channels into one 64-bit word: blue in bits 0-15, green in 16-31, red in 32-47.
// ColourWord(0, 65280, 13056) is 13056 + (65280 << 16).
PrParam ColourWord(uint16_t red, uint16_t green, uint16_t blue)
{
    PrParam p = Param(kPrParamType_Int64);
    p.mInt64 = static_cast<csSDK_int64>(uint64_t(blue) | uint64_t(green) << 16 | uint64_t(red) << 32);
    return p;
}

csSDK_int32 Pr(int effectIndex) { return premiere::PremiereIndex(effectIndex); }

// Each value is read from the union member its tag names; a point and an unknown tag both give 0,
// even with 12 in the int32 member.
TEST(PremiereParams, NumbersByTypeTag)
{
    struct Row {
        const char* name;
        PrParam param;
        double want;
    };
    std::vector<Row> rows;
    PrParam p = Param(kPrParamType_Int8);
    p.mInt8 = -5;
    rows.push_back({"int8", p, -5});
    p = Param(kPrParamType_Int16);
    p.mInt16 = -300;
    rows.push_back({"int16", p, -300});
    rows.push_back({"int32", I32(70000), 70000});
    p = Param(kPrParamType_Int64);
    p.mInt64 = 1LL << 40;
    rows.push_back({"int64", p, 1099511627776.0});
    p = Param(kPrParamType_Float32);
    p.mFloat32 = 2.5f;
    rows.push_back({"float32", p, 2.5});
    rows.push_back({"float64", F64(-0.125), -0.125});
    p = Param(kPrParamType_Bool);
    p.mBool = 1;
    rows.push_back({"bool", p, 1});
    p = Param(kPrParamType_Point);
    p.mPoint = {3, 4};
    rows.push_back({"a point is no number", p, 0});
    p = Param(99);
    p.mInt32 = 12;
    rows.push_back({"unknown tag", p, 0});
    for (const Row& r : rows)
        EXPECT_EQ(premiere::Number(r.param), r.want) << r.name;
}

// Channels are divided by 65280: 32640 gives 0.5, 13056 gives 0.2, and 65535, above 65280, is
// clamped to 1.
TEST(PremiereParams, ColoursAreSixteenBitChannelsOver65280)
{
    float rgb[3];
    premiere::Colour(ColourWord(65535, 32640, 0), rgb);
    EXPECT_EQ(rgb[0], 1.0f); // clamped
    EXPECT_EQ(rgb[1], 0.5f);
    EXPECT_EQ(rgb[2], 0.0f);
    premiere::Colour(ColourWord(0, 65280, 13056), rgb);
    EXPECT_EQ(rgb[0], 0.0f);
    EXPECT_EQ(rgb[1], 1.0f);
    EXPECT_FLOAT_EQ(rgb[2], 0.2f); // blue sits in the lowest bits
}

// Factors above 1 are inverted (2 gives 0.5, 4 gives 0.25), those in (0, 1] are kept, and 0 or
// below mean full size, 1.
TEST(PremiereParams, DownsampleFactorsWithinZeroToOne)
{
    const std::pair<float, float> rows[] = {{2.0f, 0.5f}, {4.0f, 0.25f}, {0.5f, 0.5f}, {1.0f, 1.0f},
                                            {0.0f, 1.0f}, {-2.0f, 1.0f}};
    for (auto [raw, want] : rows)
        EXPECT_EQ(premiere::DownsampleFactor(raw), want) << "raw " << raw;
}

class PremiereRead : public ::testing::Test {
protected:
    // The table is rebuilt for each test. The three switches are absent, so they read as off and
    // the values they gate are never asked for.
    void SetUp() override
    {
        gQueries.clear();
        gParams.clear();
        gParams[Pr(kParamMode)] = I32(1);
        gParams[Pr(kParamCentre)] = Point(0.5, 0.5);
        gParams[Pr(kParamAmount)] = F64(25);
        gParams[Pr(kParamChannels)] = I32(4);
        gParams[Pr(kParamColourA)] = ColourWord(65280, 0, 0);
        gParams[Pr(kParamDispersion)] = F64(30);
        gParams[Pr(kParamFalloff)] = F64(40);
        gParams[Pr(kParamSoftness)] = F64(50);
        gParams[Pr(kParamFalloffCentre)] = Point(0.25, 1.0);
        gParams[Pr(kParamDistortion)] = F64(-20);
        gParams[Pr(kParamAnamorphic)] = F64(60);
        gParams[Pr(kParamGlowAmount)] = F64(80);
        gParams[Pr(kParamGlowSize)] = F64(12);
        gParams[Pr(kParamWiggleSeed)] = F64(41.9);
        gParams[Pr(kParamMapChannel)] = I32(1);
        gParams[Pr(kParamMix)] = F64(75);
        gParams[Pr(kParamQuality)] = I32(2);
    }

    // Width and height are the full-size frame dimensions that point values are scaled by.
    Controls Read(float width, float height)
    {
        return premiere::ReadControls({&kFakeSegments, 7, 0}, width, height);
    }
};

TEST_F(PremiereRead, ConvertsEachKindOfValue)
{
    // A 960 x 540 frame rendered at factor 0.5 is 1920 x 1080 at full size.
    Controls c = Read(960 / 0.5f, 540 / 0.5f);
    EXPECT_EQ(c.centreX, 960.0f);
    EXPECT_EQ(c.centreY, 540.0f);
    EXPECT_EQ(c.falloffCentreX, 480.0f);
    EXPECT_EQ(c.falloffCentreY, 1080.0f);
    EXPECT_EQ(c.mode, 2); // popups arrive 0-based
    EXPECT_EQ(c.channels, 5);
    EXPECT_EQ(c.mapChannel, 2);
    EXPECT_EQ(c.quality, 3);
    EXPECT_EQ(c.amount, 25.0f);
    EXPECT_EQ(c.colourA[0], 1.0f);
    EXPECT_EQ(c.dispersion, 0.3f);
    EXPECT_EQ(c.mix, 0.75f);
    EXPECT_EQ(c.glowSize, 12.0f);
    EXPECT_EQ(c.wiggleSeed, 41); // toward zero
    // No value from elsewhere survives: an unanswered query reads as 0.
    EXPECT_EQ(c.threshold, 0.0f);
    EXPECT_EQ(c.wiggleSpeed, 0.0f);
    EXPECT_EQ(std::count(gQueries.begin(), gQueries.end(), Pr(kParamMapLayer)), 0);
}

TEST_F(PremiereRead, SwitchesGateTheirValuesWithoutAskingForThem)
{
    struct Gate {
        const char* name;
        int on;
        std::vector<int> gated;
    };
    const Gate gates[] = {{"Clean Zone On", kParamCleanZoneOn, {kParamFalloff, kParamSoftness}},
                          {"Lens On", kParamLensOn, {kParamDistortion, kParamAnamorphic}},
                          {"Glow On", kParamGlowOn, {kParamGlowAmount}}};
    // off keeps mBool at 0 from the zeroing in Param.
    PrParam on = Param(kPrParamType_Bool), off = Param(kPrParamType_Bool);
    on.mBool = 1;
    // In each state every switch is asked for once, and its gated values are asked for only when
    // it is on. They then arrive as fractions (40 gives 0.4, -20 gives -0.2); when off they stay
    // 0.
    for (bool enabled : {false, true}) {
        for (const Gate& g : gates)
            gParams[Pr(g.on)] = enabled ? on : off;
        gQueries.clear();
        Controls c = Read(100, 100);
        for (const Gate& g : gates) {
            EXPECT_EQ(std::count(gQueries.begin(), gQueries.end(), Pr(g.on)), 1) << g.name;
            for (int gated : g.gated)
                EXPECT_EQ(std::count(gQueries.begin(), gQueries.end(), Pr(gated)), enabled ? 1 : 0)
                    << g.name << " " << gated;
        }
        EXPECT_EQ(c.falloff, enabled ? 0.4f : 0.0f);
        EXPECT_EQ(c.softness, enabled ? 0.5f : 0.0f);
        EXPECT_EQ(c.distortion, enabled ? -0.2f : 0.0f);
        EXPECT_EQ(c.anamorphic, enabled ? 0.6f : 0.0f);
        EXPECT_EQ(c.glowAmount, enabled ? 0.8f : 0.0f);
    }
}

// ---------------------------------------------------------------------------
// The filter in the module, through our host

// A layer with colour in every channel and an alpha edge, straight float.
host::Image Layer(int w, int h, float seed = 0.0f)
{
    host::Image image(PrPixelFormat_BGRA_4444_32f, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            PrPixelF& p = image.At<PrPixelF>(x, y);
            p.red = static_cast<float>(x) / static_cast<float>(w);
            p.green = static_cast<float>(y) / static_cast<float>(h);
            p.blue = 0.5f + 0.5f * std::sin(0.3f * static_cast<float>(x + y) + seed);
            // The left eighth of the layer is half transparent, which gives an alpha edge: for a
            // width of 96, columns 0 to 11.
            p.alpha = x < w / 8 ? 0.5f : 1.0f;
        }
    return image;
}

// The same picture rounded through half floats, so that a half frame and the
// CPU start from the same values.
host::Image RoundedToHalf(host::Image image)
{
    // Works on a copy. It relies on blue being PrPixelF's first member with the four channels
    // contiguous, so c[0] to c[3] cover every channel.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            float* c = &image.At<PrPixelF>(x, y).blue;
            for (int i = 0; i < 4; ++i)
                c[i] = host::HalfToFloat(host::FloatToHalf(c[i]));
        }
    return image;
}

// Half frames: the output is rounded to 11 significant bits, up to 2^-12 of
// a value below 2 (about 5e-4) on top of the fast-maths limits, and about a
// quarter of that on average.
constexpr float kHalfMaxTolerance = kGpuMaxTolerance + 5e-4f;
// The mean allowance is about a quarter of the 5e-4 added to the maximum, matching the average
// rounding named above.
constexpr float kHalfMeanTolerance = kGpuMeanTolerance + 1.5e-4f;

// Max and mean difference of two frames, premultiplied (straight colour
// under a tiny alpha says nothing).
::testing::AssertionResult Agree(const host::Image& got, const host::Image& want, float maxTol, float meanTol)
{
    // A size mismatch fails before any pixel is compared.
    if (got.width() != want.width() || got.height() != want.height())
        return ::testing::AssertionFailure() << "size " << got.width() << "x" << got.height() << " against "
                                             << want.width() << "x" << want.height();
    std::vector<float> a = host::ImageToRgba(got, true), b = host::ImageToRgba(want, true);
    double sum = 0, worst = -1;
    std::size_t at = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        double d = std::fabs(static_cast<double>(a[i]) - b[i]);
        // The negated test is also true for a NaN difference, which is then recorded as 1e9 so it
        // exceeds any tolerance; the NaN also makes the sum and mean NaN, which fails the mean
        // check. worst starts at -1, so the first difference is always recorded.
        if (!(d <= worst)) {
            worst = std::isnan(d) ? 1e9 : d;
            at = i;
        }
        sum += d;
    }
    double mean = a.empty() ? 0 : sum / static_cast<double>(a.size());
    // Four floats per pixel in RGBA order: the worst pixel's column is pixel % width, its row
    // pixel / width, and its channel at % 4.
    std::size_t pixel = at / 4;
    if (worst <= maxTol && mean <= meanTol)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "max " << worst << " at (" << pixel % static_cast<std::size_t>(got.width()) << ", "
           << pixel / static_cast<std::size_t>(got.width()) << ") channel " << at % 4 << " (rgba), mean " << mean;
}

// Exact equality of straight colour, for renders that must match bit for bit.
bool Identical(const host::Image& a, const host::Image& b)
{
    return a.width() == b.width() && a.height() == b.height() &&
           host::ImageToRgba(a, false) == host::ImageToRgba(b, false);
}

// A running renderer over the shared device, with an effect instance.
struct Premiere {
    std::unique_ptr<host::PremiereGpu> gpu;
    std::unique_ptr<host::Instance> fx;

    explicit Premiere(std::vector<host::PremiereDevice> devices)
    {
        std::string error;
        // Unlike the engine tests, this drives the filter in the loaded module; a failed start
        // throws with the renderer's own error text.
        gpu = host::PremiereGpu::Start(LoadedModule(), std::move(devices), &error);
        if (!gpu)
            throw std::runtime_error(error);
        fx = SetUpInstance(host::HostApp::Premiere);
    }

    // The layers are cleared after the render so the instance holds no pointers to the caller's
    // images once they are gone.
    host::Image Cpu(const host::Image& input, const host::Image* map)
    {
        fx->SetLayers(&input, map);
        host::Image out;
        PF_Err err = fx->Render(&out);
        fx->SetLayers(nullptr, nullptr);
        EXPECT_EQ(err, PF_Err_NONE);
        return out;
    }
};

void ChoosePreset(host::Instance& fx, int item)
{
    PF_ParamDef v = fx.Value(kParamPreset);
    v.u.pd.value = item;
    ASSERT_EQ(fx.ChangeValue(kParamPreset, v), PF_Err_NONE);
}

TEST(PremiereGpuFilter, StartUpAndShutdownRules)
{
    PRISMATTE_REQUIRE_HOST_GPU(shared);
    Premiere pr({{shared}});
    EXPECT_EQ(pr.gpu->Info().outInterfaceVersion, 2u);
    EXPECT_EQ(pr.gpu->Info().outMatchName, nullptr);

    struct Row {
        csSDK_int32 index, after;
        prSuiteError result;
    };
    // Index 0 is accepted unchanged; -3 is accepted and becomes -2; 1 is refused with InvalidParms
    // and left as it was. The info's version is written only on success, so 77 survives the
    // refusal.
    const Row rows[] = {{0, 0, suiteError_NoError}, {-3, -2, suiteError_NoError}, {1, 1, suiteError_InvalidParms}};
    for (const Row& r : rows) {
        csSDK_int32 index = r.index;
        PrGPUFilter table{};
        PrGPUFilterInfo info{};
        info.outInterfaceVersion = 77;
        EXPECT_EQ(pr.gpu->Entry(&index, true, &table, &info), r.result) << r.index;
        EXPECT_EQ(index, r.after) << r.index;
        EXPECT_NE(table.Render, nullptr) << "the table is filled before the index is checked";
        EXPECT_EQ(info.outInterfaceVersion, r.result == suiteError_NoError ? 2u : 77u) << r.index;
    }
    EXPECT_EQ(pr.gpu->Shutdown(), suiteError_NoError);
    // A second shutdown also succeeds.
    EXPECT_EQ(pr.gpu->Shutdown(), suiteError_NoError); // nothing left to destroy
}

TEST(PremiereGpuFilter, DevicesTheFilterRefuses)
{
    PRISMATTE_REQUIRE_HOST_GPU(shared);
    // Devices 0 to 2 are refused: the OpenCL device marked false, a CUDA device and the unknown
    // framework 9. Device 7 is out of range. Only device 3 is accepted.
    host::PremiereDevice weak{shared, kPrGPUDeviceFramework_OpenCL, false};
    host::PremiereDevice cuda{shared, kPrGPUDeviceFramework_CUDA, true};
    host::PremiereDevice unknown{shared, 9, true};
    Premiere pr({weak, cuda, unknown, {shared}});
    for (csSDK_uint32 device : {0u, 1u, 2u, 7u}) {
        host::PremiereGpuFilter f(*pr.gpu, *pr.fx, device);
        EXPECT_EQ(f.Create(), suiteError_Fail) << "device " << device;
        EXPECT_FALSE(f.created()) << "device " << device;
    }
    host::PremiereGpuFilter f(*pr.gpu, *pr.fx, 3);
    EXPECT_EQ(f.Create(), suiteError_NoError);
}

// Settings that exercise the gates, the map and the glow on a small frame.
struct LookCase {
    const char* name;
    int preset; // Preset menu item, 1 leaves the defaults
    int downsample;
    PF_RationalScale par;
    bool map;
    double time;
};

TEST(PremiereGpuFilter, AgreesWithTheCpuRender)
{
    PRISMATTE_REQUIRE_HOST_GPU(shared);
    const LookCase cases[] = {
        {"defaults", 1, 1, {1, 1}, false, 0},        {"Default", 2, 1, {1, 1}, false, 0},
        {"Cheap Lens", 3, 1, {1, 1}, false, 0},      {"Prism", 4, 2, {1, 1}, false, 0},
        {"VHS", 5, 1, {1, 1}, false, 1.25},          {"Glitch Hit", 6, 1, {1, 1}, true, 0.5},
        {"Anamorphic Lens", 7, 2, {2, 1}, false, 0}, {"map, half size", 2, 2, {1, 1}, true, 0},
    };
    const host::Image input = Layer(96, 64), map = Layer(40, 30, 2.0f);
    Premiere pr({{shared}});
    for (const LookCase& lc : cases) {
        for (GpuFormat format : {GpuFormat::Float32, GpuFormat::Half16}) {
            SCOPED_TRACE(std::string(lc.name) + (format == GpuFormat::Half16 ? ", half" : ", float"));
            // A fresh instance for every case and format, so no preset, downsample or time set for
            // an earlier pass carries over.
            pr.fx = SetUpInstance(host::HostApp::Premiere);
            if (lc.preset > 1)
                ChoosePreset(*pr.fx, lc.preset);
            const PF_RationalScale ds{1, static_cast<A_u_long>(lc.downsample)};
            pr.fx->SetDownsample(ds, ds);
            pr.fx->SetPixelAspect(lc.par);
            pr.fx->SetTimeSeconds(lc.time);
            const bool half = format == GpuFormat::Half16;
            // In half format the CPU renders the same rounded input, so any difference comes from
            // the render, not from the input.
            const host::Image in = half ? RoundedToHalf(input) : input;
            const host::Image mapIn = half ? RoundedToHalf(map) : map;
            const host::Image* m = lc.map ? &mapIn : nullptr;

            host::PremiereGpuFilter filter(*pr.gpu, *pr.fx, 0);
            ASSERT_EQ(filter.Create(), suiteError_NoError);
            PremiereFrameSetup setup;
            setup.format = format;
            host::Image gpuOut;
            ASSERT_EQ(filter.Render(in, m, setup, &gpuOut), suiteError_NoError);
            // The map adds a second frame handed in to the filter.
            EXPECT_EQ(filter.Log().framesHandedIn, lc.map ? 2 : 1);
            // No frame is left live: each frame the render took has been released.
            EXPECT_EQ(pr.gpu->LiveFrames(), 0);
            EXPECT_TRUE(Agree(gpuOut, pr.Cpu(in, m), half ? kHalfMaxTolerance : kGpuMaxTolerance,
                              half ? kHalfMeanTolerance : kGpuMeanTolerance));
        }
    }
}

// With no output frame given or one of another size the filter makes a new frame; a matching frame
// or the input itself is rendered into as it is. The picture must agree with the CPU render either
// way.
TEST(PremiereGpuFilter, OutputFrameInPlaceOrNew)
{
    PRISMATTE_REQUIRE_HOST_GPU(shared);
    Premiere pr({{shared}});
    ChoosePreset(*pr.fx, 4); // Prism: glow on, so a glow frame too
    const host::Image input = Layer(48, 32), halfInput = RoundedToHalf(input);
    // The CPU references are rendered once, before any GPU render, for full and rounded input.
    const host::Image want = pr.Cpu(input, nullptr), wantHalf = pr.Cpu(halfInput, nullptr);
    host::PremiereGpuFilter filter(*pr.gpu, *pr.fx, 0);
    ASSERT_EQ(filter.Create(), suiteError_NoError);
    struct Row {
        const char* name;
        Output output;
        bool replaced;
    };
    const Row rows[] = {{"none given", Output::None, true},
                        {"a matching frame", Output::Separate, false},
                        {"the input itself", Output::Input, false},
                        {"another size", Output::OtherSize, true}};
    for (const Row& r : rows) {
        for (GpuFormat format : {GpuFormat::Float32, GpuFormat::Half16}) {
            PremiereFrameSetup setup;
            setup.output = r.output;
            setup.format = format;
            const bool half = format == GpuFormat::Half16;
            host::Image got;
            ASSERT_EQ(filter.Render(half ? halfInput : input, nullptr, setup, &got), suiteError_NoError) << r.name;
            EXPECT_EQ(filter.Log().outputReplaced, r.replaced) << r.name;
            EXPECT_EQ(pr.gpu->LiveFrames(), 0) << r.name;
            if (half)
                EXPECT_TRUE(Agree(got, wantHalf, kHalfMaxTolerance, kHalfMeanTolerance)) << r.name << ", half";
            else
                EXPECT_TRUE(Agree(got, want, kGpuMaxTolerance, kGpuMeanTolerance)) << r.name;
        }
    }
}

TEST(PremiereGpuFilter, MapOnlyWithASecondInputFrame)
{
    PRISMATTE_REQUIRE_HOST_GPU(shared);
    Premiere pr({{shared}});
    ChoosePreset(*pr.fx, 2);
    const host::Image input = Layer(64, 48), map = Layer(64, 48, 1.0f);
    host::PremiereGpuFilter filter(*pr.gpu, *pr.fx, 0);
    ASSERT_EQ(filter.Create(), suiteError_NoError);

    // The Map Layer is asked for by the dependency query, and by the render
    // only when there is a second frame to be the map.
    auto mapQueries = [&filter] {
        const std::vector<csSDK_int32>& q = filter.Log().paramQueries;
        return std::count(q.begin(), q.end(), Pr(kParamMapLayer));
    };
    PremiereFrameSetup withheld;
    withheld.mapFrame = false;
    host::Image alone, withMap;
    // With the map frame withheld only one frame is handed in, and the Map Layer is asked for
    // once, by the dependency query alone; with it, twice.
    ASSERT_EQ(filter.Render(input, &map, withheld, &alone), suiteError_NoError);
    EXPECT_EQ(filter.Log().framesHandedIn, 1);
    EXPECT_EQ(mapQueries(), 1);
    filter.Log().paramQueries.clear();
    ASSERT_EQ(filter.Render(input, &map, {}, &withMap), suiteError_NoError);
    EXPECT_EQ(filter.Log().framesHandedIn, 2);
    EXPECT_EQ(mapQueries(), 2);
    EXPECT_TRUE(Agree(alone, pr.Cpu(input, nullptr), kGpuMaxTolerance, kGpuMeanTolerance));
    EXPECT_TRUE(Agree(withMap, pr.Cpu(input, &map), kGpuMaxTolerance, kGpuMeanTolerance));
    // Without this check the two agreements above would prove nothing about the map.
    EXPECT_FALSE(Agree(alone, withMap, kGpuMaxTolerance, kGpuMeanTolerance)) << "the map must matter here";
}

TEST(PremiereGpuFilter, ReadsTheHostsParametersInPremieresConventions)
{
    PRISMATTE_REQUIRE_HOST_GPU(shared);
    Premiere pr({{shared}});
    ChoosePreset(*pr.fx, 2);
    const host::Image input = Layer(64, 48);
    host::PremiereGpuFilter filter(*pr.gpu, *pr.fx, 0);
    ASSERT_EQ(filter.Create(), suiteError_NoError);
    auto render = [&](const PremiereFrameSetup& setup) {
        host::Image out;
        EXPECT_EQ(filter.Render(input, nullptr, setup, &out), suiteError_NoError);
        return out;
    };

    // Gates: with the switches off their values are never asked for.
    SetCheckbox(*pr.fx, kParamCleanZoneOn, false);
    SetCheckbox(*pr.fx, kParamLensOn, false);
    SetCheckbox(*pr.fx, kParamGlowOn, false);
    filter.Log().paramQueries.clear();
    host::Image gated = render({});
    std::set<csSDK_int32> asked(filter.Log().paramQueries.begin(), filter.Log().paramQueries.end());
    for (int gate : {kParamCleanZoneOn, kParamLensOn, kParamGlowOn})
        EXPECT_EQ(asked.count(Pr(gate)), 1u) << gate;
    for (int value : {kParamFalloff, kParamSoftness, kParamDistortion, kParamAnamorphic, kParamGlowAmount})
        EXPECT_EQ(asked.count(Pr(value)), 0u) << value;
    EXPECT_TRUE(Agree(gated, pr.Cpu(input, nullptr), kGpuMaxTolerance, kGpuMeanTolerance));

    // Downsample factors: 0 means full size; at half size, 2 means what 0.5 does.
    PremiereFrameSetup zero;
    zero.rawDownsampleX = zero.rawDownsampleY = 0.0f;
    EXPECT_TRUE(Identical(render(zero), gated));
    pr.fx->SetDownsample({1, 2}, {1, 2});
    PremiereFrameSetup two;
    two.rawDownsampleX = two.rawDownsampleY = 2.0f;
    host::Image half = render({});
    EXPECT_EQ(half.width(), 32);
    EXPECT_TRUE(Identical(render(two), half));
    EXPECT_TRUE(Agree(half, pr.Cpu(input, nullptr), kGpuMaxTolerance, kGpuMeanTolerance));

    // A colour word above 65280 is full strength, like 255 in the panel.
    pr.fx->SetDownsample({1, 1}, {1, 1});
    SetPopup(*pr.fx, kParamChannels, 5);
    PF_ParamDef colour = pr.fx->Value(kParamColourA);
    colour.u.cd.value = PF_Pixel{255, 255, 0, 0};
    pr.fx->SetValue(kParamColourA, colour);
    host::Image stored = render({});
    filter.Override(Pr(kParamColourA), ColourWord(65535, 0, 0));
    EXPECT_TRUE(Identical(render({}), stored));
    EXPECT_TRUE(Agree(stored, pr.Cpu(input, nullptr), kGpuMaxTolerance, kGpuMeanTolerance));
}

// ---------------------------------------------------------------------------
// Diagnostics: the module fixes the debug log's path at its first use in the
// process, so each case runs in a fresh process with a home of its own,
// OpenCL opened only there.

class ScratchHome {
public:
    // Points HOME and TMPDIR into the scratch directory and drops XDG_CONFIG_HOME, so the settings
    // directory resolves inside it; this runs in the fresh process, so the parent's environment is
    // unchanged.
    explicit ScratchHome(const TempDir& dir)
    {
        setenv("HOME", (dir.path() + "/home").c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        setenv("TMPDIR", (dir.path() + "/tmp").c_str(), 1);
        fs::create_directories(dir.path() + "/home");
        fs::create_directories(dir.path() + "/tmp");
    }
};

// Runs body in a fresh process with the debug marker in its settings.
void InFreshProcessWithGpu(const std::function<void(host::GpuDevice&)>& body)
{
    // The home and the debug marker are set up before the GPU is opened, all inside the child, so
    // the module's first use of its log path falls within the scratch home.
    InFreshProcess([&] {
        TempDir dir;
        ScratchHome home(dir);
        std::ofstream(platform::SettingsDir() + "/debug") << "";
        PRISMATTE_REQUIRE_HOST_GPU(gpu);
        body(*gpu);
    });
}

std::vector<std::string> LinesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A no-gpu file in the settings directory makes Create fail; once it is removed the next Create
// succeeds, so the flag is read at each Create.
TEST(PremiereGpuFilter, NoGpuFlagRefusesTheInstance)
{
    InFreshProcessWithGpu([](host::GpuDevice& gpu) {
        Premiere pr({{&gpu}});
        const std::string flag = platform::SettingsDir() + "/no-gpu";
        std::ofstream(flag) << "";
        host::PremiereGpuFilter refused(*pr.gpu, *pr.fx, 0);
        EXPECT_EQ(refused.Create(), suiteError_Fail);
        EXPECT_FALSE(refused.created());
        fs::remove(flag); // flags are looked up afresh
        host::PremiereGpuFilter accepted(*pr.gpu, *pr.fx, 0);
        EXPECT_EQ(accepted.Create(), suiteError_NoError);
    });
}

// The first render, with raw factors 2 at half size, writes 49 lines: one header, 47 param lines
// and one output line. The instance's second render, in place, adds nothing, so the last line
// still describes the first render's new frame.
TEST(PremiereGpuFilter, DebugLinesOncePerInstance)
{
    InFreshProcessWithGpu([](host::GpuDevice& gpu) {
        Premiere pr({{&gpu}});
        pr.fx->SetDownsample({1, 2}, {1, 2});
        pr.fx->SetTimeSeconds(0.5);
        const host::Image input = Layer(64, 48);
        PremiereFrameSetup two;
        two.rawDownsampleX = two.rawDownsampleY = 2.0f;
        host::Image out;
        host::PremiereGpuFilter a(*pr.gpu, *pr.fx, 0);
        ASSERT_EQ(a.Create(), suiteError_NoError);
        ASSERT_EQ(a.Render(input, nullptr, two, &out), suiteError_NoError);
        PremiereFrameSetup inPlace;
        inPlace.output = Output::Input;
        ASSERT_EQ(a.Render(input, nullptr, inPlace, &out), suiteError_NoError);
        const std::string log = platform::SettingsDir() + "/debug.log";
        std::vector<std::string> lines = LinesOf(Slurp(log));
        ASSERT_EQ(lines.size(), 49u);
        EXPECT_EQ(lines[0], "premiere gpu: framework 2 device 0 format " +
                                     [] {
                                         char hex[16];
                                         // The pixel format is written as eight hex digits.
                                         std::snprintf(hex, sizeof hex, "%08x", PrPixelFormat_GPU_BGRA_4444_32f);
                                         return std::string(hex);
                                     }() +
                                     " frame 32x24 render 64x48 ds 0.5,0.5 (raw 2,2) par 1 clip 127008000000 "
                                     "seq 127008000000");
        EXPECT_TRUE(lines[1].rfind("  param  1 type 0", 0) == 0);     // the header: no value
        EXPECT_TRUE(lines[2].rfind("  param  2 type 3  int 0", 0) == 0); // Preset, 0-based
        EXPECT_TRUE(lines[5].rfind("  param  5 type 6  int ", 0) == 0 &&
                     lines[5].find("f64 10  ") != std::string::npos); // Amount
        EXPECT_TRUE(lines[4].find("point 0.5,0.5") != std::string::npos); // Centre
        EXPECT_TRUE(lines[47].rfind("  param 47 type 7  int 0", 0) == 0);
        EXPECT_EQ(lines[48], "premiere gpu: out frame none, new frame, input origin 0,0");

        // A second instance writes its own three, this time given the input.
        host::PremiereGpuFilter b(*pr.gpu, *pr.fx, 0);
        ASSERT_EQ(b.Create(), suiteError_NoError);
        ASSERT_EQ(b.Render(input, nullptr, inPlace, &out), suiteError_NoError);
        lines = LinesOf(Slurp(log));
        ASSERT_EQ(lines.size(), 98u);
        EXPECT_TRUE(lines[49].rfind("premiere gpu: framework 2 device 0 ", 0) == 0);
        EXPECT_EQ(lines[97], "premiere gpu: out frame given (the input), in place, input origin 0,0");
    });
}

} // namespace
} // namespace prismatte::test
