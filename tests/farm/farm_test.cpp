// Farm rendering without a cluster: the split into tasks, the command line a
// task gets, Slurm's job description run through a real shell, the check of
// the outputs, --skip-existing, and what the submit step refuses.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/vfs.h>

#include <gtest/gtest.h>

#include "farm/farm_support.h"
#include "tools/cli/cli.h"
#include "tools/farm/farm.h"
#include "tools/farm/farm_slurm.h"
#include "tools/system/filesystems.h"

namespace prismatte::tool {
namespace {

using farmtest::Frame;
using farmtest::Numbered;
using farmtest::Result;
using farmtest::SaveFrame;
using farmtest::ScratchTest;

// Each case parses a frame list, splits it into chunks of at most chunk frames, and checks the
// chunks three ways. Each chunk must format to the expected --frames text. That text must parse
// back to the same chunk. The chunks joined in order must give the original list. For example,
// "1-48x2" holds the 24 frames 1, 3, …, 47, so chunks of 10 are 1-19x2 (10 frames), 21-39x2 (10)
// and 41-47x2 (4).
TEST(FarmSplit, ChunksCoverTheFramesOnceInOrder)
{
    const struct {
        const char* frames;
        long chunk;
        std::vector<std::string> chunks; // each as the task's --frames
    } cases[] = {
        {"1-24", 6, {"1-6", "7-12", "13-18", "19-24"}},
        {"1-10", 4, {"1-4", "5-8", "9-10"}},                  // uneven: the last is shorter
        {"-3-2", 4, {"-3-0", "1-2"}},                         // negative frames
        {"5", 10, {"5"}},                                     // one frame, chunk larger than the list
        {"7-9", 1, {"7", "8", "9"}},
        {"999999998-1000000000", 2, {"999999998-999999999", "1000000000"}},
        {"1-48x2", 10, {"1-19x2", "21-39x2", "41-47x2"}},     // a step: chunks of frames, not of numbers
        {"1,5,9-12", 3, {"1-9x4", "10-12"}},
    };
    // "1,5,9-12" by 3 gives the frames {1,5,9} and {10,11,12}; the first has an even gap of 4, so
    // it formats as 1-9x4.
    for (const auto& c : cases) {
        FrameList frames;
        std::string error;
        ASSERT_TRUE(ParseFrameList(c.frames, frames, error)) << error;
        std::vector<FrameList> got = SplitFrames(frames, c.chunk);
        ASSERT_EQ(got.size(), c.chunks.size()) << c.frames << " by " << c.chunk;
        FrameList joined;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(FormatFrameList(got[i]), c.chunks[i]) << c.frames << " chunk " << i;
            FrameList back;
            // Parsing the formatted chunk back shows that a task handed this text as --frames
            // renders exactly the frames of its chunk.
            ASSERT_TRUE(ParseFrameList(c.chunks[i], back, error)) << error;
            EXPECT_EQ(back, got[i]) << c.frames << " chunk " << i;
            joined.insert(joined.end(), got[i].begin(), got[i].end());
        }
        // Comparing the joined chunks with the parsed list catches any frame that is lost,
        // duplicated or out of order across chunk borders.
        EXPECT_EQ(joined, frames) << c.frames;
    }
}

// ParseArgs must keep the farm's own options on Options and pass everything else, in order, to the
// tasks as taskArgs.
TEST(FarmCommandLine, TasksGetEverythingButTheFarmsOwnArguments)
{
    const char* argv[] = {"prismatte-render", "--farm",        "slurm",       "--chunk=4",  "--preset",
                          "Glitch Hit",       "--wait",        "--map=m.png", "--gpu",      "--farm-option",
                          "--time=10",        "--frames",      "1-9",         "--partition", "gpu",
                          "--set",            "Amount=3",      "in.%04d.png", "--skip-existing", "out.%04d.png"};
    Options o;
    std::string error;
    ASSERT_TRUE(ParseArgs(static_cast<int>(std::size(argv)), argv, o, error)) << error;
    EXPECT_EQ(o.farm, "slurm");
    EXPECT_EQ(o.chunk, 4);
    EXPECT_TRUE(o.wait);
    EXPECT_TRUE(o.skipExisting);
    EXPECT_EQ(o.partition, "gpu");
    EXPECT_EQ(o.farmOptions, std::vector<std::string>({"--time=10"}));
    // "--map=m.png" arrives split into two words. --farm, --chunk, --wait, --farm-option and its
    // value, --frames, --partition and --skip-existing are absent here, though --skip-existing
    // still sets o.skipExisting.
    const std::vector<std::string> task = {"--preset", "Glitch Hit", "--map", "m.png", "--gpu", "--set",
                                           "Amount=3", "in.%04d.png", "out.%04d.png"};
    EXPECT_EQ(o.taskArgs, task);
    // taskPaths are indices into taskArgs for the words that name files. These are the input and
    // output patterns and the --map file, not the preset name or the --set value. They are sorted
    // because the order of the indices is not asserted.
    std::vector<std::string> paths;
    for (size_t i : o.taskPaths)
        paths.push_back(o.taskArgs.at(i));
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, std::vector<std::string>({"in.%04d.png", "m.png", "out.%04d.png"}));

