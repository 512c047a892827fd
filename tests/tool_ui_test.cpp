// prismatte-render's pictures of the effect's own interface, end to end: the
// header panel in both hosts' layouts and the overlay over a rendered frame,
// checked on the pixels, with the user's settings left alone.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/renderer.h"
#include "support/tool_run.h"
#include "tools/io/image_io.h"

namespace prismatte::tool {
namespace {

namespace fs = std::filesystem;

using test::Quote;
using test::Slurp;

// The signal green of the status label and the rings, drawn over anything dark.
bool Signal(const float* p) { return p[0] > 0.55f && p[1] > 0.75f && p[2] < 0.45f && p[1] > p[2] + 0.3f; }

class ToolUi : public test::TempDirTest {
protected:
    ToolUi() : TempDirTest("prismatte-tool-ui") {}
    void SetUp() override
    {
        TempDirTest::SetUp();
        fs::create_directories(dir + "/home/.config/Moru/Prismatte");
        fs::create_directories(dir + "/tmp");
        // The user's own settings: an old "seen" that would show a notice if read.
        std::ofstream(UserSettings()) << "seen=0.9.0\nauto=1\n";
    }
    std::string UserSettings() const { return dir + "/home/.config/Moru/Prismatte/settings.txt"; }

    // The renderer with the user's home at dir/home, in a process of its own
    // (what it does to its environment shows only there) or in this one, with
    // the same environment for the run and this process's put back after it.
    int Run(const std::vector<std::string>& args, std::string* err = nullptr, bool process = false) const
    {
        const test::Result r =
            process ? test::RunShell("env -u XDG_CONFIG_HOME HOME=" + Quote(dir + "/home") + " TMPDIR=" +
                                         Quote(dir + "/tmp") + " " +
                                         test::QuoteWords(test::Args({PRISMATTE_RENDER}, args)),
                                     dir)
                    : test::RenderHere(args, dir,
                                       {{"HOME", dir + "/home"},
                                        {"XDG_CONFIG_HOME", dir + "/home/.config"}, // where it is when unset
                                        {"TMPDIR", dir + "/tmp"}});
        if (err)
            *err = r.err;
        return r.code;
    }
};

TEST_F(ToolUi, HeaderInBothHostsAndEveryState)
{
    struct Row {
        const char* host;
        const char* state;
        int width, height;
        bool label;
    };
    const Row rows[] = {
        {"ae", "none", 520, 24, false},           {"ae", "available", 520, 24, true},
        {"ae", "updated", 520, 24, true},         {"ae", "downloading", 520, 24, true},
        {"ae", "restart", 520, 24, true},         {"ae", "failed", 520, 24, true},
        {"premiere", "none", 440, 22, false},     {"premiere", "available", 440, 22, true},
        {"premiere", "updated", 440, 22, true},   {"premiere", "downloading", 440, 22, true},
        {"premiere", "restart", 440, 22, true},   {"premiere", "failed", 440, 22, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.host) + " " + row.state);
        const std::string out = dir + "/header.png";
        std::string err;
        // The first in a process of its own, the rest here.
        ASSERT_EQ(Run({"--host", row.host, "--header", row.state, out}, &err, &row == rows), 0) << err;
        Image img;
        ASSERT_TRUE(ReadImage(out, img, err)) << err;
        ASSERT_EQ(img.width, row.width);
        ASSERT_EQ(img.height, row.height);
        const bool premiere = std::string(row.host) == "premiere";
        // The label's pixels: right-aligned 8 pixels from the frame's end in
        // After Effects, from 10 pixels after the wordmark in Premiere.
        int first = img.width, last = -1, wordmark = 0;
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) {
                if (Signal(img.At(x, y))) {
                    first = std::min(first, x);
                    last = std::max(last, x);
                }
                if (img.At(x, y)[0] > 0.6f && img.At(x, y)[0] == img.At(x, y)[2])
                    wordmark++;
            }
        EXPECT_GT(wordmark, 100) << "the wordmark in the host's text grey";
        if (!row.label) {
            EXPECT_EQ(last, -1) << "no label";
        } else if (premiere) {
            EXPECT_GE(first, 191);
            EXPECT_LE(first, 194);
            EXPECT_LT(last, img.width - 2) << "not cut off";
        } else {
            EXPECT_LE(last, 520 - 6 - 8);
            EXPECT_GE(last, 520 - 6 - 8 - 20);
            EXPECT_GT(first, 22 + 182 + 40) << "clear of the version";
        }
        if (premiere) {
            const float* corner = img.At(img.width - 1, 0);
            EXPECT_NEAR(corner[0], 29 / 255.0f, 1e-3);
            EXPECT_NEAR(corner[2], 29 / 255.0f, 1e-3);
        }
    }
    EXPECT_EQ(Slurp(UserSettings()), "seen=0.9.0\nauto=1\n") << "the user's settings untouched";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/home/.config/Moru/Prismatte"), fs::directory_iterator()),
              1);
    EXPECT_TRUE(fs::is_empty(dir + "/tmp")) << "the scratch settings are removed";
}

