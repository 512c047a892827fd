// prismatte-render end to end: the real executable, our host and the built
// module, checked on the pixels it writes.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include "support/renderer.h"
#include "tools/io/image_io.h"
#include "tools/io/staged_file.h"

namespace prismatte::tool {
namespace {

using test::Args;
using test::Quote;
using test::Result;
using test::Slurp;

class Render : public test::TempDirTest {
protected:
    Render() : TempDirTest("prismatte-render") {}
    void TearDown() override
    {
        if (!mounted.empty())
            umount2(mounted.c_str(), MNT_DETACH);
        TempDirTest::TearDown();
    }

    // The renderer's logic, run in this process.
    Result Run(const std::vector<std::string>& args) const { return test::RenderHere(args, dir); }

    // The renderer in a process of its own, under the file-size limit when
    // SmallDisk set one.
    Result RunProcess(const std::vector<std::string>& args) const { return test::RunRenderer(args, dir, "", limit); }

    // The files in the directory (or a subdirectory), so a test sees stray
    // temporaries.
    std::vector<std::string> Files(const std::string& sub = "") const
    {
        std::vector<std::string> names;
        if (DIR* d = opendir(sub.empty() ? dir.c_str() : Path(sub).c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.' || std::string(e->d_name).rfind(kTempPrefix, 0) == 0)
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // A small filesystem at sub: a tmpfs of kb kilobytes in a mount namespace
    // of this process's own (so it never outlives the test), or, where this
    // process cannot mount, a limit of fileKb kilobytes on the size of the
    // renderer's files, so its writes fail the same way. True when it is a
    // real filesystem.
    bool SmallDisk(const std::string& sub, int kb, int fileKb)
    {
        const std::string where = Path(sub);
        EXPECT_EQ(mkdir(where.c_str(), 0755), 0);
        static const bool ownNamespace =
            unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        const std::string size = "size=" + std::to_string(kb) + "k";
        if (ownNamespace && mount("tmpfs", where.c_str(), "tmpfs", 0, size.c_str()) == 0) {
            mounted = where;
            return true;
        }
        signal(SIGXFSZ, SIG_IGN); // a write past the limit then fails with EFBIG
        limit = "prlimit --fsize=" + std::to_string(fileKb * 1024) + " ";
        return false;
    }

    Image Load(const std::string& name) const { return test::LoadImage(Path(name)); }
    void Save(const std::string& name, const Image& img) const { test::SaveImage(Path(name), img); }

    std::string mounted; // the small filesystem, unmounted at the end
    std::string limit;   // the command that limits the renderer's file size
};

Image Blank(int w, int h, SampleType type, float r = 0, float g = 0, float b = 0, float a = 1)
{
    Image img;
    img.width = w;
    img.height = h;
    img.sampleType = type;
    img.rgba.resize(static_cast<size_t>(w) * h * 4);
    for (size_t p = 0; p < img.rgba.size(); p += 4) {
        img.rgba[p] = r;
        img.rgba[p + 1] = g;
        img.rgba[p + 2] = b;
        img.rgba[p + 3] = a;
    }
    return img;
}

// Colour that varies over the frame, exact in 8 bits, with a row of partly
// transparent pixels and one fully transparent one.
Image Gradient(int w, int h, SampleType type)
{
    Image img = Blank(w, h, type);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = img.At(x, y);
            p[0] = static_cast<float>((x * 255 / (w - 1)) % 256) / 255;
            p[1] = static_cast<float>((y * 255 / (h - 1)) % 256) / 255;
            p[2] = static_cast<float>((x * 7 + y * 13) % 256) / 255;
            p[3] = y == 2 ? static_cast<float>(64 + x * 3) / 255 : 1.0f;
        }
    img.At(3, 3)[3] = 0;
    return img;
}

// Vertical white lines at the given columns on opaque black.
Image Lines(int w, int h, std::vector<int> columns)
{
    Image img = Blank(w, h, SampleType::UInt8);
    for (int y = 0; y < h; ++y)
        for (int x : columns)
            for (int c = 0; c < 3; ++c)
                img.At(x, y)[c] = 1;
    return img;
}

// The intensity-weighted mean column of channel c in row y over [x0, x1).
double Centroid(const Image& img, int c, int y, int x0, int x1)
{
    double sum = 0, weighted = 0;
    for (int x = x0; x < x1; ++x) {
        double v = img.At(x, y)[c];
        sum += v;
        weighted += v * x;
    }
    return sum > 0 ? weighted / sum : -1;
}

double MaxDifference(const Image& a, const Image& b, bool colourOnlyWhereVisible = false)
{
    if (a.width != b.width || a.height != b.height)
        return 1e9;
    double worst = 0;
    for (size_t i = 0; i < a.rgba.size(); ++i) {
        if (colourOnlyWhereVisible && (i & 3) != 3 && a.rgba[i | 3] == 0)
            continue; // straight colour under alpha 0 carries nothing
        worst = std::max(worst, std::fabs(static_cast<double>(a.rgba[i]) - b.rgba[i]));
    }
    return worst;
}

// A linear Red/Cyan split with crisp copies, pulled along x.
const std::vector<std::string> kLinearSplit = {
    "--set", "Mode=Linear", "--set", "Angle=90", "--set", "Channels=Red/Cyan", "--set", "Dispersion=0",
};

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

TEST_F(Render, TimeMovesTheWiggleAndSequencesMatchSingleFrames)
{
    Save("lines.png", Lines(64, 8, {32}));
    const std::vector<std::string> look =
        Args(kLinearSplit, {"--set", "Amount=5", "--set", "Wiggle Amount=100", "--set", "Wiggle Speed=3"});
    ASSERT_EQ(Run(Args(look, {"--time", "0", Path("lines.png"), Path("t0.png")})).code, 0);
    ASSERT_EQ(Run(Args(look, {"--time", "0.5", Path("lines.png"), Path("t1.png")})).code, 0);
    ASSERT_EQ(Run(Args(look, {"--time", "0.5", Path("lines.png"), Path("t1b.png")})).code, 0);
    Image t0 = Load("t0.png"), t1 = Load("t1.png");
    EXPECT_GT(MaxDifference(t0, t1), 0.1) << "the wiggle did not move with --time";
    EXPECT_EQ(MaxDifference(t1, Load("t1b.png")), 0.0);

    // Frames 10 to 13 at 20 fps are the single renders at 0.5 s to 0.65 s,
    // whether they render one at a time or in parallel.
    for (const char* jobs : {"1", "3"}) {
        Result r = Run(Args(look, {"--frames", "10-13", "--fps", "20", "--jobs", jobs, Path("lines.png"),
                                   Path("seq.%03d.png")}));
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("4 frames"), std::string::npos) << r.out;
        EXPECT_EQ(MaxDifference(Load("seq.010.png"), t1), 0.0) << jobs;
        ASSERT_EQ(Run(Args(look, {"--time", "0.6", Path("lines.png"), Path("t12.png")})).code, 0);
        EXPECT_EQ(MaxDifference(Load("seq.012.png"), Load("t12.png")), 0.0) << jobs;
    }
    EXPECT_EQ(Files(), (std::vector<std::string>{"lines.png", "seq.010.png", "seq.011.png", "seq.012.png",
                                                  "seq.013.png", "t0.png", "t1.png", "t12.png", "t1b.png"}));

    // Frame times are exact at any rate and frame: frame 30 at 30000/1001
    // fps is 1.001 s; frame 4294968 at 1 fps is frame 8589936 at 2 fps, and
    // not 0.704 s (where 2^32 milliseconds would wrap to).
    const struct {
        std::vector<std::string> a, b;
        bool same;
    } times[] = {
        {{"--fps", "30000/1001", "--frames", "30"}, {"--time", "1.001"}, true},
        {{"--fps", "1", "--frames", "4294968"}, {"--fps", "2", "--frames", "8589936"}, true},
        {{"--fps", "1", "--frames", "4294968"}, {"--time", "0.704"}, false},
        // A frame alone, at the time its sequence gives it, to the tick.
        {{"--fps", "24", "--frames", "10"}, {"--time", "10/24"}, true},
        {{"--fps", "30000/1001", "--frames", "29"}, {"--time", "29029/30000"}, true},
    };
    for (const auto& t : times) {
        const bool seqA = t.a[0] == "--fps", seqB = t.b[0] == "--fps";
        Result r = Run(Args(Args(look, t.a), {Path("lines.png"), Path(seqA ? "a.%d.png" : "a.png")}));
        ASSERT_EQ(r.code, 0) << r.err;
        r = Run(Args(Args(look, t.b), {Path("lines.png"), Path(seqB ? "b.%d.png" : "b.png")}));
        ASSERT_EQ(r.code, 0) << r.err;
        const double d = MaxDifference(Load(seqA ? "a." + t.a[3] + ".png" : "a.png"),
                                       Load(seqB ? "b." + t.b[3] + ".png" : "b.png"));
        if (t.same) {
            EXPECT_EQ(d, 0.0) << t.a[1] << " " << t.a[3];
        } else {
            EXPECT_GT(d, 0.1) << t.a[1] << " " << t.a[3];
        }
    }
}

// A movie's frames are timed at the rate it states: frame 2 of a 10 fps GIF
// is the moment 0.2 s, as a single render of that picture at --time 0.2;
// --fps still overrides it.
TEST_F(Render, AMovieInputIsTimedAtItsOwnRate)
{
    {
        OIIO::ImageSpec spec(64, 8, 3, OIIO::TypeDesc::UINT8);
        const int rate[2] = {10, 1};
        spec.attribute("FramesPerSecond", OIIO::TypeRational, rate);
        const Image lines = Lines(64, 8, {32});
        std::vector<unsigned char> px;
        for (size_t i = 0; i < lines.rgba.size(); ++i)
            if (i % 4 != 3)
                px.push_back(static_cast<unsigned char>(lines.rgba[i] * 255));
        auto out = OIIO::ImageOutput::create(Path("clip.gif"));
        OIIO::ImageSpec specs[3] = {spec, spec, spec};
        ASSERT_TRUE(out && out->open(Path("clip.gif"), 3, specs));
        for (int f = 0; f < 3; ++f) {
            if (f > 0) {
                ASSERT_TRUE(out->open(Path("clip.gif"), spec, OIIO::ImageOutput::AppendSubimage));
            }
            ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, px.data()));
        }
        ASSERT_TRUE(out->close());
    }
    // The movie's second frame as a still, alpha and all, to render by --time.
    Image frame;
    std::string error;
    ASSERT_TRUE(ReadImage(Path("clip.gif"), frame, error, 1)) << error;
    Save("frame2.png", frame);

