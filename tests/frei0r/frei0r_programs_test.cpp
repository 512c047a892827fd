// The frei0r filter inside programs nobody here wrote: ffmpeg, melt (MLT, as
// Kdenlive and Shotcut use it) and gst-launch-1.0, on a clip made here from
// the built-in chart with motion. Every frame each program writes must be
// within 1/255 of prismatte-render --depth 8 on the same frame at its time.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frei0r/frei0r_support.h"
#include "support/renderer.h"
#include "support/tool_run.h"

namespace prismatte::test {
namespace {

constexpr int kFps = 25;

struct Case {
    std::string name;
    std::vector<Setting> settings;
    std::vector<std::string> render; // prismatte-render's words for the same look
    int frames = 6;
    int width = 640;
    int height = 360;
    bool gstreamer = true; // GStreamer itself refuses values outside 0-1
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Whether the file is there and not empty, without reading it: clips are
// tens of megabytes.
bool HasBytes(const std::string& path)
{
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    return !ec && size > 0;
}

class Programs : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        dir = MakeTempDir("prismatte-frei0r-programs");
        std::string error;
        ASSERT_TRUE(module.Open(PRISMATTE_FREI0R_MODULE, error)) << error;
        params = module.Params();
        // One GStreamer registry for every shard: it is built on first use by
        // loading every plugin on the machine (GStreamer replaces it whole).
        env = "FREI0R_PATH=" + Quote(PRISMATTE_FREI0R_DIR) + " GST_REGISTRY=" + Quote(shared_ + "/gst-registry.bin") +
              " ";
    }
    // Clips, the chart and the registry are shared by the shards through the
    // build tree; ctest empties the folder before the first shard starts.
    static void SetUpTestSuite()
    {
        shared_ = PRISMATTE_FREI0R_SHARED;
        std::error_code ec;
        std::filesystem::create_directories(shared_, ec);
    }
    void TearDown() override
    {
        module.Close();
        RemoveTempDir(dir, HasFailure());
    }

    void Run(const std::string& what, const std::vector<std::string>& words)
    {
        Result r = RunShell(env + QuoteWords(words), dir);
        ASSERT_EQ(r.code, 0) << what << " failed:\n" << r.err;
    }

    // The renderer's references are made in this process: their pixels are
    // what matters, not the renderer's process.
    void RenderHere(const std::string& what, const std::vector<std::string>& args)
    {
        Result r = test::RenderHere(args, dir);
        ASSERT_EQ(r.code, 0) << what << " failed:\n" << r.err;
    }

    // The clip: the chart, a little larger than the frame, moving 2 pixels
    // right and 1 down a frame; PNG frames from 0 and the same as a movie.
    // Cases of the same size and length share one, made by the first shard
    // that needs it in a folder of its own and renamed into place whole, so
    // another shard sees all of it or none.
    // Every frame in these tests is stored uncompressed (PNG level 0, and
    // Targa for the renderer's), and the programs write theirs as raw RGBA,
    // one file of frames each: squeezing them and reading them back cost
    // more than filtering them, and the pixels are the same either way.
    void MakeClip(const Case& c)
    {
        clip = shared_ + "/" + std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
               std::to_string(c.frames);
        if (HasBytes(clip + "/clip.mkv"))
            return;
        std::string made = shared_ + "/making-XXXXXX";
        ASSERT_NE(mkdtemp(made.data()), nullptr) << made;
        const std::string chart = shared_ + "/chart.png";
        if (!HasBytes(chart)) {
            RenderHere("the chart", {"-q", "--sample", "chart", made + "/chart.png"});
            ASSERT_EQ(std::rename((made + "/chart.png").c_str(), chart.c_str()), 0) << chart;
        }
        const std::string grow = std::to_string(c.width + 2 * c.frames + 8) + ":" +
                                 std::to_string(c.height + c.frames + 8);
        Run("the clip's frames",
            {"ffmpeg", "-nostdin", "-v", "error", "-loop", "1", "-i", chart, "-vf",
             "scale=" + grow + ",crop=" + std::to_string(c.width) + ":" + std::to_string(c.height) +
                 ":x=2*n:y=n,format=rgba",
             "-frames:v", std::to_string(c.frames), "-compression_level", "0", "-start_number", "0",
             made + "/in%04d.png"});
        Run("the clip", {"ffmpeg", "-nostdin", "-v", "error", "-framerate", std::to_string(kFps), "-start_number",
                         "0", "-i", made + "/in%04d.png", "-c:v", "png", "-compression_level", "0", "-pix_fmt", "rgba",
                         made + "/clip.mkv"});
        // A shard that got there first keeps its clip: the two are the same.
        if (std::rename(made.c_str(), clip.c_str()) != 0) {
            ASSERT_TRUE(errno == EEXIST || errno == ENOTEMPTY) << clip << ": " << std::strerror(errno);
            RemoveTempDir(made, false);
        }
    }

