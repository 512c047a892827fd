/*
 * Checks the CPU render path of the effect in two parts. The first is the row converters between
 * host pixel formats and premultiplied float4 pixels. The second is RenderCpu, driven through a
 * FakeHost that counts its iteration calls. ToFloat and FromFloat run a converter over every row
 * of a HostWorld, so tests can round-trip whole worlds or feed chosen float values to the writers.
 * HostWorld rows carry padding filled with a sentinel, which PaddingUntouched and the error cases
 * read back to show that nothing was written outside the pixels. The shading case compares
 * RenderCpu against ShadeFrame after filling the shared scratch cache with NaN.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "cpu/scratch_cache.h"
#include "support/fake_host.h"
#include "support/frames.h"

namespace prismatte {
namespace {

using test::FakeHost;
using test::HostWorld;
using test::MakeFrame;
using test::ShadeFrame;

// Converts a whole world into a tightly packed vector of width times height float4 pixels, one
// ToFloatRow call per row, with RowsOf supplying the host's rows.
template <typename Pixel>
std::vector<float4> ToFloat(HostWorld<Pixel>& w)
{
    std::vector<float4> out(static_cast<size_t>(w.def.width * w.def.height));
    CpuJob job{};
    job.rows = RowsOf(w.def);
    job.pixels = out.data();
    for (int j = 0; j < w.def.height; ++j)
        ToFloatRow<Pixel>(&job, j);
    return out;
}

template <typename Pixel>
void FromFloat(const std::vector<float4>& in, HostWorld<Pixel>& w)
{
    CpuJob job{};
    job.rows = RowsOf(w.def);
    // CpuJob holds a non-const pixel pointer, so the input vector's data is cast to fit it.
    job.pixels = const_cast<float4*>(in.data());
    for (int j = 0; j < w.def.height; ++j)
        FromFloatRow<Pixel>(&job, j);
}

// Every 8-bit value in each channel must go to float and back to the same byte, with three bytes
// of padding per row left untouched; the After Effects pixels vary their alpha too, while the
// Premiere ones stay opaque.
TEST(Convert, EightBitRoundTripsEveryValue)
{
    HostWorld<PF_Pixel> ae(256, 1, 3);
    HostWorld<PrPixel8> pr(256, 1, 3);
    for (int v = 0; v < 256; ++v) {
        ae.at(v, 0) = {A_u_char(v), A_u_char(v), A_u_char(255 - v), A_u_char(v / 2)};
        pr.at(v, 0) = {A_u_char(v), A_u_char(255 - v), A_u_char(v / 3), 255};
    }
    HostWorld<PF_Pixel> ae2(256, 1, 3);
    HostWorld<PrPixel8> pr2(256, 1, 3);
    FromFloat(ToFloat(ae), ae2);
    FromFloat(ToFloat(pr), pr2);
    for (int v = 0; v < 256; ++v) {
        EXPECT_EQ(std::memcmp(&ae.at(v, 0), &ae2.at(v, 0), 4), 0) << v;
        EXPECT_EQ(std::memcmp(&pr.at(v, 0), &pr2.at(v, 0), 4), 0) << v;
    }
    EXPECT_TRUE(ae2.PaddingUntouched());
    EXPECT_TRUE(pr2.PaddingUntouched());
}

// 16-bit channels run from 0 to 32768, so all 32769 values fit in one row, and the whole byte
// buffer must come back equal.
TEST(Convert, SixteenBitRoundTripsZeroTo32768)
{
    HostWorld<PF_Pixel16> a(32769, 1), b(32769, 1);
    for (int v = 0; v <= 32768; ++v)
        a.at(v, 0) = {A_u_short(v), A_u_short(32768 - v), A_u_short(v), A_u_short(v / 2)};
    FromFloat(ToFloat(a), b);
    EXPECT_EQ(a.bytes, b.bytes);
}

TEST(Convert, ChannelOrderAndStraightAlpha)
{
    HostWorld<PF_Pixel> ae(1, 1);
    ae.at(0, 0) = {255, 51, 102, 204}; // alpha, red, green, blue
    // Float pixels are laid out blue, green, red, alpha: blue 204/255 is 0.8 in x and red 51/255
    // is 0.2 in z.
    float4 f = ToFloat(ae)[0];
    EXPECT_FLOAT_EQ(f.x, 0.8f);
    EXPECT_FLOAT_EQ(f.y, 0.4f);
    EXPECT_FLOAT_EQ(f.z, 0.2f);
    EXPECT_FLOAT_EQ(f.w, 1.0f);

    HostWorld<PrPixel8> pr(2, 1);
    pr.at(0, 0) = {255, 128, 0, 0};  // alpha 0: transparent black
    pr.at(1, 0) = {200, 100, 50, 51}; // straight, alpha 0.2
    // Premiere 8-bit pixels go blue, green, red, alpha and are straight, so the float holds
    // premultiplied colour: blue 200 at alpha 51 becomes 200 × 0.2 / 255. At alpha 0 the colour is
    // dropped and stays zero on the way back.
    auto pf = ToFloat(pr);
    EXPECT_EQ(pf[0].x, 0.0f);
    EXPECT_EQ(pf[0].w, 0.0f);
    EXPECT_FLOAT_EQ(pf[1].x, 200 * 0.2f / 255);
    HostWorld<PrPixel8> back(2, 1);
    FromFloat(pf, back);
    EXPECT_EQ(back.at(0, 0).blue, 0);
    EXPECT_EQ(back.at(0, 0).green, 0);
    EXPECT_EQ(back.at(0, 0).alpha, 0);
    // Unpremultiplying on write restores the straight bytes, blue 200 and red 50.
    EXPECT_EQ(back.at(1, 0).blue, 200);
    EXPECT_EQ(back.at(1, 0).red, 50);

    HostWorld<PrPixelF> prf(2, 1);
    prf.at(0, 0) = {0.8f, 0.4f, 0.2f, 0.5f};
    // Premiere float pixels are straight as well, so blue 0.8 at alpha 0.5 reads as 0.4.
    auto ff = ToFloat(prf);
    EXPECT_FLOAT_EQ(ff[0].x, 0.4f);
    EXPECT_FLOAT_EQ(ff[0].w, 0.5f);
    // With a vanishing alpha the writer zeroes the colour but keeps the alpha as given; the second
    // pixel divides 0.4 by 0.5 back to 0.8.
    std::vector<float4> tiny = {{0.3f, 0.3f, 0.3f, 0.0000005f}, {0.4f, 0.2f, 0.1f, 0.5f}};
    FromFloat(tiny, prf);
    EXPECT_EQ(prf.at(0, 0).blue, 0.0f);
    EXPECT_EQ(prf.at(0, 0).alpha, 0.0000005f);
    EXPECT_FLOAT_EQ(prf.at(1, 0).blue, 0.8f);
}

TEST(Convert, IntegerWritersSaturateAndFloatKeepsRange)
{
    std::vector<float4> v = {{1.7f, -0.2f, std::numeric_limits<float>::quiet_NaN(), 1.0f}};
    HostWorld<PF_Pixel> p8(1, 1);
    HostWorld<PF_Pixel16> p16(1, 1);
    HostWorld<PF_PixelFloat> pf(1, 1);
    FromFloat(v, p8);
    FromFloat(v, p16);
    FromFloat(v, pf);
    // The 8-bit writer clamps 1.7 to 255, -0.2 to 0 and the NaN red to 0. The 16-bit writer tops
    // out at 32768 for both the blue above 1 and alpha 1. The float writer stores 1.7 and -0.2
    // unchanged.
    EXPECT_EQ(p8.at(0, 0).blue, 255);
    EXPECT_EQ(p8.at(0, 0).green, 0);
    EXPECT_EQ(p8.at(0, 0).red, 0);
    EXPECT_EQ(p16.at(0, 0).blue, 32768);
    EXPECT_EQ(p16.at(0, 0).alpha, 32768);
    EXPECT_FLOAT_EQ(pf.at(0, 0).blue, 1.7f);
    EXPECT_FLOAT_EQ(pf.at(0, 0).green, -0.2f);
}

// Rows go four pixels at a time with a tail one by one: each value must come
// out the same in every column, from a vector lane or from the tail.
TEST(Convert, EightBitRowsQuantizeAlikeInEveryColumn)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Values sit at rounding and range limits: NaN of both signs, infinities, signed zero, points
    // halfway between byte steps, and huge or tiny magnitudes.
    const std::vector<float4> values = {{1.7f, -0.2f, nan, 1.0f},
                                        {inf, -inf, -0.0f, 0.0f},
                                        {0.5f / 255.0f, 254.5f / 255.0f, 1.0f / 255.0f, 0.49999997f},
                                        {-nan, 255.49f, 1e30f, -1e-30f},
                                        {0.2f, 0.4f, 0.6f, 0.8f}};
    // Eleven columns give two groups of four and a tail of three, so both paths are exercised.
    constexpr int kWidth = 11;
    HostWorld<PF_Pixel> reference(1, 1);
    for (const float4& v : values) {
        // The one-pixel world goes through the tail alone, and its result is what every column of
        // the wide row must equal.
        FromFloat(std::vector<float4>{v}, reference);
        HostWorld<PF_Pixel> row(kWidth, 1, 2);
        FromFloat(std::vector<float4>(kWidth, v), row);
        for (int x = 0; x < kWidth; ++x)
            EXPECT_EQ(std::memcmp(&row.at(x, 0), &reference.at(0, 0), 4), 0)
                << "column " << x << " of " << v.x << " " << v.y << " " << v.z << " " << v.w;
        EXPECT_TRUE(row.PaddingUntouched());
    }

    // The reading direction gets the same check: each column of an 11-wide conversion must equal
    // that pixel converted alone, bit for bit.
    HostWorld<PF_Pixel> bytes(kWidth, 1);
    for (int x = 0; x < kWidth; ++x)
        bytes.at(x, 0) = {A_u_char(3 * x), A_u_char(255 - x), A_u_char(x * x), A_u_char(128 + x)};
    const std::vector<float4> wide = ToFloat(bytes);
    for (int x = 0; x < kWidth; ++x) {
        HostWorld<PF_Pixel> one(1, 1);
        one.at(0, 0) = bytes.at(x, 0);
        EXPECT_EQ(std::memcmp(&wide[static_cast<size_t>(x)], &ToFloat(one)[0], sizeof(float4)), 0) << x;
    }
}

// The number of passes shows in the host's iteration calls. Without a glow
// the conversions in and out of the source ride on the shade pass.
TEST(RenderCpu, PassCount)
{
    // Expected passes are 1 for shading alone, one more with a map, and four more with a glow, so
    // map and glow together make 6.
    struct Row { bool map, glow; int passes; } rows[] = {
        {false, false, 1}, {true, false, 2}, {false, true, 5}, {true, true, 6}};
    for (const Row& r : rows) {
        FakeHost host;
        Controls c;
        // A glow amount of zero turns the glow off; 0.5 turns it on.
        c.glowAmount = r.glow ? 0.5f : 0.0f;
        FrameInfo f = MakeFrame(c, 8, 6);
        // Both copies of the map mode, on the frame and in its kernel parameters, are set alike.
        f.mapMode = f.params.mapMode = r.map ? 1 : 0;
        f.mapRect = {0, 0, 4, 4};
        HostWorld<PF_PixelFloat> in(8, 6), map(4, 4), out(8, 6);
        // Without a map, the map world pointer is null.
        EXPECT_EQ(RenderCpu<PF_PixelFloat>(&host.in, &host.out, f, &in.def, r.map ? &map.def : nullptr, &out.def), 0);
        EXPECT_EQ(host.iterateCalls.load(), r.passes) << "map " << r.map << " glow " << r.glow;
    }
}

// The shade pass makes its source rows as it goes: each row it reads, even
// with a weight of zero, must be made before. The scratch memory the source
// is made in holds NaN beforehand, which a weight of zero keeps.
TEST(RenderCpu, AShadedRowReadsOnlySourceRowsAlreadyMade)
{
    const int w = 21, h = 40;
    // Each case changes the direction or size of the vertical shift, the mode, the squeeze, the
    // edge mode, the output origin or the number of iteration threads.
    struct Row {
        const char* what;
        int mode;
        float angle, amount, anamorphic;
        bool repeat;
        int originY;
        unsigned threads;
    } rows[] = {
        {"down by whole pixels", 2, 180, 4, 0, false, 0, 1},
        {"down by a part of a pixel", 2, 180, 5.5f, 0, false, 0, 1},
        {"up", 2, 0, 6, 0, false, 0, 1},
        {"radial, three workers", 1, 0, 9, 0, false, 0, 3},
        {"squeezed", 2, 180, 3, -1, false, 0, 1},
        {"output above the layer, edges repeated", 2, 180, 2, 0, true, -12, 1},
        {"output below the layer", 2, 0, 7, 0, false, 9, 2},
    };
    // Every channel varies with row or column, and alpha runs from 0.25 to about 0.84, so reading
    // a wrong row or a NaN shows in the comparison.
    std::vector<float4> src(static_cast<size_t>(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            src[static_cast<size_t>(y * w + x)] = {0.01f * x, 0.02f * y, 0.5f + 0.01f * (y % 7), 0.25f + 0.015f * y};
    HostWorld<PF_PixelFloat> input(w, h, 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float4& v = src[static_cast<size_t>(y * w + x)];
            // float4 is blue, green, red, alpha while PF_PixelFloat is alpha, red, green, blue,
            // hence the reversed order.
            input.at(x, y) = {v.w, v.z, v.y, v.x};
        }
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Controls c;
        c.mode = r.mode;
        c.angle = r.angle;
        c.amount = r.amount;
        c.anamorphic = r.anamorphic;
        c.repeatEdges = r.repeat;
        const FrameInfo frame = MakeFrame(c, w, h);
        KParams p = frame.params;
        // The output origin moves by originY rows, both in the parameters for the reference and in
        // the output world below.
        p.dstOy = r.originY;
        const std::vector<float4> expected = ShadeFrame(p, src);

        // Emptying the cache first means the block filled with NaN here goes back to the cache at
        // the end of the scope, where the render can acquire it for its source.
        ScratchCache::Shared().Release();
        {
            ScratchBlock poisoned = ScratchCache::Shared().Acquire(src.size() * sizeof(float4));
            std::fill_n(static_cast<float*>(poisoned.data()), src.size() * 4, std::numeric_limits<float>::quiet_NaN());
        }
        FakeHost host;
        // Sets how many threads the fake host uses for iteration.
        host.iterateThreads = r.threads;
        // The last two arguments place the world's origin, here originY rows off the layer's top.
        HostWorld<PF_PixelFloat> out(w, h, 0, 0, r.originY);
        ASSERT_EQ(RenderCpu<PF_PixelFloat>(&host.in, &host.out, frame, &input.def, nullptr, &out.def), 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const PF_PixelFloat& o = out.at(x, y);
                const float4 got{o.blue, o.green, o.red, o.alpha};
                // The comparison is bitwise, so a NaN leaking from unmade scratch rows fails it
                // even where the reference is finite.
                ASSERT_EQ(std::memcmp(&got, &expected[static_cast<size_t>(y * w + x)], sizeof got), 0)
                    << "pixel " << x << "," << y << " got " << o.red << " " << o.alpha;
            }
    }
}

TEST(RenderCpu, EmptyOutputNoInputAndPadding)
{
    FakeHost host;
    Controls c;
    c.glowAmount = 0.3f;
    FrameInfo f = MakeFrame(c, 5, 4);

    // A 0×0 output world must be accepted without error.
    HostWorld<PF_Pixel> in(5, 4), none(0, 0);
    EXPECT_EQ(RenderCpu<PF_Pixel>(&host.in, &host.out, f, &in.def, nullptr, &none.def), 0);

    HostWorld<PF_Pixel16> out(5, 4, 3);
    // With no input layer the output comes out all zero, transparent black, even with the glow on.
    EXPECT_EQ(RenderCpu<PF_Pixel16>(&host.in, &host.out, f, nullptr, nullptr, &out.def), 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) {
            const PF_Pixel16& p = out.at(x, y);
            EXPECT_EQ(p.alpha + p.red + p.green + p.blue, 0) << x << "," << y;
        }
    EXPECT_TRUE(out.PaddingUntouched());
}

TEST(RenderCpu, ImpossibleBufferIsOutOfMemoryAndLeavesOutputAlone)
{
    FakeHost host;
    // With a glow the result is frame-sized (without one it goes row by row).
    Controls c;
    c.glowAmount = 0.5f;
    FrameInfo f = MakeFrame(c, 4, 4);
    ASSERT_GT(f.params.glow, 0.0f);
    HostWorld<PF_PixelFloat> out(1, 1);
    PF_LayerDef huge = out.def;
    // A 2^30 by 2^30 frame cannot be allocated, so RenderCpu returns out of memory before any pass
    // runs.
    huge.width = huge.height = 1 << 30;
    EXPECT_EQ(RenderCpu<PF_PixelFloat>(&host.in, &host.out, f, nullptr, nullptr, &huge), PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(host.iterateCalls.load(), 0);
    // The world's first pixel is the only one that exists: still the sentinel.
    EXPECT_EQ(std::count(out.bytes.begin(), out.bytes.end(), HostWorld<PF_PixelFloat>::kSentinel),
              static_cast<std::ptrdiff_t>(out.bytes.size()));
}

TEST(RenderCpu, PassErrorStopsBeforeTheOutputIsWritten)
{
    FakeHost host;
    // The fake host fails its iteration with 7; RenderCpu returns that code after the first pass
    // and writes no output.
    host.iterateError = 7;
    FrameInfo f = MakeFrame(Controls{}, 3, 3);
    HostWorld<PF_Pixel> in(3, 3), out(3, 3);
    EXPECT_EQ(RenderCpu<PF_Pixel>(&host.in, &host.out, f, &in.def, nullptr, &out.def), 7);
    EXPECT_EQ(host.iterateCalls.load(), 1);
    EXPECT_EQ(out.at(1, 1).alpha, HostWorld<PF_Pixel>::kSentinel);
}

// Amount 0 through the whole pipeline gives the input back, in every format,
// with the output placed at an origin inside the input.
template <typename Pixel>
void ExpectIdentity(bool premiere)
{
    FakeHost host(premiere);
    Controls c;
    c.amount = 0;
    FrameInfo f = MakeFrame(c, 9, 7);
    // The input is 9×7 with padding 2, and the output is 5×4 with padding 1 and origin (2, 1), so
    // output pixel (x, y) must equal input (x + 2, y + 1).
    HostWorld<Pixel> in(9, 7, 2), out(5, 4, 1, 2, 1);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x) {
            Pixel& p = in.at(x, y);
            if constexpr (std::is_floating_point_v<decltype(p.alpha)>) {
                p = {};
                // Alpha from 0.5 to 0.9 across the row keeps float pixels translucent.
                p.alpha = 0.5f + 0.05f * x;
                p.red = 0.1f * y;
                p.green = 0.01f * x;
                p.blue = 0.3f;
            } else {
                // Opaque, so any colour value is a valid premultiplied one.
                const int top = sizeof(p.alpha) == 1 ? 255 : 32768;
                p.alpha = static_cast<decltype(p.alpha)>(top);
                p.red = static_cast<decltype(p.red)>((x * 97 + y * 13) % (top + 1));
                p.green = static_cast<decltype(p.green)>((x * 7 + y * 131) % (top + 1));
                p.blue = static_cast<decltype(p.blue)>((x * y * 29) % (top + 1));
            }
        }
    ASSERT_EQ(RenderCpu<Pixel>(&host.in, &host.out, f, &in.def, nullptr, &out.def), 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(std::memcmp(&out.at(x, y), &in.at(x + 2, y + 1), sizeof(Pixel)), 0) << x << "," << y;
    EXPECT_TRUE(out.PaddingUntouched());
}

TEST(RenderCpu, AmountZeroIsIdentityInEveryFormat)
{
    ExpectIdentity<PF_Pixel>(false);
    ExpectIdentity<PF_Pixel16>(false);
    ExpectIdentity<PF_PixelFloat>(false);
    // The Premiere fake host goes with Premiere's own 8-bit pixel type.
    ExpectIdentity<PrPixel8>(true);
}

// Half of a map of another size is black: only that half of the frame stays.
TEST(RenderCpu, MapOfAnotherSizeIsStretchedOverTheLayer)
{
    FakeHost host;
    const int w = 16, h = 4;
    Controls c;
    c.mode = 2;
    c.amount = 2;
    c.quality = 1;
    FrameInfo f = MakeFrame(c, w, h);
    f.mapMode = f.params.mapMode = 1;
    f.mapRect = {0, 0, 4, 2};
    HostWorld<PF_PixelFloat> in(w, h), map(4, 2), out(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            in.at(x, y) = {1.0f, float(x) / w, float(x) / w, float(x) / w};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            map.at(x, y) = x < 2 ? PF_PixelFloat{1, 0, 0, 0} : PF_PixelFloat{1, 1, 1, 1};
    ASSERT_EQ(RenderCpu<PF_PixelFloat>(&host.in, &host.out, f, &in.def, &map.def, &out.def), 0);
    // Where the map is black the output equals the input. Where it is white the red channel
    // matches the input two columns to the left, as amount 2 moves it.
    for (int x = 1; x < 6; ++x)
        EXPECT_FLOAT_EQ(out.at(x, 1).red, in.at(x, 1).red) << "black half, x " << x;
    for (int x = 10; x < 14; ++x)
        EXPECT_FLOAT_EQ(out.at(x, 1).red, in.at(x - 2, 1).red) << "white half, x " << x;
}

TEST(RenderCpu, GlowAddsOnlyWhereTheShadeBrightenedAndFloatKeepsItsRange)
{
    const int w = 40, h = 12;
    // Renders a 40×12 frame with a white band over columns 15 to 24 and returns the output world;
    // the pixel argument only picks the type.
    auto render = [&](auto pixel, float amount, float glow) {
        using Pixel = decltype(pixel);
        FakeHost host;
        Controls c;
        c.mode = 2;
        c.amount = amount;
        c.quality = 1;
        c.glowAmount = glow;
        c.glowSize = 4;
        FrameInfo f = MakeFrame(c, w, h);
        HostWorld<Pixel> in(w, h), out(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                bool white = x >= 15 && x < 25;
                float v = white ? 1.0f : 0.0f;
                if constexpr (std::is_same_v<Pixel, PF_PixelFloat>)
                    in.at(x, y) = {1.0f, v, v, v};
                else
                    in.at(x, y) = {255, A_u_char(v * 255), A_u_char(v * 255), A_u_char(v * 255)};
            }
        EXPECT_EQ(RenderCpu<Pixel>(&host.in, &host.out, f, &in.def, nullptr, &out.def), 0);
        return out;
    };
    // Without a fringe the glow has nothing to add.
    auto plain = render(PF_PixelFloat{}, 0, 0);
    auto glowNoFringe = render(PF_PixelFloat{}, 0, 1);
    EXPECT_EQ(plain.bytes, glowNoFringe.bytes);

    // With amount 3 the split makes a fringe, and the glow may only raise the red along row 6,
    // never lower it.
    auto fringe = render(PF_PixelFloat{}, 3, 0);
    auto glowing = render(PF_PixelFloat{}, 3, 1);
    float maxRed = 0;
    for (int x = 0; x < w; ++x) {
        EXPECT_GE(glowing.at(x, 6).red, fringe.at(x, 6).red) << x;
        maxRed = std::max(maxRed, glowing.at(x, 6).red);
    }
    // Float output must exceed 1 somewhere, while the 8-bit render below must saturate at 255 in
    // some column.
    EXPECT_GT(maxRed, 1.0f) << "float output keeps values above 1";
    // Column 29 is five past the band's last column, and the glow must brighten it beyond what the
    // fringe alone gives.
    EXPECT_GT(glowing.at(29, 6).red, fringe.at(29, 6).red) << "glow spreads beyond the fringe";

    auto eight = render(PF_Pixel{}, 3, 1);
    int saturated = 0;
    for (int x = 0; x < w; ++x)
        saturated += eight.at(x, 6).red == 255;
    EXPECT_GT(saturated, 0);
}

} // namespace
} // namespace prismatte