TEST_F(ToolUi, HeaderPanelWidthAndBadStates)
{
    const std::string out = dir + "/wide.png";
    std::string err;
    ASSERT_EQ(Run({"--header", "available", "--panel-width", "800", out}, &err), 0) << err;
    Image img;
    ASSERT_TRUE(ReadImage(out, img, err)) << err;
    EXPECT_EQ(img.width, 800);
    EXPECT_EQ(Run({"--header", "soon", out}, &err), 2);
    EXPECT_NE(err.find("none, available, updated, downloading, restart, failed"), std::string::npos) << err;
    EXPECT_EQ(Run({"--header", "none", "--sample", "chart", out}, &err), 2) << err;
    EXPECT_EQ(Run({"--header", "none", "in.png", out}, &err), 2) << err;
}

TEST_F(ToolUi, OverlayOverTheRenderedFrame)
{
    const std::string out = dir + "/frame.png", overlay = dir + "/overlay.png";
    std::string err;
    ASSERT_EQ(Run({"--sample", "chart", "--set", "Falloff=30", "--overlay", overlay, out}, &err), 0) << err;
    Image frame, view;
    ASSERT_TRUE(ReadImage(out, frame, err)) << err;
    ASSERT_TRUE(ReadImage(overlay, view, err)) << err;
    // The layer centred in a composition an eighth larger on each side.
    ASSERT_EQ(view.width, static_cast<int>(std::ceil(frame.width * 1.25)));
    ASSERT_EQ(view.height, static_cast<int>(std::ceil(frame.height * 1.25)));
    const double ox = std::floor((view.width - frame.width) / 2.0), oy = std::floor((view.height - frame.height) / 2.0);
    // The frame's pixels where the composition shows the layer, away from the ring.
    const float* a = frame.At(10, 10);
    const float* b = view.At(static_cast<int>(ox) + 10, static_cast<int>(oy) + 10);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(a[c], b[c], 0.02f) << c << " " << a[c] << " " << b[c];
    // The inner ring crosses the horizontal through the Falloff Centre at 30 %
    // of the reach, on both sides.
    const double reach = std::hypot(frame.width / 2.0, frame.height / 2.0);
    const int cy = static_cast<int>(std::lround(oy + frame.height / 2.0));
    for (int side : {-1, 1}) {
        const double x = ox + frame.width / 2.0 + side * 0.3 * reach;
        bool seen = false;
        for (int dx = -2; dx <= 2; ++dx)
            seen = seen || Signal(view.At(static_cast<int>(std::lround(x)) + dx, cy));
        EXPECT_TRUE(seen) << side;
    }
    EXPECT_EQ(Run({"--sample", "chart", "--frames", "1-2", "--overlay", overlay, dir + "/f.%d.png"}, &err), 2);
}

} // namespace
} // namespace prismatte::tool