    const std::vector<std::string> look =
        Args(kLinearSplit, {"--set", "Amount=5", "--set", "Wiggle Amount=100", "--set", "Wiggle Speed=3"});
    Result r = Run(Args(look, {"--dry-run", "--frames", "1-3", Path("clip.gif"), Path("m.%d.png")}));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("at 10 fps (the movie's own rate)"), std::string::npos) << r.out;
    r = Run(Args(look, {"--dry-run", "--frames", "1-3", "--fps", "24000/1001", Path("clip.gif"), Path("m.%d.png")}));
    EXPECT_NE(r.out.find("at 24000/1001 fps;"), std::string::npos) << r.out;

    const struct {
        std::vector<std::string> fps;
        const char* time; // of frame 2
    } cases[] = {{{}, "0.2"}, {{"--fps", "20"}, "0.1"}, {{"--fps", "5"}, "0.4"}};
    for (const auto& c : cases) {
        r = Run(Args(Args(look, c.fps), {"--frames", "1-3", Path("clip.gif"), Path("m.%d.png")}));
        ASSERT_EQ(r.code, 0) << r.err;
        ASSERT_EQ(Run(Args(look, {"--time", c.time, Path("frame2.png"), Path("t.png")})).code, 0);
        EXPECT_EQ(MaxDifference(Load("m.2.png"), Load("t.png")), 0.0) << "frame 2 is not " << c.time << " s";
    }
    // The moments differ enough to tell apart.
    ASSERT_EQ(Run(Args(look, {"--time", "0.2", Path("frame2.png"), Path("a.png")})).code, 0);
    EXPECT_GT(MaxDifference(Load("a.png"), Load("t.png")), 0.1);
}

