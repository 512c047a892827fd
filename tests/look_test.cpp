/*
 * Checks the parameter setup that turns user controls into kernel parameters, and the wiggle noise
 * that animates those controls over time. Look fills a zeroed KParams through SetLook for a 1920
 * by 1080 frame with square pixels by default, so fields SetLook does not write read as zero. The
 * wiggle tests pin exact hash and noise outputs and trace how ApplyWiggle scales the amount and
 * offsets the angle and centre. The SetLook tests check each derived quantity from small tables of
 * inputs and expected values, including clamping and degenerate inputs.
 */
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "look/look.h"

namespace prismatte {
namespace {

KParams Look(const Controls& c, float w = 1920, float h = 1080, float par = 1, float scale = 1)
{
    KParams p{};
    SetLook(p, c, 0, 0, w, h, par, scale);
    return p;
}

TEST(Wiggle, HashValues)
{
    // Pinned outputs, so any change to the hash shows up here.
    EXPECT_EQ(WiggleHash(0), 12267490u);
    EXPECT_EQ(WiggleHash(1), 12511804u);
    EXPECT_EQ(WiggleHash(2), 8309896u);
}

TEST(Wiggle, ChannelsAtSeedOneTimeZero)
{
    const uint32_t base = 7919;
    const float expected[4] = {-0.4670f, -0.4455f, -0.4725f, 0.0339f};
    // Channel m uses seed base + m * 104729, where base is 7919 for seed one.
    for (uint32_t m = 0; m < 4; ++m)
        EXPECT_NEAR(WiggleFbm(0.0f, base + m * 104729u), expected[m], 0.00005f) << "channel " << m;

    Controls c;
    c.amount = 10;
    c.angle = 90;
    ApplyWiggle(c, 1.0f, 4.0f, 1, 0.0f, 1000.0f);
    // Traced from the channel values: the amount becomes 10 * (1 - 0.4670). The angle moves by 45
    // * -0.4455, about -20.05. Each centre offset is 0.03 * diagonal times its channel, giving 30
    // * -0.4725 and 30 * 0.0339 for a diagonal of 1000.
    EXPECT_NEAR(c.amount, 10 * 0.5330f, 0.0005f);
    EXPECT_NEAR(c.angle, 90 - 20.05f, 0.005f);
    EXPECT_NEAR(c.centreX, 30 * -0.4725f, 0.002f);
    EXPECT_NEAR(c.centreY, 30 * 0.0339f, 0.002f);
}

TEST(Wiggle, ZeroOrNegativeAmountLeavesControlsUntouched)
{
    for (float amount : {0.0f, -1.0f}) {
        for (float t : {0.0f, 1.3f, 100.0f}) {
            Controls c;
            c.centreX = 5;
            c.centreY = 7;
            ApplyWiggle(c, amount, 4, 1, t, 1000);
            // A default Controls holds amount 10 and angle 90, and those must survive unchanged.
            EXPECT_EQ(c.amount, 10);
            EXPECT_EQ(c.angle, 90);
            EXPECT_EQ(c.centreX, 5);
            EXPECT_EQ(c.centreY, 7);
        }
    }
}

TEST(Wiggle, FullAmountStaysWithinItsSwing)
{
    const float diagonal = 2203.f;
    float lo = 1e9f, hi = -1e9f;
    for (int k = 0; k < 4000; ++k) {
        Controls c;
        // The test runs 4000 steps of 0.01 s, covering 40 seconds of noise.
        ApplyWiggle(c, 1.0f, 4.0f, 3, k * 0.01f, diagonal);
        EXPECT_GE(c.amount, 0.0f);
        // Noise in [-1, 1] keeps the amount within 10 * (1 ± 1), the angle within ±45 and each
        // centre within 3% of the diagonal, about 66 pixels here.
        EXPECT_LE(c.amount, 20.0f);
        EXPECT_LE(std::fabs(c.angle - 90), 45.0f);
        EXPECT_LE(std::fabs(c.centreX), 0.03f * diagonal + 1e-3f);
        EXPECT_LE(std::fabs(c.centreY), 0.03f * diagonal + 1e-3f);
        lo = std::min(lo, c.amount);
        hi = std::max(hi, c.amount);
    }
    // The noise really moves: a good part of the swing is used.
    EXPECT_LT(lo, 6.0f);
    EXPECT_GT(hi, 14.0f);
}

TEST(Wiggle, SeedsDifferAndLargeSeedsWrap)
{
    int same = 0;
    for (int k = 0; k < 50; ++k) {
        Controls a, b;
        ApplyWiggle(a, 1, 4, 1, k * 0.1f, 1000);
        ApplyWiggle(b, 1, 4, 2, k * 0.1f, 1000);
        same += a.amount == b.amount;
    }
    // At most 2 of 50 samples may coincide between seeds 1 and 2.
    EXPECT_LT(same, 3);

    // seed * 7919 wraps in 32 bits: the largest seed is as well defined as any.
    Controls big1, big2;
    ApplyWiggle(big1, 1, 4, std::numeric_limits<int>::max(), 2.5f, 1000);
    ApplyWiggle(big2, 1, 4, std::numeric_limits<int>::max(), 2.5f, 1000);
    EXPECT_EQ(big1.amount, big2.amount);
    EXPECT_TRUE(std::isfinite(big1.amount));
}

TEST(SetLook, Directions)
{
    // The direction is (sin a, -cos a): 0 points up in a y-down frame and 90 points right, so
    // angles turn clockwise.
    struct Row { float angle, dirX, dirY; } rows[] = {{90, 1, 0}, {0, 0, -1}, {180, 0, 1}, {270, -1, 0}};
    for (const Row& r : rows) {
        Controls c;
        c.angle = r.angle;
        KParams p = Look(c);
        EXPECT_NEAR(p.dirX, r.dirX, 1e-6f) << "angle " << r.angle;
        EXPECT_NEAR(p.dirY, r.dirY, 1e-6f) << "angle " << r.angle;
    }
}

TEST(SetLook, AnamorphicFactors)
{
    struct Row { float anamorphic, anaX; } rows[] = {{0, 1}, {1, std::exp2(1.585f)}, {-1, std::exp2(-1.585f)}};
    for (const Row& r : rows) {
        Controls c;
        c.anamorphic = r.anamorphic;
        KParams p = Look(c);
        EXPECT_FLOAT_EQ(p.anaX, r.anaX) << r.anamorphic;
        // anaX is 2 to the power 1.585 * anamorphic and anaY is its reciprocal, so their product,
        // the area, stays 1.
        EXPECT_FLOAT_EQ(p.anaX * p.anaY, 1.0f) << r.anamorphic;
    }
}

TEST(SetLook, TapCounts)
{
    struct Row { int quality; float amount, anamorphic; int samples; } rows[] = {
        {2, 10, 0, 15}, {3, 10, 0, 29}, {2, 1000, 0, 49}, {3, 1000, 0, 97},
        {2, 0, 0, 3},   {3, 0, 0, 3},   {3, 40, 0, 97}, {2, 40, 0, 49},
        {2, 1e30f, 0, 49}, {2, 10, 1, 43},
    };
    for (const Row& r : rows) {
        Controls c;
        c.quality = r.quality;
        c.amount = r.amount;
        c.anamorphic = r.anamorphic;
        KParams p = Look(c);
        EXPECT_EQ(p.samples, r.samples) << "quality " << r.quality << " amount " << r.amount;
        EXPECT_EQ(p.samples % 2, 1);
    }
}

TEST(SetLook, DispersionAndDraft)
{
    struct Row { int quality; float dispersion; int spectral; float sigma; } rows[] = {
        {1, 0.3f, 0, 0.105f}, {2, 0.3f, 1, 0.105f}, {3, 1.0f, 1, 0.35f},
        {2, 0.0f, 0, 0.0f},   {2, -0.5f, 0, 0.0f},   {2, 3.0f, 1, 0.35f},
    };
    for (const Row& r : rows) {
        Controls c;
        c.quality = r.quality;
        c.dispersion = r.dispersion;
        KParams p = Look(c);
        EXPECT_EQ(p.spectral, r.spectral) << r.quality << " " << r.dispersion;
        EXPECT_FLOAT_EQ(p.sigma, r.sigma) << r.quality << " " << r.dispersion;
    }
}

TEST(SetLook, GlowSigmaAndTaps)
{
    struct Row { float size, scale, sigma; int taps; } rows[] = {
        {20, 1, 10, 30}, {20, 0.5f, 5, 15}, {0, 1, 0.5f, 2}, {10000, 1, 5000, 200},
    };
    for (const Row& r : rows) {
        Controls c;
        c.glowSize = r.size;
        c.glowAmount = 0.5f;
        KParams p = Look(c, 1920, 1080, 1, r.scale);
        EXPECT_FLOAT_EQ(p.glowSigma, r.sigma) << r.size;
        EXPECT_EQ(p.glowTaps, r.taps) << r.size;
        EXPECT_FLOAT_EQ(p.glow, 1.0f);
    }
}

TEST(SetLook, HighlightRampAndClamps)
{
    Controls c;
    c.threshold = 0.7f;
    c.thresholdSoftness = 0.2f;
    c.mix = 1.7f;
    c.falloff = -0.2f;
    c.softness = 2.0f;
    KParams p = Look(c);
    // The threshold range spans ±softness/2 around 0.7. The upper end gains 0.0001, so the ramp
    // keeps a nonzero width even when softness is 0.
    EXPECT_FLOAT_EQ(p.hiLo, 0.6f);
    EXPECT_FLOAT_EQ(p.hiHi, 0.8001f);
    // mix clamps down to 1, falloff -0.2 clamps to a ramp start of 0, and softness 2 clamps to a
    // ramp end of 1.
    EXPECT_EQ(p.mix, 1.0f);
    EXPECT_EQ(p.ramp0, 0.0f);
    EXPECT_EQ(p.ramp1, 1.0f);

    Controls off; // clean zone off: ramp from 0 to 0.0001
    KParams q = Look(off);
    EXPECT_EQ(q.ramp0, 0.0f);
    EXPECT_FLOAT_EQ(q.ramp1, 0.0001f);
}

TEST(SetLook, RadiiAndSquareSpace)
{
    Controls c;
    c.centreX = 0;
    c.centreY = 0; // corner: the farthest corner is the opposite one
    c.falloffCentreX = 100;
    c.falloffCentreY = 50;
    // A pixel aspect of 2 doubles x in square space. The frame becomes 800 by 300, the farthest
    // corner from (0, 0) is (800, 300), and the falloff centre maps to (200, 50), whose farthest
    // corner is 600 and 250 away.
    KParams p = Look(c, 400, 300, 2.0f);
    EXPECT_FLOAT_EQ(p.invRadius, 1.0f / std::sqrt(800.f * 800.f + 300.f * 300.f));
    EXPECT_FLOAT_EQ(p.fx, 200.0f);
    EXPECT_FLOAT_EQ(p.invFRadius, 1.0f / std::sqrt(600.f * 600.f + 250.f * 250.f));

    KParams empty = Look(c, 0, 0); // zero distance: no radial growth
    // A zero-sized frame gives a zero inverse radius rather than a division by zero.
    EXPECT_EQ(empty.invRadius, 0.0f);
}

TEST(SetLook, ChannelWeights)
{
    using W = std::array<float, 9>;
    struct Row {
        const char* name;
        int channels;
        bool reverse;
        float a[3], b[3];
        // Nine weights, three per output channel in red, green, blue order. Index 0 is the outward
        // tap, 1 in place and 2 inward, matching the channel comments in the shade tests.
        W w;
    } rows[] = {
        {"red/cyan", 1, false, {}, {}, {1, 0, 0, 0, 0, 1, 0, 0, 1}},
        {"blue/yellow", 2, false, {}, {}, {1, 0, 0, 1, 0, 0, 0, 0, 1}},
        {"green/magenta", 3, false, {}, {}, {1, 0, 0, 0, 0, 1, 1, 0, 0}},
        {"all three", 4, false, {}, {}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"unknown is all three", 9, false, {}, {}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"red/cyan reversed", 1, true, {}, {}, {0, 0, 1, 1, 0, 0, 1, 0, 0}},
        {"custom", 5, false, {1, 0.5f, 0}, {0, 0.25f, 0.5f}, {1, 0, 0, 0.5f, 0.25f, 0.25f, 0, 0.5f, 0.5f}},
        {"custom reversed", 5, true, {1, 0.5f, 0}, {0, 0.25f, 0.5f}, {0, 0, 1, 0.25f, 0.25f, 0.5f, 0.5f, 0.5f, 0}},
        {"custom scaled to strongest", 5, false, {0.5f, 0, 0}, {0, 0, 0.25f}, {1, 0, 0, 0, 1, 0, 0, 0.5f, 0.5f}},
        {"custom two blacks", 5, false, {0, 0, 0}, {0, 0, 0}, {0, 1, 0, 0, 1, 0, 0, 1, 0}},
    };
    for (const Row& r : rows) {
        Controls c;
        c.channels = r.channels;
        c.reverse = r.reverse;
        for (int k = 0; k < 3; ++k) {
            c.colourA[k] = r.a[k];
            c.colourB[k] = r.b[k];
        }
        KParams p = Look(c);
        W got = {p.wR0, p.wR1, p.wR2, p.wG0, p.wG1, p.wG2, p.wB0, p.wB1, p.wB2};
        for (int k = 0; k < 9; ++k)
            EXPECT_FLOAT_EQ(got[k], r.w[k]) << r.name << " weight " << k;
    }
}

} // namespace
} // namespace prismatte
