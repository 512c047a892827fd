// Farm rendering on a real single-node Slurm cluster, which the ctest fixture
// starts (farm/slurm_cluster.sh) and points SLURM_CONF at. Paths carry
// spaces, quotes, '$' and ';', and must reach every task intact.
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "farm/farm_support.h"
#include "tools/farm/farm.h"

namespace prismatte::tool {
namespace {

using farmtest::Frame;
using farmtest::Numbered;
using farmtest::Result;
using farmtest::SaveFrame;
using farmtest::ScratchTest;

// The digits that follow the first "label" in text.
std::string NumberAfter(const std::string& text, const std::string& label)
{
    size_t at = text.find(label);
    if (at == std::string::npos)
        return {};
    at += label.size();
    size_t end = text.find_first_not_of("0123456789", at);
    return text.substr(at, (end == std::string::npos ? text.size() : end) - at);
}

const char* const kHostileDir = "it's a \"shot\" $HOME; x";

class FarmCluster : public ScratchTest {
protected:
    void SetUp() override
    {
        const char* conf = std::getenv("SLURM_CONF");
        ASSERT_TRUE(conf && *conf) << "SLURM_CONF is not set: run through ctest, whose fixture starts the cluster";
        struct stat st {};
        ASSERT_EQ(stat(conf, &st), 0) << conf << ": the cluster fixture did not start";
        MakeScratch(kHostileDir);
    }

    void MakeInputs(int count, const std::string& prefix)
    {
        for (int n = 1; n <= count; ++n)
            SaveFrame(Path(Numbered(prefix, n, ".png")), Frame(n));
    }

    // Waits until Slurm has no job of ids left in the queue.
    void WaitForQueue(const std::string& ids)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        for (;;) {
            Result q = farmtest::RunWords({"squeue", "--noheader", "--jobs=" + ids, "--format=%i"}, dir);
            ASSERT_EQ(q.code, 0) << q.err;
            if (q.out.empty())
                return;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "still queued: " << q.out;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }

