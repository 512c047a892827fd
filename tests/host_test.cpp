// Our embedding host's own duties: pixels in and out of the host formats,
// layers at a lower resolution, loading modules, time-varying values, and the
// strictness that makes a module's slips fail tests.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "effect/params.h"
#include "gpu_support/opencl.h"
#include "host/frame_memory.h"
#include "host/gpu_device.h"
#include "support/loaded_module.h"

namespace prismatte::test {
namespace {

using host::Image;

TEST(HostImages, AfterEffectsStoresPremultipliedAndPremiereStraight)
{
    // AfterEffects multiplies colour by alpha before storing: red 0.8 × 0.5 = 0.4 → 102, blue 0.1
    // × 255 = 25.5 → 26, alpha 127.5 → 128. The Premiere format keeps straight values, so red is
    // 0.8 × 255 = 204.
    const float straight[4] = {0.8f, 0.4f, 0.2f, 0.5f};
    Image argb = host::ImageFromRgba(PF_PixelFormat_ARGB32, 1, 1, straight, false);
    const PF_Pixel& a = argb.At<PF_Pixel>(0, 0);
    EXPECT_EQ((std::vector<int>{a.alpha, a.red, a.green, a.blue}), (std::vector<int>{128, 102, 51, 26}));
    Image bgra = host::ImageFromRgba(PrPixelFormat_BGRA_4444_8u, 1, 1, straight, false);
    const PrPixel8& b = bgra.At<PrPixel8>(0, 0);
    EXPECT_EQ((std::vector<int>{b.blue, b.green, b.red, b.alpha}), (std::vector<int>{51, 102, 204, 128}));
    Image wide = host::ImageFromRgba(PF_PixelFormat_ARGB64, 1, 1, straight, false);
    EXPECT_EQ(wide.At<PF_Pixel16>(0, 0).red, 13107); // 0.4 of 32768
}

TEST(HostImages, EveryFormatRoundTrips)
{
    struct Row {
        PF_PixelFormat format;
        float tolerance;
    };
    std::vector<float> rgba;
    // The values are (i * 37) % 101 / 100, spread over 0 to 1. Alpha is then raised to at least
    // 0.25, which bounds the error of undoing the premultiplication.
    for (int i = 0; i < 6 * 4 * 4; ++i)
        rgba.push_back(static_cast<float>((i * 37) % 101) / 100.0f);
    for (int i = 3; i < static_cast<int>(rgba.size()); i += 4)
        rgba[static_cast<std::size_t>(i)] = std::max(rgba[static_cast<std::size_t>(i)], 0.25f);
    // Premultiplied integers lose up to a step divided by alpha (at least 0.25).
    for (Row r : {Row{PF_PixelFormat_ARGB32, 1.0f / 255 / 0.25f}, Row{PF_PixelFormat_ARGB64, 1.0f / 32768 / 0.25f},
                  Row{PF_PixelFormat_ARGB128, 1e-6f}, Row{PrPixelFormat_BGRA_4444_8u, 0.51f / 255},
                  Row{PrPixelFormat_BGRA_4444_32f, 1e-6f}}) {
        Image image = host::ImageFromRgba(r.format, 6, 4, rgba.data(), false);
        // Converted images are dense: a row is exactly six pixels, with no padding.
        EXPECT_EQ(host::PixelBytes(r.format) * 6, static_cast<std::size_t>(image.def().rowbytes));
        std::vector<float> back = host::ImageToRgba(image, false);
        for (std::size_t i = 0; i < rgba.size(); ++i)
            ASSERT_NEAR(back[i], rgba[i], r.tolerance) << "format " << r.format << " value " << i;
    }
}

TEST(HostImages, CopiesOwnTheirPixels)
{
    // Rowbytes of 16 for three 4-byte pixels shows the row runs past its 12 bytes. The assertions
    // below check that a copy gets its own buffer with the same contents, and that a move keeps
    // both pixels and layout.
    Image a(PF_PixelFormat_ARGB32, 3, 2, 1);
    a.At<PF_Pixel>(2, 1).red = 9;
    Image b = a;
    EXPECT_NE(b.def().data, a.def().data);
    EXPECT_EQ(b.At<PF_Pixel>(2, 1).red, 9);
    b.At<PF_Pixel>(2, 1).red = 1;
    EXPECT_EQ(a.At<PF_Pixel>(2, 1).red, 9);
    Image c = std::move(b);
    EXPECT_EQ(c.At<PF_Pixel>(2, 1).red, 1);
    EXPECT_EQ(c.def().rowbytes, 16);
}

// Frame memory comes back for the next frame of its size: a new world must
// still start clear, whatever the last frame left in it, and so must one
// after the kept frames went back to the system.
TEST(HostImages, ANewFrameIsClearAfterAnotherWasFreed)
{
    const int w = 1024, h = 600; // 9.8 MB of float pixels: frame memory, not the heap
    auto clear = [](const Image& image) {
        for (int y = 0; y < image.height(); ++y)
            for (int i = 0; i < image.def().rowbytes; ++i)
                if (image.Row(y)[i] != 0)
                    return false;
        return true;
    };
    // This runs twice: once with freed frames kept for reuse, and once after ReleaseKeptFrames has
    // handed them back.
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "kept frames released" : "kept frames reused");
        {
            // An unfilled world of the same size is scribbled over with 0xA5 and destroyed at the
            // end of the block, so its memory is free for the next frame.
            Image dirty = Image::Unfilled(PF_PixelFormat_ARGB128, w, h, 1);
            for (int y = 0; y < h; ++y)
                std::memset(dirty.Row(y), 0xA5, static_cast<std::size_t>(dirty.def().rowbytes));
        }
        if (release)
            host::ReleaseKeptFrames();
        // The plain constructor, unlike Unfilled, must hand out all-zero bytes, padding included.
        EXPECT_TRUE(clear(Image(PF_PixelFormat_ARGB128, w, h, 1)));
        // A FrameVector of a slightly different size, (w + 1) × h × 4 floats, must also start at
        // zero.
        host::FrameVector<float> floats(static_cast<std::size_t>(w + 1) * h * 4);
        EXPECT_TRUE(std::all_of(floats.begin(), floats.end(), [](float v) { return v == 0.0f; }));
    }
}

