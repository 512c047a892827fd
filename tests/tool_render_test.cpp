// prismatte-render end to end: the real executable, our host and the built
// module, checked on the pixels it writes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include "tool_render.h"

namespace prismatte::tool::rendertest {
namespace {

// ---------------------------------------------------------------------------

TEST_F(Render, AmountZeroReproducesTheInputInEveryDepthAndHost)
{
    const struct {
        const char* host;
        const char* depth;
        const char* file;
        SampleType type;
        double tolerance;
    } cases[] = {
        // After Effects 8 bits stores premultiplied bytes with alpha exact (at
        // least 64/255 here): half a step of rounding, divided by that alpha,
        // and half a step more when the file is written.
        {"ae", "8", "in8.png", SampleType::UInt8, 0.5 / 64 + 0.5 / 255 + 1e-6},
        // In 16 bits alpha rounds too (to at least 8224/32768): half a step of
        // colour and half of alpha over that, and half a file step.
        {"ae", "16", "in16.png", SampleType::UInt16, 1.0 / 8224 + 0.5 / 65535 + 1e-6},
        {"ae", "32", "in32.exr", SampleType::Float, 1e-6},
        // Premiere keeps straight bytes: only the rounding back, half a step.
        {"premiere", "8", "pin8.png", SampleType::UInt8, 0.5 / 255},
        {"premiere", "32", "pin32.tif", SampleType::Float, 1e-6},
    };
    for (const auto& c : cases) {
        Image in = Gradient(40, 24, c.type);
        if (FileWantsPremultiplied(Path(c.file))) {
            for (size_t p = 0; p < in.rgba.size(); p += 4)
                for (int k = 0; k < 3; ++k)
                    in.rgba[p + k] *= in.rgba[p + 3];
            in.premultiplied = true;
            in.At(5, 5)[0] = 4.0f; // over-range float survives the float paths
        }
        Save(c.file, in);
        std::string out = std::string("out-") + c.host + c.depth + "-" + c.file;
        Result r = Run({"--host", c.host, "--depth", c.depth, "--set", "Amount=0", Path(c.file), Path(out)});
        ASSERT_EQ(r.code, 0) << c.host << c.depth << ": " << r.err;
        EXPECT_NE(r.out.find(Path(out)), std::string::npos) << r.out;
        Image back = Load(out);
        EXPECT_EQ(back.sampleType, c.type) << out;
        EXPECT_TRUE(back.hasAlpha) << out;
        // Opaque pixels exactly (to the file's precision), transparent ones within
        // the tolerance; nothing was premultiplied twice or left straight.
        double opaqueWorst = 0;
        for (int y = 0; y < in.height; ++y)
            for (int x = 0; x < in.width; ++x)
                if (in.At(x, y)[3] == 1)
                    for (int k = 0; k < 4; ++k)
                        opaqueWorst = std::max(opaqueWorst, static_cast<double>(std::fabs(in.At(x, y)[k] - back.At(x, y)[k])));
        EXPECT_LE(opaqueWorst, c.type == SampleType::UInt8 ? 0.5 / 255 : 1e-4) << out;
        EXPECT_LE(MaxDifference(in, back, true), c.tolerance) << out;
    }
}

// The intensity-weighted mean position (x, y) of channel c over the image.
std::pair<double, double> Centroid2(const Image& img, int c)
{
    double sum = 0, sx = 0, sy = 0;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            double v = img.At(x, y)[c];
            sum += v;
            sx += v * x;
            sy += v * y;
        }
    return {sum > 0 ? sx / sum : -1, sum > 0 ? sy / sum : -1};
}

TEST_F(Render, ChannelsMoveInTheDirectionAndByTheDistanceTheControlsSay)
{
    // A white square in the middle of 64 x 64 black; each channel's centre
    // moves by (x, y) from where Amount 0 leaves it. Red/Cyan pushes red
    // outward (along the direction: 0 degrees up, 90 to the right; y grows
    // down) and green and blue inward.
    Image square = Blank(64, 64, SampleType::UInt8);
    for (int y = 31; y <= 32; ++y)
        for (int x = 31; x <= 32; ++x)
            for (int c = 0; c < 3; ++c)
                square.At(x, y)[c] = 1;
    Save("square.png", square);
    const std::vector<std::string> crisp = {"--set", "Dispersion=0", "--set", "Channels=Red/Cyan"};
    const std::vector<std::string> linear = Args(crisp, {"--set", "Mode=Linear"});
    const struct {
        std::vector<std::string> args;
        double shift[3][2]; // red, green, blue: (x, y) in output pixels
        double tolerance = 0.02;
    } cases[] = {
        {Args(linear, {"--set", "Angle=90", "--set", "Amount=5"}), {{5, 0}, {-5, 0}, {-5, 0}}},
        {Args(linear, {"--set", "Angle=0", "--set", "Amount=5"}), {{0, -5}, {0, 5}, {0, 5}}},
        {Args(linear, {"--set", "Angle=-90", "--set", "Amount=5"}), {{-5, 0}, {5, 0}, {5, 0}}},
        {Args(linear, {"--set", "Angle=90", "--set", "Amount=5", "--set", "Reverse=on"}), {{-5, 0}, {5, 0}, {5, 0}}},
        {Args(linear, {"--set", "Angle=180", "--set", "Amount=4", "--set", "Channels=Blue/Yellow"}),
         {{0, 4}, {0, 4}, {0, -4}}},
        {Args(linear, {"--host", "premiere", "--set", "Angle=90", "--set", "Amount=5"}), {{5, 0}, {-5, 0}, {-5, 0}}},
        // Half resolution: 6 layer pixels are 3 output pixels.
        {Args(linear, {"--downsample", "2", "--set", "Angle=90", "--set", "Amount=6"}), {{3, 0}, {-3, 0}, {-3, 0}}},
        // Pixels twice as wide as high: 6 square pixels are 3 layer pixels
        // across, and still 6 down.
        {Args(linear, {"--par", "2", "--set", "Angle=90", "--set", "Amount=6"}), {{3, 0}, {-3, 0}, {-3, 0}}},
        {Args(linear, {"--par", "2", "--set", "Angle=180", "--set", "Amount=6"}), {{0, 6}, {0, -6}, {0, -6}}},
        // Radial from a centre 24 pixels to the left, 64.5 from the farthest
        // corner: the push is 8 * 24 / 64.5 at the square and grows with the
        // distance, so red lands at 32 + 3.41 and cyan at 32 - 2.65 (the
        // bilinear taps of a stretched or squeezed copy move them a little).
        {Args(crisp, {"--set", "Mode=Radial", "--set", "Centre=8,32", "--set", "Amount=8"}),
         {{3.41, 0}, {-2.65, 0}, {-2.65, 0}}, 0.05},
    };
    for (const auto& c : cases) {
        std::vector<std::string> still = c.args;
        still.insert(still.end(), {"--set", "Amount=0", Path("square.png"), Path("still.png")});
        ASSERT_EQ(Run(still).code, 0);
        Result r = Run(Args(c.args, {Path("square.png"), Path("split.png")}));
        ASSERT_EQ(r.code, 0) << r.err;
        const Image before = Load("still.png"), after = Load("split.png");
        std::string row;
        for (const std::string& a : c.args)
            row += a + " ";
        for (int ch = 0; ch < 3; ++ch) {
            auto [x0, y0] = Centroid2(before, ch);
            auto [x1, y1] = Centroid2(after, ch);
            EXPECT_NEAR(x1 - x0, c.shift[ch][0], c.tolerance) << row << "channel " << ch;
            EXPECT_NEAR(y1 - y0, c.shift[ch][1], c.tolerance) << row << "channel " << ch;
        }
    }
}

TEST_F(Render, RadialSplitCentresOnTheLayerAndOnCentreAtAnyResolution)
{
    // Two lines mirrored about the middle column of a 64 x 32 layer.
    Save("pair.png", Lines(64, 32, {16, 47}));
    const std::vector<std::string> radial = {"--set", "Mode=Radial", "--set", "Channels=Red/Cyan", "--set",
                                             "Dispersion=0", "--set", "Amount=8"};
    const struct {
        std::vector<std::string> extra;
        bool symmetric;
    } cases[] = {
        {{}, true},                                            // the default centre
        {{"--downsample", "2", "--set", "Centre=32,16"}, true}, // full-resolution pixels at half resolution
        {{"--set", "Centre=8,16"}, false},
    };
    for (const auto& c : cases) {
        Result r = Run(Args(Args(radial, c.extra), {Path("pair.png"), Path("o.png")}));
        ASSERT_EQ(r.code, 0) << r.err;
        Image out = Load("o.png");
        const int w = out.width, y = out.height / 2;
        double rl = Centroid(out, 0, y, 0, w / 2), gl = Centroid(out, 1, y, 0, w / 2);
        double rr = Centroid(out, 0, y, w / 2, w), gr = Centroid(out, 1, y, w / 2, w);
        if (c.symmetric) {
            EXPECT_LT(rl - gl, -1.0) << "red is pushed outward: to the left on the left";
            EXPECT_NEAR(rl - gl, -(rr - gr), 0.05) << out.width;
        } else {
            EXPECT_GT(rl - gl, 1.0) << "both lines right of the centre: red is pushed to the right";
            EXPECT_GT(std::fabs((rl - gl) + (rr - gr)), 0.5);
        }
    }
}

TEST_F(Render, AmountMapOfAnotherSizeGatesTheSplit)
{
    Save("lines.png", Lines(64, 8, {16, 48}));
    // 8 x 2: white over the left half of the input, black over the right.
    Image map = Blank(8, 2, SampleType::UInt8);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            for (int k = 0; k < 3; ++k)
                map.At(x, y)[k] = 1;
    Save("map.png", map);
    Result r = Run(Args(Args({"--set", "Amount=4"}, kLinearSplit), {"--map", Path("map.png"), Path("lines.png"), Path("o.png")}));
    ASSERT_EQ(r.code, 0) << r.err;
    Image out = Load("o.png");
    EXPECT_NEAR(std::fabs(Centroid(out, 0, 4, 0, 32) - Centroid(out, 1, 4, 0, 32)), 8, 0.05);
    EXPECT_NEAR(Centroid(out, 0, 4, 32, 64), 48, 1e-6);
    EXPECT_NEAR(Centroid(out, 1, 4, 32, 64), 48, 1e-6);

    // Inverted, the right half splits instead.
    r = Run(Args(Args({"--set", "Amount=4", "--set", "Invert Map=on"}, kLinearSplit),
                 {"--map", Path("map.png"), Path("lines.png"), Path("o.png")}));
    ASSERT_EQ(r.code, 0) << r.err;
    out = Load("o.png");
    EXPECT_NEAR(Centroid(out, 0, 4, 0, 32), 16, 1e-6);
    EXPECT_NEAR(std::fabs(Centroid(out, 0, 4, 32, 64) - Centroid(out, 1, 4, 32, 64)), 8, 0.05);
}

TEST_F(Render, PresetsApplyAsTheMenuDoesAndSetsFollowThem)
{
    Save("lines.png", Lines(64, 8, {32}));
    // VHS is a linear Red/Cyan split of 5 with a dispersion and a glow; with
    // those two and the wiggle turned off after it, the split is crisp.
    Result r = Run({"--preset", "VHS", "--set", "Dispersion=0", "--set", "Glow On=off", "--set", "Wiggle Amount=0",
                    Path("lines.png"), Path("vhs.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    Image out = Load("vhs.png");
    EXPECT_NEAR(std::fabs(Centroid(out, 0, 4, 0, 64) - Centroid(out, 1, 4, 0, 64)), 10, 0.05);

    // --set after the preset wins: the same with Amount 2.
    r = Run({"--preset", "vhs", "--set", "Dispersion=0", "--set", "Glow On=off", "--set", "Wiggle Amount=0",
             "--set", "Amount=2", Path("lines.png"), Path("vhs2.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    out = Load("vhs2.png");
    EXPECT_NEAR(std::fabs(Centroid(out, 0, 4, 0, 64) - Centroid(out, 1, 4, 0, 64)), 4, 0.05);
}

// What a person sees in the rendered chart, with room for the preset's lens
// distortion (up to 4 % outward near the centre, a few pixels at the edges):
// four white rings about the centre, dark cells between the grid lines, the
// eight colour bars in order, and a neutral grey ramp from black to white.
void ExpectChart(const Image& out)
{
    auto at = [&](int x, int y) { return out.rgba.data() + (static_cast<size_t>(y) * out.width + x) * 4; };
    auto luma = [&](int x, int y) {
        const float* p = at(x, y);
        return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
    };
    // Rings at 0.08, 0.16, 0.24 and 0.32 of the height: scanned outward
    // between the spokes, each is one bright run where it should be.
    const double rings[] = {43.2, 86.4, 129.6, 172.8};
    for (int k = 0; k < 8; ++k) {
        const double a = (11.25 + 45 * k) * 3.14159265358979 / 180;
        SCOPED_TRACE("scan at " + std::to_string(11.25 + 45 * k) + " degrees");
        std::vector<double> runs; // the middle of each bright run
        int start = -1;
        for (int r = 15; r <= 200; ++r) {
            const bool bright = luma(static_cast<int>(std::lround(480 + r * std::cos(a))),
                                     static_cast<int>(std::lround(270 + r * std::sin(a)))) > 0.75;
            if (bright && start < 0)
                start = r;
            if (!bright && start >= 0) {
                runs.push_back((start + r - 1) / 2.0);
                start = -1;
            }
        }
        ASSERT_EQ(runs.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            EXPECT_GE(runs[i], rings[i] * 0.98) << "ring " << i;
            EXPECT_LE(runs[i], rings[i] * 1.08) << "ring " << i;
        }
    }
    // The middle of a grid cell in each corner of the chart is background.
    for (const auto& [x, y] : {std::pair{101, 101}, {858, 101}, {101, 371}, {858, 371}})
        EXPECT_LT(luma(x, y), 0.15) << "cell at " << x << ", " << y;
    // The bars: white, yellow, cyan, green, magenta, red, blue, black.
    const float bars[8][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};
    for (int k = 0; k < 8; ++k)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(at(60 + 120 * k, 483)[c], bars[k][c], 0.1) << "bar " << k << " channel " << c;
    // The ramp below them: grey, rising from left to right.
    double last = -1;
    for (int x = 40; x < 960; x += 80) {
        const float* p = at(x, 521);
        EXPECT_NEAR(p[0], x / 960.0, 0.06) << "ramp at " << x;
        EXPECT_NEAR(p[1], p[0], 0.02) << "ramp at " << x;
        EXPECT_NEAR(p[2], p[0], 0.02) << "ramp at " << x;
        EXPECT_GT(p[0], last) << "ramp at " << x;
        last = p[0];
    }
}

TEST_F(Render, BuiltInChartAndControlList)
{
    Result r = Run({"--sample", "chart", "--preset", "Cheap Lens", Path("chart.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Wrote " + Path("chart.png")), std::string::npos) << r.out;
    Image out = Load("chart.png");
    ASSERT_EQ(out.width, 960);
    ASSERT_EQ(out.height, 540);
    ExpectChart(out);

    r = Run({"--list"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* line : {"Amount                  number 0 to 1000 in pixels, default 10",
                             "Threshold             number 0 to 400 %, default 70 %",
                             "\"Anamorphic Lens\"", "Wiggle Seed           whole number 0 to 10000, default 1",
                             "Repeat Edges            on/off, default off"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

TEST_F(Render, BadInputFailsClearlyAndLeavesNoOutput)
{
    Save("in.png", Lines(16, 4, {8}));
    {
        std::ofstream(Path("junk.png")) << "not an image";
        std::ofstream(Path("old.png")) << "previous";
        std::ofstream(Path("afile")) << "x";
    }
    // 2: a bad command line or value; 1: a failed read, render or write.
    const struct {
        std::vector<std::string> args;
        int code;
        const char* says;
    } cases[] = {
        {{Path("missing.png"), Path("old.png")}, 1, "missing.png"},
        {{Path("junk.png"), Path("old.png")}, 1, "cannot read"},
        {{"/dev/zero", Path("old.png")}, 1, "cannot read '/dev/zero': not a regular file"},
        {{"--set", "Amont=3", Path("in.png"), Path("old.png")}, 2, "unknown control 'Amont'; did you mean 'Amount'?"},
        {{"--set", "Amount=1001", Path("in.png"), Path("old.png")}, 2, "Amount: 1001 is outside the valid range 0 to 1000"},
        {{"--set", "Amount=1000.0001", Path("in.png"), Path("old.png")}, 2, "Amount: 1000.0001 is outside"},
        {{"--set", "Wiggle Seed=-1", Path("in.png"), Path("old.png")}, 2, "outside the valid range 0 to 10000"},
        {{"--set", "Channels=Purple", Path("in.png"), Path("old.png")}, 2, "Channels: no item 'Purple'"},
        {{"--preset", "Fisheye", Path("in.png"), Path("old.png")}, 2, "--preset: no preset 'Fisheye'"},
        {{"--preset", "", Path("in.png"), Path("old.png")}, 2, "--preset needs a preset name"},
        {{"--set", "Centre=10;20", Path("in.png"), Path("old.png")}, 2, "Centre: '10;20' is not a point"},
        {{"--set", "Colour A=255,0", Path("in.png"), Path("old.png")}, 2, "Colour A: '255,0' is not a colour"},
        {{"--set", "Colour B=0,0,300", Path("in.png"), Path("old.png")}, 2, "0 to 255"},
        {{Path("in.png"), Path("afile/out.png")}, 1, "cannot write"},
        {{Path("in.png"), Path("nodir/out.png")}, 1, "cannot write"},
        {{Path("in.png"), Path("out.xyz")}, 2, "unknown image format '.xyz'"},
        {{Path("in.png"), Path("out.term")}, 2, "'.term' does not write an image file"},
        {{Path("in.png"), Path("out.null")}, 2, "'.null' does not write an image file"},
        {{"--fps", "30", Path("in.png"), Path("old.png")}, 2, "--fps applies to sequences"},
        {{"--jobs", "2", Path("in.png"), Path("old.png")}, 2, "--jobs applies to sequences"},
        {{"--frames", "", Path("in.%d.png"), Path("o.%d.png")}, 2, "--frames: the value is empty"},
        {{"--frames", "1-3", Path("in.png"), Path("old.png")}, 2, "needs a frame pattern in OUTPUT"},
        {{"--frames", "1-3", Path("in.%d.png"), Path("o.%d.png")}, 1, "missing 3 input frames"},
        {{"--fps", "30000/1001", "--frames", "2146000-2146001", Path("in.png"), Path("o.%d.png")}, 2,
         "frame 2146000 at 30000/1001 fps is beyond the hosts' time range"},
        {{"--map", Path("nomap.png"), Path("in.png"), Path("old.png")}, 1, "nomap.png"},
        {{"--host", "premiere", "--depth", "16", Path("in.png"), Path("old.png")}, 2, "premiere"},
    };
    for (const auto& c : cases) {
        Result r = Run(c.args);
        EXPECT_EQ(r.code, c.code) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << "expected: " << c.says << "\ngot: " << r.err;
        EXPECT_EQ(Slurp(Path("old.png")), "previous") << c.says;
        EXPECT_EQ(Files(), (std::vector<std::string>{"afile", "in.png", "junk.png", "old.png"})) << c.says;
    }
    // The shell sees the same statuses from a process of the renderer's own.
    for (const auto& c : {cases[1], cases[3]}) {
        Result r = RunProcess(c.args);
        EXPECT_EQ(r.code, c.code) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << "expected: " << c.says << "\ngot: " << r.err;
    }
}

// Random colour, opaque: an image no compression shrinks.
Image Noise(int w, int h, unsigned seed)
{
    Image img = Blank(w, h, SampleType::UInt8);
    for (size_t i = 0; i < img.rgba.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        img.rgba[i] = (i & 3) == 3 ? 1.0f : static_cast<float>(seed >> 24) / 255;
    }
    return img;
}

TEST_F(Render, AFullDiskFailsTheWriteAndKeepsTheOldFile)
{
    const bool real = SmallDisk("disk", 300, 8);
    Save("noise.png", Noise(128, 128, 7));
    const char* formats[] = {"png", "bmp", "tga", "webp", "sgi", "jp2", "fits", "gif", "jpg", "exr", "tif"};
    for (const char* ext : formats)
        std::ofstream(Path(std::string("disk/old.") + ext)) << "previous";
    if (real) { // fill what is left
        std::ofstream fill(Path("disk/fill"), std::ios::binary);
        std::string block(4096, 'f');
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size())))
            ;
    }
    for (const char* ext : formats) {
        const std::string out = std::string("disk/old.") + ext;
        Result r = RunNearLimit({"--set", "Amount=3", Path("noise.png"), Path(out)});
        EXPECT_EQ(r.code, 1) << ext << ": " << r.err;
        EXPECT_NE(r.err.find("cannot write '" + Path(out) + "'"), std::string::npos) << r.err;
        if (real) { // (under a file size limit, writers through memory see the limit there)
            EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.out.find("Wrote"), std::string::npos) << r.out;
        EXPECT_TRUE(Slurp(Path(out)) == "previous") << ext << ": the old file changed";
    }
    if (real)
        unlink(Path("disk/fill").c_str());
    for (const char* ext : formats)
        unlink(Path(std::string("disk/old.") + ext).c_str());
    EXPECT_EQ(Files("disk"), std::vector<std::string>{}) << "temporaries left";

    // A sequence that runs out of space stops there: the frames before are
    // whole, none after is written, and it says so.
    for (int n = 1; n <= 8; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "in_%d.png", n);
        Save(name, n <= 2 ? Blank(128, 128, SampleType::UInt8, 0.5f, 0.5f, 0.5f) : Noise(128, 128, n));
    }
    Result r = RunNearLimit({"--set", "Amount=0", "--frames", "1-8", "--jobs", "3", Path("in_%d.png"), Path("disk/out_%d.png")});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out.find("Wrote"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("were written; none after"), std::string::npos) << r.err;
    const std::vector<std::string> written = Files("disk");
    ASSERT_GE(written.size(), 2u) << r.err;
    ASSERT_LT(written.size(), 8u);
    for (size_t k = 0; k < written.size(); ++k) {
        const std::string name = "out_" + std::to_string(k + 1) + ".png";
        ASSERT_EQ(written[k], name) << "frames are a run from the first";
        char in[32];
        std::snprintf(in, sizeof in, "in_%zu.png", k + 1);
        EXPECT_EQ(MaxDifference(Load("disk/" + name), Load(in)), 0.0) << name;
    }
}

TEST_F(Render, ASequenceStopsAtTheFirstFrameThatFailsAndWritesNoneAfter)
{
    auto frames = [&](const Image& third) {
        for (int n = 1; n <= 6; ++n)
            Save("in_" + std::to_string(n) + ".png", n == 3 ? third : Lines(16, 8, {n}));
    };
    Image wider = Lines(20, 8, {3});
    Image deeper = Lines(16, 8, {3});
    deeper.sampleType = SampleType::UInt16;
    const struct {
        Image third;
        const char* says;
    } cases[] = {
        {wider, "in_3.png' is 20x8 8-bit RGBA, unlike the first frame"},
        {deeper, "in_3.png' is 16x8 16-bit RGBA, unlike the first frame"},
        {Image{}, "cannot read"},
    };
    for (const auto& c : cases) {
        if (c.third.width)
            frames(c.third);
        else
            std::ofstream(Path("in_3.png")) << "broken";
        for (int n = 1; n <= 6; ++n)
            unlink(Path("out_" + std::to_string(n) + ".png").c_str());
        Result r = Run({"--set", "Amount=0", "--frames", "1-6", "--jobs", "3", Path("in_%d.png"), Path("out_%d.png")});
        EXPECT_EQ(r.code, 1) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("frames 1 to 2 were written; none after"), std::string::npos) << r.err;
        struct stat st {};
        for (int n = 1; n <= 6; ++n)
            EXPECT_EQ(stat(Path("out_" + std::to_string(n) + ".png").c_str(), &st) == 0, n < 3) << c.says << " frame " << n;
    }
}

TEST_F(Render, NamesAreLiteralWithoutFrames)
{
    Save("50%.png", Lines(16, 4, {8}));
    Result r = Run({"--set", "Repeat Edges=on", Path("50%.png"), Path("out 100%%.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = Run({Path("50%.png"), Path("out.%04d.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("without --frames, '" + Path("out.%04d.png") + "' is one file name"), std::string::npos) << r.err;
    EXPECT_EQ(Files(), (std::vector<std::string>{"50%.png", "out 100%%.png", "out.%04d.png"}));
}

TEST_F(Render, ANonFiniteInputSampleIsReportedWithWhereItIs)
{
    Image in = Blank(16, 8, SampleType::Float, 0.2f, 0.2f, 0.2f);
    in.premultiplied = true;
    in.At(3, 2)[0] = INFINITY;
    Save("inf.exr", in);
    Result r = Run({"--set", "Glow Size=200", Path("inf.exr"), Path("out.exr")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("'" + Path("inf.exr") + "' holds 1 non-finite value (NaN or infinity), the first at pixel 3,2"),
              std::string::npos)
        << r.err;
    r = Run({Path("out.exr"), Path("again.exr")}); // the flood, counted
    EXPECT_NE(r.err.find("non-finite values (NaN or infinity), the first at pixel 0,0"), std::string::npos) << r.err;
}

TEST_F(Render, TheDefaultCentreHoldsAtTheLargestLayer)
{
    // Two lines mirrored about the middle of a layer at the hosts' limit.
    const int w = kMaxImageSide;
    Save("wide.png", Lines(w, 2, {100, w - 101}));
    Result r = Run({"--set", "Mode=Radial", "--set", "Channels=Red/Cyan", "--set", "Dispersion=0", "--set", "Amount=40",
                    Path("wide.png"), Path("o.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    Image out = Load("o.png");
    double rl = Centroid(out, 0, 1, 0, 400), gl = Centroid(out, 1, 1, 0, 400);
    double rr = Centroid(out, 0, 1, w - 400, w), gr = Centroid(out, 1, 1, w - 400, w);
    EXPECT_LT(rl - gl, -1.0);
    EXPECT_NEAR(rl - gl, -(rr - gr), 0.05);
}

// Both hosts' GPU paths on OpenCL agree with the CPU render, as far as
// fast maths on the device allows (the GPU engine tests argue the limit).
TEST_F(Render, GpuAgreesWithTheCpu)
{
#ifdef PRISMATTE_POCL_CACHE_DIR
    setenv("POCL_CACHE_DIR", PRISMATTE_POCL_CACHE_DIR, 0);
#endif
#if defined(__SANITIZE_ADDRESS__)
    // Under LeakSanitizer the GPU renders run in a process of their own, which
    // reads these options at start: PoCL and LLVM keep what they allocate
    // compiling a program on a cold cache; only stacks through them are excused.
    std::ofstream(Path("lsan.supp")) << "leak:libLLVM\nleak:libclang\nleak:libpocl\n";
    struct RestoreLsan {
        const char* saved = std::getenv("LSAN_OPTIONS");
        std::string value = saved ? saved : "";
        bool had = saved != nullptr;
        ~RestoreLsan() { had ? setenv("LSAN_OPTIONS", value.c_str(), 1) : unsetenv("LSAN_OPTIONS"); }
    } restore;
    setenv("LSAN_OPTIONS", ((restore.had ? restore.value + ":" : std::string()) + "suppressions=" + Path("lsan.supp")).c_str(), 1);
    const bool gpuProcess = true;
#else
    const bool gpuProcess = false; // the device is set up once for the whole test
#endif
    Image in = Gradient(48, 30, SampleType::Float);
    for (size_t p = 0; p < in.rgba.size(); p += 4)
        for (int k = 0; k < 3; ++k)
            in.rgba[p + k] *= in.rgba[p + 3];
    in.premultiplied = true;
    Save("in.exr", in);
    Save("map.png", Gradient(7, 5, SampleType::UInt8));
    const std::vector<std::vector<std::string>> looks = {
        {"--preset", "Prism", "--set", "Glow Amount=50"},
        {"--preset", "VHS", "--map", Path("map.png"), "--downsample", "2", "--par", "4/3"},
    };
    // Premiere renders through its GPU filter, in float frames or, at 16 bits,
    // half frames (rounded to 11 significant bits: 2^-12 of values up to 2).
    struct Host {
        std::vector<std::string> args;
        const char* says;
        double tolerance;
    };
    const Host hosts[] = {{{}, "After Effects on the GPU", 2e-3},
                          {{"--host", "premiere"}, "Premiere Pro on the GPU", 2e-3},
                          {{"--host", "premiere", "--depth", "16"}, "Premiere Pro on the GPU", 2e-3 + 5e-4}};
    for (const Host& h : hosts) {
        for (const auto& look : looks) {
            std::vector<std::string> cpuArgs = Args(h.args, look);
            if (cpuArgs.size() > 2 && cpuArgs[2] == "--depth")
                cpuArgs.erase(cpuArgs.begin() + 2, cpuArgs.begin() + 4); // the CPU path has no 16-bit Premiere format
            Result cpu = Run(Args(cpuArgs, {Path("in.exr"), Path("cpu.exr")}));
            ASSERT_EQ(cpu.code, 0) << cpu.err;
            const std::vector<std::string> gpuArgs = Args(Args(Args({"--gpu"}, h.args), look), {Path("in.exr"), Path("gpu.exr")});
            Result gpu = gpuProcess ? RunProcess(gpuArgs) : Run(gpuArgs);
            if (gpu.code != 0 && gpu.err.find("no OpenCL device") != std::string::npos) {
                const char* ci = std::getenv("CI");
                ASSERT_FALSE(ci && std::string(ci) == "true") << "no OpenCL device under CI";
                std::printf("[SKIP] no OpenCL device\n");
                GTEST_SKIP() << "no OpenCL device";
            }
            ASSERT_EQ(gpu.code, 0) << gpu.err;
            EXPECT_NE(gpu.out.find(h.says), std::string::npos) << gpu.out;
            const Image a = Load("cpu.exr"), b = Load("gpu.exr");
            EXPECT_LE(MaxDifference(a, b), h.tolerance) << look[1] << " " << h.says;
            EXPECT_GT(MaxDifference(a, in), 0.05) << "the look should change the picture";
        }
    }
}

} // namespace
} // namespace prismatte::tool::rendertest
