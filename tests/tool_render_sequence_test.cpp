// prismatte-render over sequences and movies: time, frame lists and
// patterns, missing and existing frames, progress.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include "tool_render.h"

namespace prismatte::tool::rendertest {
namespace {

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

} // namespace
} // namespace prismatte::tool::rendertest