// Blank and converted frames are taken unfilled: every byte, padding
// included, must be written over what a freed frame left.
TEST(HostImages, NewFramesCoverWhatAFreedFrameLeft)
{
    const int w = 2048, h = 1100; // 9 MB of 8-bit pixels: frame memory
    const std::vector<unsigned char> bytes(static_cast<std::size_t>(w) * h * 4, 200);
    const std::vector<float> floats(static_cast<std::size_t>(w) * h * 4, 0.5f);
    // Each row pairs a maker with the red byte every pixel must have and the byte its row padding
    // must hold. 8-bit 200 stays 200, float 0.5 → 127.5 → 128, and blank gives 0 with its fill of
    // 0x5A.
    const struct {
        const char* what;
        std::function<Image()> make;
        unsigned char pixel, padding;
    } rows[] = {
        {"from 8-bit RGBA",
         [&] { return host::ImageFromRgba8(PF_PixelFormat_ARGB32, w, h, bytes.data(), 4 * w, true, 1); }, 200, 0},
        {"from float RGBA", [&] { return host::ImageFromRgba(PF_PixelFormat_ARGB32, w, h, floats.data(), true, 1); },
         128, 0},
        {"blank", [&] { return host::BlankImage(PF_PixelFormat_ARGB32, w, h, 3, 0x5A); }, 0, 0x5A},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        {
            // Before each maker runs, a world is scribbled with 0xA5 and freed, so a maker that
            // skipped any byte would show the leftover.
            Image dirty = Image::Unfilled(PF_PixelFormat_ARGB32, w, h + 1, 0);
            for (int y = 0; y < dirty.height(); ++y)
                std::memset(dirty.Row(y), 0xA5, static_cast<std::size_t>(dirty.def().rowbytes));
        }
        const Image made = r.make();
        // Every byte past the pixels must hold the row's padding value, so none of the 0xA5 may
        // survive there.
        EXPECT_TRUE(host::PaddingHolds(made, r.padding));
        bool same = true;
        // Red alone is compared. 0xA5 (165) differs from each expected value of 200, 128 and 0, so
        // a leftover byte cannot pass.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                same = same && made.At<PF_Pixel>(x, y).red == r.pixel;
        EXPECT_TRUE(same);
    }
}

TEST(HostImages, DownsampledSizesRoundUp)
{
    // Sizes round up: 5 / 2 = 2.5 gives 3, so the last odd column still has a pixel at half
    // resolution.
    EXPECT_EQ(host::DownsampledSize(5, {1, 2}), 3);
    EXPECT_EQ(host::DownsampledSize(64, {1, 4}), 16);
    EXPECT_EQ(host::DownsampledSize(64, {1, 1}), 64);
}

