// The renderer as a farm user runs it: the real executable in a scratch
// directory of the build tree (the farm refuses memory-only filesystems, and
// /tmp may be one), with frames made here.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/renderer.h"
#include "support/tool_run.h"
#include "tools/io/image_io.h"

namespace prismatte::tool::farmtest {

using test::Result;
using test::Slurp;

// Runs a command line of words through the shell with env ("NAME=value ...")
// in front; the words are quoted, so the shell changes none of them.
inline Result RunWords(const std::vector<std::string>& words, const std::string& scratch, const std::string& env = "")
{
    return test::RunShell((env.empty() ? "" : "env " + env + " ") + test::QuoteWords(words), scratch);
}

// A scratch directory named name under the build tree, one per test so tests
// run side by side, made fresh, kept when the test fails.
class ScratchTest : public ::testing::Test {
protected:
    void MakeScratch(const std::string& name)
    {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = std::string(PRISMATTE_FARM_SCRATCH) + "/" + info->test_suite_name() + "." + info->name();
        dir = root + "/" + name;
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        ASSERT_TRUE(std::filesystem::create_directories(dir, ec)) << dir << ": " << ec.message();
    }
    void TearDown() override { test::RemoveTempDir(root, HasFailure()); }

    std::string Path(const std::string& name) const { return dir + "/" + name; }

    using Vars = std::vector<std::pair<std::string, std::string>>;

    // The renderer's logic in this process, with vars set for the run; its
    // farm tasks still run the executable.
    Result Render(const std::vector<std::string>& args, const Vars& vars = {}) const
    {
        return test::RenderHere(args, dir, vars);
    }

    // In a process of its own, for an environment it must have from its
    // start (a sanitizer's options).
    Result RenderProcess(const std::vector<std::string>& args, const std::string& env) const
    {
        return RunWords(test::Args({PRISMATTE_RENDER}, args), dir, env);
    }

    // OpenImageIO 2.4 leaks its error text when libpng gives up on a cut-short
    // PNG (it longjmps past the string): the environment for a renderer that
    // reads one, so a sanitizer build reports only leaks of ours. Full stacks
    // let the suppression see the library's frame.
    std::string TruncatedPngEnv() const
    {
        std::ofstream(Path("lsan.supp")) << "leak:PNGInput::PngReadCallback\n";
        return "ASAN_OPTIONS=fast_unwind_on_malloc=0 LSAN_OPTIONS=suppressions=" + test::Quote(Path("lsan.supp"));
    }

    std::string root, dir;
};

// A small frame whose colours move with n, so every frame differs.
inline Image Frame(int n, int w = 24, int h = 16)
{
    Image img;
    img.width = w;
    img.height = h;
    img.sampleType = SampleType::UInt8;
    img.rgba.resize(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = img.At(x, y);
            p[0] = static_cast<float>((x * 10 + n * 7) % 256) / 255;
            p[1] = static_cast<float>((y * 15 + n * 3) % 256) / 255;
            p[2] = static_cast<float>(((x + y) * 5 + n * 11) % 256) / 255;
            p[3] = 1;
        }
    return img;
}

inline void SaveFrame(const std::string& path, const Image& img)
{
    std::string error;
    ASSERT_TRUE(WriteImageAtomic(path, img, error)) << error;
}

inline std::string Numbered(const std::string& prefix, long n, const std::string& suffix)
{
    char digits[32];
    std::snprintf(digits, sizeof digits, "%04ld", n);
    return prefix + digits + suffix;
}

} // namespace prismatte::tool::farmtest
