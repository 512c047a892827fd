// Frame patterns, frame lists and the progress line: the renderer's helpers
// that need no image library.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/sequence/frames.h"
#include "tools/sequence/progress.h"
#include "tools/system/messages.h"

namespace prismatte::tool {
namespace {

// ---------------------------------------------------------------------------
// Frame patterns

TEST(FramePattern, ExpandsOneField)
{
    struct Case {
        const char* text;
        long frame;
        const char* name;
    } cases[] = {
        {"in.%04d.exr", 7, "in.0007.exr"},   {"in.%04d.exr", 12345, "in.12345.exr"},
        {"f%d.png", 3, "f3.png"},            {"f%3d.png", 3, "f  3.png"},
        {"f%3d.png", -3, "f -3.png"},        {"f%3d.png", 1234, "f1234.png"},
        {"%04d.png", -3, "-003.png"},        {"100%%.%02d.tif", 5, "100%.05.tif"},
        // '#' alone is four digits as oiiotool reads it; a run of them or of
        // '@' is one digit each, as Nuke and Blender read '####'.
        {"in.#.exr", 7, "in.0007.exr"},      {"in.####.exr", 7, "in.0007.exr"},
        {"in.##.exr", 7, "in.07.exr"},       {"in.@.exr", 7, "in.7.exr"},
        {"in.@@@.exr", 12345, "in.12345.exr"}, {"#.png", -3, "-003.png"},
        {"100%%_@@.png", 5, "100%_05.png"},
    };
    for (const Case& c : cases) {
        FramePattern p;
        std::string error;
        ASSERT_TRUE(ParsePattern(c.text, p, error)) << c.text << ": " << error;
        EXPECT_TRUE(p.isPattern) << c.text;
        EXPECT_EQ(FrameName(p, c.text, c.frame), c.name) << c.text;
    }
}

TEST(FramePattern, PlainNamesAndBadFields)
{
    FramePattern p;
    std::string error;
    ASSERT_TRUE(ParsePattern("still.png", p, error));
    EXPECT_FALSE(p.isPattern);
    EXPECT_EQ(FrameName(p, "still.png", 9), "still.png");
    for (const char* bad : {"a%s.png", "a%d%d.png", "a%", "a%x.png", "a%123d.png", "a%n.png", "a#.%04d.png",
                            "a#@.png", "a.#.@.png", "a.#####################.png"}) {
        error.clear();
        EXPECT_FALSE(ParsePattern(bad, p, error)) << bad;
        EXPECT_NE(error.find("frame pattern"), std::string::npos) << bad;
    }
}

TEST(FrameList, RangesStepsAndListsSortedOnce)
{
    const struct {
        const char* text;
        FrameList frames;
        const char* formatted; // the shortest text that reads back the same
    } cases[] = {
        {"1-4", {1, 2, 3, 4}, "1-4"},
        {"5", {5}, "5"},
        {"-3--1", {-3, -2, -1}, "-3--1"},
        {"1-9x2", {1, 3, 5, 7, 9}, "1-9x2"},
        {"1-10x4", {1, 5, 9}, "1-9x4"},           // the step stops short of B
        {"1-2x5", {1}, "1"},
        {"1,5,9-12", {1, 5, 9, 10, 11, 12}, "1-9x4,10-12"},
        {"9-12,1,5,10", {1, 5, 9, 10, 11, 12}, "1-9x4,10-12"}, // any order, overlaps once
        {"1,3", {1, 3}, "1,3"},                  // two at a step read as two
        {"-4-4x4", {-4, 0, 4}, "-4-4x4"},
        {"7x3", {7}, "7"},
    };
    for (const auto& c : cases) {
        FrameList frames;
        std::string error;
        ASSERT_TRUE(ParseFrameList(c.text, frames, error)) << c.text << ": " << error;
        EXPECT_EQ(frames, c.frames) << c.text;
        EXPECT_EQ(FormatFrameList(frames), c.formatted) << c.text;
        FrameList back;
        ASSERT_TRUE(ParseFrameList(FormatFrameList(frames), back, error)) << c.text << ": " << error;
        EXPECT_EQ(back, frames) << c.text;
    }
    for (const char* bad : {"", "1-", "-", "a-b", "5-2", "1-2-3", "1 - 4", "1,,2", "1,", ",1", "1-9x0", "1-9x",
                            "1-9x-2", "x2", "1-9x2x2", "1-2000000"}) {
        FrameList frames;
        std::string error;
        EXPECT_FALSE(ParseFrameList(bad, frames, error)) << bad;
        EXPECT_NE(error.find("frame list"), std::string::npos) << bad;
    }
}

TEST(FrameList, FilesOfFramesAreNamedInRuns)
{
    FramePattern p;
    std::string error;
    ASSERT_TRUE(ParsePattern("in.#.exr", p, error));
    EXPECT_EQ(DescribeFrameFiles(p, "in.#.exr", {5, 7, 8}), "in.0005.exr, in.0007-0008.exr");
    EXPECT_EQ(DescribeFrameFiles(p, "in.#.exr", {1, 3, 5, 6}), "in.0001-0005x2.exr, in.0006.exr");
    // A thousand missing frames in every other of two runs stay one line.
    FrameList many;
    for (long f = 1; f <= 1000; ++f)
        if (f % 3 != 0)
            many.push_back(f);
    const std::string text = DescribeFrameFiles(p, "in.#.exr", many, 4);
    EXPECT_EQ(text, "in.0001-0002.exr, in.0004-0005.exr, in.0007-0008.exr, in.0010-0011.exr and 659 more");
    FramePattern plain;
    ASSERT_TRUE(ParsePattern("still.exr", plain, error));
    EXPECT_EQ(DescribeFrameFiles(plain, "still.exr", {1, 2}), "still.exr");
}

// ---------------------------------------------------------------------------
// Progress

TEST(ProgressLine, FillsAndEstimatesFromTheMeanFrameTime)
{
    EXPECT_EQ(ProgressLine(0, 4, 0, 40), "[-------------------] 0/4   0%  ETA -:--");
    // 1 of 4 frames in 10 s: 30 s to go.
    EXPECT_EQ(ProgressLine(1, 4, 10, 50), "[####---------------] 1/4  25%  0.10 fps  ETA 0:30");
    EXPECT_EQ(ProgressLine(4, 4, 75, 50), "[#######################] 4/4 100%  0.05 fps  1:15");
    EXPECT_EQ(ProgressLine(30, 48, 2.5, 40), "[######----] 30/48  62%  12.0 fps  ETA 0:02");
    // Two frames kept and one rendered in 4 s: the rate and the time left
    // follow the one rendered.
    EXPECT_EQ(ProgressLine(3, 5, 4, 50, 1), "[###########--------] 3/5  60%  0.25 fps  ETA 0:08");
    EXPECT_EQ(ProgressLine(2, 5, 0.1, 40, 0), "[#######------------] 2/5  40%  ETA -:--");
    EXPECT_EQ(FormatDuration(3725), "1:02:05");
}

// Where the output is not a terminal (a log, a farm task), each finished
// frame is one line; quiet, nothing.
TEST(Progress, OneLinePerFrameWithoutATerminalAndNothingWhenQuiet)
{
    const struct {
        bool quiet;
        const char* text;
    } cases[] = {
        {false, "prismatte-render: frame 3 (1/2) kept: out.0003.exr\n"
                "prismatte-render: frame 5 (2/2) in 1.25 s: out.0005.exr\n"},
        {true, ""},
    };
    for (const auto& c : cases) {
        SetQuiet(c.quiet);
        std::FILE* log = std::tmpfile();
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(Progress::StyleFor(log), c.quiet ? Progress::Style::None : Progress::Style::Lines);
        {
            Progress progress(2, log);
            progress.FrameDone(3, 0.01, true, "out.0003.exr");
            progress.FrameDone(5, 1.25, false, "out.0005.exr");
        }
        std::rewind(log);
        std::string text;
        for (int ch; (ch = std::fgetc(log)) != EOF;)
            text += static_cast<char>(ch);
        std::fclose(log);
        EXPECT_EQ(text, c.text) << c.quiet;
    }
    SetQuiet(false);
}

} // namespace
} // namespace prismatte::tool
