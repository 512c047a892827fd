// ReadControls against our host's parameter callbacks.
#include <vector>

#include <gtest/gtest.h>

#include "effect/control_values.h"
#include "effect/params.h"
#include "support/loaded_module.h"

namespace prismatte::test {
namespace {

// The exact order in which ReadControls checks out parameters. The tests compare both the checkout
// log and the check-in log against it, so a reordered, missing or extra read fails. Its 32 entries
// leave out the preset menu, the header, the group markers and the map layer.
const std::vector<PF_ParamIndex> kAllReads = {
    kParamMode, kParamCentre, kParamAmount, kParamAngle, kParamChannels, kParamColourA, kParamColourB,
    kParamReverse, kParamDispersion, kParamCleanZoneOn, kParamFalloff, kParamSoftness, kParamFalloffCentre,
    kParamShapeAspect, kParamShapeRotation, kParamHighlightsOnly, kParamThreshold, kParamThresholdSoftness,
    kParamLensOn, kParamDistortion, kParamAnamorphic, kParamGlowOn, kParamGlowAmount, kParamGlowSize,
    kParamWiggleAmount, kParamWiggleSpeed, kParamWiggleSeed, kParamMapChannel, kParamInvertMap, kParamMix,
    kParamQuality, kParamRepeatEdges};

// Writes a point in layer pixels as 16.16 fixed values, so x = 100 becomes 6553600. It starts from
// the parameter's current definition so every other field keeps its value.
void SetPoint(host::Instance& fx, int index, double x, double y)
{
    PF_ParamDef v = fx.Value(index);
    v.u.td.x_value = static_cast<PF_Fixed>(x * 65536);
    v.u.td.y_value = static_cast<PF_Fixed>(y * 65536);
    fx.SetValue(index, v);
}

TEST(ReadControls, DefaultsInUserUnitsAndEveryControlInOrder)
{
    auto fx = SetUpInstance();
    // A 64 by 48 layer makes the 50 % default points resolve to (32, 24), which the last three
    // expectations check.
    host::Image layer(PF_PixelFormat_ARGB32, 64, 48);
    fx->SetLayers(&layer, nullptr);
    ControlValues v;
    // ASSERT rather than EXPECT, so the value checks below only run on a snapshot that finished.
    ASSERT_EQ(ReadControls(&fx->InData(), v), PF_Err_NONE);
    // Checkouts and check-ins both follow kAllReads, so each checkout is paired with its check-in
    // in the same order.
    EXPECT_EQ(fx->Log().paramCheckouts, kAllReads);
    EXPECT_EQ(fx->Log().paramCheckins, kAllReads);
    EXPECT_EQ(v.mode, 1);
    EXPECT_EQ(v.amount, 10.0f);
    EXPECT_EQ(v.angle, 90.0f);
    EXPECT_EQ(v.channels, 4);
    // Dispersion comes back as a fraction of its slider: the default 30 reads as 0.3. The
    // threshold pair below follows the same rule.
    EXPECT_EQ(v.dispersion, 30.0f / 100.0f);
    EXPECT_EQ(v.threshold, 70.0f / 100.0f);
    EXPECT_EQ(v.thresholdSoftness, 20.0f / 100.0f);
    // Glow size is not a fraction, so its default of 20 passes through unchanged.
    EXPECT_EQ(v.glowSize, 20.0f);
    EXPECT_EQ(v.wiggleSpeed, 4.0f);
    EXPECT_EQ(v.wiggleSeed, 1);
    EXPECT_EQ(v.mix, 1.0f);
    EXPECT_EQ(v.quality, 2);
    EXPECT_EQ(v.mapChannel, 1);
    EXPECT_FALSE(v.repeatEdges);
    // The default points, 50 % of the layer, as the host resolves them.
    EXPECT_EQ(v.centreX, 32.0f);
    EXPECT_EQ(v.centreY, 24.0f);
    EXPECT_EQ(v.falloffCentreX, 32.0f);
}

TEST(ReadControls, UnitConversions)
{
    auto fx = SetUpInstance();
    PF_ParamDef colour = fx->Value(kParamColourA);
    // PF_Pixel's fields are alpha, red, green, blue, so this is red 255, green 128 and blue 0.
    // colourA is read back as red, green, blue over 255, for example 128 / 255 ≈ 0.50196.
    colour.u.cd.value = PF_Pixel{0, 255, 128, 0};
    fx->SetValue(kParamColourA, colour);
    PF_ParamDef angle = fx->Value(kParamShapeRotation);
    // 0x8000 is half of 65536, so subtracting it adds the half degree on top of -45 in 16.16
    // fixed.
    angle.u.ad.value = -(45 << 16) - 0x8000; // -45.5 degrees
    fx->SetValue(kParamShapeRotation, angle);
    SetFloat(*fx, kParamAmount, 12.25);
    // Shape aspect has no percent display but is still divided by 100: -40 reads as -0.4.
    SetFloat(*fx, kParamShapeAspect, -40);
    // The expectation narrows 33.3 to float before dividing by 100, so the two sides match bit for
    // bit only if ReadControls does the same.
    SetFloat(*fx, kParamMix, 33.3);
    SetCheckbox(*fx, kParamReverse, true);
    PF_ParamDef seed = fx->Value(kParamWiggleSeed);
    // The integer seed slider is copied as it is.
    seed.u.sd.value = 9001;
    fx->SetValue(kParamWiggleSeed, seed);

    ControlValues v;
    ASSERT_EQ(ReadControls(&fx->InData(), v), PF_Err_NONE);
    EXPECT_FLOAT_EQ(v.colourA[0], 1.0f);
    EXPECT_NEAR(v.colourA[1], 0.50196f, 1e-5f);
    EXPECT_EQ(v.colourA[2], 0.0f);
    EXPECT_EQ(v.shapeRotation, -45.5f);
    EXPECT_EQ(v.amount, 12.25f);
    EXPECT_EQ(v.shapeAspect, -40.0f / 100.0f);
    EXPECT_EQ(v.mix, static_cast<float>(33.3) / 100.0f);
    EXPECT_TRUE(v.reverse);
    EXPECT_EQ(v.wiggleSeed, 9001);
}

TEST(ReadControls, PointsComeBackToFullResolution)
{
    auto fx = SetUpInstance();
    // Horizontal downsampling is 1/2 and vertical is 1/4, so the host scales the point (100, 50)
    // to (50, 12.5). ReadControls must divide by those factors to return full-resolution pixels.
    fx->SetDownsample({1, 2}, {1, 4});
    SetPoint(*fx, kParamCentre, 100, 50); // the host hands (50, 12.5)
    SetPoint(*fx, kParamFalloffCentre, 20, 40);
    ControlValues v;
    ASSERT_EQ(ReadControls(&fx->InData(), v), PF_Err_NONE);
    // Exact equality holds because dividing by 1/2 and 1/4 loses nothing in binary.
    EXPECT_EQ(v.centreX, 100.0f);
    EXPECT_EQ(v.centreY, 50.0f);
    EXPECT_EQ(v.falloffCentreX, 20.0f);
    EXPECT_EQ(v.falloffCentreY, 40.0f);
}

TEST(ReadControls, GatedControlsAreNotReadAndReadAsZero)
{
    auto fx = SetUpInstance();
    // The Clean Zone, Lens and Glow switches default to on, so these five values are read on the
    // first pass.
    SetFloat(*fx, kParamFalloff, 40);
    SetFloat(*fx, kParamSoftness, 50);
    SetFloat(*fx, kParamDistortion, 30);
    SetFloat(*fx, kParamAnamorphic, -20);
    SetFloat(*fx, kParamGlowAmount, 60);
    SetFloat(*fx, kParamGlowSize, 35);
    ControlValues on;
    ASSERT_EQ(ReadControls(&fx->InData(), on), PF_Err_NONE);
    // Each of the five values is divided by 100: falloff 40 gives 0.4, and anamorphic -20 gives
    // -0.2.
    EXPECT_EQ(on.falloff, 0.4f);
    EXPECT_EQ(on.softness, 0.5f);
    EXPECT_EQ(on.distortion, 0.3f);
    EXPECT_EQ(on.anamorphic, -0.2f);
    EXPECT_EQ(on.glowAmount, 0.6f);

    // Turning the three switches off gates the amounts in their groups.
    for (int sw : {kParamCleanZoneOn, kParamLensOn, kParamGlowOn})
        SetCheckbox(*fx, sw, false);
    // Clearing the log leaves only the second read's checkouts for the comparison below.
    fx->Log() = host::HostLog{};
    ControlValues off;
    ASSERT_EQ(ReadControls(&fx->InData(), off), PF_Err_NONE);
    EXPECT_EQ(off.falloff, 0.0f);
    EXPECT_EQ(off.softness, 0.0f);
    EXPECT_EQ(off.distortion, 0.0f);
    EXPECT_EQ(off.anamorphic, 0.0f);
    EXPECT_EQ(off.glowAmount, 0.0f);
    EXPECT_EQ(off.glowSize, 35.0f); // kept while the glow is off
    // The switches themselves are still read, because they decide the gate. Glow size is still
    // read too, so only the five gated values are left out of the expected list.
    std::vector<PF_ParamIndex> expected;
    for (PF_ParamIndex i : kAllReads)
        if (i != kParamFalloff && i != kParamSoftness && i != kParamDistortion && i != kParamAnamorphic &&
            i != kParamGlowAmount)
            expected.push_back(i);
    EXPECT_EQ(fx->Log().paramCheckouts, expected);
}

TEST(ReadControls, AFailingCheckoutStopsTheSnapshot)
{
    auto fx = SetUpInstance();
    // With 1/2 on both axes, the point (30, 40) is handed over as (15, 20).
    fx->SetDownsample({1, 2}, {1, 2});
    SetPoint(*fx, kParamCentre, 30, 40);
    // Channels is the fifth checkout, so the failure comes after Mode, Centre, Amount and Angle.
    fx->Faults().checkoutParamIndex = kParamChannels;
    fx->Faults().checkoutParamError = PF_Err_INVALID_INDEX;
    ControlValues v;
    EXPECT_EQ(ReadControls(&fx->InData(), v), PF_Err_INVALID_INDEX);
    // Nothing after the failing parameter is checked out.
    EXPECT_EQ(fx->Log().paramCheckouts,
              (std::vector<PF_ParamIndex>{kParamMode, kParamCentre, kParamAmount, kParamAngle, kParamChannels}));
    // Centre was read before the failure, but it stays at 15 rather than 30. The scaling back to
    // full resolution happens only once the whole snapshot is complete.
    EXPECT_EQ(v.centreX, 15.0f); // left at the current resolution
    // Values from the failing control onward stay zero.
    EXPECT_EQ(v.channels, 0);
    EXPECT_EQ(v.colourB[2], 0.0f);
    EXPECT_EQ(v.dispersion, 0.0f);
    EXPECT_EQ(v.glowSize, 0.0f);
    EXPECT_EQ(v.quality, 0);
    EXPECT_EQ(v.mix, 0.0f);
    // Every read is checked in, the skipped ones too: 32 less the five gated
    // off by switches that now read as off.
    EXPECT_EQ(fx->Log().paramCheckins.size(), 27u);
}

TEST(ReadControls, AFailingCheckinIsTheResult)
{
    auto fx = SetUpInstance();
    // Only the check-in of Mix fails; every checkout succeeds.
    fx->Faults().checkinParamIndex = kParamMix;
    fx->Faults().checkinParamError = PF_Err_BAD_CALLBACK_PARAM;
    ControlValues v;
    // The check-in error becomes the result of the whole read.
    EXPECT_EQ(ReadControls(&fx->InData(), v), PF_Err_BAD_CALLBACK_PARAM);
    // Mix is the last checkout, so reading stops there, and Quality after it keeps its zero.
    EXPECT_EQ(fx->Log().paramCheckouts.back(), kParamMix);
    EXPECT_EQ(v.quality, 0);
}

} // namespace
} // namespace prismatte::test