    struct stat Stat(const std::string& name) const
    {
        struct stat st {};
        stat(Path(name).c_str(), &st);
        return st;
    }
};

TEST_F(FarmCluster, SequenceInFourTasksEqualsTheLocalRenderBitForBit)
{
    MakeInputs(24, "in ");
    const std::vector<std::string> look = {"--preset", "Glitch Hit", "--set", "Amount=6", "--fps", "12"};
    std::vector<std::string> farm = {"--farm", "slurm", "--chunk", "6", "--frames", "1-24"};
    farm.insert(farm.end(), look.begin(), look.end());
    // Relative names: the submit step makes them absolute for the nodes.
    farm.push_back("in %04d.png");
    farm.push_back("farm $out;%04d.png");
    std::vector<std::string> words = {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir, PRISMATTE_RENDER};
    words.insert(words.end(), farm.begin(), farm.end());
    Result submit = farmtest::RunWords(words, dir);
    ASSERT_EQ(submit.code, 0) << submit.err;

    // Without --wait it says what it submitted and how to follow it.
    const std::string arrayId = NumberAfter(submit.out, "job array ");
    const std::string checkId = NumberAfter(submit.out, "then check job ");
    ASSERT_FALSE(arrayId.empty() || checkId.empty()) << submit.out;
    EXPECT_NE(submit.out.find(arrayId + " with 4 tasks of up to 6 frames"), std::string::npos) << submit.out;
    const std::string ids = arrayId + "," + checkId;
    EXPECT_NE(submit.out.find("squeue -j " + ids), std::string::npos) << submit.out;
    WaitForQueue(ids);

    std::vector<std::string> local = {"--frames", "1-24"};
    local.insert(local.end(), look.begin(), look.end());
    local.push_back(Path("in %04d.png"));
    local.push_back(Path("local.%04d.png"));
    Result here = Render(local);
    ASSERT_EQ(here.code, 0) << here.err;
    for (int n = 1; n <= 24; ++n) {
        Image a, b;
        std::string error;
        ASSERT_TRUE(ReadImage(Path(Numbered("farm $out;", n, ".png")), a, error)) << error;
        ASSERT_TRUE(ReadImage(Path(Numbered("local.", n, ".png")), b, error)) << error;
        ASSERT_EQ(a.width, b.width);
        ASSERT_EQ(a.height, b.height);
        EXPECT_EQ(a.rgba, b.rgba) << "frame " << n;
    }
    // The check job found them all, and each task rendered its own chunk.
    std::string logs = Path(".prismatte-farm");
    Result list = farmtest::RunWords({"sh", "-c", "cat \"$0\"/*/check-*.log \"$0\"/*/task-*.log", logs}, dir);
    EXPECT_NE(list.out.find("All 24 frames"), std::string::npos) << list.out;
    for (const char* chunk : {"frames 1-6 ", "frames 7-12 ", "frames 13-18 ", "frames 19-24 "})
        EXPECT_NE(list.out.find(chunk), std::string::npos) << chunk << " in " << list.out;
}

// A list with a step splits into chunks of its frames; each task renders its
// own and logs a line per frame, and no frame outside the list is written.
TEST_F(FarmCluster, AFrameListSplitsIntoTasksOfItsOwnFrames)
{
    MakeInputs(12, "in.");
    Result r = Render({"--farm", "slurm", "--chunk", "2", "--wait", "--frames", "1-9x2,12", "--set", "Amount=5",
                       Path("in.#.png"), Path("out.@@@@.png")});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("All 6 frames rendered"), std::string::npos) << r.out;
    for (int n = 1; n <= 12; ++n) {
        const bool listed = n == 12 || (n % 2 == 1 && n <= 9);
        struct stat st = Stat(Numbered("out.", n, ".png"));
        EXPECT_EQ(st.st_ino != 0, listed) << "frame " << n;
    }
    Result logs = farmtest::RunWords({"sh", "-c", "cat \"$0\"/*/task-*.log", Path(".prismatte-farm")}, dir);
    for (const char* line : {"frames 1,3 ", "frames 5,7 ", "frames 9,12 ", "frame 3 (2/2) in ", "frame 12 (2/2) in "})
        EXPECT_NE(logs.out.find(line), std::string::npos) << line << " in " << logs.out;
}

// A job renders the look it was submitted with. The jobs are held while the
// settings file and the user's preset it names change; released, every
// frame still equals the local render of the look as submitted, and the
// check passes.
TEST_F(FarmCluster, AJobRendersTheLookAsSubmittedWhateverTheUsersFilesBecome)
{
    MakeInputs(8, "in.");
    const std::string presets = Path("config/Moru/Prismatte/presets");
    ASSERT_EQ(std::system(("mkdir -p " + test::Quote(presets)).c_str()), 0);
    const std::string look = "{\"version\": 1, \"controls\": {\"Amount\": 8}}";
    const std::string mine = "{\"controls\": {\"Mix\": 70}}";
    std::ofstream(Path("look.json")) << look;
    std::ofstream(presets + "/Mine.json") << mine;
    const Vars env = {{"XDG_CONFIG_HOME", Path("config")}};
    Result submit = Render({"--farm", "slurm", "--chunk", "2", "--farm-option=--hold", "--frames", "1-8",
                            "--settings", Path("look.json"), "--preset", "Mine", "--set", "Angle=30",
                            Path("in.%04d.png"), Path("out.%04d.png")},
                           env);
    ASSERT_EQ(submit.code, 0) << submit.err;
    const std::string arrayId = NumberAfter(submit.out, "job array ");
    const std::string checkId = NumberAfter(submit.out, "then check job ");
    ASSERT_FALSE(arrayId.empty() || checkId.empty()) << submit.out;

    std::ofstream(Path("look.json"), std::ios::trunc) << "{\"version\": 1, \"controls\": {\"Amount\": 40}}";
    std::ofstream(presets + "/Mine.json", std::ios::trunc) << "{\"controls\": {\"Mix\": 20}}";
    Result release = farmtest::RunWords({"scontrol", "release", arrayId + "," + checkId}, dir);
    ASSERT_EQ(release.code, 0) << release.err;
    WaitForQueue(arrayId + "," + checkId);

    std::ofstream(Path("then.json")) << look;
    std::ofstream(Path("mine-then.json")) << mine;
    Result here = Render({"--frames", "1-8", "--settings", Path("then.json"), "--settings", Path("mine-then.json"),
                          "--set", "Angle=30", Path("in.%04d.png"), Path("local.%04d.png")});
    ASSERT_EQ(here.code, 0) << here.err;
    for (int n = 1; n <= 8; ++n) {
        Image a, b;
        std::string error;
        ASSERT_TRUE(ReadImage(Path(Numbered("out.", n, ".png")), a, error)) << error;
        ASSERT_TRUE(ReadImage(Path(Numbered("local.", n, ".png")), b, error)) << error;
        EXPECT_EQ(a.rgba, b.rgba) << "frame " << n;
    }
    Result logs = farmtest::RunWords({"sh", "-c", "cat \"$0\"/*/check-*.log", Path(".prismatte-farm")}, dir);
    EXPECT_NE(logs.out.find("All 8 frames"), std::string::npos) << logs.out;
}

TEST_F(FarmCluster, FailedFrameIsNamedByTheCheckAndResubmittingRendersOnlyWhatIsMissing)
{
    MakeInputs(12, "in.");
    // Frame 5 cannot be read: its task fails part way.
    std::ofstream(Path("in.0005.png"), std::ios::trunc) << "not a picture";
    const std::vector<std::string> args = {"--farm",  "slurm", "--chunk",       "3",
                                           "--wait",  "--frames", "1-12", "--set", "Amount=5",
                                           Path("in.%04d.png"), Path("out.%04d.png")};
    Result failed = Render(args);
    EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
    std::vector<long> missing;
    std::map<int, struct stat> before;
    for (int n = 1; n <= 12; ++n) {
        struct stat st = Stat(Numbered("out.", n, ".png"));
        if (st.st_ino == 0)
            missing.push_back(n);
        else
            before[n] = st;
    }
    // The task of frames 4-6 stops at frame 5; frame 6 may have started before.
    ASSERT_FALSE(missing.empty());
    EXPECT_EQ(missing.front(), 5) << ListFrames(missing);
    EXPECT_LE(missing.back(), 6) << "only the chunk of frame 5 may miss frames: " << ListFrames(missing);
    // The task is named with its frames, the check with the frames it misses.
    EXPECT_NE(failed.err.find("task 1 (frames 4-6) ended FAILED"), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find("are missing or incomplete: " + ListFrames(missing) + "\n"), std::string::npos)
        << failed.err;

    SaveFrame(Path("in.0005.png"), Frame(5));
    Result again = Render(args);
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_NE(again.err.find("frames 12/12"), std::string::npos) << again.err;
    EXPECT_NE(again.out.find("All 12 frames rendered"), std::string::npos) << again.out;
    for (const auto& [n, st] : before) {
        struct stat now = Stat(Numbered("out.", n, ".png"));
        EXPECT_EQ(now.st_ino, st.st_ino) << "frame " << n << " was rendered again";
        EXPECT_EQ(now.st_mtim.tv_nsec, st.st_mtim.tv_nsec) << "frame " << n;
    }
    for (long n : missing)
        EXPECT_TRUE(FrameComplete(Path(Numbered("out.", n, ".png")))) << "frame " << n;
}

} // namespace
} // namespace prismatte::tool