    // Each bad command line must be refused with an error containing its message. For example,
    // --chunk 0 is rejected, and --verify takes one pattern, so a second path is an extra
    // argument.
    const struct {
        std::vector<const char*> args;
        const char* message;
    } bad[] = {
        {{"--chunk", "4", "--frames", "1-2", "a.%d.png", "b.%d.png"}, "go with --farm"},
        {{"--wait", "a.png", "b.png"}, "go with --farm"},
        {{"--farm", "slurm", "a.%d.png", "b.%d.png"}, "--farm needs --frames"},
        {{"--farm", "slurm", "--chunk", "0", "--frames", "1-2", "a.%d.png", "b.%d.png"}, "--chunk must be"},
        {{"--verify", "b.%d.png"}, "--verify needs --frames"},
        {{"--verify", "--frames", "1-2", "a.%d.png", "b.%d.png", "c.%d.png"}, "extra argument 'c.%d.png'"},
    };
    for (const auto& c : bad) {
        // ParseArgs reads a full argv, so the program name goes first.
        std::vector<const char*> args = {"prismatte-render"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Options rejected;
        // Clearing error makes the find below test this case's message, not one left from an
        // earlier case.
        error.clear();
        EXPECT_FALSE(ParseArgs(static_cast<int>(args.size()), args.data(), rejected, error)) << c.message;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// A job whose "renderer" prints each argument on its own line, so running the
// script shows exactly the words a task would get.
FarmJob EchoJob(const std::string& logDir)
{
    // Every path and name carries quotes, '$', backticks, ';', "%%" or a backslash. printf prints
    // its %s arguments without reading escapes in them, so any change to a word shows in the
    // output.
    FarmJob job;
    job.name = "prismatte out.%04d.png";
    job.render = {"/usr/bin/printf", "%s\\n", "--preset", "Glitch Hit", "/farm/it's a \"dir\" $HOME; `id` x/in.%04d.png",
                  "/farm/out 100%%/o\\ut.%04d.png", "--skip-existing"};
    job.check = {"/usr/bin/printf", "%s\\n", "--verify", "/farm/out 100%%/o\\ut.%04d.png"};
    job.module = "/opt/pris matte/Prismatte.so";
    job.output = "/farm/out 100%%/o\\ut.%04d.png";
    // Frames 1-10 in chunks of 4 make the three chunks 1-4, 5-8 and 9-10, so the array is tasks
    // 0-2.
    for (long f = 1; f <= 10; ++f)
        job.frames.push_back(f);
    job.chunks = SplitFrames(job.frames, 4);
    job.workDir = "/home/user/shot $1";
    job.logDir = logDir;
    job.partition = "render farm";
    // An option holding "; rm -rf /" must reach sbatch as one unchanged word, as the expected
    // arguments further down show.
    job.farmOptions = {"--time=1:00:00", "--account=fx; rm -rf /"};
    return job;
}

class SlurmDescription : public ScratchTest {
protected:
    // The scratch name holds '%' and '$', so the script path handed to sh must survive them too.
    void SetUp() override { MakeScratch("slurm-description 100% $x"); }

    // Runs a script as Slurm would: sh, with the task's id in the environment.
    Result RunScript(const std::string& text, const std::string& env)
    {
        // The script is written to a file and run by /bin/sh, with env placing the task's
        // variables in front.
        std::string script = Path("job.sh");
        std::ofstream(script) << text;
        return farmtest::RunWords({"/bin/sh", script}, dir, env);
    }
};

// Task 0 must print a header such as "prismatte-render: frames 1-4 on n1", then each word of
// TaskCommand from index 2 on. Words 0 and 1 are printf and its format, which printf uses rather
// than prints.
TEST_F(SlurmDescription, EachTaskRunsItsChunkWithEveryWordIntact)
{
    FarmJob job = EchoJob(dir);
    const std::string script = SlurmTaskScript(job);
    for (size_t task = 0; task < job.chunks.size(); ++task) {
        Result r = RunScript(script, "SLURM_ARRAY_TASK_ID=" + std::to_string(task) + " SLURMD_NODENAME=n1");
        ASSERT_EQ(r.code, 0) << r.err;
        std::string expected = "prismatte-render: frames " + FormatFrameList(job.chunks[task]) + " on n1\n";
        std::vector<std::string> words = TaskCommand(job, task);
        for (size_t i = 2; i < words.size(); ++i)
            expected += words[i] + "\n";
        EXPECT_EQ(r.out, expected) << "task " << task;
    }
    // A task's own chunk is the last word of its command, so task 2 ends with 9-10.
    EXPECT_EQ(TaskCommand(job, 2).back(), "9-10");

    // An id outside the array renders nothing and fails the task.
    for (const char* env : {"SLURM_ARRAY_TASK_ID=3", "SLURM_ARRAY_TASK_ID='0;id'", "X=1"}) {
        Result r = RunScript(script, env);
        EXPECT_EQ(r.code, 2) << env;
        EXPECT_EQ(r.out, "") << env;
        EXPECT_NE(r.err.find("is not one of 0-2"), std::string::npos) << r.err;
    }

    // The module the submitter ran is the one the task loads.
    std::string printModule = script;
    // Everything from the exec to the end becomes an echo of PRISMATTE_MODULE. The environment
    // sets /other.so, yet the echo must show job.module, so the script sets the module itself.
    printModule.replace(printModule.find("exec "), std::string::npos, "echo \"$PRISMATTE_MODULE\"\n");
    Result r = RunScript(printModule, "SLURM_ARRAY_TASK_ID=0 PRISMATTE_MODULE=/other.so");
    EXPECT_NE(r.out.find("/opt/pris matte/Prismatte.so\n"), std::string::npos) << r.out;

    // The check script needs no task id; it verifies the output pattern over the whole list, 1-10.
    Result check = RunScript(SlurmCheckScript(job), "");
    ASSERT_EQ(check.code, 0) << check.err;
    EXPECT_EQ(check.out, "--verify\n/farm/out 100%%/o\\ut.%04d.png\n--frames\n1-10\n");
}

TEST_F(SlurmDescription, ScriptsWriteTheirOwnLogsWhereSbatchCannotNameThem)
{
    // sbatch drops a backslash from a log name and stops expanding %A: the
    // tasks would fail to open their logs.
    FarmJob job = EchoJob(Path("logs\\here"));
    ASSERT_EQ(mkdir(job.logDir.c_str(), 0755), 0);
    // With a backslash in the log directory, both sbatch argument lists send Slurm's own output to
    // /dev/null, exactly once each.
    std::vector<std::string> args = SbatchArrayArgs(job, "/s/render.sh");
    EXPECT_EQ(std::count(args.begin(), args.end(), "--output=/dev/null"), 1);
    args = SbatchCheckArgs(job, "77", "/s/check.sh");
    EXPECT_EQ(std::count(args.begin(), args.end(), "--output=/dev/null"), 1);

    // Task 1 renders chunk 5-8 and writes everything to task-<array job id>_<task id>.log, here
    // task-77_1.log, so nothing reaches stdout.
    Result task = RunScript(SlurmTaskScript(job), "SLURM_ARRAY_JOB_ID=77 SLURM_ARRAY_TASK_ID=1");
    ASSERT_EQ(task.code, 0) << task.err;
    EXPECT_EQ(task.out, "");
    std::string log = farmtest::Slurp(job.logDir + "/task-77_1.log");
    EXPECT_EQ(log.find("prismatte-render: frames 5-8 on"), 0u) << log;
    EXPECT_NE(log.find("\n5-8\n"), std::string::npos) << log;

    // The check job's log is named from SLURM_JOB_ID, giving check-78.log.
    Result check = RunScript(SlurmCheckScript(job), "SLURM_JOB_ID=78");
    ASSERT_EQ(check.code, 0) << check.err;
    EXPECT_EQ(farmtest::Slurp(job.logDir + "/check-78.log"), "--verify\n/farm/out 100%%/o\\ut.%04d.png\n--frames\n1-10\n");
}

TEST_F(SlurmDescription, SbatchGetsTheArrayTheDependencyAndTheUsersOptions)
{
    // The log directory holds a single '%'. In --output it appears doubled while %A_%a stay
    // single, so sbatch's expansion gives back the directory and fills in the ids. The user's
    // options come after Slurm's own and the script comes last.
    FarmJob job = EchoJob("/farm/out 100%/.prismatte-farm/x");
    const std::vector<std::string> array = {
        "sbatch",
        "--parsable",
        "--chdir=/home/user/shot $1",
        "--partition=render farm",
        "--job-name=prismatte out.%04d.png",
        "--array=0-2",
        "--output=/farm/out 100%%/.prismatte-farm/x/task-%A_%a.log", // sbatch expands %; the directory's is doubled
        "--time=1:00:00",
        "--account=fx; rm -rf /",
        "/s/render.sh",
    };
    EXPECT_EQ(SbatchArrayArgs(job, "/s/render.sh"), array);
    const std::vector<std::string> check = {
        "sbatch",
        "--parsable",
        "--chdir=/home/user/shot $1",
        "--partition=render farm",
        "--job-name=prismatte out.%04d.png check",
        "--dependency=afterany:4711",
        "--kill-on-invalid-dep=yes",
        "--output=/farm/out 100%%/.prismatte-farm/x/check-%j.log",
        "--time=1:00:00",
        "--account=fx; rm -rf /",
        "/s/check.sh",
    };
    // The check job runs after the array ends in any state (afterany on the id passed in), is
    // cancelled if that dependency cannot be met, and takes the job name plus " check".
    EXPECT_EQ(SbatchCheckArgs(job, "4711", "/s/check.sh"), check);

    // With one frame and no partition or options, the array is 0-0 and no --partition argument is
    // made at all.
    job.partition.clear();
    job.farmOptions.clear();
    job.chunks = SplitFrames({1}, 10);
    std::vector<std::string> one = SbatchArrayArgs(job, "/s/render.sh");
    EXPECT_EQ(std::count(one.begin(), one.end(), "--array=0-0"), 1);
    EXPECT_EQ(std::count_if(one.begin(), one.end(), [](const std::string& a) { return a.rfind("--partition", 0) == 0; }), 0);

    // ParseSbatchId keeps the id before the newline or the ';' that brings a cluster name, and
    // gives an empty string for sbatch's error text or no output.
    EXPECT_EQ(ParseSbatchId("4711\n"), "4711");
    EXPECT_EQ(ParseSbatchId("4711;cluster\n"), "4711");
    EXPECT_EQ(ParseSbatchId("sbatch: error: Batch job submission failed\n"), "");
    EXPECT_EQ(ParseSbatchId(""), "");
    // COMPLETED, FAILED and CANCELLED count as final. PENDING, COMPLETING and REQUEUED are states
    // a job still moves on from.
    EXPECT_TRUE(SlurmStateFinal("COMPLETED"));
    EXPECT_TRUE(SlurmStateFinal("FAILED"));
    EXPECT_TRUE(SlurmStateFinal("CANCELLED"));
    EXPECT_FALSE(SlurmStateFinal("PENDING"));
    EXPECT_FALSE(SlurmStateFinal("COMPLETING"));
    EXPECT_FALSE(SlurmStateFinal("REQUEUED"));
}

// ListFrames joins consecutive frames with '-' and evenly spaced runs with an x step, separating
// the parts with ", ". In {1,3,5,7,8,...}, 8 stands alone because 7 already belongs to the 1-7x2
// run.
TEST(FarmFiles, FramesListInRunsAndMemoryFilesystemsAreLocalOnly)
{
    EXPECT_EQ(ListFrames({}), "");
    EXPECT_EQ(ListFrames({5}), "5");
    EXPECT_EQ(ListFrames({-2, -1, 0, 3, 7, 8, 9, 12}), "-2-0, 3, 7-9, 12");
    EXPECT_EQ(ListFrames({1, 3, 5, 7, 8, 20, 30}), "1-7x2, 8, 20, 30");

    std::string type;
    struct statfs fs {};
    // The tmpfs check runs only when /dev/shm reports this filesystem type; on other machines it
    // is skipped.
    if (statfs("/dev/shm", &fs) == 0 && fs.f_type == 0x01021994) {
        EXPECT_EQ(DirectorySharing("/dev/shm", type), Sharing::LocalOnly);
        EXPECT_EQ(type, "tmpfs");
    }
    // The build-tree scratch must not be judged local-only, or the farm tests below could not
    // submit from it.
    EXPECT_NE(DirectorySharing(PRISMATTE_FARM_SCRATCH, type), Sharing::LocalOnly) << type;
}

// ---------------------------------------------------------------------------
// Through the renderer

class FarmRender : public ScratchTest {
protected:
    // Each of the four inputs gets distinct colours from Frame(n), so outputs of different frames
    // never match by chance.
    void SetUp() override
    {
        MakeScratch("farm-render");
        for (int n = 1; n <= 4; ++n)
            SaveFrame(Path(Numbered("in.", n, ".png")), Frame(n));
    }

    // Unlike a zeroed stat for a missing file, this Stat fails the test when the file is absent.
    struct stat Stat(const std::string& name) const
    {
        struct stat st {};
        EXPECT_EQ(stat(Path(name).c_str(), &st), 0) << name;
        return st;
    }
};

// The first run writes all four frames; the rerun with --skip-existing must redo only the damaged
// ones.
TEST_F(FarmRender, SkipExistingKeepsCompleteFramesAndRedoesTheRest)
{
    Result first = Render({"--set", "Amount=4", "--frames", "1-4", Path("in.%04d.png"), Path("out.%04d.png")});
    ASSERT_EQ(first.code, 0) << first.err;
    const std::string good = farmtest::Slurp(Path("out.0003.png"));
    // Frame 2 cut short, frame 3 as written, frame 4 gone.
    ASSERT_EQ(truncate(Path("out.0002.png").c_str(), 40), 0);
    ASSERT_EQ(unlink(Path("out.0004.png").c_str()), 0);
    struct stat kept1 = Stat("out.0001.png"), kept3 = Stat("out.0003.png");
    // The inputs of kept frames are not needed.
    ASSERT_EQ(unlink(Path("in.0001.png").c_str()), 0);

    // RenderProcess with TruncatedPngEnv runs in its own process, because reading the truncated
    // out.0002.png needs the leak suppression from the start. Frames 2 and 4 are written, and 1
    // and 3 are kept with the same inode.
    Result again = RenderProcess({"--skip-existing", "--set", "Amount=4", "--frames", "1-4", Path("in.%04d.png"),
                                  Path("out.%04d.png")},
                                 TruncatedPngEnv());
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.out.find("Wrote 2 frames"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("kept 2"), std::string::npos) << again.out;
    EXPECT_EQ(Stat("out.0001.png").st_ino, kept1.st_ino);
    EXPECT_EQ(Stat("out.0003.png").st_ino, kept3.st_ino);
    EXPECT_TRUE(FrameComplete(Path("out.0002.png")));
    EXPECT_TRUE(FrameComplete(Path("out.0004.png")));
    EXPECT_EQ(farmtest::Slurp(Path("out.0003.png")), good);

    // A single image is kept the same way, and not reported as written.
    Result single = Render({"--skip-existing", Path("in.0002.png"), Path("out.0003.png")});
    ASSERT_EQ(single.code, 0) << single.err;
    EXPECT_EQ(single.out, "Kept " + Path("out.0003.png") + ", which exists and reads back whole\n");
    EXPECT_EQ(Stat("out.0003.png").st_ino, kept3.st_ino);

    // An incomplete frame whose input is gone is an error, not a skip.
    ASSERT_EQ(truncate(Path("out.0001.png").c_str(), 40), 0);
    Result broken =
        RenderProcess({"--skip-existing", "--frames", "1-4", Path("in.%04d.png"), Path("out.%04d.png")}, TruncatedPngEnv());
    EXPECT_EQ(broken.code, 1);
    EXPECT_NE(broken.err.find("in.0001.png"), std::string::npos) << broken.err;
}

TEST_F(FarmRender, VerifyListsMissingAndIncompleteFrames)
{
    ASSERT_EQ(Render({"--frames", "1-4", Path("in.%04d.png"), Path("out.%04d.png")}).code, 0);
    Result ok = Render({"--verify", "--frames", "1-4", Path("out.%04d.png")});
    EXPECT_EQ(ok.code, 0) << ok.err;
    EXPECT_NE(ok.out.find("All 4 frames"), std::string::npos) << ok.out;

    ASSERT_EQ(truncate(Path("out.0002.png").c_str(), 40), 0);
    ASSERT_EQ(unlink(Path("out.0003.png").c_str()), 0);
    // Frames 0-4 give five frames. Frame 0 was never rendered, 2 is truncated and 3 is deleted,
    // hence "3 of 5" and the runs "0, 2-3".
    Result bad = RenderProcess({"--verify", "--frames", "0-4", Path("out.%04d.png")}, TruncatedPngEnv());
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("3 of 5 frames"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("incomplete: 0, 2-3\n"), std::string::npos) << bad.err;
}

// Usage refusals (no frame pattern, an unknown farm, a local-only output) exit 2. Failures at
// submission, such as a missing sbatch, exit 1.
TEST_F(FarmRender, SubmitRefusesWhatTheNodesCouldNotDo)
{
    const std::vector<std::string> base = {"--farm", "slurm", "--frames", "1-4"};
    // with appends a test's own words after the shared --farm and --frames options.
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> args = base;
        args.insert(args.end(), tail.begin(), tail.end());
        return args;
    };
    // Every task would write the same file.
    Result plain = Render(with({Path("in.%04d.png"), Path("out.png")}));
    EXPECT_EQ(plain.code, 2);
    EXPECT_NE(plain.err.find("needs a frame pattern in OUTPUT"), std::string::npos) << plain.err;

    Result unknown = Render({"--farm", "lsf", "--frames", "1-4", Path("in.%04d.png"), Path("out.%04d.png")});
    EXPECT_EQ(unknown.code, 2);
    EXPECT_NE(unknown.err.find("--farm takes slurm"), std::string::npos) << unknown.err;

    // A memory filesystem only this machine sees.
    struct statfs fs {};
    if (statfs("/dev/shm", &fs) == 0 && fs.f_type == 0x01021994) {
        Result shm = Render(with({Path("in.%04d.png"), "/dev/shm/prismatte-farm-test.%04d.png"}));
        EXPECT_EQ(shm.code, 2);
        EXPECT_NE(shm.err.find("'/dev/shm' is on tmpfs, which only this machine sees"), std::string::npos) << shm.err;
    }

    // No sbatch: said plainly, and nothing left behind.
    mkdir(Path("empty-bin").c_str(), 0755);
    // PATH points at an empty directory, so sbatch cannot be found.
    Result nosbatch = Render(with({Path("in.%04d.png"), Path("out.%04d.png")}), {{"PATH", Path("empty-bin")}});
    EXPECT_EQ(nosbatch.code, 1);
    EXPECT_NE(nosbatch.err.find("sbatch not found on PATH"), std::string::npos) << nosbatch.err;
    std::string type;
    // The warning about unknown sharing is expected only when DirectorySharing cannot classify
    // this scratch directory.
    if (DirectorySharing(dir, type) == Sharing::Unknown) {
        EXPECT_NE(nosbatch.err.find("cannot tell whether '" + dir + "' (" + type + ") is shared"), std::string::npos)
            << nosbatch.err;
    }
    // Said to be shared, a directory or one above it, on the command line or
    // in the environment: nothing to warn of.
    const std::string above = dir.substr(0, dir.find_last_of('/'));
    const struct {
        std::vector<std::string> args;
        Vars env;
    } declared[] = {
        {{"--farm-shared", above}, {}},
        {{"--farm-shared", "/nowhere", "--farm-shared", dir}, {}},
        {{}, {{"PRISMATTE_FARM_SHARED", "/nowhere:" + above}}},
    };
    for (const auto& d : declared) {
        std::vector<std::string> args = with(d.args);
        args.insert(args.end(), {Path("in.%04d.png"), Path("out.%04d.png")});
        Vars env = d.env;
        env.emplace_back("PATH", Path("empty-bin"));
        Result r = Render(args, env);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("sbatch not found on PATH"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("cannot tell whether"), std::string::npos) << r.err;
    }
    // After all these refusals, neither the farm's working directory nor any output frame may
    // exist.
    struct stat st {};
    EXPECT_NE(stat(Path(".prismatte-farm").c_str(), &st), 0);
    EXPECT_NE(stat(Path("out.0001.png").c_str(), &st), 0);
}

// Slurm's commands stood in for by scripts that note their arguments, to
// reach the answers a real cluster seldom gives.
TEST_F(FarmRender, RefusedSubmissionsSayWhyAndLeaveNoStrayJobOrFile)
{
    const std::string bin = Path("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    auto tool = [&](const std::string& name, const std::string& body) {
        std::ofstream(bin + "/" + name) << "#!/bin/sh\necho \"" << name << " $*\" >>\"$(dirname \"$0\")/calls\"\n" << body;
        chmod((bin + "/" + name).c_str(), 0755);
    };
    tool("scancel", "exit 0\n");
    const Vars env = {{"PATH", bin + ":/usr/bin:/bin"}};
    const std::vector<std::string> args = {"--farm", "slurm", "--chunk", "1", "--frames", "1-4",
                                           Path("in.%04d.png"), Path("out.%04d.png")};

    // With --chunk 1 over 1-4 there are four tasks. The error quotes sbatch's stderr and adds the
    // task count and the hint about a larger --chunk.
    tool("sbatch", "echo 'sbatch: error: Batch job submission failed: Invalid job array specification' >&2\nexit 1\n");
    Result array = Render(args, env);
    EXPECT_EQ(array.code, 1);
    EXPECT_NE(array.err.find("sbatch refused the job array: sbatch: error: Batch job submission failed: Invalid job "
                             "array specification (4 tasks; a larger --chunk makes fewer)"),
              std::string::npos)
        << array.err;
    struct stat st {};
    EXPECT_NE(stat(Path(".prismatte-farm").c_str(), &st), 0) << "scripts of a job never submitted were left";

    // The array went in, its check did not: tasks without their check would
    // look finished however they end, so the array is cancelled.
    unlink((bin + "/calls").c_str());
    // This sbatch fails only when handed the dependency on 4711, that is, for the check job. The
    // array gets "4711;cluster", which parses to the id 4711.
    tool("sbatch", "case \"$*\" in *--dependency=afterany:4711*) echo 'sbatch: error: no more jobs' >&2; exit 1;; esac\n"
                   "echo '4711;cluster'\n");
    Result check = Render(args, env);
    EXPECT_EQ(check.code, 1);
    EXPECT_NE(check.err.find("sbatch refused the check job (sbatch: error: no more jobs); job array 4711 was cancelled"),
              std::string::npos)
        << check.err;
    // The log must show the array submitted as tasks 0-3, then scancel of that same array id.
    const std::string calls = farmtest::Slurp(bin + "/calls");
    EXPECT_NE(calls.find("--array=0-3"), std::string::npos) << calls;
    EXPECT_NE(calls.find("\nscancel 4711\n"), std::string::npos) << calls;
}

} // namespace
} // namespace prismatte::tool
