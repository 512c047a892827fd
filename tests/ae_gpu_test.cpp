// After Effects' GPU path through the loaded module, on the host's OpenCL
// device: device set-up and set-down, the GPU smart render, and agreement
// with the CPU smart render.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effect/render_worlds.h"
#include "effect/params.h"
#include "gpu_support/cases.h"
#include "support/fresh_process.h"
#include "support/gpu_host.h"
#include "support/loaded_module.h"

namespace prismatte::test {
namespace {

using host::GpuDevice;
using host::HostSuite;
using host::Image;
using host::Instance;

// The same kernels on the same device compute the same value for a pixel
// whatever part of the frame it is rendered in.
constexpr float kPartTolerance = 0.0f;
constexpr A_long kNoGpuFlags = PF_OutFlag2_SUPPORTS_SMART_RENDER; // what set-up must overwrite or keep

// Straight RGBA with structure in every channel and some transparency.
std::vector<float> Picture(int w, int h, int seed = 0)
{
    std::vector<float> v(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = &v[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = static_cast<float>((x + seed) % w) / static_cast<float>(w);
            p[1] = static_cast<float>(y) / static_cast<float>(h);
            p[2] = ((x / 5 + y / 3 + seed) % 2) ? 0.95f : 0.05f;
            p[3] = x < w / 5 ? 0.5f : 1.0f;
        }
    return v;
}

Image MakeImage(int w, int h, int seed = 0)
{
    std::vector<float> rgba = Picture(w, h, seed);
    return host::ImageFromRgba(PF_PixelFormat_ARGB128, w, h, rgba.data(), false);
}

// An instance on the host's device, set up for OpenCL.
std::unique_ptr<Instance> GpuInstance(GpuDevice* gpu)
{
    auto fx = SetUpInstance();
    fx->SetGpuDevice(gpu);
    EXPECT_EQ(fx->GpuDeviceSetup(), PF_Err_NONE);
    return fx;
}

// Every suite acquired was released again.
::testing::AssertionResult Balanced(const host::HostLog& log)
{
    std::vector<std::string> acquired = log.suitesAcquired, released = log.suitesReleased;
    std::sort(acquired.begin(), acquired.end());
    std::sort(released.begin(), released.end());
    if (acquired == released)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << acquired.size() << " acquired, " << released.size() << " released";
}

// Max and mean absolute difference of two float images; names the worst value.
::testing::AssertionResult Agree(const Image& got, const Image& want)
{
    if (got.width() != want.width() || got.height() != want.height())
        return ::testing::AssertionFailure() << "size " << got.width() << "x" << got.height() << " vs "
                                             << want.width() << "x" << want.height();
    const std::vector<float> a = host::ImageToRgba(got, true), b = host::ImageToRgba(want, true);
    double sum = 0;
    float worst = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const float d = std::isnan(a[i]) ? INFINITY : std::fabs(a[i] - b[i]);
        sum += d;
        if (!(d <= worst)) {
            worst = d;
            at = i;
        }
    }
    const double mean = a.empty() ? 0 : sum / static_cast<double>(a.size());
    if (worst <= kGpuMaxTolerance && mean <= kGpuMeanTolerance)
        return ::testing::AssertionSuccess();
    const std::size_t px = at / 4;
    return ::testing::AssertionFailure()
           << "max " << worst << " at (" << px % got.width() << ", " << px / got.width() << ", channel "
           << "RGBA"[at % 4] << ") got " << a[at] << " want " << b[at] << "; mean " << mean;
}

// The module reads the render log's path once per process: a fresh process
// with a log of its own, which no other test process writes.
TEST(AeGpu, RenderLogLineCarriesFrameworkAndResult)
{
    InFreshProcess([] {
        TempDir dir;
        const std::string path = dir.path() + "/render.log";
        setenv("MORU_PRISMATTE_LOG", path.c_str(), 1);
        PRISMATTE_REQUIRE_HOST_GPU(gpu);
        auto fx = GpuInstance(gpu);
        fx->Options().randomTiles = false; // one render, one line
        Image input = MakeImage(12, 9);
        fx->SetLayers(&input, nullptr);
        Image out;
        ASSERT_EQ(fx->Render(&out), PF_Err_NONE);
        fx->Faults().inputPixelsNull = true;
        fx->Faults().createGpuWorldError = 77;
        host::PreRenderResult pre;
        ASSERT_EQ(fx->PreRender(&pre), PF_Err_NONE);
        EXPECT_EQ(fx->SmartRender(&out, true), 77);
        fx->Faults().createGpuWorldError = 0;
        fx->Faults().createGpuWorldNull = true; // success without a world: refused, not dereferenced
        ASSERT_EQ(fx->PreRender(&pre), PF_Err_NONE);
        EXPECT_EQ(fx->SmartRender(&out, true), PF_Err_INTERNAL_STRUCT_DAMAGED);
        EXPECT_EQ(Slurp(path), "gpu 1 err=0\ngpu 1 err=77\ngpu 1 err=512\n");
    });
}

TEST(AeGpu, SetupOnlyForOpenClHere)
{
    PRISMATTE_REQUIRE_HOST_GPU(gpu);
    struct Row {
        PF_GPU_Framework framework;
        PF_Err err;
    };
    for (Row r : {Row{PF_GPU_Framework_CUDA, PF_Err_INTERNAL_STRUCT_DAMAGED},
                  Row{PF_GPU_Framework_DIRECTX, PF_Err_INTERNAL_STRUCT_DAMAGED},
                  Row{PF_GPU_Framework_NONE, PF_Err_INTERNAL_STRUCT_DAMAGED},
                  Row{5, PF_Err_INTERNAL_STRUCT_DAMAGED}, Row{PF_GPU_Framework_OPENCL, PF_Err_NONE}}) {
        auto fx = SetUpInstance();
        fx->SetGpuDevice(gpu, r.framework);
        fx->OutData().out_flags2 = kNoGpuFlags;
        EXPECT_EQ(fx->GpuDeviceSetup(), r.err) << r.framework;
        if (r.err) {
            EXPECT_EQ(fx->OutData().out_flags2, kNoGpuFlags) << r.framework;
            EXPECT_EQ(fx->GpuData(), nullptr);
            EXPECT_EQ(fx->Log().handlesCreated, 0);
        } else {
            EXPECT_EQ(fx->OutData().out_flags2, 0x2000000);
            ASSERT_NE(fx->GpuData(), nullptr);
            // The handle's 8-byte block holds the engine pointer.
            auto handle = static_cast<PF_Handle>(const_cast<void*>(fx->GpuData()));
            EXPECT_NE(*static_cast<void**>(*handle), nullptr);
            EXPECT_EQ(fx->Log().handlesCreated, 1);
        }
        EXPECT_TRUE(Balanced(fx->Log()));
    }
}

TEST(AeGpu, SetupFailures)
{
    PRISMATTE_REQUIRE_HOST_GPU(gpu);
    {
        auto fx = SetUpInstance();
        fx->SetGpuDevice(gpu);
        fx->Faults().newHandleFails = true;
        fx->OutData().out_flags2 = kNoGpuFlags;
        EXPECT_EQ(fx->GpuDeviceSetup(), PF_Err_OUT_OF_MEMORY);
        EXPECT_EQ(fx->OutData().out_flags2, kNoGpuFlags);
        EXPECT_EQ(fx->GpuData(), nullptr);
    }
    {
        auto fx = SetUpInstance();
        fx->SetGpuDevice(gpu);
        fx->Faults().gpuDeviceInfoError = 42;
        EXPECT_EQ(fx->GpuDeviceSetup(), 42);
        EXPECT_TRUE(Balanced(fx->Log()));
    }
    for (HostSuite missing : {HostSuite::GpuDevice, HostSuite::Handle}) {
        auto fx = SetUpInstance();
        fx->SetGpuDevice(gpu);
        fx->Withhold(missing);
        fx->OutData().out_flags = 0;
        EXPECT_EQ(fx->GpuDeviceSetup(), A_Err_MISSING_SUITE);
        EXPECT_TRUE(fx->OutData().out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE);
        EXPECT_STREQ(fx->OutData().return_msg, "Not able to acquire AEFX Suite.");
        EXPECT_TRUE(Balanced(fx->Log()));
    }
}

TEST(AeGpu, SetdownDisposesTheHandleAndANullOneTouchesNothing)
{
    PRISMATTE_REQUIRE_HOST_GPU(gpu);
    auto fx = GpuInstance(gpu);
    ASSERT_NE(fx->GpuData(), nullptr);
    EXPECT_EQ(fx->GpuDeviceSetdown(), PF_Err_NONE);
    EXPECT_EQ(fx->Log().handlesDisposed, 1);
    EXPECT_TRUE(Balanced(fx->Log()));

    const std::size_t acquired = fx->Log().suitesAcquired.size();
    EXPECT_EQ(fx->GpuData(), nullptr);
    EXPECT_EQ(fx->GpuDeviceSetdown(), PF_Err_NONE);
    EXPECT_EQ(fx->Log().suitesAcquired.size(), acquired);
    EXPECT_EQ(fx->Log().handlesDisposed, 1);
}

// Set-down without the handle suite: the effect cannot dispose of the handle,
// so the host keeps it, and it must not point at the engine just destroyed.
TEST(AeGpu, SetdownWithoutTheHandleSuiteLeavesNoEngineBehindInTheHandle)
{
    PRISMATTE_REQUIRE_HOST_GPU(gpu);
    auto fx = GpuInstance(gpu);
    const void* gpuData = fx->GpuData();
    ASSERT_NE(gpuData, nullptr);
    auto handle = static_cast<PF_Handle>(const_cast<void*>(gpuData));
    fx->Withhold(HostSuite::Handle);
    EXPECT_EQ(fx->GpuDeviceSetdown(), A_Err_MISSING_SUITE);
    ASSERT_EQ(fx->GpuData(), gpuData);
    ASSERT_EQ(*static_cast<void**>(*handle), nullptr) << "the handle still names the destroyed engine";

    // A render with that handle is refused, and a set-down with the suite
    // back disposes of the handle.
    Image input = MakeImage(8, 8);
    fx->SetLayers(&input, nullptr);
    Image out;
    EXPECT_EQ(fx->Render(&out), PF_Err_INTERNAL_STRUCT_DAMAGED);
    fx->Withhold(HostSuite::Handle, false);
    EXPECT_EQ(fx->GpuDeviceSetdown(), PF_Err_NONE);
    EXPECT_EQ(fx->GpuData(), nullptr);
    EXPECT_EQ(fx->Log().handlesDisposed, 1);
}

TEST(AeGpu, RenderWithoutAHandleIs512BeforeAnySuite)
{
    auto fx = SetUpInstance();
    Image input = MakeImage(8, 8);
    fx->SetLayers(&input, nullptr);
    host::PreRenderResult pre;
    ASSERT_EQ(fx->PreRender(&pre), PF_Err_NONE);
    const std::size_t acquired = fx->Log().suitesAcquired.size();
    Image out;
    EXPECT_EQ(fx->SmartRender(&out, true), PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_EQ(fx->Log().suitesAcquired.size(), acquired);
    EXPECT_EQ(fx->Log().pixelCheckins, std::vector<A_long>{0});
}

// Without an input every fetch is transparent and the glow adds nothing; the
// worlds made for the render are exactly the substitute input and the scratch.
TEST(AeGpu, RenderWithoutInputWritesTransparentAndDisposesItsWorlds)
{
    PRISMATTE_REQUIRE_HOST_GPU(gpu);
    for (double glow : {0.0, 40.0}) {
        auto fx = GpuInstance(gpu);
        Image input = MakeImage(21, 13);
        fx->SetLayers(&input, nullptr);
        fx->SetPixelAspect({3, 2});
        fx->InData().field = PF_Field_UPPER;
        SetFloat(*fx, kParamGlowAmount, glow);
        fx->Faults().inputPixelsNull = true;
        host::PreRenderResult pre;
        ASSERT_EQ(fx->PreRender(&pre), PF_Err_NONE);
        Image out;
        ASSERT_EQ(fx->SmartRender(&out, true), PF_Err_NONE);
        ASSERT_FALSE(out.empty());
        for (float v : host::ImageToRgba(out, true))
            ASSERT_EQ(v, 0.0f) << "glow " << glow;

        // With the glow: the scratch and the glow window, both the output
        // grown by the glow's reach on every side.
        const auto& made = fx->Log().gpuWorldsCreated;
        ASSERT_EQ(made.size(), glow > 0 ? 3u : 1u);
        EXPECT_EQ(made[0].width, 1);
        EXPECT_EQ(made[0].height, 1);
        EXPECT_TRUE(made[0].cleared);
        const A_long taps = static_cast<const FrameInfo*>(fx->PreRenderData())->params.glowTaps;
        for (std::size_t k = 1; k < made.size(); ++k) {
            EXPECT_EQ(made[k].width, out.width() + 2 * taps);
            EXPECT_EQ(made[k].height, out.height() + 2 * taps);
            EXPECT_FALSE(made[k].cleared);
        }
        for (const auto& w : made) {
            EXPECT_EQ(w.format, PF_PixelFormat_GPU_BGRA128);
            EXPECT_EQ(w.field, PF_Field_UPPER);
            EXPECT_EQ(w.par.num, 3);
            EXPECT_EQ(w.par.den, 2u);
        }
        EXPECT_EQ(fx->Log().gpuWorldsDisposed, static_cast<int>(made.size()));
        EXPECT_TRUE(Balanced(fx->Log()));
    }
}

// The glow's worlds: none without glow; with it, a scratch the size of the
// glow window, and a world for the window itself only when it is larger than
// the output (Repeat Edges keeps the window inside the 19 x 11 layer).
TEST(AeGpu, GlowWorldsCoverTheGlowWindow)
{
    PRISMATTE_REQUIRE_HOST_GPU(gpu);
    struct Row {
        double glow;
        bool repeat;
        PF_LRect request;
        std::size_t worlds;
        A_long width, height;
    };
    for (Row r : {Row{0, false, {2, 3, 15, 10}, 0, 0, 0}, Row{40, true, {2, 3, 15, 10}, 2, 19, 11},
                  Row{40, true, {0, 0, 19, 11}, 1, 19, 11}}) {
        auto fx = GpuInstance(gpu);
        Image input = MakeImage(19, 11);
        fx->SetLayers(&input, nullptr);
        SetFloat(*fx, kParamGlowAmount, r.glow);
        SetCheckbox(*fx, kParamRepeatEdges, r.repeat);
        host::PreRenderResult pre;
        ASSERT_EQ(fx->PreRender(r.request, &pre), PF_Err_NONE);
        Image out;
        ASSERT_EQ(fx->SmartRender(&out, true), PF_Err_NONE);
        const auto& made = fx->Log().gpuWorldsCreated;
        ASSERT_EQ(made.size(), r.worlds);
        for (const auto& w : made) {
            EXPECT_EQ(w.width, r.width);
            EXPECT_EQ(w.height, r.height);
        }
        EXPECT_EQ(fx->Log().gpuWorldsDisposed, static_cast<int>(r.worlds));
    }
}

// A map asked for but not delivered, or delivered as an empty world, renders
// as no map at all: not as the input world read as a map, and not by reading
// around a world that has no pixel.
TEST(AeGpu, AMissingOrEmptyMapWorldIsNoMap)
{
    PRISMATTE_REQUIRE_HOST_GPU(gpu);
    Image input = MakeImage(24, 16);
    Image map = host::ImageFromRgba(PF_PixelFormat_ARGB128, 6, 4, std::vector<float>(6 * 4 * 4, 0.0f).data(), true);
    auto render = [&](const Image* m, bool mapNull, int empty) {
        auto fx = GpuInstance(gpu);
        fx->SetLayers(&input, m);
        SetFloat(*fx, kParamAmount, 30);
        fx->Faults().mapPixelsNull = mapNull;
        fx->Faults().mapWorldEmpty = empty;
        Image out;
        EXPECT_EQ(fx->Render(&out), PF_Err_NONE);
        return out;
    };
    const Image noMap = render(nullptr, false, 0);
    const Image withMap = render(&map, false, 0);
    EXPECT_FALSE(Agree(withMap, noMap)) << "the black map should have stopped the split";
    EXPECT_EQ(host::ImageToRgba(render(&map, true, 0), true), host::ImageToRgba(noMap, true)) << "no map world";
    EXPECT_EQ(host::ImageToRgba(render(&map, false, 1), true), host::ImageToRgba(noMap, true)) << "0 wide";
    EXPECT_EQ(host::ImageToRgba(render(&map, false, 2), true), host::ImageToRgba(noMap, true)) << "0 high";
}

TEST(AeGpu, MissingGpuSuiteInRender)
{
    PRISMATTE_REQUIRE_HOST_GPU(gpu);
    auto fx = GpuInstance(gpu);
    Image input = MakeImage(8, 8);
    fx->SetLayers(&input, nullptr);
    fx->Withhold(HostSuite::GpuDevice);
    fx->OutData().out_flags = 0;
    Image out;
    EXPECT_EQ(fx->Render(&out), A_Err_MISSING_SUITE);
    EXPECT_TRUE(fx->OutData().out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE);
    EXPECT_STREQ(fx->OutData().return_msg, "Not able to acquire AEFX Suite.");
    EXPECT_EQ(fx->Log().pixelCheckins, std::vector<A_long>{0});
}

TEST(AeGpu, WorldFailuresAreReturnedAndNothingLeaks)
{
    PRISMATTE_REQUIRE_HOST_GPU(gpu);
    const int live = gpu->LiveBuffers();
    {
        auto fx = GpuInstance(gpu);
        Image input = MakeImage(8, 8);
        fx->SetLayers(&input, nullptr);
        SetFloat(*fx, kParamGlowAmount, 50);
        fx->Faults().createGpuWorldError = 31;
        Image out;
        EXPECT_EQ(fx->Render(&out), 31);
        fx->Faults().createGpuWorldError = 0;
        fx->Faults().createGpuWorldNull = true; // a scratch world reported made but not given
        EXPECT_EQ(fx->Render(&out), PF_Err_INTERNAL_STRUCT_DAMAGED);
        fx->Faults().createGpuWorldNull = false;
        fx->Faults().gpuDeviceInfoError = 32;
        EXPECT_EQ(fx->Render(&out), 32);
        EXPECT_EQ(fx->Log().gpuWorldsDisposed, 0);
        EXPECT_TRUE(Balanced(fx->Log()));
    }
    EXPECT_EQ(gpu->LiveBuffers(), live);
}

// Parts of the frame against the whole frame on the GPU: the glow at a part's
// edge sees the fringe beyond it, as in the whole frame.
TEST(AeGpu, PartsOfTheFrameAgreeWithTheWholeFrame)
{
    PRISMATTE_REQUIRE_HOST_GPU(gpu);
    struct Look {
        const char* name;
        double amount, glow, glowSize;
        bool repeat;
        bool map;
    };
    const Look looks[] = {
        {"glow", 12, 80, 10, false, false},
        {"glow, Repeat Edges, map", 12, 80, 10, true, true},
        {"small split, wide glow", 1, 80, 40, false, false},
        {"no glow", 12, 0, 10, false, false},
        {"no glow, Repeat Edges", 12, 0, 10, true, false},
    };
    Image input = MakeImage(96, 64);
    Image map = MakeImage(23, 17, 3);
    std::mt19937 rng(1216);
    for (const Look& look : looks) {
        SCOPED_TRACE(look.name);
        auto fx = GpuInstance(gpu);
        fx->SetLayers(&input, look.map ? &map : nullptr);
        SetFloat(*fx, kParamAmount, look.amount);
        SetFloat(*fx, kParamGlowAmount, look.glow);
        SetFloat(*fx, kParamGlowSize, look.glowSize);
        SetCheckbox(*fx, kParamRepeatEdges, look.repeat);

        host::PreRenderResult pre;
        ASSERT_EQ(fx->PreRender(PF_LRect{-1000, -1000, 1000, 1000}, &pre), PF_Err_NONE);
        const PF_LRect all = pre.output.max_result_rect;
        Image whole;
        ASSERT_EQ(fx->SmartRender(&whole, true), PF_Err_NONE);
        ASSERT_EQ(whole.width(), all.right - all.left);

        std::vector<PF_LRect> parts = {{0, 0, 96, 64}, {0, 0, 48, 64}};
        std::uniform_int_distribution<A_long> x(all.left, all.right - 1), y(all.top, all.bottom - 1);
        for (int k = 0; k < 6; ++k) {
            A_long x0 = x(rng), x1 = x(rng), y0 = y(rng), y1 = y(rng);
            parts.push_back({std::min(x0, x1), std::min(y0, y1), std::max(x0, x1) + 1, std::max(y0, y1) + 1});
        }
        const std::vector<float> wholeRgba = host::ImageToRgba(whole, true);
        for (const PF_LRect& part : parts) {
            ASSERT_EQ(fx->PreRender(part, &pre), PF_Err_NONE);
            Image out;
            ASSERT_EQ(fx->SmartRender(&out, true), PF_Err_NONE);
            const PF_LRect got = pre.output.result_rect;
            ASSERT_TRUE(got.left == part.left && got.top == part.top && got.right == part.right &&
                        got.bottom == part.bottom);
            const std::vector<float> rgba = host::ImageToRgba(out, true);
            float worst = 0;
            for (A_long row = got.top; row < got.bottom; ++row)
                for (A_long col = got.left; col < got.right; ++col)
                    for (int c = 0; c < 4; ++c) {
                        const float a = rgba[((row - got.top) * out.width() + (col - got.left)) * 4 + c];
                        const float b = wholeRgba[((row - all.top) * whole.width() + (col - all.left)) * 4 + c];
                        worst = std::max(worst, std::isnan(a) ? INFINITY : std::fabs(a - b));
                    }
            EXPECT_LE(worst, kPartTolerance) << "part (" << part.left << "," << part.top << "," << part.right
                                             << "," << part.bottom << ")";
        }
    }
}

// The GPU smart render against the CPU smart render of the same frame.
TEST(AeGpu, AgreesWithTheCpuRender)
{
    PRISMATTE_REQUIRE_HOST_GPU(gpu);
    struct Look {
        const char* name;
        int preset;         // popup value, 1 = none
        double glow;        // percent
        bool map;
        PF_RationalScale downsample, par;
        bool repeat;
        PF_LRect request;   // empty: the whole layer
        double amount;      // pixels; 0 leaves the preset's
    };
    const Look looks[] = {
        {"default controls", 1, 0, false, {1, 1}, {1, 1}, false, {}, 0},
        {"Prism with glow", 4, 60, false, {1, 1}, {1, 1}, false, {}, 0},
        {"Glitch Hit, part of the frame", 6, 0, false, {1, 1}, {1, 1}, false, {5, 4, 40, 27}, 0},
        // A small split needs little margin: input and map worlds start inside the layer.
        {"small split, part of the frame, map and glow", 1, 30, true, {1, 1}, {1, 1}, false, {30, 20, 45, 33}, 1.5},
        {"Cheap Lens, luminance map", 3, 25, true, {1, 1}, {1, 1}, false, {}, 0},
        {"Anamorphic Lens at half resolution, Repeat Edges", 7, 0, true, {1, 2}, {4, 3}, true, {}, 0},
    };
    Image input = MakeImage(53, 37);
    Image map = MakeImage(17, 11, 5);
    for (const Look& look : looks) {
        Image cpu, onGpu;
        for (bool useGpu : {false, true}) {
            auto fx = useGpu ? GpuInstance(gpu) : SetUpInstance();
            fx->SetLayers(&input, look.map ? &map : nullptr);
            fx->SetDownsample(look.downsample, look.downsample);
            fx->SetPixelAspect(look.par);
            if (look.preset > 1) {
                PF_ParamDef v = fx->Value(kParamPreset);
                v.u.pd.value = look.preset;
                ASSERT_EQ(fx->ChangeValue(kParamPreset, v), PF_Err_NONE);
            }
            SetFloat(*fx, kParamGlowAmount, look.glow);
            if (look.amount > 0)
                SetFloat(*fx, kParamAmount, look.amount);
            SetCheckbox(*fx, kParamRepeatEdges, look.repeat);
            Image& out = useGpu ? onGpu : cpu;
            if (look.request.right > look.request.left) {
                host::PreRenderResult pre;
                ASSERT_EQ(fx->PreRender(look.request, &pre), PF_Err_NONE) << look.name;
                ASSERT_EQ(fx->SmartRender(&out, useGpu), PF_Err_NONE) << look.name;
                EXPECT_EQ(out.def().origin_x, look.request.left);
            } else {
                ASSERT_EQ(fx->Render(&out), PF_Err_NONE) << look.name;
            }
        }
        EXPECT_TRUE(Agree(onGpu, cpu)) << look.name;
    }
}

} // namespace
} // namespace prismatte::test