TEST(HostLayers, TheEffectGetsTheLayerAtTheCurrentResolution)
{
    // Each 2 x 2 block of the full layer is one value; at half resolution the
    // effect must see exactly those values.
    std::vector<float> rgba(8 * 4 * 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
            float* p = &rgba[static_cast<std::size_t>(y * 8 + x) * 4];
            // The two columns of a block get red of (x/2)/4 − 0.01 and + 0.01, e.g. 0.24 and 0.26
            // for x = 2 and 3. Only their average gives exactly 0.25, so a downsample that took
            // one sample would miss the 1e-6 check by 0.01.
            p[0] = static_cast<float>(x / 2) / 4.0f + (x % 2 ? 0.01f : -0.01f);
            p[1] = static_cast<float>(y / 2) / 2.0f;
            p[2] = 0.5f;
            p[3] = 1.0f;
        }
    Image full = host::ImageFromRgba(PF_PixelFormat_ARGB128, 8, 4, rgba.data(), true);
    auto fx = SetUpInstance();
    // Half resolution on both axes turns the 8 × 4 layer into 4 × 2.
    fx->SetDownsample({1, 2}, {1, 2});
    fx->SetLayers(&full, nullptr);
    PF_ParamDef layer = fx->ValueAtTime(kParamInput);
    ASSERT_EQ(layer.u.ld.ld.width, 4);
    ASSERT_EQ(layer.u.ld.ld.height, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            const auto* row = reinterpret_cast<const PF_PixelFloat*>(static_cast<const char*>(layer.u.ld.ld.data) +
                                                                     y * layer.u.ld.ld.rowbytes);
            EXPECT_NEAR(row[x].red, static_cast<float>(x) / 4.0f, 1e-6f);
            EXPECT_NEAR(row[x].green, static_cast<float>(y) / 2.0f, 1e-6f);
        }

    // A whole render at that resolution has the downsampled size.
    Image out;
    ASSERT_EQ(fx->Render(&out), PF_Err_NONE);
    EXPECT_EQ(out.width(), 4);
    EXPECT_EQ(out.height(), 2);
}

// A layer the host keeps is the world the effect reads, padded where it
// lies; it renders as a lent one does, also when the resolution changes
// between frames and back.
TEST(HostLayers, AKeptLayerIsHandedOverWithoutACopyAndRendersAsALentOne)
{
    // Odd sizes make half resolution round up, 37 × 23 → 19 × 12, so the last row and column are
    // partial blocks.
    const int w = 37, h = 23;
    std::vector<float> rgba(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = static_cast<float>((i * 53) % 97) / 96.0f;
    for (host::HostApp app : {host::HostApp::AfterEffects, host::HostApp::Premiere}) {
        const PF_PixelFormat format =
            app == host::HostApp::Premiere ? PrPixelFormat_BGRA_4444_32f : PF_PixelFormat_ARGB128;
        const Image lent = host::ImageFromRgba(format, w, h, rgba.data(), true);
        auto reference = SetUpInstance(app);
        auto fx = SetUpInstance(app);
        // The order 1, 2, 2, 1 changes the resolution, repeats it, and comes back to full.
        for (A_u_long den : {1u, 2u, 2u, 1u}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(app)) + " at 1/" + std::to_string(den));
            reference->SetLayers(&lent, nullptr);
            // A fresh kept image is built and moved in each frame. Its pixel address is remembered
            // to tell a hand-over from a copy.
            Image kept = host::ImageFromRgba(format, w, h, rgba.data(), true, 2);
            const void* pixels = kept.def().data;
            fx->SetLayers(std::move(kept), nullptr);
            // The resolution changes after the layers are set, as the renderer does it.
            for (auto* i : {reference.get(), fx.get()}) {
                SetFloat(*i, kParamAmount, 9);
                i->SetDownsample({1, den}, {1, den});
            }
            PF_ParamDef layer = fx->ValueAtTime(kParamInput);
            // At full resolution the effect must read the kept world's own pixels. At half
            // resolution it reads a downsampled world, so the address differs.
            EXPECT_EQ(layer.u.ld.ld.data == pixels, den == 1);
            EXPECT_GT(static_cast<std::size_t>(layer.u.ld.ld.rowbytes), layer.u.ld.ld.width * sizeof(PF_PixelFloat));
            Image expected, out;
            ASSERT_EQ(reference->Render(&expected), PF_Err_NONE);
            ASSERT_EQ(fx->Render(&out), PF_Err_NONE);
            ASSERT_EQ(out.width(), expected.width());
            ASSERT_EQ(out.height(), expected.height());
            // Rows are compared over width × 16 bytes, four floats a pixel, so padding, which may
            // differ, is left out.
            for (int y = 0; y < out.height(); ++y)
                ASSERT_EQ(std::memcmp(out.Row(y), expected.Row(y), static_cast<std::size_t>(out.width()) * 16), 0)
                    << "row " << y;
        }
    }
}