    const f0r_param_info_t& Info(const std::string& name)
    {
        const int i = module.Find(name);
        EXPECT_GE(i, 0) << name;
        return params[static_cast<size_t>(i < 0 ? 0 : i)];
    }

    void RunFfmpeg(const Case& c)
    {
        Run("ffmpeg", {"ffmpeg", "-nostdin", "-v", "error", "-framerate", std::to_string(kFps), "-start_number", "0",
                       "-i", clip + "/in%04d.png", "-vf",
                       "format=rgba,frei0r=filter_name=prismatte:filter_params=" + FfmpegParams(module, c.settings),
                       "-f", "rawvideo", "-pix_fmt", "rgba", dir + "/ffmpeg.rgba"});
    }

    // melt takes values by name; a position it cannot pass, so a point is
    // set by its horizontal and vertical numbers.
    void RunMelt(const Case& c)
    {
        std::vector<std::string> words = {"melt", "-quiet", clip + "/clip.mkv", "-filter", "frei0r.prismatte"};
        for (const Setting& s : c.settings) {
            char hex[8];
            switch (s.kind) {
            case Setting::Num:
            case Setting::Bool:
                words.push_back(s.name + "=" + G(s.a));
                break;
            case Setting::Text:
                words.push_back(s.name + "=" + s.text);
                break;
            case Setting::Colour:
                std::snprintf(hex, sizeof hex, "#%02x%02x%02x", int(s.a * 255 + 0.5), int(s.b * 255 + 0.5),
                              int(s.c * 255 + 0.5));
                words.push_back(s.name + "=" + hex);
                break;
            case Setting::Position:
                words.push_back(s.name + " Horizontal=" + G(s.a));
                words.push_back(s.name + " Vertical=" + G(s.b));
                break;
            }
        }
        // Frames are rendered on the consumer's own thread (real_time=0) and
        // melt ends at the clip's end (terminate_on_pause=1): left to itself
        // it rendered the last frame four more times while it paused there.
        words.insert(words.end(), {"-consumer", "avformat:" + dir + "/melt.rgba", "f=rawvideo", "vcodec=rawvideo",
                                   "pix_fmt=rgba", "an=1", "real_time=0", "terminate_on_pause=1"});
        // Under heavy load melt has been seen to end with success and no
        // frame at all, and to write every frame and then never end (its
        // threads waiting on each other). The frames it writes are what is
        // compared, so nothing of the filter's goes unchecked either way: a
        // melt that has not ended after a minute is asked to stop, as Ctrl+C
        // would (and killed if that does not end it either), and one that
        // wrote nothing runs once more; what it said is shown.
        const std::string command = env + "timeout -s INT -k 10 60 " + QuoteWords(words);
        for (int attempt = 0; attempt < 2; ++attempt) {
            Result r = RunShell(command, dir);
            if (r.code == 124 || r.code == 137) // stopped, or killed ten seconds after
                std::printf("melt did not end within a minute and was stopped\n");
            else
                ASSERT_EQ(r.code, 0) << "melt failed:\n" << r.err;
            if (HasBytes(dir + "/melt.rgba"))
                break;
            std::printf("melt wrote no frames and said:\n%s%s\n", r.out.c_str(), r.err.c_str());
        }
    }

    // GStreamer's properties: the name in lower case with dashes, a colour's
    // parts and a position's axes apart.
    void RunGstreamer(const Case& c)
    {
        std::vector<std::string> words = {
            "gst-launch-1.0", "-q", "multifilesrc", "location=" + clip + "/in%04d.png", "index=0",
            "stop-index=" + std::to_string(c.frames - 1), "caps=image/png,framerate=" + std::to_string(kFps) + "/1",
            "!", "pngdec", "!", "videoconvert", "!", "frei0r-filter-prismatte"};
        for (const Setting& s : c.settings) {
            std::string p;
            for (char ch : s.name)
                p += ch == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            switch (s.kind) {
            case Setting::Num:
                words.push_back(p + "=" + G(s.a));
                break;
            case Setting::Bool:
                words.push_back(p + "=" + (s.a >= 0.5 ? "true" : "false"));
                break;
            case Setting::Text:
                words.push_back(p + "=\"" + s.text + "\"");
                break;
            case Setting::Colour:
                words.insert(words.end(), {p + "-r=" + G(s.a), p + "-g=" + G(s.b), p + "-b=" + G(s.c)});
                break;
            case Setting::Position:
                words.insert(words.end(), {p + "-x=" + G(s.a), p + "-Y=" + G(s.b)});
                break;
            }
        }
        words.insert(words.end(), {"!", "videoconvert", "!", "video/x-raw,format=RGBA", "!", "filesink",
                                   "location=" + dir + "/gst.rgba"});
        Run("gst-launch-1.0", words);
    }