TEST_F(Render, SequenceInputsAndMapsFollowTheFrameNumber)
{
    // Frame n of the input has its line at column 10 n.
    for (int n = 1; n <= 3; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "in_%d.png", n);
        Save(name, Lines(40, 4, {10 * n}));
    }
    Result r = Run({"--set", "Amount=0", "--frames", "1-3", Path("in_%d.png"), Path("out_%02d.exr")});
    ASSERT_EQ(r.code, 0) << r.err;
    for (int n = 1; n <= 3; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "out_%02d.exr", n);
        Image out = Load(name);
        EXPECT_TRUE(out.premultiplied);
        EXPECT_NEAR(Centroid(out, 1, 2, 0, 40), 10 * n, 1e-6) << name;
    }
}

// Lists, steps, '#' and '@' patterns and fractional rates: each frame is the
// file of its number at the time of its number, and no other file is touched.
TEST_F(Render, FrameListsStepsAndPatternsPickTheirFramesAndTimes)
{
    Save("lines.png", Lines(64, 8, {32}));
    const std::vector<std::string> look =
        Args(kLinearSplit, {"--set", "Amount=5", "--set", "Wiggle Amount=100", "--set", "Wiggle Speed=3"});
    const struct {
        const char* frames;
        const char* fps;
        const char* output;
        std::vector<std::pair<std::string, const char*>> written; // file, its time for --time
    } cases[] = {
        {"24-48x24", "24000/1001", "a.#.png", {{"a.0024.png", "1.001"}, {"a.0048.png", "2.002"}}},
        {"1,5,9-10", "20", "b.@@.png",
         {{"b.01.png", "0.05"}, {"b.05.png", "0.25"}, {"b.09.png", "0.45"}, {"b.10.png", "0.5"}}},
        {"10-16x3", "20", "c.####.png", {{"c.0010.png", "0.5"}, {"c.0013.png", "0.65"}, {"c.0016.png", "0.8"}}},
    };
    std::vector<std::string> expected = {"lines.png", "t.png"};
    for (const auto& c : cases) {
        Result r = Run(Args(look, {"--frames", c.frames, "--fps", c.fps, "--jobs", "2", Path("lines.png"),
                                   Path(c.output)}));
        ASSERT_EQ(r.code, 0) << c.frames << ": " << r.err;
        EXPECT_NE(r.out.find("Wrote " + std::to_string(c.written.size()) + " frames"), std::string::npos) << r.out;
        for (const auto& [file, time] : c.written) {
            ASSERT_EQ(Run(Args(look, {"--time", time, Path("lines.png"), Path("t.png")})).code, 0);
            EXPECT_EQ(MaxDifference(Load(file), Load("t.png")), 0.0) << c.frames << ": " << file << " is not " << time << " s";
            expected.push_back(file);
        }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Files(), expected);

    // Inputs and maps follow the frame number through a step: only the even
    // frames are there, and frame n has its line at column 3 n.
    for (int n = 2; n <= 6; n += 2) {
        Save("in." + std::to_string(10000 + n).substr(1) + ".png", Lines(40, 4, {3 * n}));
        Save("map." + std::to_string(n) + ".png", Blank(4, 4, SampleType::UInt8, 1, 1, 1));
    }
    Result r = Run({"--set", "Amount=0", "--frames", "2-6x2", "--map", Path("map.@.png"), Path("in.#.png"),
                    Path("out.%02d.exr")});
    ASSERT_EQ(r.code, 0) << r.err;
    for (int n = 2; n <= 6; n += 2)
        EXPECT_NEAR(Centroid(Load("out.0" + std::to_string(n) + ".exr"), 1, 2, 0, 40), 3 * n, 1e-6) << n;
}

