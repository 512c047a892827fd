// Our embedding host's own duties: pixels in and out of the host formats,
// layers at a lower resolution, loading modules, time-varying values.
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "effect/params.h"
#include "support/loaded_module.h"

namespace prismatte::test {
namespace {

using host::Image;

TEST(HostImages, AfterEffectsStoresPremultipliedAndPremiereStraight)
{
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
    for (int i = 0; i < 6 * 4 * 4; ++i)
        rgba.push_back(static_cast<float>((i * 37) % 101) / 100.0f);
    for (int i = 3; i < static_cast<int>(rgba.size()); i += 4)
        rgba[static_cast<std::size_t>(i)] = std::max(rgba[static_cast<std::size_t>(i)], 0.25f);
    // Premultiplied integers lose up to a step divided by alpha (at least 0.25).
    for (Row r : {Row{PF_PixelFormat_ARGB32, 1.0f / 255 / 0.25f}, Row{PF_PixelFormat_ARGB64, 1.0f / 32768 / 0.25f},
                  Row{PF_PixelFormat_ARGB128, 1e-6f}, Row{PrPixelFormat_BGRA_4444_8u, 0.51f / 255},
                  Row{PrPixelFormat_BGRA_4444_32f, 1e-6f}}) {
        Image image = host::ImageFromRgba(r.format, 6, 4, rgba.data(), false);
        EXPECT_EQ(host::PixelBytes(r.format) * 6, static_cast<std::size_t>(image.def().rowbytes));
        std::vector<float> back = host::ImageToRgba(image, false);
        for (std::size_t i = 0; i < rgba.size(); ++i)
            ASSERT_NEAR(back[i], rgba[i], r.tolerance) << "format " << r.format << " value " << i;
    }
}

TEST(HostImages, CopiesOwnTheirPixels)
{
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

TEST(HostImages, DownsampledSizesRoundUp)
{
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
            p[0] = static_cast<float>(x / 2) / 4.0f + (x % 2 ? 0.01f : -0.01f);
            p[1] = static_cast<float>(y / 2) / 2.0f;
            p[2] = 0.5f;
            p[3] = 1.0f;
        }
    Image full = host::ImageFromRgba(PF_PixelFormat_ARGB128, 8, 4, rgba.data(), true);
    auto fx = SetUpInstance();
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

TEST(HostModule, LoadFailuresSayWhy)
{
    std::string error;
    EXPECT_EQ(host::Module::Load("/nonexistent/Prismatte.so", &error), nullptr);
    EXPECT_NE(error.find("/nonexistent/Prismatte.so"), std::string::npos) << error;
    error.clear();
    EXPECT_EQ(host::Module::Load("libm.so.6", &error), nullptr);
    EXPECT_NE(error.find("not an effect module"), std::string::npos) << error;
}

TEST(HostParams, AnimatedValuesFollowTheTimeAndPlainChangesSendNothing)
{
    auto fx = SetUpInstance();
    fx->Animate(kParamAmount, [](double t, PF_ParamDef& v) { v.u.fs_d.value = 10.0 * t; });
    fx->SetTime(48, 1, 24);
    EXPECT_EQ(fx->ValueAtTime(kParamAmount).u.fs_d.value, 20.0);
    fx->SetTimeSeconds(0.5);
    EXPECT_EQ(fx->ValueAtTime(kParamAmount).u.fs_d.value, 5.0);
    fx->Animate(kParamAmount, nullptr);
    EXPECT_EQ(fx->ValueAtTime(kParamAmount).u.fs_d.value, 10.0);

    fx->Log() = host::HostLog{};
    PF_ParamDef mix = fx->Value(kParamMix);
    mix.u.fs_d.value = 50;
    EXPECT_EQ(fx->ChangeValue(kParamMix, mix), PF_Err_NONE); // not supervised
    EXPECT_TRUE(fx->Log().paramCheckouts.empty());
    EXPECT_TRUE(fx->Log().suitesAcquired.empty());
    EXPECT_EQ(fx->Value(kParamMix).u.fs_d.value, 50.0);
    EXPECT_EQ(fx->FindParam("Glow Size"), kParamGlowSize);
    EXPECT_EQ(fx->FindParam("Nope"), -1);
    EXPECT_EQ(fx->FindParam(""), -1);
}

} // namespace
} // namespace prismatte::test