    // Each program's frames, one after another in its raw file, against the
    // renderer's; the file holds exactly the clip's frames.
    void Compare(const Case& c, const std::string& program)
    {
        SCOPED_TRACE(program);
        const std::string got = dir + "/" + program + ".rgba";
        const std::string raw = Slurp(got);
        const size_t frameBytes = static_cast<size_t>(c.width) * static_cast<size_t>(c.height) * 4;
        ASSERT_EQ(raw.size(), frameBytes * static_cast<size_t>(c.frames))
            << got << " holds " << raw.size() / frameBytes << " frames and " << raw.size() % frameBytes
            << " bytes more, not the clip's " << c.frames;
        for (int f = 0; f < c.frames; ++f) {
            const Rgba8& a = want[static_cast<size_t>(f)];
            Rgba8 b;
            std::string error;
            b.width = c.width;
            b.height = c.height;
            b.bytes.assign(raw.begin() + static_cast<std::ptrdiff_t>(frameBytes * static_cast<size_t>(f)),
                           raw.begin() + static_cast<std::ptrdiff_t>(frameBytes * static_cast<size_t>(f + 1)));
            const int difference = MaxDifference(a, b);
            EXPECT_LE(difference, 1) << "frame " << f << " of " << got;
            if (difference > 1) {
                // The frame as a picture beside the renderer's, to look at.
                char seen[48];
                std::snprintf(seen, sizeof seen, "/%s%04d.png", program.c_str(), f);
                EXPECT_TRUE(WriteRgba8(dir + seen, b, error)) << error;
            }
        }
    }

    // The renderer's frames, read once for the three programs.
    void ReadWanted(const Case& c)
    {
        want.resize(static_cast<size_t>(c.frames));
        for (int f = 0; f < c.frames; ++f) {
            char name[32];
            std::snprintf(name, sizeof name, "/want%04d.tga", f);
            std::string error;
            ASSERT_TRUE(ReadRgba8(dir + name, want[static_cast<size_t>(f)], error)) << error;
        }
    }

    static std::string shared_;
    std::vector<Rgba8> want;
    std::string dir;
    std::string clip;
    std::string env;
    Frei0rModule module;
    std::vector<f0r_param_info_t> params;
};

std::string Programs::shared_;

TEST_P(Programs, RenderEachFrameAsTheRendererDoes)
{
    const Case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakeClip(c));
    std::vector<std::string> render = {"-q", "--depth", "8", "--frames",
                                       "0-" + std::to_string(c.frames - 1), "--fps", std::to_string(kFps)};
    render.insert(render.end(), c.render.begin(), c.render.end());
    render.insert(render.end(), {clip + "/in%04d.png", dir + "/want%04d.tga"});
    ASSERT_NO_FATAL_FAILURE(RenderHere("prismatte-render", render));
    ASSERT_NO_FATAL_FAILURE(ReadWanted(c));

    RunFfmpeg(c);
    Compare(c, "ffmpeg");
    RunMelt(c);
    Compare(c, "melt");
    if (c.gstreamer) {
        RunGstreamer(c);
        Compare(c, "gst");
    }
}

std::vector<std::string> Sets(std::initializer_list<const char*> sets)
{
    std::vector<std::string> words;
    for (const char* s : sets)
        words.insert(words.end(), {"--set", s});
    return words;
}