// Every missing input and map frame is named before anything renders, in
// runs, and a frame --skip-existing keeps needs none.
TEST_F(Render, EveryMissingFrameIsListedBeforeAnythingRenders)
{
    for (int n : {1, 2, 3, 4, 6, 9, 10})
        Save("in." + std::to_string(10000 + n).substr(1) + ".png", Lines(8, 4, {n % 8}));
    for (int n = 1; n <= 10; ++n)
        if (n != 2)
            Save("m" + std::to_string(n) + ".png", Blank(4, 4, SampleType::UInt8, 1, 1, 1));
    Save("o.0005.png", Lines(8, 4, {1}));
    const std::string in = Path("in."), m = Path("m");
    const struct {
        std::vector<std::string> args;
        std::string says; // the whole message
    } cases[] = {
        {{"--frames", "1-12", Path("in.#.png"), Path("o.####.png")},
         "missing 5 input frames: " + in + "0005.png, " + in + "0007-0008.png, " + in + "0011-0012.png\n"},
        {{"--frames", "1-12", "--skip-existing", Path("in.#.png"), Path("o.####.png")},
         "missing 4 input frames: " + in + "0007-0008.png, " + in + "0011-0012.png\n"},
        {{"--frames", "1-19x2", "--map", Path("m%d.png"), Path("in.#.png"), Path("o.####.png")},
         "missing 7 input frames: " + in + "0005.png, " + in + "0007.png, " + in + "0011-0019x2.png\n"
         "prismatte-render: missing 5 map frames: " + m + "11-19x2.png\n"},
        {{"--frames", "1-3", "--map", Path("m%d.png"), Path("in.#.png"), Path("o.####.png")},
         "missing 1 map frame: " + m + "2.png\n"},
        {{"--frames", "1-1000", Path("in.#.png"), Path("o.####.png")},
         "missing 993 input frames: " + in + "0005.png, " + in + "0007-0008.png, " + in + "0011-1000.png\n"},
    };
    const std::vector<std::string> before = Files();
    for (const auto& c : cases) {
        Result r = Run(c.args);
        EXPECT_EQ(r.code, 1) << c.says;
        EXPECT_EQ(r.err, "prismatte-render: " + c.says);
        EXPECT_EQ(Files(), before) << c.says;
    }
}

