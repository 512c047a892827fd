// Per-user directories and the opt-in diagnostics. Every test points HOME,
// XDG_CONFIG_HOME and TMPDIR at a scratch directory; the diagnostics fix
// their paths once per process, so each case runs in a forked child.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "diagnostics/diagnostics.h"
#include "effect/params.h"
#include "platform/directories.h"
#include "support/loaded_module.h"
#include "support/umask.h"

namespace prismatte::test {
namespace {

namespace fs = std::filesystem;

// The environment of one test, restored afterwards.
class Env {
public:
    // Points HOME and TMPDIR into the scratch directory and clears the XDG variables and the
    // render-log variable, so the code under test falls back to HOME-based paths. It creates both
    // directories, because the code expects them to exist.
    explicit Env(const TempDir& dir)
    {
        Save("HOME");
        Save("XDG_CONFIG_HOME");
        Save("XDG_CACHE_HOME");
        Save("TMPDIR");
        Save("MORU_PRISMATTE_LOG");
        setenv("HOME", (dir.path() + "/home").c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_CACHE_HOME");
        setenv("TMPDIR", (dir.path() + "/tmp").c_str(), 1);
        unsetenv("MORU_PRISMATTE_LOG");
        fs::create_directories(dir.path() + "/home");
        fs::create_directories(dir.path() + "/tmp");
    }
    // Puts each variable back as it was: set again if it had a value, unset if it was absent. An
    // absent variable therefore never comes back as an empty one.
    ~Env()
    {
        for (auto& [name, value] : saved_) {
            if (value.first)
                setenv(name.c_str(), value.second.c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    // Copying is disabled so that the restore runs only once, from one object.
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

private:
    // Keeps whether the variable was set apart from its value, so an empty variable and an unset
    // one are told apart on restore.
    void Save(const char* name)
    {
        const char* v = std::getenv(name);
        saved_.emplace_back(name, std::make_pair(v != nullptr, v ? std::string(v) : std::string()));
    }
    // For each name, in save order: whether it was set and its text.
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

// Creates a one-byte regular file, used both as a marker and as a plain file in the way of a
// directory.
void Touch(const std::string& path) { std::ofstream(path) << "x"; }

// Counts newline characters, so a last line with no newline is not counted.
std::size_t Lines(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// ---------------------------------------------------------------------------
// Directories

TEST(Directories, SettingsUnderXdgConfigHomeElseDotConfig)
{
    TempDir dir;
    Env env(dir);
    // With XDG_CONFIG_HOME unset, the path falls back to .config under HOME, and the directory is
    // created as it is returned.
    EXPECT_EQ(platform::SettingsDir(), dir.path() + "/home/.config/Moru/Prismatte");
    EXPECT_TRUE(fs::is_directory(dir.path() + "/home/.config/Moru/Prismatte"));

    setenv("XDG_CONFIG_HOME", (dir.path() + "/xdg").c_str(), 1);
    std::string settings = platform::SettingsDir();
    EXPECT_EQ(settings, dir.path() + "/xdg/Moru/Prismatte");
    // After the directory is removed, the next call returns the same path and creates it again, so
    // existence is checked on every call.
    fs::remove_all(dir.path() + "/xdg");
    EXPECT_EQ(platform::SettingsDir(), settings); // made again
    EXPECT_TRUE(fs::is_directory(settings));

    setenv("XDG_CONFIG_HOME", "relative/dir", 1); // ignored, as the XDG rules say
    EXPECT_EQ(platform::SettingsDir(), dir.path() + "/home/.config/Moru/Prismatte");
}

TEST(Directories, SomethingInTheWayGivesEmpty)
{
    TempDir dir;
    Env env(dir);
    setenv("XDG_CONFIG_HOME", (dir.path() + "/xdg").c_str(), 1);
    fs::create_directories(dir.path() + "/xdg");
    // A plain file sits where a directory should go, so the path cannot be made and the result is
    // empty.
    Touch(dir.path() + "/xdg/Moru");
    EXPECT_EQ(platform::SettingsDir(), "");

    fs::create_directories(dir.path() + "/home/.cache");
    // The same refusal for the download directory under the HOME cache.
    Touch(dir.path() + "/home/.cache/Moru");
    EXPECT_EQ(platform::DownloadDir(), "");
}

TEST(Directories, DownloadsInAPrivateDirectoryUnderTheUsersCache)
{
    TempDir dir;
    Env env(dir);
    ScopedUmask mask(0); // private by its own mode, not by the runner's mask
    // What another user may have planted in the shared temporary directory
    // changes nothing.
    Touch(dir.path() + "/tmp/Moru");
    std::string downloads = platform::DownloadDir();
    ASSERT_EQ(downloads, dir.path() + "/home/.cache/Moru/Prismatte");
    struct stat st{};
    ASSERT_EQ(stat(downloads.c_str(), &st), 0);
    // With the umask at 0, only the mode the code asks for can give exactly 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove(downloads);
    EXPECT_EQ(platform::DownloadDir(), downloads);

    // The trailing slash in the variable does not produce a double slash in the result.
    setenv("XDG_CACHE_HOME", (dir.path() + "/cache/").c_str(), 1);
    EXPECT_EQ(platform::DownloadDir(), dir.path() + "/cache/Moru/Prismatte");
    setenv("XDG_CACHE_HOME", "relative/dir", 1); // ignored, as the XDG rules say
    EXPECT_EQ(platform::DownloadDir(), downloads);

    // A link in place of the directory is refused.
    fs::remove(downloads);
    fs::create_directories(dir.path() + "/elsewhere");
    fs::create_directory_symlink(dir.path() + "/elsewhere", downloads);
    // The link is refused and an empty string is returned, not the link's path.
    EXPECT_EQ(platform::DownloadDir(), "");
}

// ---------------------------------------------------------------------------
// Debug log and flags

TEST(DebugLog, OffWithoutTheMarkerAndFlagsIgnored)
{
    TempDir dir;
    Env env(dir);
    // SettingsDir is called in the parent, which creates the directory so the marker file can be
    // placed in it.
    std::string settings = platform::SettingsDir();
    // The flag file exists but the debug marker does not, so flags read as off as well.
    Touch(settings + "/no-gpu");
    EXPECT_TRUE(InChild([&] {
        DebugLog("hello %d", 1);
        // The child's result is the bool that InChild hands back to the parent.
        return DebugLogPath().empty() && !DebugFlag("no-gpu") && !fs::exists(settings + "/debug.log");
    }));
}

TEST(DebugLog, WithTheMarkerEveryCallIsOneLine)
{
    TempDir dir;
    Env env(dir);
    std::string settings = platform::SettingsDir();
    // The debug marker turns on logging to debug.log in the settings directory.
    Touch(settings + "/debug");
    EXPECT_TRUE(InChild([&] {
        DebugLog("frame %d of %s", 3, "clip");
        // Each call adds exactly one newline, so a message that already ends in one leaves an
        // empty line after it.
        DebugLog("ends in a newline\n");
        DebugLog("last");
        return DebugLogPath() == settings + "/debug.log";
    }));
    // The parent reads the file after the child has written it.
    EXPECT_EQ(Slurp(settings + "/debug.log"), "frame 3 of clip\nends in a newline\n\nlast\n");
}

TEST(DebugLog, FlagsAreReadAtEveryQueryTheMarkerOnce)
{
    TempDir dir;
    Env env(dir);
    std::string settings = platform::SettingsDir();
    Touch(settings + "/debug");
    EXPECT_TRUE(InChild([&] {
        // The flag file is added and then removed between queries, and each query sees the change.
        bool before = DebugFlag("no-gpu");
        Touch(settings + "/no-gpu");
        bool after = DebugFlag("no-gpu");
        fs::remove(settings + "/no-gpu");
        return !before && after && !DebugFlag("no-gpu");
    }));
    // The second child starts with no marker, and its first query settles the log as off.
    fs::remove(settings + "/debug");
    EXPECT_TRUE(InChild([&] {
        bool off = DebugLogPath().empty();
        Touch(settings + "/debug"); // too late for this process
        DebugLog("dropped");
        return off && DebugLogPath().empty() && !fs::exists(settings + "/debug.log");
    }));
}

// ---------------------------------------------------------------------------
// Render log

TEST(RenderLog, LinesOnlyWithTheVariableAndNothingWhenEmpty)
{
    TempDir dir;
    Env env(dir);
    std::string log = dir.path() + "/render.log";
    // The variable names the file that render lines go to.
    setenv("MORU_PRISMATTE_LOG", log.c_str(), 1);
    EXPECT_TRUE(InChild([&] {
        // Each line is the label, the number and err= followed by the error, as the expected text
        // shows.
        LogRender("cpu", 0, 0);
        LogRender("premiere cpu", -5, 516);
        return true;
    }));
    EXPECT_EQ(Slurp(log), "cpu 0 err=0\npremiere cpu -5 err=516\n");

    // An empty value turns the log off, the same as an unset one.
    setenv("MORU_PRISMATTE_LOG", "", 1);
    EXPECT_TRUE(InChild([&] {
        LogRender("cpu", 0, 0);
        return true;
    }));
    unsetenv("MORU_PRISMATTE_LOG");
    EXPECT_TRUE(InChild([&] {
        LogRender("cpu", 0, 0);
        return true;
    }));
    // Still two lines, so neither of the later children wrote anything.
    EXPECT_EQ(Lines(Slurp(log)), 2u);
    // Debug log and render log are independent.
    EXPECT_FALSE(fs::exists(platform::SettingsDir() + "/debug.log"));
}

// Fills all four channels of every pixel with 0.5 before building the image in the requested
// format.
host::Image Opaque(PF_PixelFormat format, int w, int h)
{
    std::vector<float> rgba(static_cast<std::size_t>(w) * h * 4, 0.5f);
    return host::ImageFromRgba(format, w, h, rgba.data(), false);
}

TEST(RenderLog, TheModuleLogsEachRenderWithItsResult)
{
    TempDir dir;
    Env env(dir);
    std::string log = dir.path() + "/render.log";
    setenv("MORU_PRISMATTE_LOG", log.c_str(), 1);
    EXPECT_TRUE(InChild([] {
        auto ae = SetUpInstance(host::HostApp::AfterEffects);
        ae->Options().randomTiles = false; // one smart render, so one line, per frame
        host::Image input = Opaque(PF_PixelFormat_ARGB32, 8, 8), out;
        ae->SetLayers(&input, nullptr);
        bool ok = ae->Render(&out) == PF_Err_NONE;
        // The reported output format no longer matches, so the render returns
        // PF_Err_BAD_CALLBACK_PARAM and still writes a line, the second in the log.
        ae->ReportOutputFormat(PF_PixelFormat_INVALID);
        ok = ok && ae->Render(&out) == PF_Err_BAD_CALLBACK_PARAM;
        ae->ReportOutputFormat(0);
        // A failing pixel-format query gives the third line, with that query's error.
        ae->Faults().pixelFormatError = PF_Err_INVALID_CALLBACK;
        ok = ok && ae->Render(&out) == PF_Err_INVALID_CALLBACK;
        ae->Faults().pixelFormatError = 0;
        ae->Faults().inputLayerCheckoutError = PF_Err_OUT_OF_MEMORY; // ends before the render: no line
        ok = ok && ae->Render(&out) == PF_Err_OUT_OF_MEMORY;

        auto pr = SetUpInstance(host::HostApp::Premiere);
        host::Image prInput = Opaque(PrPixelFormat_BGRA_4444_8u, 8, 8);
        pr->SetLayers(&prInput, nullptr);
        ok = ok && pr->Render(&out) == PF_Err_NONE;
        // The output is reported in a format different from the 8-bit BGRA input, so the render
        // fails. Its line carries the reported format's number.
        pr->ReportOutputFormat(PF_PixelFormat_ARGB128);
        ok = ok && pr->Render(&out) == PF_Err_BAD_CALLBACK_PARAM;
        pr->Withhold(host::HostSuite::PixelFormat); // ends before the query: no line
        ok = ok && pr->Render(&out) == 13;
        return ok;
    }));
    // Lines record formats as numbers, so the expected text is built from the enum values.
    const std::string bgra = std::to_string(static_cast<int>(PrPixelFormat_BGRA_4444_8u));
    const std::string ae32 = std::to_string(static_cast<int>(PF_PixelFormat_ARGB128));
    EXPECT_EQ(Slurp(log), "cpu 0 err=0\ncpu 0 err=516\ncpu 0 err=515\npremiere cpu " + bgra + " err=0\npremiere cpu " + ae32 +
                                 " err=516\n");
}

} // namespace
} // namespace prismatte::test