// A caller that reads by rows may take the world the effect wrote as it
// is: the same pixels, the host's padding left on.
TEST(HostLayers, APaddedOutputHoldsTheSamePixels)
{
    const int w = 37, h = 23;
    std::vector<float> rgba(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = static_cast<float>((i * 53) % 97) / 96.0f;
    for (host::HostApp app : {host::HostApp::AfterEffects, host::HostApp::Premiere}) {
        SCOPED_TRACE(static_cast<int>(app));
        const PF_PixelFormat format =
            app == host::HostApp::Premiere ? PrPixelFormat_BGRA_4444_32f : PF_PixelFormat_ARGB128;
        const Image input = host::ImageFromRgba(format, w, h, rgba.data(), true);
        auto fx = SetUpInstance(app);
        // Random tiles are turned off so the two renders differ only in whether the padding is
        // kept.
        fx->Options().randomTiles = false;
        fx->SetLayers(&input, nullptr);
        SetFloat(*fx, kParamAmount, 9);
        Image packed, padded;
        ASSERT_EQ(fx->Render(&packed), PF_Err_NONE);
        // The second argument asks for the world the effect wrote, padding left on. The row-by-row
        // memcmp then shows the pixels match the packed render.
        ASSERT_EQ(fx->Render(&padded, true), PF_Err_NONE);
        EXPECT_EQ(static_cast<std::size_t>(packed.def().rowbytes), w * sizeof(PF_PixelFloat));
        EXPECT_GT(static_cast<std::size_t>(padded.def().rowbytes), w * sizeof(PF_PixelFloat));
        ASSERT_EQ(padded.width(), w);
        ASSERT_EQ(padded.height(), h);
        for (int y = 0; y < h; ++y)
            ASSERT_EQ(std::memcmp(padded.Row(y), packed.Row(y), w * sizeof(PF_PixelFloat)), 0) << "row " << y;
    }
}

TEST(HostModule, LoadFailuresSayWhy)
{
    std::string error;
    // A missing file fails and the error names the path. A real shared library without the
    // effect's entry point fails with "not an effect module".
    EXPECT_EQ(host::Module::Load("/nonexistent/Prismatte.so", &error), nullptr);
    EXPECT_NE(error.find("/nonexistent/Prismatte.so"), std::string::npos) << error;
    error.clear();
    EXPECT_EQ(host::Module::Load("libm.so.6", &error), nullptr);
    EXPECT_NE(error.find("not an effect module"), std::string::npos) << error;
}

TEST(HostParams, AnimatedValuesFollowTheTimeAndPlainChangesSendNothing)
{
    auto fx = SetUpInstance();
    // The callback sets the value at 10 per second. Time 48 at a scale of 24 is 2 s, giving 20,
    // and 0.5 s gives 5.
    fx->Animate(kParamAmount, [](double t, PF_ParamDef& v) { v.u.fs_d.value = 10.0 * t; });
    fx->SetTime(48, 1, 24);
    EXPECT_EQ(fx->ValueAtTime(kParamAmount).u.fs_d.value, 20.0);
    fx->SetTimeSeconds(0.5);
    EXPECT_EQ(fx->ValueAtTime(kParamAmount).u.fs_d.value, 5.0);
    // Removing the animation brings back the static value, 10 here, whatever the time.
    fx->Animate(kParamAmount, nullptr);
    EXPECT_EQ(fx->ValueAtTime(kParamAmount).u.fs_d.value, 10.0);

    // The log is reset so that only ChangeValue's effects are seen. A plain change must neither
    // check out parameters nor acquire suites.
    fx->Log() = host::HostLog{};
    PF_ParamDef mix = fx->Value(kParamMix);
    mix.u.fs_d.value = 50;
    EXPECT_EQ(fx->ChangeValue(kParamMix, mix), PF_Err_NONE); // not supervised
    EXPECT_TRUE(fx->Log().paramCheckouts.empty());
    EXPECT_TRUE(fx->Log().suitesAcquired.empty());
    EXPECT_EQ(fx->Value(kParamMix).u.fs_d.value, 50.0);
    EXPECT_EQ(fx->FindParam("Glow Size"), kParamGlowSize);
    EXPECT_EQ(fx->FindParam("Nope"), -1);
    // An unknown name and an empty name both give -1.
    EXPECT_EQ(fx->FindParam(""), -1);
}

// ---------------------------------------------------------------------------
// Strictness, seen through a module of our own that misbehaves on request.

enum class Misdeed {
    // Each Misdeed is one rule the fake module breaks when asked; None follows them all.
    None,
    KeepSuite,
    ReleaseTwice,
    KeepParam,
    KeepPixels,
    WritePastOutput,
    WritePastInput,
    WritePastMap,
    KeepGpuWorld,
    KeepHandle
};

// FakeMain is a plain entry point with no test context, so its instructions and what it saw pass
// through this global. Each test resets it to FakeModule{} first. The world fields hold copies of
// the descriptors from the last render, and the formats are those of the RENDER command.
struct FakeModule {
    Misdeed misdeed = Misdeed::None;
    bool askMatchingFormats = false;
    PF_LayerDef input{}, map{}, output{};
    PF_PixelFormat inputFormat = 0, mapFormat = 0;
    PF_CheckoutResult inputCheckout{};
};
FakeModule gFake;

PF_PixelFormat FormatOf(PF_InData* in, const PF_LayerDef* world)
{
    // The suite is acquired and released in a pair, so the query itself leaves no violation. The
    // result stays 0 when the suite cannot be acquired.
    const void* suite = nullptr;
    PF_PixelFormat f = 0;
    if (in->pica_basicP->AcquireSuite(kPFPixelFormatSuite, kPFPixelFormatSuiteVersion1, &suite) == 0) {
        static_cast<const PF_PixelFormatSuite1*>(suite)->GetPixelFormat(world, &f);
        in->pica_basicP->ReleaseSuite(kPFPixelFormatSuite, kPFPixelFormatSuiteVersion1);
    }
    return f;
}

// One byte just past the width of a world of 4-byte pixels, in its last row.
void WritePast(PF_LayerDef* input, PF_LayerDef* map, PF_LayerDef* output)
{
    // The misdeed picks the world to spoil. For any other misdeed the result is null and nothing
    // is written.
    PF_LayerDef* world = gFake.misdeed == Misdeed::WritePastInput    ? input
                         : gFake.misdeed == Misdeed::WritePastMap    ? map
                         : gFake.misdeed == Misdeed::WritePastOutput ? output
                                                                     : nullptr;
    if (world)
        static_cast<unsigned char*>(world->data)[(world->height - 1) * world->rowbytes + world->width * 4] = 0;
}

PF_Err FakeMain(PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamList params, PF_LayerDef* outWorld, void* extra)
{
    const void* suite = nullptr;
    SPBasicSuite& basic = *in->pica_basicP;
    // It is static so the checked-out value outlives the call, and the check-in is never made.
    static PF_ParamDef kept;
    switch (cmd) {
    case PF_Cmd_GLOBAL_SETUP:
        // On request, it asks the host for checked-out frames in the render's pixel format; the
        // test of the map's format depends on this.
        if (gFake.askMatchingFormats && basic.AcquireSuite(kPFUtilitySuite, kPFUtilitySuiteVersion4, &suite) == 0) {
            static_cast<const PF_UtilitySuite4*>(suite)->EffectWantsCheckedOutFramesToMatchRenderPixelFormat(
                in->effect_ref);
            basic.ReleaseSuite(kPFUtilitySuite, kPFUtilitySuiteVersion4);
        }
        return PF_Err_NONE;
    case PF_Cmd_PARAMS_SETUP: {
        PF_ParamDef def;
        std::memset(&def, 0, sizeof def);
        def.param_type = PF_Param_LAYER;
        // One layer parameter is added. The map is then read at index 1, after the input at 0.
        return in->inter.add_param(in->effect_ref, -1, &def);
    }
    case PF_Cmd_SMART_PRE_RENDER: {
        auto* x = static_cast<PF_PreRenderExtra*>(extra);
        PF_CheckoutResult map{};
        // The input and the map are checked out at time 0, step 1, scale 24. The output rectangle
        // is taken from the input's result, so rendering covers the whole input.
        x->cb->checkout_layer(in->effect_ref, 0, 0, &x->input->output_request, 0, 1, 24, &gFake.inputCheckout);
        x->cb->checkout_layer(in->effect_ref, 1, 1, &x->input->output_request, 0, 1, 24, &map);
        x->output->result_rect = x->output->max_result_rect = gFake.inputCheckout.result_rect;
        if (gFake.misdeed == Misdeed::KeepSuite)
            basic.AcquireSuite(kPFWorldSuite, kPFWorldSuiteVersion2, &suite);
        if (gFake.misdeed == Misdeed::ReleaseTwice && basic.AcquireSuite(kPFWorldSuite, kPFWorldSuiteVersion2, &suite) == 0) {
            basic.ReleaseSuite(kPFWorldSuite, kPFWorldSuiteVersion2);
            basic.ReleaseSuite(kPFWorldSuite, kPFWorldSuiteVersion2);
        }
        if (gFake.misdeed == Misdeed::KeepParam)
            in->inter.checkout_param(in->effect_ref, 1, 0, 1, 24, &kept);
        return PF_Err_NONE;
    }
    case PF_Cmd_GPU_DEVICE_SETUP:
        // Device set-up gives the module a 16-byte handle as its GPU data. Set-down disposes of it
        // unless the misdeed is KeepHandle.
        if (basic.AcquireSuite(kPFHandleSuite, kPFHandleSuiteVersion2, &suite) == 0) {
            static_cast<PF_GPUDeviceSetupExtra*>(extra)->output->gpu_data =
                static_cast<const PF_HandleSuite2*>(suite)->host_new_handle(16);
            basic.ReleaseSuite(kPFHandleSuite, kPFHandleSuiteVersion2);
        }
        return PF_Err_NONE;
    case PF_Cmd_GPU_DEVICE_SETDOWN:
        if (gFake.misdeed != Misdeed::KeepHandle &&
            basic.AcquireSuite(kPFHandleSuite, kPFHandleSuiteVersion2, &suite) == 0) {
            static_cast<const PF_HandleSuite2*>(suite)->host_dispose_handle(
                static_cast<PF_Handle>(static_cast<PF_GPUDeviceSetdownExtra*>(extra)->input->gpu_data));
            basic.ReleaseSuite(kPFHandleSuite, kPFHandleSuiteVersion2);
        }
        return PF_Err_NONE;
    case PF_Cmd_SMART_RENDER_GPU: {
        auto* x = static_cast<PF_SmartRenderExtra*>(extra);
        PF_EffectWorld *input = nullptr, *output = nullptr, *scratch = nullptr;
        x->cb->checkout_layer_pixels(in->effect_ref, 0, &input);
        x->cb->checkout_output(in->effect_ref, &output);
        if (basic.AcquireSuite(kPFGPUDeviceSuite, kPFGPUDeviceSuiteVersion1, &suite) == 0) {
            const auto* gpu = static_cast<const PF_GPUDeviceSuite1*>(suite);
            // A 4 × 4 scratch GPU world is disposed of unless the misdeed is KeepGpuWorld. When
            // none could be made, the command returns out-of-memory, so the test fails instead of
            // passing without a GPU world.
            gpu->CreateGPUWorld(in->effect_ref, 0, 4, 4, {1, 1}, PF_Field_FRAME, PF_PixelFormat_GPU_BGRA128, 1,
                                &scratch);
            if (gFake.misdeed != Misdeed::KeepGpuWorld && scratch)
                gpu->DisposeGPUWorld(in->effect_ref, scratch);
            basic.ReleaseSuite(kPFGPUDeviceSuite, kPFGPUDeviceSuiteVersion1);
        }
        x->cb->checkin_layer_pixels(in->effect_ref, 0);
        return scratch ? PF_Err_NONE : PF_Err_OUT_OF_MEMORY;
    }
    case PF_Cmd_SMART_RENDER: {
        auto* x = static_cast<PF_SmartRenderExtra*>(extra);
        PF_EffectWorld *input = nullptr, *map = nullptr, *output = nullptr;
        x->cb->checkout_layer_pixels(in->effect_ref, 0, &input);
        x->cb->checkout_layer_pixels(in->effect_ref, 1, &map);
        x->cb->checkout_output(in->effect_ref, &output);
        // The descriptors are copied before WritePast, so a test can compare the three worlds'
        // pitches after the render.
        gFake.input = *input;
        gFake.map = *map;
        gFake.output = *output;
        WritePast(input, map, output);
        // KeepPixels skips only the input's check-in; the map is still checked in.
        if (gFake.misdeed != Misdeed::KeepPixels)
            x->cb->checkin_layer_pixels(in->effect_ref, 0);
        x->cb->checkin_layer_pixels(in->effect_ref, 1);
        return PF_Err_NONE;
    }
    case PF_Cmd_RENDER:
        // Premiere's plain render passes the layers through the parameter list. Their formats are
        // recorded for the format test.
        gFake.input = params[0]->u.ld.ld;
        gFake.map = params[1]->u.ld.ld;
        gFake.inputFormat = FormatOf(in, &gFake.input);
        gFake.mapFormat = FormatOf(in, &gFake.map);
        WritePast(&params[0]->u.ld.ld, &params[1]->u.ld.ld, outWorld);
        return PF_Err_NONE;
    default:
        return PF_Err_NONE;
    }
}

host::Module& Fake()
{
    // The module is built once from FakeMain alone, with no file loaded, and shared by every test
    // here.
    static std::unique_ptr<host::Module> module = host::Module::FromEntryPoints(nullptr, FakeMain);
    return *module;
}

// Collects violations in place of failing the test, for its lifetime.
struct Violations {
    std::vector<std::string> seen;
    host::ViolationHandler previous;
    // The constructor installs a collecting handler and keeps the old one; the destructor restores
    // it. The handler captures this, so the object must stay where it was made.
    Violations() : previous(host::SetViolationHandler([this](const std::string& what) { seen.push_back(what); })) {}
    ~Violations() { host::SetViolationHandler(previous); }
};

TEST(HostChecks, WhatACommandLeavesBehindIsAViolation)
{
    struct Row {
        Misdeed misdeed;
        const char* expected; // empty: none
    };
    for (Row r : {Row{Misdeed::None, ""},
                  Row{Misdeed::KeepSuite, "suite PF World Suite/2 acquired and not released during SMART_PRE_RENDER"},
                  Row{Misdeed::ReleaseTwice, "suite PF World Suite/2 released more often than acquired"},
                  Row{Misdeed::KeepParam, "parameter 1 checked out and never checked in during SMART_PRE_RENDER"},
                  Row{Misdeed::KeepPixels, "layer pixels of check-out 0 never checked in during SMART_RENDER"},
                  Row{Misdeed::WritePastOutput, "bytes written past the width of the output world during SMART_RENDER"},
                  Row{Misdeed::WritePastInput, "bytes written past the width of the input layer during SMART_RENDER"},
                  Row{Misdeed::WritePastMap, "bytes written past the width of the map layer during SMART_RENDER"}}) {
        SCOPED_TRACE(r.expected);
        gFake = FakeModule{};
        gFake.misdeed = r.misdeed;
        Violations violations;
        host::Instance fx(Fake(), host::HostApp::AfterEffects);
        ASSERT_EQ(fx.Setup(), PF_Err_NONE);
        Image input(PF_PixelFormat_ARGB32, 8, 6), map(PF_PixelFormat_ARGB32, 5, 3);
        fx.SetLayers(&input, &map);
        host::PreRenderResult pre;
        ASSERT_EQ(fx.PreRender(&pre), PF_Err_NONE);
        Image out;
        ASSERT_EQ(fx.SmartRender(&out), PF_Err_NONE);
        // Reported once, also where a later command would see it again.
        ASSERT_EQ(fx.PreRender(&pre), PF_Err_NONE);
        std::vector<std::string> expected;
        if (*r.expected)
            expected.push_back(r.expected);
        // These three happen during pre-render, so the second pre-render reports them again. The
        // pixel and padding misdeeds happen during SMART_RENDER, which runs once.
        if (r.misdeed == Misdeed::KeepSuite || r.misdeed == Misdeed::ReleaseTwice || r.misdeed == Misdeed::KeepParam)
            expected.push_back(expected.back()); // the second pre-render does it again
        ASSERT_EQ(violations.seen.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_NE(violations.seen[i].find(expected[i]), std::string::npos) << violations.seen[i];
        // The instance's log must hold the same violations as the handler, in the same order.
        EXPECT_EQ(fx.Log().violations, violations.seen);
    }
}

// Premiere's plain render hands the same three worlds through the parameter
// list and the output argument; each one's padding is watched there too.
TEST(HostChecks, BytesPastTheWidthOfAnyWorldPremiereHandsOver)
{
    struct Row {
        Misdeed misdeed;
        const char* expected; // empty: none
    };
    for (Row r : {Row{Misdeed::None, ""},
                  Row{Misdeed::WritePastOutput, "bytes written past the width of the output world during RENDER"},
                  Row{Misdeed::WritePastInput, "bytes written past the width of the input layer during RENDER"},
                  Row{Misdeed::WritePastMap, "bytes written past the width of the map layer during RENDER"}}) {
        SCOPED_TRACE(r.expected);
        gFake = FakeModule{};
        gFake.misdeed = r.misdeed;
        Violations violations;
        host::Instance fx(Fake(), host::HostApp::Premiere);
        ASSERT_EQ(fx.Setup(), PF_Err_NONE);
        Image input(PrPixelFormat_BGRA_4444_8u, 8, 6), map(PrPixelFormat_BGRA_4444_8u, 5, 3);
        fx.SetLayers(&input, &map);
        Image out;
        ASSERT_EQ(fx.Render(&out), PF_Err_NONE);
        // Exactly one violation is expected per misdeed, and its text must match in full.
        ASSERT_EQ(violations.seen.size(), *r.expected ? 1u : 0u);
        if (*r.expected) {
            EXPECT_EQ(violations.seen[0], r.expected);
        }
    }
}

TEST(HostChecks, GpuWorldsAndHandlesLeftBehindAreViolations)
{
    host::GpuDevice* device = host::GpuDevice::Shared();
    if (!device) {
        ASSERT_FALSE(UnderCi()) << "no OpenCL device under CI";
        GTEST_SKIP() << "no OpenCL device";
    }
    struct Row {
        Misdeed misdeed;
        const char* expected;
    };
    for (Row r : {Row{Misdeed::None, ""}, Row{Misdeed::KeepGpuWorld, "GPU world 4x4 never disposed during SMART_RENDER_GPU"},
                  Row{Misdeed::KeepHandle, "1 handle(s) left after the device set-down"}}) {
        SCOPED_TRACE(r.expected);
        gFake = FakeModule{};
        gFake.misdeed = r.misdeed;
        Violations violations;
        {
            host::Instance fx(Fake(), host::HostApp::AfterEffects);
            ASSERT_EQ(fx.Setup(), PF_Err_NONE);
            fx.SetGpuDevice(device);
            ASSERT_EQ(fx.GpuDeviceSetup(), PF_Err_NONE);
            Image input(PF_PixelFormat_ARGB32, 8, 6);
            fx.SetLayers(&input, nullptr);
            host::PreRenderResult pre;
            ASSERT_EQ(fx.PreRender(&pre), PF_Err_NONE);
            Image out;
            // The true argument takes the GPU render path, the only command in which the fake
            // makes a GPU world.
            ASSERT_EQ(fx.SmartRender(&out, true), PF_Err_NONE);
            ASSERT_EQ(fx.GpuDeviceSetdown(), PF_Err_NONE);
        }
        ASSERT_EQ(violations.seen.size(), *r.expected ? 1u : 0u);
        if (*r.expected) {
            EXPECT_NE(violations.seen[0].find(r.expected), std::string::npos) << violations.seen[0];
        }
    }
}

TEST(HostChecks, EveryWorldHasRowsPaddedItsOwnWay)
{
    gFake = FakeModule{};
    host::Instance fx(Fake(), host::HostApp::AfterEffects);
    ASSERT_EQ(fx.Setup(), PF_Err_NONE);
    Image input(PF_PixelFormat_ARGB32, 8, 6), map(PF_PixelFormat_ARGB32, 8, 6);
    fx.SetLayers(&input, &map);
    host::PreRenderResult pre;
    ASSERT_EQ(fx.PreRender(&pre), PF_Err_NONE);
    Image out;
    ASSERT_EQ(fx.SmartRender(&out), PF_Err_NONE);
    std::set<A_long> pitches;
    // Input and map have the same size, 8 × 6, yet all three worlds must be padded and have three
    // different pitches. A module that used one pitch for all of them would read the wrong rows.
    for (const PF_LayerDef* w : {&gFake.input, &gFake.map, &gFake.output}) {
        EXPECT_EQ(w->width, 8);
        EXPECT_GT(w->rowbytes, w->width * 4);
        pitches.insert(w->rowbytes);
    }
    EXPECT_EQ(pitches.size(), 3u);
    // What the caller gets back is dense.
    EXPECT_EQ(out.def().rowbytes, 8 * 4);
}

TEST(HostChecks, PremiereHandsTheMapInItsOwnFormatUnlessAsked)
{
    for (bool ask : {false, true}) {
        SCOPED_TRACE(ask ? "asked" : "not asked");
        gFake = FakeModule{};
        gFake.askMatchingFormats = ask;
        host::Instance fx(Fake(), host::HostApp::Premiere);
        ASSERT_EQ(fx.Setup(), PF_Err_NONE);
        // The input is 32-bit float and the map is 8-bit. Unless the module asks, the map keeps
        // its own format, with rows of at least 3 × 4 bytes; when it asks, it gets the float
        // format, with rows of at least 3 × 16 bytes.
        Image input(PrPixelFormat_BGRA_4444_32f, 6, 4), map(PrPixelFormat_BGRA_4444_8u, 3, 2);
        fx.SetLayers(&input, &map);
        Image out;
        ASSERT_EQ(fx.Render(&out), PF_Err_NONE);
        EXPECT_EQ(gFake.inputFormat, PrPixelFormat_BGRA_4444_32f);
        EXPECT_EQ(gFake.mapFormat, ask ? PrPixelFormat_BGRA_4444_32f : PrPixelFormat_BGRA_4444_8u);
        EXPECT_EQ(static_cast<std::size_t>(gFake.map.rowbytes) >= 3 * (ask ? 16u : 4u), true);
    }
}

// Tiles are only worth having if they partition the layer and a partial
// render of a plain look is the same as the whole.
TEST(HostChecks, WholeFramesComeAsRandomTilesThatCoverTheLayer)
{
    std::vector<float> rgba(23 * 17 * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = static_cast<float>((i * 37) % 101) / 100.0f;
    Image input = host::ImageFromRgba(PF_PixelFormat_ARGB128, 23, 17, rgba.data(), true);
    auto whole = SetUpInstance();
    // A render with random tiles off is the reference that every tiled render must match byte for
    // byte.
    whole->Options().randomTiles = false;
    whole->SetLayers(&input, nullptr);
    SetFloat(*whole, kParamAmount, 7);
    Image expected;
    ASSERT_EQ(whole->Render(&expected), PF_Err_NONE);

    std::set<std::size_t> counts;
    // For each of five seeds, every pixel of the 23 × 17 layer must be requested by exactly one
    // tile, 391 in all, and the output must equal the reference.
    for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        auto fx = SetUpInstance();
        fx->SetSeed(seed);
        fx->SetLayers(&input, nullptr);
        SetFloat(*fx, kParamAmount, 7);
        Image out;
        ASSERT_EQ(fx->Render(&out), PF_Err_NONE);
        std::vector<int> cover(23 * 17, 0);
        for (const PF_LRect& t : fx->Log().tileRequests)
            for (int y = t.top; y < t.bottom; ++y)
                for (int x = t.left; x < t.right; ++x)
                    cover[static_cast<std::size_t>(y) * 23 + x]++;
        EXPECT_EQ(std::count(cover.begin(), cover.end(), 1), 23 * 17);
        counts.insert(fx->Log().tileRequests.size());
        for (int y = 0; y < 17; ++y)
            ASSERT_EQ(std::memcmp(out.Row(y), expected.Row(y), 23 * 16), 0) << "row " << y;

        // A second instance with the same seed must ask for the same number of tiles, so the
        // layout depends on the seed alone.
        auto again = SetUpInstance();
        again->SetSeed(seed);
        again->SetLayers(&input, nullptr);
        ASSERT_EQ(again->Render(&out), PF_Err_NONE);
        EXPECT_EQ(again->Log().tileRequests.size(), fx->Log().tileRequests.size());
    }
    // At least two different tile counts over the five seeds show that the seed changes the
    // layout.
    EXPECT_GT(counts.size(), 1u); // the layout changes with the seed
}

} // namespace
} // namespace prismatte::test