// --skip-existing resumes a sequence that ended early, whether a frame
// failed or the process was killed: the second run keeps the frames there
// are, untouched, renders only the others, and the result is the sequence an
// uninterrupted run writes.
TEST_F(Render, SkipExistingResumesAnInterruptedSequence)
{
    const int kFrames = 24;
    auto name = [](const char* stem, int n) { return stem + std::to_string(1000 + n).substr(1) + ".png"; };
    for (int n = 1; n <= kFrames; ++n)
        Save(name("in.", n), Gradient(96, 64, SampleType::UInt8));
    const std::vector<std::string> look = {"--preset", "Prism", "--fps", "12"};
    ASSERT_EQ(Run(Args(look, {"--frames", "1-24", Path("in.###.png"), Path("ref.###.png")})).code, 0);

    for (const std::string how : {"a frame fails", "killed", "interrupted"}) {
        for (int n = 1; n <= kFrames; ++n)
            unlink(Path(name("out.", n)).c_str());
        const std::vector<std::string> args =
            Args(look, {"--jobs", "1", "--frames", "1-24", Path("in.###.png"), Path("out.###.png")});
        std::string note; // what an interrupted run says as it ends
        if (how != "a frame fails") {
            // Killed without warning once a few frames are there, as a farm
            // node that goes away, or stopped with Ctrl-C.
            const std::string log = Path(".killed.log");
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                if (!std::freopen(log.c_str(), "w", stderr))
                    _exit(126);
                std::vector<char*> argv = {const_cast<char*>(PRISMATTE_RENDER)};
                for (const std::string& a : args)
                    argv.push_back(const_cast<char*>(a.c_str()));
                argv.push_back(nullptr);
                execv(PRISMATTE_RENDER, argv.data());
                _exit(127);
            }
            struct stat st {};
            for (int i = 0; i < 60000 && stat(Path(name("out.", 3)).c_str(), &st) != 0; ++i)
                usleep(1000);
            kill(pid, how == "killed" ? SIGKILL : SIGINT);
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFSIGNALED(status)) << how;
            note = Slurp(log);
            unlink(log.c_str());
        } else {
            std::ofstream(Path(name("in.", 9))) << "broken";
            Result r = Run(args);
            EXPECT_EQ(r.code, 1);
            EXPECT_NE(r.err.find("frames 1 to 8 were written; none after"), std::string::npos) << r.err;
            Save(name("in.", 9), Gradient(96, 64, SampleType::UInt8));
        }

        // What the first run left: a run of whole frames from the first.
        std::vector<ino_t> inodes;
        struct stat st {};
        while (inodes.size() < kFrames && stat(Path(name("out.", static_cast<int>(inodes.size()) + 1)).c_str(), &st) == 0)
            inodes.push_back(st.st_ino);
        const size_t left = inodes.size();
        ASSERT_GE(left, 3u) << how;
        ASSERT_LT(left, static_cast<size_t>(kFrames)) << how << ": the run ended before it was interrupted";
        if (how == "interrupted") {
            // One line names the frames that are complete and how to go on.
            const std::string says = "prismatte-render: interrupted; frames 1 to ";
            const size_t at = note.find(says);
            ASSERT_NE(at, std::string::npos) << note;
            const long complete = std::atol(note.c_str() + at + says.size());
            EXPECT_TRUE(complete == static_cast<long>(left) || complete + 1 == static_cast<long>(left))
                << left << " frames on disk: " << note;
            EXPECT_NE(note.find(" were complete (" + std::to_string(complete) + " of 24); resume with: "
                                "prismatte-render --skip-existing --preset Prism --fps 12 --jobs 1 --frames 1-24 "),
                      std::string::npos)
                << note;
            EXPECT_EQ(note.back(), '\n') << note;
        }
        for (int n = static_cast<int>(left) + 1; n <= kFrames; ++n)
            EXPECT_NE(stat(Path(name("out.", n)).c_str(), &st), 0) << how << ": frame " << n << " after a gap";

        Result r = Run(Args(args, {"--skip-existing"}));
        ASSERT_EQ(r.code, 0) << how << ": " << r.err;
        const size_t rendered = kFrames - left;
        EXPECT_NE(r.out.find("Wrote " + std::to_string(rendered) + " frame" + (rendered == 1 ? "" : "s") +
                             " to " + Path("out.001.png") + " through " + Path("out.024.png") + ", kept " + std::to_string(left) + " that were complete"),
                  std::string::npos)
            << how << ": " << r.out;
        // Only the missing frames rendered: the log says so frame by frame,
        // and the kept files are the very files the first run wrote.
        for (int n = 1; n <= kFrames; ++n) {
            const bool kept = static_cast<size_t>(n) <= left;
            const std::string line = "frame " + std::to_string(n) + " (" + std::to_string(n) + "/24) " +
                                     (kept ? "kept:" : "in ");
            EXPECT_NE(r.err.find(line), std::string::npos) << how << ": " << line << "\n" << r.err;
            ASSERT_EQ(stat(Path(name("out.", n)).c_str(), &st), 0) << how << ": frame " << n;
            if (kept) {
                EXPECT_EQ(st.st_ino, inodes[static_cast<size_t>(n) - 1]) << how << ": frame " << n << " was rewritten";
            }
            EXPECT_EQ(MaxDifference(Load(name("out.", n)), Load(name("ref.", n))), 0.0) << how << ": frame " << n;
        }
        // A kill may land while a frame is being written: its temporary stays
        // until a later run finds it a day old, but it is never a frame.
        const std::vector<std::string> files = Files();
        const long temporaries = std::count_if(files.begin(), files.end(), [](const std::string& f) {
            return f.rfind(kTempPrefix, 0) == 0;
        });
        EXPECT_LE(temporaries, std::string(how) == "killed" ? 1 : 0) << how;
    }
}

