// The shade header run directly on small float frames.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "support/frames.h"

namespace prismatte {
namespace {

using test::FrameParams;
using test::ShadeFrame;

std::vector<float4> RandomPremultiplied(int w, int h, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    // Colour is scaled by alpha, so no channel exceeds alpha and the frame is valid premultiplied
    // input. A braced list evaluates its elements left to right, so a given seed always gives the
    // same pixels.
    std::vector<float4> v(static_cast<size_t>(w * h));
    for (float4& p : v) {
        float a = u(rng);
        p = {u(rng) * a, u(rng) * a, u(rng) * a, a};
    }
    return v;
}

void ExpectPixelNear(const float4& got, const float4& want, float tol, const std::string& what)
{
    // The messages follow the layout the tests use: x is blue, y green, z red and w alpha.
    EXPECT_NEAR(got.x, want.x, tol) << what << " blue";
    EXPECT_NEAR(got.y, want.y, tol) << what << " green";
    EXPECT_NEAR(got.z, want.z, tol) << what << " red";
    EXPECT_NEAR(got.w, want.w, tol) << what << " alpha";
}

// With amount 0, every mode, channel set and quality must hand back the source bit for bit, so the
// checks use EXPECT_EQ rather than a tolerance.
TEST(Shade, AmountZeroReproducesTheSourceExactly)
{
    const int w = 13, h = 11;
    auto src = RandomPremultiplied(w, h, 7);
    struct Row { const char* name; int mode, channels, quality; float dispersion; bool hi; } rows[] = {
        {"radial crisp", 1, 4, 1, 0.3f, false}, {"linear", 2, 1, 2, 0.3f, false},
        {"best, full dispersion", 1, 2, 3, 1.0f, false}, {"green/magenta", 1, 3, 2, 0.5f, false},
    };
    for (const Row& r : rows) {
        Controls c;
        c.mode = r.mode;
        c.channels = r.channels;
        c.quality = r.quality;
        c.dispersion = r.dispersion;
        c.amount = 0;
        // FrameParams turns the controls into kernel parameters for a w by h frame, and ShadeFrame
        // returns one output pixel per source pixel in the same order.
        auto out = ShadeFrame(FrameParams(c, w, h), src);
        for (int k = 0; k < w * h; ++k) {
            EXPECT_EQ(out[k].x, src[k].x) << r.name << " pixel " << k;
            EXPECT_EQ(out[k].y, src[k].y) << r.name << " pixel " << k;
            EXPECT_EQ(out[k].z, src[k].z) << r.name << " pixel " << k;
            EXPECT_EQ(out[k].w, src[k].w) << r.name << " pixel " << k;
        }
    }
}

// With repeated edges every tap reads the same opaque colour, so however a channel set or custom
// colours spread the weights over the taps, the result must still be that colour.
TEST(Shade, FlatOpaqueAreaKeepsItsColour)
{
    const int w = 41, h = 31;
    const float4 colour{0.2f, 0.5f, 0.8f, 1.0f};
    auto src = test::Flat(w, h, colour);
    struct Row { const char* name; int channels, quality; float dispersion; bool reverse; } rows[] = {
        {"all three, crisp", 4, 1, 0.0f, false}, {"red/cyan, spectral", 1, 2, 0.3f, false},
        {"blue/yellow, best", 2, 3, 1.0f, true}, {"custom", 5, 2, 0.6f, false},
    };
    for (const Row& r : rows) {
        Controls c;
        c.channels = r.channels;
        c.quality = r.quality;
        c.dispersion = r.dispersion;
        c.reverse = r.reverse;
        c.colourA[0] = 1.0f;
        c.colourA[1] = 0.3f;
        c.colourB[2] = 0.8f;
        c.amount = 6;
        c.repeatEdges = true;
        c.centreX = 20;
        c.centreY = 15;
        auto out = ShadeFrame(FrameParams(c, w, h), src);
        // Stepping by 7 samples pixels spread over every row. Because 41 is not a multiple of 7,
        // the sampled columns shift from row to row.
        for (int k = 0; k < w * h; k += 7)
            ExpectPixelNear(out[k], colour, 1e-5f, std::string(r.name) + " pixel " + std::to_string(k));
    }
}

// A white block on the left, transparency on the right, split horizontally.
TEST(Shade, FringeOverTransparencyIsSolidColour)
{
    // The block covers columns 0 to 9 of every row. The checks read the middle row (offset w).
    const int w = 20, h = 3;
    std::vector<float4> src(w * h, float4{0, 0, 0, 0});
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 10; ++x)
            src[y * w + x] = {1, 1, 1, 1};
    Controls c;
    c.mode = 2;
    // Angle 90 points along +x, so red pulled outward lands on columns 10, 11 and 12, within
    // amount 3 of the block's edge.
    c.angle = 90;
    c.amount = 3;
    c.quality = 1;
    c.channels = 1; // red outward, green and blue inward
    auto out = ShadeFrame(FrameParams(c, w, h), src);
    // Only the displaced red lands here: green and blue come from the transparent side, and the
    // coverage it brings must be full rather than averaged down.
    for (int x = 10; x < 13; ++x) {
        const float4& p = out[w + x];
        EXPECT_NEAR(p.z, 1.0f, 1e-6f) << "x " << x;
        EXPECT_NEAR(p.y, 0.0f, 1e-6f) << "x " << x;
        EXPECT_NEAR(p.x, 0.0f, 1e-6f) << "x " << x;
        EXPECT_NEAR(p.w, 1.0f, 1e-6f) << "solid, not faded: x " << x;
    }
    EXPECT_EQ(out[w + 13].w, 0.0f); // beyond the split: still transparent
}

TEST(Shade, LinearModeShiftsUniformly)
{
    const int w = 32, h = 16;
    auto src = test::Ramp(w, h);
    // The shift follows the angle: 90 moves along +x, 180 along +y and 270 along -x, always by
    // amount 3.
    struct Row { float angle; int dx, dy; } rows[] = {{90, 3, 0}, {180, 0, 3}, {270, -3, 0}};
    for (const Row& r : rows) {
        Controls c;
        c.mode = 2;
        c.angle = r.angle;
        c.amount = 3;
        c.quality = 1;
        c.channels = 4; // red outward, green in place, blue inward
        auto out = ShadeFrame(FrameParams(c, w, h), src);
        // Keeping 3 pixels from each border means both source pixels stay inside the frame, so
        // edge handling plays no part. For example, at angle 90, pixel (10, 5) takes red from (7,
        // 5) and blue from (13, 5).
        for (int y = 3; y < h - 3; ++y) {
            for (int x = 3; x < w - 3; ++x) {
                const float4& p = out[y * w + x];
                const float4& redFrom = src[(y - r.dy) * w + (x - r.dx)];
                const float4& blueFrom = src[(y + r.dy) * w + (x + r.dx)];
                std::string at = "angle " + std::to_string(r.angle) + " at " + std::to_string(x) + "," +
                                 std::to_string(y);
                EXPECT_NEAR(p.z, redFrom.z, 2e-5f) << at;
                EXPECT_NEAR(p.y, src[y * w + x].y, 2e-5f) << at;
                EXPECT_NEAR(p.x, blueFrom.x, 2e-5f) << at;
            }
        }
    }
}

TEST(Shade, RadialCentrePixelDoesNotMove)
{
    const int w = 11, h = 11;
    auto src = RandomPremultiplied(w, h, 3);
    Controls c;
    c.amount = 4;
    // Pixel centres sit at i + 0.5, so the radial centre lies exactly on pixel (5, 5), where
    // radial displacement is zero.
    c.centreX = 5.5f; // the centre of pixel (5, 5)
    c.centreY = 5.5f;
    auto out = ShadeFrame(FrameParams(c, w, h), src);
    ExpectPixelNear(out[5 * w + 5], src[5 * w + 5], 1e-6f, "centre");
    // Only the red channel of the corner is checked, as proof that the radial shift is not zero
    // everywhere.
    EXPECT_NE(out[0].z, src[0].z); // while the corner does move
}

TEST(Shade, HighlightsOnlyLeavesDarkAreasInPlace)
{
    const int w = 30, h = 9;
    // Columns 12 to 15 are white on a 0.1 grey that is opaque.
    auto src = test::Flat(w, h, {0.1f, 0.1f, 0.1f, 1});
    for (int y = 0; y < h; ++y)
        for (int x = 12; x < 16; ++x)
            src[y * w + x] = {1, 1, 1, 1};
    Controls c;
    // Linear mode with the default angle of 90 shifts along x. With amount 3, pixels far enough
    // left or right of the block are reached by no bright tap, so the tolerance is exactly 0.
    c.mode = 2;
    c.amount = 3;
    c.quality = 3;
    c.dispersion = 0.5f;
    c.highlightsOnly = true;
    c.repeatEdges = true;
    auto out = ShadeFrame(FrameParams(c, w, h), src);
    for (int x : {0, 3, 7, 22, 27}) // no tap reaches the bright block
        ExpectPixelNear(out[4 * w + x], src[4 * w + x], 0.0f, "dark x " + std::to_string(x));
    // A dark pixel next to the block receives colour from it.
    EXPECT_GT(out[4 * w + 17].z, 0.1f + 1e-3f);
}

// Bright specks on a dark opaque picture: where a speck's highlight moves
// away and only dark taps land on it, no coverage may be lost. Red/cyan and
// Best spectral have no weight at the base, so every channel's alpha comes
// from displaced taps.
TEST(Shade, HighlightsOnlyNeverOpensHolesInAnOpaquePicture)
{
    const int w = 37, h = 23;
    std::vector<float4> src = test::Flat(w, h, {0.05f, 0.08f, 0.1f, 1});
    std::mt19937 rng(11);
    // Positions may repeat, so there can be fewer than 40 distinct specks.
    for (int k = 0; k < 40; ++k)
        src[rng() % static_cast<unsigned>(w * h)] = {1, 1, 1, 1};
    struct Row { const char* name; int mode, channels, quality; float dispersion; bool repeat; } rows[] = {
        {"radial red/cyan crisp", 1, 1, 1, 0.0f, true},
        {"linear red/cyan crisp", 2, 1, 1, 0.0f, true},
        {"radial best spectral", 1, 4, 3, 1.0f, true},
        {"linear blue/yellow spectral, edges fade", 2, 2, 2, 0.6f, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Controls c;
        c.mode = r.mode;
        c.channels = r.channels;
        c.quality = r.quality;
        c.dispersion = r.dispersion;
        c.repeatEdges = r.repeat;
        c.highlightsOnly = true;
        c.amount = 6;
        KParams p = FrameParams(c, w, h);
        auto out = ShadeFrame(p, src);
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                // The base sample: no distortion here, so the source under the pixel centre.
                const float baseA = SampleK(p, src.data(), (i + 0.5f) * p.kx, (j + 0.5f) * p.ky).w;
                // ASSERT returns from the whole test body, so the first hole ends every remaining
                // row as well.
                ASSERT_GE(out[j * w + i].w, baseA) << "pixel " << i << ", " << j;
                ASSERT_LE(out[j * w + i].w, 1.0f);
            }
    }
}

TEST(Shade, DistortionWithPartialMixShowsTheUndistortedLayer)
{
    const int w = 24, h = 18;
    auto src = test::Ramp(w, h);
    Controls c;
    c.amount = 2;
    c.distortion = 0.8f;
    c.centreX = 12;
    c.centreY = 9;
    KParams full = FrameParams(c, w, h);
    // A copy with only mix changed, so both renders share every other parameter.
    KParams half = full;
    half.mix = 0.5f;
    auto a = ShadeFrame(full, src);
    auto b = ShadeFrame(half, src);
    for (int y = 0; y < h; y += 3) {
        for (int x = 0; x < w; x += 3) {
            float4 orig = SampleK(full, src.data(), x + 0.5f, y + 0.5f);
            const float4& res = a[y * w + x];
            // The expected pixel is the linear blend of the undistorted sample and the full
            // result. For example, 0.2 and 0.6 give 0.4.
            float4 want{orig.x + (res.x - orig.x) * 0.5f, orig.y + (res.y - orig.y) * 0.5f,
                        orig.z + (res.z - orig.z) * 0.5f, orig.w + (res.w - orig.w) * 0.5f};
            ExpectPixelNear(b[y * w + x], want, 1e-4f, "at " + std::to_string(x) + "," + std::to_string(y));
        }
    }
    // The middle of the left edge is pulled in by the distortion (the corners
    // stay), so the two pictures really differ there.
    EXPECT_GT(std::fabs(a[9 * w].z - SampleK(full, src.data(), 0.5f, 9.5f).z), 0.3f);
}

TEST(Shade, ZeroWeightRowContributesNothing)
{
    const int w = 16, h = 8;
    auto src = test::Flat(w, h, {0.4f, 0.6f, 0.8f, 1.0f});
    Controls c;
    c.amount = 5;
    c.dispersion = 1.0f;
    c.repeatEdges = true;
    KParams p = FrameParams(c, w, h);
    // Zeroing every green weight must leave green at 0 everywhere, while alpha stays 1 from the
    // other channels on this flat, opaque, edge-repeated frame.
    p.wG0 = p.wG1 = p.wG2 = 0;
    auto out = ShadeFrame(p, src);
    for (int k = 0; k < w * h; ++k) {
        EXPECT_EQ(out[k].y, 0.0f) << k;
        EXPECT_NEAR(out[k].w, 1.0f, 1e-6f) << k;
    }
}

TEST(Sample, EdgesFadeOrRepeat)
{
    const int w = 4, h = 4;
    auto src = test::Flat(w, h, {0.5f, 0.5f, 0.5f, 1.0f});
    Controls c;
    // Texel centres sit at i + 0.5. Without repeat, alpha falls linearly to zero over one texel
    // past the edge: full at 0.5, half at 0.0 and none at -0.5. At y = 4.5 the sample is one texel
    // past the last centre, 3.5. With repeat, coverage stays full however far out the sample is.
    struct Row { bool repeat; float x, y, alpha; } rows[] = {
        {false, 0.5f, 2.0f, 1.0f},  // centre of the edge texel
        {false, 0.0f, 2.0f, 0.5f},  // half a texel beyond: half faded
        {false, -0.5f, 2.0f, 0.0f}, // a whole texel beyond: gone
        {false, 2.0f, 4.5f, 0.0f},
        {true, -0.5f, 2.0f, 1.0f},
        {true, -40.0f, 99.0f, 1.0f},
        {true, 2.0f, 4.5f, 1.0f},
    };
    for (const Row& r : rows) {
        c.repeatEdges = r.repeat;
        KParams p = FrameParams(c, w, h);
        float4 s = SampleK(p, src.data(), r.x, r.y);
        EXPECT_FLOAT_EQ(s.w, r.alpha) << "repeat " << r.repeat << " at " << r.x << "," << r.y;
        // Colour is checked as 0.5 times alpha, so a faded sample stays premultiplied.
        EXPECT_FLOAT_EQ(s.x, 0.5f * r.alpha);
    }
}

TEST(Map, StrengthClampsToTheEdgeAndHonoursModes)
{
    const int w = 8, h = 8;
    // A 4 x 2 map whose alpha and luma grow by column.
    std::vector<float4> map(8);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            map[y * 4 + x] = {x / 3.0f, x / 3.0f, x / 3.0f, x / 3.0f};
    Controls c;
    KParams p = FrameParams(c, w, h);
    p.mapPitch = p.mapW = 4;
    p.mapH = 2;
    // Scale 1 makes the sample coordinates map texels directly, so x = 2.5 is the centre of column
    // 2, whose value is 2/3.
    p.mapScaleX = p.mapScaleY = 1;
    struct Row { int mode, invert; float x, y, want; } rows[] = {
        {0, 0, -100.0f, 5.0f, 1.0f},  {2, 0, -100.0f, 1.0f, 0.0f}, {2, 0, 100.0f, -50.0f, 1.0f},
        {2, 0, 2.5f, 1.0f, 2 / 3.0f}, {1, 0, 3.5f, 0.5f, 1.0f},    {2, 1, -5.0f, 1.0f, 1.0f},
        {2, 0, NAN, 1.0f, 0.0f},
    };
    for (const Row& r : rows) {
        p.mapMode = r.mode;
        p.mapInvert = r.invert;
        EXPECT_NEAR(MapStrength(p, map.data(), r.x, r.y), r.want, 1e-6f)
            << "mode " << r.mode << " invert " << r.invert << " at " << r.x << "," << r.y;
    }
}

TEST(Glow, FringeIsOnlyWhatTheShadeAdded)
{
    const int w = 3, h = 1;
    // Pixel 0 is unchanged, pixel 1 changes colour over the same grey, and pixel 2 has colour over
    // a transparent source.
    std::vector<float4> src = {{0.5f, 0.5f, 0.5f, 1}, {0.5f, 0.5f, 0.5f, 1}, {0, 0, 0, 0}};
    std::vector<float4> dst = {{0.5f, 0.5f, 0.5f, 1}, {0.2f, 0.9f, 0.5f, 1}, {0.3f, 0, 0.1f, 0.3f}};
    Controls c;
    KParams p = FrameParams(c, w, h);
    float4 same = Fringe(p, src.data(), dst.data(), 0, 0);
    float4 mixed = Fringe(p, src.data(), dst.data(), 1, 0);
    float4 spill = Fringe(p, src.data(), dst.data(), 2, 0);
    // Only per-channel increases count, and alpha is always 0. In pixel 1, green rose from 0.5 to
    // 0.9, giving 0.4, while blue fell to 0.2 and adds nothing. Over transparency, the shaded
    // colour passes through whole.
    ExpectPixelNear(same, {0, 0, 0, 0}, 0, "unchanged");
    ExpectPixelNear(mixed, {0, 0.4f, 0, 0}, 1e-6f, "only the brighter channel");
    ExpectPixelNear(spill, {0.3f, 0, 0.1f, 0}, 1e-6f, "over transparency");
}

} // namespace
} // namespace prismatte
