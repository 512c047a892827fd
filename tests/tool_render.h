// The fixture of the renderer's end-to-end tests: a scratch directory, the
// renderer run in the test's process or in one of its own, a small
// filesystem on request, and pictures whose changes are easy to measure.
#pragma once

#include <algorithm>
#include <cmath>
#include <csignal>
#include <string>
#include <vector>

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/renderer.h"
#include "tools/io/image_io.h"
#include "tools/io/staged_file.h"

namespace prismatte::tool::rendertest {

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

    // Writing near SmallDisk's end: on its own small filesystem in this
    // process; under the file-size limit, which only a process of its own
    // may be put under.
    Result RunNearLimit(const std::vector<std::string>& args) const
    {
        return limit.empty() ? Run(args) : RunProcess(args);
    }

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

inline Image Blank(int w, int h, SampleType type, float r = 0, float g = 0, float b = 0, float a = 1)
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
inline Image Gradient(int w, int h, SampleType type)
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
inline Image Lines(int w, int h, std::vector<int> columns)
{
    Image img = Blank(w, h, SampleType::UInt8);
    for (int y = 0; y < h; ++y)
        for (int x : columns)
            for (int c = 0; c < 3; ++c)
                img.At(x, y)[c] = 1;
    return img;
}

// The intensity-weighted mean column of channel c in row y over [x0, x1).
inline double Centroid(const Image& img, int c, int y, int x0, int x1)
{
    double sum = 0, weighted = 0;
    for (int x = x0; x < x1; ++x) {
        double v = img.At(x, y)[c];
        sum += v;
        weighted += v * x;
    }
    return sum > 0 ? weighted / sum : -1;
}

inline double MaxDifference(const Image& a, const Image& b, bool colourOnlyWhereVisible = false)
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
inline const std::vector<std::string> kLinearSplit = {
    "--set", "Mode=Linear", "--set", "Angle=90", "--set", "Channels=Red/Cyan", "--set", "Dispersion=0",
};

} // namespace prismatte::tool::rendertest