// What the tool says: a line per finished frame where there is no terminal,
// a bar with the frame rate on one, errors only with -q, and its version.
TEST_F(Render, ProgressQuietAndVersion)
{
    Save("in.1.png", Lines(16, 4, {3}));
    Save("in.3.png", Lines(16, 4, {5}));
    Image nan = Lines(16, 4, {5});
    nan.sampleType = SampleType::Float;
    nan.At(1, 1)[0] = std::nanf("");
    Save("nan.exr", nan);

    // An opaque plate whose fringes keep to the frame: nothing to warn of.
    Result r = Run({"--set", "Repeat Edges=on", "--frames", "1-3x2", Path("in.@.png"), Path("out.@@.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.err);
    std::string line;
    for (const char* frame : {"frame 1 (1/2) in ", "frame 3 (2/2) in "}) {
        ASSERT_TRUE(std::getline(lines, line)) << r.err;
        EXPECT_EQ(line.rfind(std::string("prismatte-render: ") + frame, 0), 0u) << line;
        const std::string file = line.substr(line.find(" s: ") + 4);
        EXPECT_EQ(file, Path(std::string("out.0") + frame[6] + ".png")) << line;
    }
    EXPECT_FALSE(std::getline(lines, line)) << r.err;
    // The summary names the files' form and the render's depth, which may differ.
    EXPECT_EQ(r.out.rfind("Wrote 2 frames to " + Path("out.01.png") + " through " + Path("out.03.png") + " (16x4 8-bit RGB", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" files, rendered in "), std::string::npos) << r.out;

    // On a terminal the bar counts the frames and their rate.
    const std::string pty = Path("pty.txt");
    std::string cmd = "script -qec " +
                      Quote(Quote(PRISMATTE_RENDER) + " --frames 1-3x2 " + Quote(Path("in.@.png")) + " " +
                            Quote(Path("bar.@@.png"))) +
                      " /dev/null >" + Quote(pty) + " 2>&1 </dev/null";
    if (std::system(cmd.c_str()) == 0) {
        const std::string shown = Slurp(pty);
        EXPECT_NE(shown.find("] 2/2 100%"), std::string::npos) << shown;
        EXPECT_NE(shown.find(" fps "), std::string::npos) << shown;
        EXPECT_EQ(shown.find("prismatte-render: frame"), std::string::npos) << shown;
    } else {
        ADD_FAILURE() << "script(1) could not run the renderer on a terminal";
    }
    unlink(pty.c_str());

    // -q: nothing but errors, whatever else there would have been to say.
    const struct {
        std::vector<std::string> args;
        int code;
        const char* err; // all of stderr
    } quiet[] = {
        {{"-q", "--frames", "1-3x2", Path("in.@.png"), Path("q.@@.png")}, 0, ""},
        {{"--quiet", Path("nan.exr"), Path("q.exr")}, 0, ""},
        {{"-q", "--frames", "1-3", Path("in.@.png"), Path("q.@@.png")}, 1,
         "missing 1 input frame: "},
        {{"-q", "--set", "Amont=1", Path("in.1.png"), Path("q.png")}, 2, "unknown control 'Amont'"},
    };
    for (const auto& c : quiet) {
        Result q = Run(c.args);
        EXPECT_EQ(q.code, c.code) << c.args[1];
        EXPECT_EQ(q.out, "") << c.args[1];
        if (*c.err) {
            EXPECT_NE(q.err.find(c.err), std::string::npos) << q.err;
        } else {
            EXPECT_EQ(q.err, "") << c.args[1];
        }
    }
    EXPECT_TRUE(Load("q.03.png").width == 16 && Load("q.exr").width == 16);
    // Without -q the same non-finite input is worth a warning.
    EXPECT_NE(Run({Path("nan.exr"), Path("q.exr")}).err.find("warning: "), std::string::npos);

    r = RunProcess({"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "prismatte-render 1.3.0 (MORU Prismatte 1.3.0)\n");
    EXPECT_EQ(r.err, "");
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
        Result r = RunProcess({"--set", "Amount=3", Path("noise.png"), Path(out)});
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
    Result r = RunProcess({"--set", "Amount=0", "--frames", "1-8", "--jobs", "3", Path("in_%d.png"), Path("disk/out_%d.png")});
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
    // Under LeakSanitizer: PoCL and LLVM keep what they allocate compiling a
    // program on a cold cache; only stacks through them are excused.
    std::ofstream(Path("lsan.supp")) << "leak:libLLVM\nleak:libclang\nleak:libpocl\n";
    struct RestoreLsan {
        const char* saved = std::getenv("LSAN_OPTIONS");
        std::string value = saved ? saved : "";
        bool had = saved != nullptr;
        ~RestoreLsan() { had ? setenv("LSAN_OPTIONS", value.c_str(), 1) : unsetenv("LSAN_OPTIONS"); }
    } restore;
    setenv("LSAN_OPTIONS", ((restore.had ? restore.value + ":" : std::string()) + "suppressions=" + Path("lsan.supp")).c_str(), 1);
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
            // A process of its own: LeakSanitizer reads its options at start.
            Result gpu = RunProcess(Args(Args(Args({"--gpu"}, h.args), look), {Path("in.exr"), Path("gpu.exr")}));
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
} // namespace prismatte::tool
