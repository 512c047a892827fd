// Pre-render margins and the render dispatch, through the loaded module.
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "effect/render_worlds.h"
#include "effect/params.h"
#include "support/fake_host.h"
#include "support/loaded_module.h"

namespace prismatte::test {
namespace {

using host::HostApp;
using host::HostSuite;
using host::Image;
using host::Instance;

// Compares the four edges one by one, for use as a gtest predicate.
bool RectEq(const PF_LRect& a, const PF_LRect& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Formats a rectangle as (left,top,right,bottom) for failure messages.
std::string Str(const PF_LRect& r)
{
    return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom) + ")";
}

// Straight RGBA of a picture with structure in every channel and some
// transparency, so any misplaced or misconverted pixel shows.
std::vector<float> Picture(int w, int h, bool opaque = false)
{
    // Red rises with x and green with y, blue alternates 0.1 and 0.9 in 4×4 squares, and the left
    // quarter has alpha 0.5 unless opaque is set.
    std::vector<float> v(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = &v[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = static_cast<float>(x) / static_cast<float>(w);
            p[1] = static_cast<float>(y) / static_cast<float>(h);
            p[2] = ((x / 4 + y / 4) % 2) ? 0.9f : 0.1f;
            p[3] = opaque ? 1.0f : (x < w / 4 ? 0.5f : 1.0f);
        }
    return v;
}

Image MakeImage(PF_PixelFormat format, int w, int h, bool opaque = false)
{
    std::vector<float> rgba = Picture(w, h, opaque);
    return host::ImageFromRgba(format, w, h, rgba.data(), false);
}

// Reads the FrameInfo the effect stored as pre-render data in its last PreRender call.
const FrameInfo& Frame(const Instance& fx) { return *static_cast<const FrameInfo*>(fx.PreRenderData()); }

// ---------------------------------------------------------------------------
// Pre-render

// The margins by hand from the formulas: input e = ceil((6 A + |D| 0.3 d 1.2)
// ds / min(1, par)) + 2 with d the full-resolution diagonal in square space;
// output pad = ceil(ds (A + |D| 0.3 R) / min(1, par)) + 2 with R the distance
// from the centre to the farthest frame corner in square space (1/invRadius).
TEST(SmartPreRender, MarginsTable)
{
    // Each row gives the full-resolution layer size, the controls, downsample and pixel aspect,
    // and the request, along with the expected input checkout rect, maximum and actual result
    // rects, and inverse radius.
    struct Row {
        const char* what;
        int width, height;    // full resolution
        double amount, distortion;
        PF_RationalScale ds, par;
        host::RefSize refSize;
        PF_LRect request, input, maxResult, result;
        float invRadius;
    };
    const Row rows[] = {
        // e = 2, pad = 2
        {"amount 0", 64, 48, 0, 0, {1, 1}, {1, 1}, host::RefSize::Always, {0, 0, 64, 48}, {-2, -2, 66, 50},
         {-2, -2, 66, 50}, {0, 0, 64, 48}, 1.0f / 40.0f},
        // e = 60 + 2, pad = 10 + 2
        {"amount 10", 64, 48, 10, 0, {1, 1}, {1, 1}, host::RefSize::Always, {0, 0, 64, 48}, {-62, -62, 126, 110},
         {-12, -12, 76, 60}, {0, 0, 64, 48}, 1.0f / 40.0f},
        // e = 30 + 2, pad = 5 + 2
        {"amount 10, half", 64, 48, 10, 0, {1, 2}, {1, 1}, host::RefSize::Always, {0, 0, 32, 24}, {-32, -32, 64, 56},
         {-7, -7, 39, 31}, {0, 0, 32, 24}, 1.0f / 40.0f},
        // e = 60 / 0.5 + 2, pad = 10 / 0.5 + 2; the centre (16, 24) in square space
        {"pixel aspect 1/2", 64, 48, 10, 0, {1, 1}, {1, 2}, host::RefSize::Always, {0, 0, 64, 48},
         {-122, -122, 186, 170}, {-22, -22, 86, 70}, {0, 0, 64, 48}, 1.0f / std::sqrt(832.0f)},
        // e = ceil(0.09 * 80 * 1.2) + 2 = 11, pad = ceil(0.09 * 40) + 2 = 6
        {"distortion 30 %", 64, 48, 0, 30, {1, 1}, {1, 1}, host::RefSize::Always, {0, 0, 64, 48},
         {-11, -11, 75, 59}, {-6, -6, 70, 54}, {0, 0, 64, 48}, 1.0f / 40.0f},
        // e = ceil(8.64 / 2) + 2 = 7, pad = ceil(3.6 / 2) + 2 = 4; a part of the layer
        {"distortion, half, part", 64, 48, 0, 30, {1, 2}, {1, 1}, host::RefSize::Always, {4, 4, 12, 10},
         {-3, -3, 19, 17}, {-4, -4, 36, 28}, {4, 4, 12, 10}, 1.0f / 40.0f},
        // 63 x 47 at half is 32 x 24; with the reference size the frame is
        // 63 x 47 around the centre (31.5, 23.5): R = sqrt(31.5^2 + 23.5^2)
        {"reference size", 63, 47, 0, 30, {1, 2}, {1, 1}, host::RefSize::Always, {0, 0, 32, 24}, {-7, -7, 39, 31},
         {-4, -4, 36, 28}, {0, 0, 32, 24}, 1.0f / std::sqrt(1544.5f)},
        // without it the frame is the maximum result at full resolution, 64 x 48:
        // R = sqrt(32.5^2 + 24.5^2)
        {"no reference size", 63, 47, 0, 30, {1, 2}, {1, 1}, host::RefSize::Never, {0, 0, 32, 24},
         {-7, -7, 39, 31}, {-4, -4, 36, 28}, {0, 0, 32, 24}, 1.0f / std::sqrt(1656.5f)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts on a fresh instance, so controls from the previous row do not carry
        // over.
        auto fx = SetUpInstance();
        fx->Options().refSize = r.refSize;
        Image input = MakeImage(PF_PixelFormat_ARGB32, r.width, r.height);
        fx->SetLayers(&input, nullptr);
        fx->SetDownsample(r.ds, r.ds);
        fx->SetPixelAspect(r.par);
        SetFloat(*fx, kParamAmount, r.amount);
        // The lens checkbox is on exactly when the row has a distortion.
        SetCheckbox(*fx, kParamLensOn, r.distortion != 0);
        SetFloat(*fx, kParamDistortion, r.distortion);
        host::PreRenderResult pre;
        ASSERT_EQ(fx->PreRender(r.request, &pre), PF_Err_NONE);

        const auto& in = fx->Log().layerCheckouts.at(0);
        EXPECT_EQ(in.index, kParamInput);
        EXPECT_EQ(in.id, 0);
        // ref_width is reported only when the host is set to always give a reference size.
        EXPECT_EQ(in.result.ref_width, r.refSize == host::RefSize::Always ? r.width : 0);
        // For amount 10 at full resolution e is 62, so the request (0,0,64,48) grows to
        // (-62,-62,126,110).
        EXPECT_PRED2(RectEq, in.request.rect, r.input) << Str(in.request.rect);
        // The maximum result grows by pad around the layer; amount 10 gives 12 and
        // (-12,-12,76,60). In every row the result equals the request.
        EXPECT_PRED2(RectEq, pre.output.max_result_rect, r.maxResult) << Str(pre.output.max_result_rect);
        EXPECT_PRED2(RectEq, pre.output.result_rect, r.result) << Str(pre.output.result_rect);
        // The tolerance is one part in a million of the expected value.
        EXPECT_NEAR(Frame(*fx).params.invRadius, r.invRadius, r.invRadius * 1e-6f);
        EXPECT_TRUE(pre.output.flags & PF_RenderOutputFlag_GPU_RENDER_POSSIBLE);
        // The frame's layer rectangle is the input's maximum result as the host reported it.
        EXPECT_PRED2(RectEq, Frame(*fx).layerRect, in.result.max_result_rect);
    }
}

TEST(SmartPreRender, RepeatEdgesKeepsTheOutputInsideTheLayer)
{
    auto fx = SetUpInstance();
    Image input = MakeImage(PF_PixelFormat_ARGB32, 64, 48);
    fx->SetLayers(&input, nullptr);
    SetCheckbox(*fx, kParamRepeatEdges, true);
    host::PreRenderResult pre;
    // The request reaches far beyond the layer on every side. With Repeat Edges the output is held
    // to the layer's own rectangle; without it, it reaches 12 pixels past each edge.
    ASSERT_EQ(fx->PreRender(PF_LRect{-40, -40, 100, 100}, &pre), PF_Err_NONE);
    EXPECT_PRED2(RectEq, pre.output.max_result_rect, (PF_LRect{0, 0, 64, 48}));
    EXPECT_PRED2(RectEq, pre.output.result_rect, (PF_LRect{0, 0, 64, 48}));

    SetCheckbox(*fx, kParamRepeatEdges, false);
    ASSERT_EQ(fx->PreRender(PF_LRect{-40, -40, 100, 100}, &pre), PF_Err_NONE);
    EXPECT_PRED2(RectEq, pre.output.max_result_rect, (PF_LRect{-12, -12, 76, 60}));
    EXPECT_PRED2(RectEq, pre.output.result_rect, (PF_LRect{-12, -12, 76, 60}));
}

TEST(SmartPreRender, GlowAndLookWidenTheMarginsAndSetTheFrameSpace)
{
    auto fx = SetUpInstance();
    Image input = MakeImage(PF_PixelFormat_ARGB32, 64, 48);
    fx->SetLayers(&input, nullptr);
    // With a pixel aspect of 2, min(1, par) is 1, so the margins stay as they would at square
    // pixels while the square-space scales change.
    fx->SetPixelAspect({2, 1});
    SetFloat(*fx, kParamGlowAmount, 50); // Glow Size 20: 30 taps
    SetCheckbox(*fx, kParamInvertMap, true);
    host::PreRenderResult pre;
    ASSERT_EQ(fx->PreRender(&pre), PF_Err_NONE);
    const KParams& p = Frame(*fx).params;
    EXPECT_EQ(p.glowTaps, 30);
    // The glow's fringe around the request needs input as far again.
    EXPECT_PRED2(RectEq, fx->Log().layerCheckouts.at(0).request.rect, (PF_LRect{-92, -92, 156, 140}));
    // Both margins grow by the 30 taps: the input by 62 + 30 = 92 and the output pad by 12 + 30 =
    // 42 around the 64×48 layer.
    EXPECT_PRED2(RectEq, pre.output.max_result_rect, (PF_LRect{-42, -42, 106, 90})) << Str(pre.output.max_result_rect);
    EXPECT_EQ(p.sx, 0.5f);
    EXPECT_EQ(p.sy, 1.0f);
    EXPECT_EQ(p.kx, 2.0f);
    EXPECT_EQ(p.ky, 1.0f);
    // These are the first and last pixel columns and the last row of the 64×48 layer.
    EXPECT_EQ(p.minX, 0.0f);
    EXPECT_EQ(p.maxX, 63.0f);
    EXPECT_EQ(p.maxY, 47.0f);
    EXPECT_EQ(p.mapInvert, 1);
    // Repeat Edges is not set here, so repeat stays 0.
    EXPECT_EQ(p.repeat, 0);
    // The centre default (50 %) is a point the host resolves; the look sees
    // the frame of ref_width x ref_height in square space.
    EXPECT_GT(p.invRadius, 0.0f);
}

TEST(SmartPreRender, RequestOutsideTheGrownInputGivesNothing)
{
    auto fx = SetUpInstance();
    Image input = MakeImage(PF_PixelFormat_ARGB32, 64, 48);
    fx->SetLayers(&input, nullptr);
    host::PreRenderResult pre;
    // The request lies far outside even the grown input, so the result rect is empty.
    ASSERT_EQ(fx->PreRender(PF_LRect{500, 500, 600, 600}, &pre), PF_Err_NONE);
    EXPECT_PRED2(RectEq, pre.output.result_rect, (PF_LRect{0, 0, 0, 0}));
}

// A map that fails to check out (out of memory, interrupted) fails the frame:
// rendered without it, the frame would be cached as right. "None" is no error.
TEST(SmartPreRender, AmountMapModesAndAFailingMapCheckout)
{
    struct Row {
        const char* what;
        bool map;
        int channel;
        PF_Err mapError;
        A_long mode;
    };
    // Channel popup values 1 and 2 give map modes 1 and 2, and with no map layer the mode is 0.
    // The last two rows make the map checkout fail, the last one even with no map chosen.
    for (Row r : {Row{"none", false, 1, 0, 0}, Row{"luminance", true, 1, 0, 1}, Row{"alpha", true, 2, 0, 2},
                  Row{"out of memory", true, 1, PF_Err_OUT_OF_MEMORY, 0},
                  Row{"failed with no map chosen", false, 1, PF_Err_INVALID_INDEX, 0}}) {
        SCOPED_TRACE(r.what);
        auto fx = SetUpInstance();
        Image input = MakeImage(PF_PixelFormat_ARGB32, 64, 48);
        Image map = MakeImage(PF_PixelFormat_ARGB32, 20, 10);
        fx->SetLayers(&input, r.map ? &map : nullptr);
        SetPopup(*fx, kParamMapChannel, r.channel);
        fx->Faults().mapLayerCheckoutError = r.mapError;
        host::PreRenderResult pre;
        // PreRender returns the map checkout's error as its own.
        ASSERT_EQ(fx->PreRender(&pre), r.mapError);
        const auto& mc = fx->Log().layerCheckouts.at(1);
        EXPECT_EQ(mc.index, kParamMapLayer);
        // The map is checked out with id 1000 over a fixed rect from -30000 to 30000 on each side,
        // whatever the request.
        EXPECT_EQ(mc.id, 1000);
        EXPECT_PRED2(RectEq, mc.request.rect, (PF_LRect{-30000, -30000, 30000, 30000}));
        if (r.mapError) {
            EXPECT_NE(pre.output.pre_render_data, nullptr); // the host still owns and frees it
            continue;
        }
        EXPECT_EQ(Frame(*fx).mapMode, r.mode);
        EXPECT_EQ(Frame(*fx).params.mapMode, r.mode);
        // The map rect is the map layer's own 20×10 size, and empty when no map is used.
        EXPECT_PRED2(RectEq, Frame(*fx).mapRect, (r.mode ? PF_LRect{0, 0, 20, 10} : PF_LRect{0, 0, 0, 0}));

        Image out;
        ASSERT_EQ(fx->SmartRender(&out), PF_Err_NONE);
        std::vector<A_long> ids = r.mode ? std::vector<A_long>{0, 1000} : std::vector<A_long>{0};
        // Pixels are checked out input first, then the map, and checked in the other way round;
        // without a map only input id 0 appears.
        EXPECT_EQ(fx->Log().pixelCheckouts, ids);
        EXPECT_EQ(fx->Log().pixelCheckins, (r.mode ? std::vector<A_long>{1000, 0} : std::vector<A_long>{0}));
    }
}

TEST(SmartPreRender, InputCheckoutErrorIsTheResultAndTheRecordIsStillHanded)
{
    auto fx = SetUpInstance();
    Image input = MakeImage(PF_PixelFormat_ARGB32, 16, 16);
    fx->SetLayers(&input, nullptr);
    fx->Faults().inputLayerCheckoutError = PF_Err_OUT_OF_MEMORY;
    host::PreRenderResult pre;
    // The input checkout's error comes back from PreRender, yet the pre-render data and its delete
    // function are already set for the host to free.
    EXPECT_EQ(fx->PreRender(&pre), PF_Err_OUT_OF_MEMORY);
    EXPECT_NE(pre.output.pre_render_data, nullptr);
    EXPECT_NE(pre.output.delete_pre_render_data_func, nullptr);
    // Only the input was checked out: no map checkout follows the failed input.
    EXPECT_EQ(fx->Log().layerCheckouts.size(), 1u);
}

TEST(SmartPreRender, FailingControlsEndItBeforeAnyRecord)
{
    auto fx = SetUpInstance();
    Image input = MakeImage(PF_PixelFormat_ARGB32, 16, 16);
    fx->SetLayers(&input, nullptr);
    // Checking out the mix control fails, which ends PreRender before any pre-render data is made
    // or any layer is checked out.
    fx->Faults().checkoutParamIndex = kParamMix;
    fx->Faults().checkoutParamError = PF_Err_BAD_CALLBACK_PARAM;
    host::PreRenderResult pre;
    EXPECT_EQ(fx->PreRender(&pre), PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_EQ(pre.output.pre_render_data, nullptr);
    EXPECT_TRUE(fx->Log().layerCheckouts.empty());
}

// ---------------------------------------------------------------------------
// Smart render

template <typename Pixel>
void RenderMatchesThePipeline(PF_PixelFormat format)
{
    auto fx = SetUpInstance();
    Image input = MakeImage(format, 40, 30);
    Image map = MakeImage(format, 13, 9);
    fx->SetLayers(&input, &map);
    SetFloat(*fx, kParamAmount, 6);
    SetFloat(*fx, kParamGlowAmount, 40);
    SetFloat(*fx, kParamGlowSize, 4);
    host::PreRenderResult pre;
    ASSERT_EQ(fx->PreRender(&pre), PF_Err_NONE);
    // The frame is copied, so the reference render below uses exactly the parameters PreRender
    // computed.
    FrameInfo frame = Frame(*fx);
    Image out;
    ASSERT_EQ(fx->SmartRender(&out), PF_Err_NONE);
    ASSERT_EQ(out.width(), 40);
    ASSERT_EQ(out.height(), 30);

    Image expected(format, 40, 30);
    {
        FakeHost fake;
        // The reference renders from copies of the layers, on a separate FakeHost.
        Image in = input, mp = map;
        ASSERT_EQ(RenderCpu<Pixel>(&fake.in, &fake.out, frame, &in.def(), &mp.def(), &expected.def()), PF_Err_NONE);
    }
    for (int y = 0; y < 30; ++y)
        ASSERT_EQ(std::memcmp(out.Row(y), expected.Row(y), 40 * sizeof(Pixel)), 0) << "row " << y;
    // Every suite acquired during the render is released again.
    EXPECT_EQ(fx->Log().suitesAcquired.size(), fx->Log().suitesReleased.size());
    EXPECT_GT(fx->Log().iterateCalls, 0); // rows ran on the host's iteration suite
}

// Each host pixel format must run the RenderCpu instance of its own pixel type.
TEST(SmartRender, EightBitRunsItsPipeline) { RenderMatchesThePipeline<PF_Pixel>(PF_PixelFormat_ARGB32); }
TEST(SmartRender, SixteenBitRunsItsPipeline) { RenderMatchesThePipeline<PF_Pixel16>(PF_PixelFormat_ARGB64); }
TEST(SmartRender, FloatRunsItsPipeline) { RenderMatchesThePipeline<PF_PixelFloat>(PF_PixelFormat_ARGB128); }

// Any part of the frame, rendered on its own, is exactly that part of the
// whole frame: the glow near the edge of a request gathers the fringe beyond
// it, whatever the request, the edge mode and the pixel depth.
TEST(SmartRender, PartsOfTheFrameEqualTheWholeFrameBitForBit)
{
    // A small split with a wide glow reaches past the input margin the split
    // alone would need.
    struct Look {
        const char* name;
        double amount, glow, glowSize;
        bool repeat;
        PF_PixelFormat format;
        PF_RationalScale downsample;
        bool map;
    };
    const Look looks[] = {
        {"glow", 12, 80, 10, false, PF_PixelFormat_ARGB128, {1, 1}, false},
        {"glow, Repeat Edges", 12, 80, 10, true, PF_PixelFormat_ARGB128, {1, 1}, false},
        {"small split, wide glow", 1, 80, 40, false, PF_PixelFormat_ARGB128, {1, 1}, false},
        {"no glow", 12, 0, 10, false, PF_PixelFormat_ARGB128, {1, 1}, false},
        {"no glow, Repeat Edges", 12, 0, 10, true, PF_PixelFormat_ARGB128, {1, 1}, false},
        {"glow, 8-bit, map, half resolution", 12, 60, 10, false, PF_PixelFormat_ARGB32, {1, 2}, true},
        {"glow, 16-bit, Repeat Edges, map", 12, 60, 10, true, PF_PixelFormat_ARGB64, {1, 1}, true},
    };
    // A fixed seed makes the random parts the same on every run.
    std::mt19937 rng(20261216);
    for (const Look& look : looks) {
        SCOPED_TRACE(look.name);
        auto fx = SetUpInstance();
        Image input = MakeImage(look.format, 96, 64);
        Image map = MakeImage(look.format, 23, 17, true);
        fx->SetLayers(&input, look.map ? &map : nullptr);
        fx->SetDownsample(look.downsample, look.downsample);
        SetFloat(*fx, kParamAmount, look.amount);
        SetFloat(*fx, kParamGlowAmount, look.glow);
        SetFloat(*fx, kParamGlowSize, look.glowSize);
        SetCheckbox(*fx, kParamRepeatEdges, look.repeat);

        host::PreRenderResult pre;
        // A request wider than any margin makes the result the full maximum result, the whole
        // frame all parts are cut from.
        ASSERT_EQ(fx->PreRender(PF_LRect{-1000, -1000, 1000, 1000}, &pre), PF_Err_NONE);
        const PF_LRect all = pre.output.max_result_rect;
        ASSERT_PRED2(RectEq, pre.output.result_rect, all);
        Image whole;
        ASSERT_EQ(fx->SmartRender(&whole), PF_Err_NONE);
        const std::size_t pixelBytes = host::PixelBytes(look.format);

        // The first part is the layer's own rectangle.
        std::vector<PF_LRect> parts = {Frame(*fx).layerRect}; // what a host asks for a whole layer
        // Corners are drawn inside the whole frame. Sorting two draws and adding one to the larger
        // gives a non-empty rect: x draws of 30 and 12 give left 12 and right 31.
        std::uniform_int_distribution<A_long> x(all.left, all.right - 1), y(all.top, all.bottom - 1);
        for (int k = 0; k < 8; ++k) {
            A_long x0 = x(rng), x1 = x(rng), y0 = y(rng), y1 = y(rng);
            parts.push_back({std::min(x0, x1), std::min(y0, y1), std::max(x0, x1) + 1, std::max(y0, y1) + 1});
        }
        for (const PF_LRect& part : parts) {
            SCOPED_TRACE("part " + Str(part));
            // Each part is prepared and rendered on its own, on the same instance that rendered
            // the whole frame.
            ASSERT_EQ(fx->PreRender(part, &pre), PF_Err_NONE);
            Image out;
            ASSERT_EQ(fx->SmartRender(&out), PF_Err_NONE);
            const PF_LRect got = pre.output.result_rect;
            ASSERT_PRED2(RectEq, got, part); // every part lies within what the effect can produce
            ASSERT_EQ(out.width(), got.right - got.left);
            for (A_long row = got.top; row < got.bottom; ++row) {
                const unsigned char* want =
                    whole.Row(row - all.top) + static_cast<std::size_t>(got.left - all.left) * pixelBytes;
                ASSERT_EQ(std::memcmp(out.Row(row - got.top), want, static_cast<std::size_t>(out.width()) * pixelBytes), 0)
                    << "row " << row;
            }
        }
    }
}

// The lens presets work on highlights only. On an opaque 8-bit picture with
// bright specks they must keep every pixel opaque (Repeat Edges, so the base
// under every pixel is opaque too): a speck whose highlight moves away leaves
// its own coverage behind.
TEST(SmartRender, HighlightPresetsKeepAnOpaquePictureOpaque)
{
    const int w = 64, h = 40;
    std::vector<float> rgba(static_cast<std::size_t>(w) * h * 4);
    std::mt19937 rng(5);
    // About one pixel in nine becomes a white speck and the rest a dark grey of 0.08; all are
    // opaque.
    for (std::size_t k = 0; k < rgba.size(); k += 4) {
        const bool speck = rng() % 9 == 0;
        rgba[k] = rgba[k + 1] = rgba[k + 2] = speck ? 1.0f : 0.08f;
        rgba[k + 3] = 1.0f;
    }
    Image input = host::ImageFromRgba(PF_PixelFormat_ARGB32, w, h, rgba.data(), false);
    for (int preset : {3, 7}) { // Cheap Lens, Anamorphic Lens
        SCOPED_TRACE("preset " + std::to_string(preset));
        auto fx = SetUpInstance();
        fx->SetLayers(&input, nullptr);
        PF_ParamDef v = fx->Value(kParamPreset);
        v.u.pd.value = preset;
        // Choosing the preset through ChangeValue also turns on Highlights Only, which the next
        // line asserts.
        ASSERT_EQ(fx->ChangeValue(kParamPreset, v), PF_Err_NONE);
        ASSERT_NE(fx->Value(kParamHighlightsOnly).u.bd.value, 0);
        SetCheckbox(*fx, kParamRepeatEdges, true);
        Image out;
        // This goes through Render rather than SmartRender.
        ASSERT_EQ(fx->Render(&out), PF_Err_NONE);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                ASSERT_EQ(out.At<PF_Pixel>(x, y).alpha, 255) << "pixel " << x << ", " << y;
    }
}

TEST(SmartRender, UnlistedFormatIs516AndChecksTheLayersIn)
{
    auto fx = SetUpInstance();
    Image input = MakeImage(PF_PixelFormat_ARGB32, 16, 16);
    Image map = MakeImage(PF_PixelFormat_ARGB32, 8, 8);
    fx->SetLayers(&input, &map);
    // The host reports an output format the effect has no pipeline for. SmartRender then fails
    // after a successful PreRender, yet still checks in both layers, map first.
    fx->ReportOutputFormat(FourCharLE('x', 'y', 'z', 'w'));
    host::PreRenderResult pre;
    ASSERT_EQ(fx->PreRender(&pre), PF_Err_NONE);
    Image out;
    EXPECT_EQ(fx->SmartRender(&out), PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_EQ(fx->Log().pixelCheckins, (std::vector<A_long>{1000, 0}));
}

TEST(SmartRender, FailuresStillCheckEverythingIn)
{
    struct Row {
        const char* what;
        void (*arrange)(Instance&);
        PF_Err expected;
        std::vector<A_long> checkins;
    };
    // Rows that withhold a suite expect error 13 with a return message. When the map's pixels
    // fail, only the input, id 0, is checked in. A missing output world is no error.
    const std::vector<Row> rows = {
        {"no world suite", [](Instance& fx) { fx.Withhold(HostSuite::World); }, 13, {1000, 0}},
        {"format query fails", [](Instance& fx) { fx.Faults().pixelFormatError = PF_Err_INVALID_CALLBACK; },
         PF_Err_INVALID_CALLBACK, {1000, 0}},
        {"map pixels fail", [](Instance& fx) { fx.Faults().mapPixelsError = PF_Err_OUT_OF_MEMORY; },
         PF_Err_OUT_OF_MEMORY, {0}},
        {"output fails", [](Instance& fx) { fx.Faults().outputCheckoutError = PF_Err_OUT_OF_MEMORY; },
         PF_Err_OUT_OF_MEMORY, {1000, 0}},
        {"no output world", [](Instance& fx) { fx.Faults().outputWorldNull = true; }, 0, {1000, 0}},
        {"iteration fails", [](Instance& fx) { fx.Faults().iterateError = PF_Err_INVALID_CALLBACK; },
         PF_Err_INVALID_CALLBACK, {1000, 0}},
        {"no iteration suite", [](Instance& fx) { fx.Withhold(HostSuite::Iterate8); }, 13, {1000, 0}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto fx = SetUpInstance();
        Image input = MakeImage(PF_PixelFormat_ARGB32, 16, 16);
        Image map = MakeImage(PF_PixelFormat_ARGB32, 8, 8);
        fx->SetLayers(&input, &map);
        host::PreRenderResult pre;
        ASSERT_EQ(fx->PreRender(&pre), PF_Err_NONE);
        // Faults are set after PreRender, so they strike during SmartRender only.
        r.arrange(*fx);
        Image out;
        EXPECT_EQ(fx->SmartRender(&out), r.expected);
        EXPECT_EQ(fx->Log().pixelCheckins, r.checkins);
        // Suites stay balanced on every failure path.
        EXPECT_EQ(fx->Log().suitesAcquired.size(), fx->Log().suitesReleased.size());
        if (r.expected == 13) {
            EXPECT_STREQ(fx->OutData().return_msg, "Not able to acquire AEFX Suite.");
        }
    }
}

TEST(SmartRender, WithoutPreRenderDataIs512)
{
    auto fx = SetUpInstance();
    Image out;
    // Without a prior PreRender there is no frame data, so SmartRender fails with
    // INTERNAL_STRUCT_DAMAGED and checks out no pixels.
    EXPECT_EQ(fx->SmartRender(&out), PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_TRUE(fx->Log().pixelCheckouts.empty());
}

// ---------------------------------------------------------------------------
// Premiere's plain render

// With opaque pixels straight and premultiplied colour agree, so Premiere's
// render of a picture must match After Effects' render of the same picture.
// Repeat Edges keeps After Effects' frame at the layer's edge: without it the
// layer's output, and the glow over it, reaches past the layer, while
// Premiere's frame ends there.
TEST(PremiereRender, MatchesAfterEffectsInBothFormats)
{
    struct Row {
        PF_PixelFormat premiere, ae;
        float tolerance;
    };
    // The 8-bit pair may differ by one byte step and the float pair by 1e-5. The 1.01 factor below
    // leaves room for rounding in the comparison itself.
    for (Row r : {Row{PrPixelFormat_BGRA_4444_8u, PF_PixelFormat_ARGB32, 1.0f / 255.0f},
                  Row{PrPixelFormat_BGRA_4444_32f, PF_PixelFormat_ARGB128, 1e-5f}}) {
        // Both pictures are opaque, which the agreement between straight and premultiplied colour
        // depends on.
        std::vector<float> rgba = Picture(36, 20, true), mrgba = Picture(9, 7, true);
        Image prIn = host::ImageFromRgba(r.premiere, 36, 20, rgba.data(), false);
        Image prMap = host::ImageFromRgba(r.premiere, 9, 7, mrgba.data(), false);
        Image aeIn = host::ImageFromRgba(r.ae, 36, 20, rgba.data(), false);
        Image aeMap = host::ImageFromRgba(r.ae, 9, 7, mrgba.data(), false);

        auto pr = SetUpInstance(HostApp::Premiere);
        auto ae = SetUpInstance(HostApp::AfterEffects);
        for (Instance* fx : {pr.get(), ae.get()}) {
            SetFloat(*fx, kParamAmount, 5);
            SetFloat(*fx, kParamGlowAmount, 30);
            SetFloat(*fx, kParamGlowSize, 6);
            SetPopup(*fx, kParamMode, 2);
            SetFloat(*fx, kParamWiggleAmount, 50);
            SetCheckbox(*fx, kParamRepeatEdges, true);
            // Both instances render at the same time, so the wiggle matches.
            fx->SetTimeSeconds(1.25);
        }
        pr->SetLayers(&prIn, &prMap);
        ae->SetLayers(&aeIn, &aeMap);
        Image prOut, aeOut;
        ASSERT_EQ(pr->Render(&prOut), PF_Err_NONE);
        ASSERT_EQ(ae->Render(&aeOut), PF_Err_NONE);
        EXPECT_EQ(prOut.format(), r.premiere);
        // Both outputs are read back as straight RGBA floats, so the two formats can be compared.
        std::vector<float> a = host::ImageToRgba(prOut, false), b = host::ImageToRgba(aeOut, false);
        ASSERT_EQ(a.size(), b.size());
        float worst = 0;
        for (std::size_t i = 0; i < a.size(); ++i)
            worst = std::max(worst, std::fabs(a[i] - b[i]));
        EXPECT_LE(worst, r.tolerance * 1.01f);
        // The map layer is the last parameter checked in.
        EXPECT_EQ(pr->Log().paramCheckins.back(), kParamMapLayer);
    }
}

TEST(PremiereRender, MapOfZeroWidthRendersWithoutMap)
{
    std::vector<float> rgba = Picture(24, 16, true);
    Image input = host::ImageFromRgba(PrPixelFormat_BGRA_4444_8u, 24, 16, rgba.data(), false);
    // A map of width 0: rendering with it must equal rendering with no map at all.
    Image empty(PrPixelFormat_BGRA_4444_8u, 0, 16);
    Image black = host::ImageFromRgba(PrPixelFormat_BGRA_4444_8u, 24, 16, std::vector<float>(24 * 16 * 4, 0).data(),
                                      false);
    auto fx = SetUpInstance(HostApp::Premiere);
    SetFloat(*fx, kParamAmount, 8);
    Image none, zero, withMap;
    fx->SetLayers(&input, nullptr);
    ASSERT_EQ(fx->Render(&none), PF_Err_NONE);
    fx->SetLayers(&input, &empty);
    ASSERT_EQ(fx->Render(&zero), PF_Err_NONE);
    fx->SetLayers(&input, &black); // a black map removes the split
    ASSERT_EQ(fx->Render(&withMap), PF_Err_NONE);
    // Compares the whole buffers, rowbytes times 16 rows.
    EXPECT_EQ(std::memcmp(none.Row(0), zero.Row(0), static_cast<std::size_t>(none.def().rowbytes) * 16), 0);
    EXPECT_NE(std::memcmp(none.Row(0), withMap.Row(0), static_cast<std::size_t>(none.def().rowbytes) * 16), 0);
}

TEST(PremiereRender, UnlistedFormatAndFailuresStillCheckTheMapIn)
{
    struct Row {
        const char* what;
        void (*arrange)(Instance&);
        PF_Err expected;
    };
    const std::vector<Row> rows = {
        {"unlisted format", [](Instance& fx) { fx.ReportOutputFormat(PF_PixelFormat_ARGB32); },
         PF_Err_BAD_CALLBACK_PARAM},
        {"format query fails", [](Instance& fx) { fx.Faults().pixelFormatError = PF_Err_INVALID_CALLBACK; },
         PF_Err_INVALID_CALLBACK},
        {"no pixel format suite", [](Instance& fx) { fx.Withhold(HostSuite::PixelFormat); }, 13},
        {"check-in fails", [](Instance& fx) {
             fx.Faults().checkinParamIndex = kParamMapLayer;
             fx.Faults().checkinParamError = PF_Err_OUT_OF_MEMORY;
         },
         PF_Err_OUT_OF_MEMORY},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto fx = SetUpInstance(HostApp::Premiere);
        Image input = MakeImage(PrPixelFormat_BGRA_4444_32f, 8, 8);
        fx->SetLayers(&input, nullptr);
        r.arrange(*fx);
        // Clearing the log leaves paramCheckins holding only this render's check-ins.
        fx->Log() = host::HostLog{};
        Image out;
        EXPECT_EQ(fx->Render(&out), r.expected);
        // Whatever fails, the check-in of the map included, the map is the last parameter checked
        // in and the suites stay balanced.
        EXPECT_EQ(fx->Log().paramCheckins.back(), kParamMapLayer);
        EXPECT_EQ(fx->Log().suitesAcquired.size(), fx->Log().suitesReleased.size());
    }
}

TEST(PremiereRender, AFailingMapCheckoutIsReturnedAtOnce)
{
    auto fx = SetUpInstance(HostApp::Premiere);
    Image input = MakeImage(PrPixelFormat_BGRA_4444_8u, 8, 8);
    fx->SetLayers(&input, nullptr);
    fx->Faults().checkoutParamIndex = kParamMapLayer;
    fx->Faults().checkoutParamError = PF_Err_INVALID_INDEX;
    fx->Log() = host::HostLog{};
    Image out;
    // The checkout error comes back before any suite is acquired.
    EXPECT_EQ(fx->Render(&out), PF_Err_INVALID_INDEX);
    EXPECT_TRUE(fx->Log().suitesAcquired.empty());
}

// Without the utility suite Premiere hands the map in its own format: the
// render reads it as what it is, converted to the render's format, and with
// no conversion to be had renders without it and says so.
TEST(PremiereRender, AMapInAnotherFormatIsConvertedOrRefused)
{
    struct Row {
        const char* what;
        PF_PixelFormat render, map;
        PF_Err expected;
        bool mapUsed;
    };
    for (Row r : {Row{"8-bit map, float render", PrPixelFormat_BGRA_4444_32f, PrPixelFormat_BGRA_4444_8u, 0, true},
                  Row{"float map, 8-bit render", PrPixelFormat_BGRA_4444_8u, PrPixelFormat_BGRA_4444_32f, 0, true},
                  Row{"no conversion", PrPixelFormat_BGRA_4444_32f, PF_PixelFormat_ARGB32, PF_Err_BAD_CALLBACK_PARAM,
                      false}}) {
        SCOPED_TRACE(r.what);
        std::vector<float> rgba = Picture(30, 20, true), mrgba = Picture(16, 12, true);
        Image input = host::ImageFromRgba(r.render, 30, 20, rgba.data(), false);
        Image map = host::ImageFromRgba(r.map, 16, 12, mrgba.data(), false);

        Instance fx(LoadedModule(), HostApp::Premiere);
        // The utility suite is withheld before Setup, so this instance receives the map in its own
        // format.
        fx.Withhold(HostSuite::Utility);
        ASSERT_EQ(fx.Setup(), PF_Err_NONE);
        // The reference asks for frames in the render's format, so the host converts.
        auto ref = SetUpInstance(HostApp::Premiere);
        for (Instance* i : {&fx, ref.get()})
            SetFloat(*i, kParamAmount, 8);
        fx.SetLayers(&input, &map);
        // For the refused case the reference renders with no map, which the refused render must
        // match while returning BAD_CALLBACK_PARAM.
        ref->SetLayers(&input, r.mapUsed ? &map : nullptr);
        Image out, expected;
        EXPECT_EQ(fx.Render(&out), r.expected);
        ASSERT_EQ(ref->Render(&expected), PF_Err_NONE);
        for (int y = 0; y < 20; ++y)
            ASSERT_EQ(std::memcmp(out.Row(y), expected.Row(y), 30 * host::PixelBytes(r.render)), 0) << "row " << y;
        EXPECT_EQ(fx.Log().paramCheckins.back(), kParamMapLayer);
    }
}

} // namespace
} // namespace prismatte::test