const Case kCases[] = {
    {"Default", {Text("Preset", "Default")}, {"--preset", "Default"}},
    {"CheapLens", {Text("Preset", "Cheap Lens")}, {"--preset", "Cheap Lens"}},
    {"Prism", {Text("Preset", "Prism")}, {"--preset", "Prism"}},
    {"AnamorphicLens", {Text("Preset", "Anamorphic Lens")}, {"--preset", "Anamorphic Lens"}},
    // Moving presets over 26 frames: frame 25 is --time 1.
    {"VHS", {Text("Preset", "VHS")}, {"--preset", "VHS"}, 26},
    {"GlitchHit", {Text("Preset", "Glitch Hit")}, {"--preset", "Glitch Hit"}, 26},
    {"LinearCustomColours",
     {Text("Mode", "Linear"), Num("Angle", 0.125), Text("Channels", "Custom"), Rgb("Colour A", 255, 0, 128),
      Num("Dispersion", 0.8), On("Reverse", true)},
     Sets({"Mode=Linear", "Angle=45", "Channels=Custom", "Colour A=255,0,128", "Dispersion=80", "Reverse=on"})},
    {"CleanZoneAndHighlights",
     {At("Centre", 0.3, 0.6), Num("Amount", 0.025), Num("Falloff", 0.2), Num("Softness", 0.5),
      Num("Shape Aspect", 0.75), Num("Shape Rotation", 30.0 / 360.0), On("Highlights Only", true),
      Num("Threshold", 0.1)},
     Sets({"Centre=30%,60%", "Amount=25", "Falloff=20", "Softness=50", "Shape Aspect=50", "Shape Rotation=30",
           "Highlights Only=on", "Threshold=40"})},
    {"LensGlowAndMix",
     {Num("Distortion", 0.3), Num("Anamorphic", 0.8), Num("Glow Amount", 0.5), Num("Glow Size", 0.1),
      Text("Quality", "Best"), Num("Mix", 0.7), On("Repeat Edges", true)},
     Sets({"Distortion=-40", "Anamorphic=60", "Glow Amount=50", "Glow Size=20.9", "Quality=Best", "Mix=70",
           "Repeat Edges=on"})},
    // Controls over a preset, and a wiggle of one's own at frame 25.
    {"PrismWiggling",
     {Text("Preset", "Prism"), Num("Amount", 0.04), Text("Quality", "Draft"), Num("Wiggle Amount", 0.5),
      Num("Wiggle Speed", 0.1), Num("Wiggle Seed", 0.0042)},
     Args({"--preset", "Prism"},
          Sets({"Amount=40", "Quality=Draft", "Wiggle Amount=50", "Wiggle Speed=6", "Wiggle Seed=42"})),
     26},
    // Out of range: clamped to the end of the range.
    {"AmountBeyondItsRange", {Num("Amount", 3.0), Num("Dispersion", -1.0)}, Sets({"Amount=1000", "Dispersion=0"}),
     3, 640, 360, false},
    {"FullHd", {Text("Preset", "Prism"), Num("Glow Amount", 0.6)}, {"--preset", "Prism", "--set", "Glow Amount=60"},
     3, 1920, 1080},
};

INSTANTIATE_TEST_SUITE_P(Frei0r, Programs, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

} // namespace
} // namespace prismatte::test

namespace prismatte::test {
namespace {

// cmake --install puts the filter in the frei0r folder under the prefix,
// where it finds the effect installed beside it, and Kdenlive's description
// in Kdenlive's effects folder.
TEST(Install, PutsTheFilterWhereFrei0rHostsLook)
{
    const std::string dir = MakeTempDir("prismatte-frei0r-install");
    const std::string prefix = dir + "/prefix";
    Result r = RunShell(QuoteWords({CMAKE_COMMAND, "--install", PRISMATTE_BUILD_DIR, "--prefix", prefix}), dir);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(Slurp(prefix + "/share/kdenlive/effects/frei0r_prismatte.xml"), "");

    const std::string run = "FREI0R_PATH=" + Quote(prefix + "/lib/frei0r-1") + " " +
                            QuoteWords({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                        "testsrc2=s=320x184:r=25", "-frames:v", "2", "-vf",
                                        "format=rgba,frei0r=prismatte:Prism", "-f", "null", "-"});
    r = RunShell(run, dir);
    EXPECT_EQ(r.code, 0) << r.err;
    // It is the installed effect that renders: without it the filter fails.
    const std::string effect = prefix + "/lib/prismatte/Prismatte.so";
    ASSERT_EQ(std::rename(effect.c_str(), (effect + ".away").c_str()), 0);
    std::FILE* broken = std::fopen(effect.c_str(), "w");
    ASSERT_NE(broken, nullptr);
    std::fclose(broken);
    r = RunShell(run, dir);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("prismatte: cannot load the effect"), std::string::npos) << r.err;
    RemoveTempDir(dir, HasFailure());
}

} // namespace
} // namespace prismatte::test
