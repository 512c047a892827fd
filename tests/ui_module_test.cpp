// The header panel and the overlay through the loaded module, the way the
// hosts reach them: events routed by window, the real updater reading a
// settings file of the test's own, clicks whose menus and URLs the
// application answers, and composition views that convert the rings.
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "effect/params.h"
#include "host/custom_ui.h"
#include "resources/build_settings.h"
#include "support/loaded_module.h"

namespace prismatte::test {
namespace {

using host::DrawCall;
using host::HostApp;

std::string Fresh() { return "last_check=" + std::to_string(static_cast<long long>(std::time(nullptr))) + "\n"; }

// In a child process (the updater loads its settings once per process): a
// settings directory holding settings, the application's services, and a
// set-up instance with a panel to draw in.
struct HeaderRig {
    TempDir dir;
    host::AppUi app;
    std::unique_ptr<host::Instance> fx;
    host::DrawbotHost drawbot{nullptr};
    std::unique_ptr<host::EffectControls> panel;
    PF_LRect frame{};

    // previewStatus: the application renders offline and asks the header to
    // show that step of an update to 2.1.0.
    HeaderRig(HostApp hostApp, const std::string& settings, int previewStatus = 0)
    {
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        mkdir((dir.path() + "/Moru").c_str(), 0700);
        mkdir((dir.path() + "/Moru/Prismatte").c_str(), 0700);
        std::ofstream(SettingsFile()) << settings;
        // The settings file is the test's own; a fresh last check keeps the network out.
        app.offline = previewStatus != 0;
        app.previewStatus = previewStatus;
        app.previewVersion = "2.1.0";
        EXPECT_TRUE(host::RegisterAppUi(LoadedModule(), &app));
        fx = SetUpInstance(hostApp);
        panel = std::make_unique<host::EffectControls>(*fx, drawbot);
        frame = host::HeaderLayout(hostApp).frame;
    }
    ~HeaderRig() { host::RegisterAppUi(LoadedModule(), nullptr); }

    std::string SettingsFile() const { return dir.path() + "/Moru/Prismatte/settings.txt"; }

    // The texts the next draw shows.
    std::vector<std::u16string> Draw()
    {
        drawbot.ClearCalls();
        host::UiEventResult r = panel->Draw(frame);
        EXPECT_EQ(r.err, PF_Err_NONE);
        EXPECT_TRUE(r.handled);
        std::vector<std::u16string> texts;
        for (const DrawCall& c : drawbot.Calls())
            if (c.name == "DrawString")
                texts.push_back(c.text);
        return texts;
    }
    host::UiEventResult Click(int x) { return panel->Click(frame, x, (frame.top + frame.bottom) / 2); }
};

bool Passed() { return !::testing::Test::HasFailure(); }

TEST(HeaderInModule, ShowsTheUpdatersStateInBothHosts)
{
    const std::string available = Fresh() + "seen=1.3.0\nauto=1\nlatest=2.0.0\nlatest_url=https://elsewhere.example/p.pkg\n";
    EXPECT_TRUE(InChild([&] {
        HeaderRig rig(HostApp::AfterEffects, available);
        EXPECT_EQ(rig.Draw(), (std::vector<std::u16string>{u"1.3.0", u"Update to 2.0.0  \u203a"}));
        DrawCall label;
        for (const DrawCall& c : rig.drawbot.Calls())
            if (c.name == "DrawString")
                label = c;
        EXPECT_FLOAT_EQ(label.origin.x, static_cast<float>(rig.frame.right - 8));
        EXPECT_EQ(label.align, kDRAWBOT_TextAlignment_Right);
        // Only the header parameter's events reach the header.
        rig.drawbot.ClearCalls();
        host::UiEventResult other = rig.panel->Event(PF_Event_DRAW, rig.frame, {0, 0}, rig.panel->HeaderArea(), 2);
        EXPECT_EQ(other.err, PF_Err_NONE);
        EXPECT_FALSE(other.handled);
        EXPECT_TRUE(rig.drawbot.Calls().empty());
        host::UiEventResult cursor = rig.panel->Event(PF_Event_ADJUST_CURSOR, rig.frame, {40, 10});
        EXPECT_TRUE(cursor.handled);
        EXPECT_EQ(cursor.cursor, PF_Cursor_FINGER_POINTER);
        return Passed();
    }));
    EXPECT_TRUE(InChild([&] {
        HeaderRig rig(HostApp::Premiere, available);
        EXPECT_EQ(rig.Draw(), (std::vector<std::u16string>{u"Update to 2.0.0  \u203a"}));
        EXPECT_EQ(rig.drawbot.Calls().at(3).name, "PaintRect"); // after the reference, supplier and surface
        return Passed();
    }));
}

TEST(HeaderInModule, ClicksActThroughTheUpdaterAndTheApplication)
{
    // An update whose package is not on the vendor's site: its label opens the download page.
    EXPECT_TRUE(InChild([&] {
        HeaderRig rig(HostApp::AfterEffects,
                      Fresh() + "seen=1.3.0\nlatest=2.0.0\nlatest_url=https://elsewhere.example/p.pkg\n");
        rig.Draw();
        host::UiEventResult r = rig.Click(rig.frame.right - 20);
        EXPECT_TRUE(r.handled);
        EXPECT_TRUE(r.refreshUi);
        EXPECT_TRUE(rig.app.menus.empty());
        EXPECT_EQ(rig.app.urls.size(), 1u);
        if (!rig.app.urls.empty()) {
            EXPECT_NE(rig.app.urls[0].find("/download#prismatte"), std::string::npos) << rig.app.urls[0];
        }
        // Elsewhere the menu; turning automatic checks off hides the update.
        rig.app.menuChoice = 0;
        rig.Click(rig.frame.left + 5);
        EXPECT_EQ(rig.app.menus.size(), 1u);
        if (!rig.app.menus.empty()) {
            EXPECT_EQ(rig.app.menus[0].size(), 4u);
            EXPECT_EQ(rig.app.menus[0][0], std::make_pair(std::string("Check for Updates Automatically"), true));
        }
        EXPECT_NE(Slurp(rig.SettingsFile()).find("auto=0\n"), std::string::npos);
        EXPECT_EQ(rig.Draw(), std::vector<std::u16string>{u"1.3.0"});
        return Passed();
    }));
    // After an update from 1.2.0: the notice opens the changelog and goes for good.
    EXPECT_TRUE(InChild([&] {
        HeaderRig rig(HostApp::Premiere, Fresh() + "seen=1.2.0\n");
        EXPECT_EQ(rig.Draw(), std::vector<std::u16string>{u"Updated to 1.3.0  \u00b7  What's new  \u203a"});
        rig.Click(300);
        EXPECT_EQ(rig.app.urls.size(), 1u);
        if (!rig.app.urls.empty()) {
            EXPECT_NE(rig.app.urls[0].find("/changelog#prismatte"), std::string::npos) << rig.app.urls[0];
        }
        EXPECT_EQ(rig.Draw(), std::vector<std::u16string>{u"1.3.0"});
        const std::string saved = Slurp(rig.SettingsFile());
        EXPECT_NE(saved.find("seen=1.3.0\n"), std::string::npos) << saved;
        EXPECT_EQ(saved.find("updated_from=1"), std::string::npos) << saved;
        return Passed();
    }));
}

TEST(HeaderInModule, OfflinePreviewDrawsTheStepsOfAnUpdateAndClicksOnThemDoNothing)
{
    // Underneath, an update to 2.0.0 whose label would open the download page.
    const std::string available = Fresh() + "seen=1.3.0\nlatest=2.0.0\nlatest_url=https://elsewhere.example/p.pkg\n";
    const std::u16string real = u"Update to 2.0.0  \u203a";
    struct Row {
        HostApp host;
        int status;
        std::u16string label;
    } rows[] = {
        {HostApp::AfterEffects, 3, u"Downloading 2.1.0\u2026"},
        {HostApp::AfterEffects, 4, u"Restart to load 2.1.0"},
        {HostApp::Premiere, 3, u"Downloading 2.1.0\u2026"},
        {HostApp::Premiere, 4, u"Restart to load 2.1.0"},
    };
    for (const Row& row : rows) {
        EXPECT_TRUE(InChild([&] {
            const bool premiere = row.host == HostApp::Premiere;
            HeaderRig rig(row.host, available, row.status);
            const auto shown = [&](const std::u16string& label) {
                return premiere ? std::vector<std::u16string>{label} : std::vector<std::u16string>{u"1.3.0", label};
            };
            EXPECT_EQ(rig.Draw(), shown(row.label));
            host::UiEventResult r = rig.Click(premiere ? 300 : rig.frame.right - 20);
            EXPECT_TRUE(r.handled);
            EXPECT_TRUE(r.refreshUi);
            EXPECT_TRUE(rig.app.urls.empty());
            EXPECT_TRUE(rig.app.menus.empty());
            EXPECT_EQ(rig.Draw(), shown(row.label));
            rig.Click(rig.frame.left + 5);
            EXPECT_EQ(rig.app.menus.size(), 1u) << "elsewhere the menu, as always";
            // Not offline, and in a host that registers nothing, the real state.
            rig.app.offline = false;
            EXPECT_TRUE(host::RegisterAppUi(LoadedModule(), &rig.app));
            EXPECT_EQ(rig.Draw(), shown(real));
            EXPECT_TRUE(host::RegisterAppUi(LoadedModule(), nullptr));
            EXPECT_EQ(rig.Draw(), shown(real));
            return Passed();
        }));
    }
}

// Threads of this process.
int ThreadCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// A proxy that takes connections and never answers: a check through it hangs
// until it is stopped or its own time-outs end it.
class SilentProxy {
public:
    SilentProxy()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no listener");
        setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), 1);
        unsetenv("no_proxy");
        unsetenv("NO_PROXY");
    }
    ~SilentProxy() { close(fd_); }
    // True once a connection waits to be accepted.
    bool Reached(int ms) const
    {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    }

private:
    int fd_ = -1;
};

// A copy of the module loaded on its own, so that it can really be unloaded
// (the test process keeps its shared one), with a settings directory whose
// file says that a check is due.
struct UnloadRig {
    TempDir dir;
    std::unique_ptr<host::Module> module;

    explicit UnloadRig(const std::string& settings)
    {
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
        std::filesystem::create_directories(dir.path() + "/Moru/Prismatte");
        std::ofstream(dir.path() + "/Moru/Prismatte/settings.txt") << settings;
        const std::string copy = dir.path() + "/Prismatte.so";
        std::filesystem::copy_file(PRISMATTE_MODULE_FILE, copy);
        std::string error;
        module = host::Module::Load(copy, &error);
        if (!module)
            throw std::runtime_error(error);
    }
    // Draws the header once (which may start the automatic check), and clicks
    // at x when x is not 0.
    void DrawHeader(int clickX = 0)
    {
        auto fx = std::make_unique<host::Instance>(*module, HostApp::AfterEffects);
        ASSERT_EQ(fx->Setup(), PF_Err_NONE);
        host::DrawbotHost drawbot(nullptr);
        host::EffectControls panel(*fx, drawbot);
        const PF_LRect frame = host::HeaderLayout(HostApp::AfterEffects).frame;
        EXPECT_EQ(panel.Draw(frame).err, PF_Err_NONE);
        if (clickX != 0)
            panel.Click(frame, clickX, (frame.top + frame.bottom) / 2);
    }
    // Seconds the unload took.
    double Unload()
    {
        const auto start = std::chrono::steady_clock::now();
        module.reset();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

// Hosts unload the module whenever they like: a check still waiting for the
// network is stopped and its thread joined first, well within the transfer's
// own 5 s limit.
TEST(UpdaterInModule, UnloadDuringACheckStopsTheCheckFirst)
{
    EXPECT_TRUE(InChild([] {
        SilentProxy proxy;
        UnloadRig rig("seen=1.3.0\n");
        const int before = ThreadCount();
        rig.DrawHeader();
        EXPECT_TRUE(proxy.Reached(10000)) << "the check never started";
        EXPECT_LT(rig.Unload(), 3.5);
        EXPECT_EQ(ThreadCount(), before);
        return Passed();
    }));
}

// Without an application, a URL goes to the desktop's opener, which may take
// as long as the browser: nothing of the module may wait for it.
TEST(UpdaterInModule, UnloadWhileTheBrowserOpenerRuns)
{
    EXPECT_TRUE(InChild([] {
        UnloadRig rig(Fresh() + "seen=1.3.0\nlatest=2.0.0\nlatest_url=https://elsewhere.example/p.pkg\n");
        const std::string record = rig.dir.path() + "/opened";
        const std::string opener = rig.dir.path() + "/xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nsleep 1\nprintf '%s' \"$1\" > " + record + ".tmp\nmv " + record +
                                     ".tmp " + record + "\n";
        chmod(opener.c_str(), 0700);
        setenv("PATH", (rig.dir.path() + ":" + std::getenv("PATH")).c_str(), 1);
        const int before = ThreadCount();
        rig.DrawHeader(host::HeaderLayout(HostApp::AfterEffects).frame.right - 20);
        rig.Unload();
        EXPECT_EQ(ThreadCount(), before);
        for (int i = 0; i < 1000 && access(record.c_str(), F_OK) != 0; ++i)
            usleep(10000);
        usleep(200000); // anything still waiting for the opener would run now
        EXPECT_NE(Slurp(record).find("/download#prismatte"), std::string::npos);
        return Passed();
    }));
}

// Quitting during a check: the check is stopped and joined before the
// module's state is destroyed (AddressSanitizer sees any use after that).
// The test's own exit handler, registered before the module was loaded,
// runs after the module's: by then no thread of the module may be left.
TEST(UpdaterInModule, ExitDuringACheck)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        static int before = ThreadCount();
        std::atexit([] {
            if (ThreadCount() != before)
                _exit(3);
        });
        SilentProxy proxy;
        // Kept to the end (reachable, so not a leak): the module stays loaded.
        static UnloadRig* const rig = new UnloadRig("seen=1.3.0\n");
        rig->DrawHeader();
        if (!proxy.Reached(10000) || ::testing::Test::HasFailure())
            _exit(2);
        std::filesystem::remove_all(rig->dir.path()); // the mapped copy stays loaded
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

// A build without a pinned signing key (this one) can never install an
// update: it downloads nothing, says why in the debug log, and the header
// offers the download page.
TEST(UpdaterInModule, WithoutAPinnedKeyNothingIsDownloaded)
{
    EXPECT_TRUE(InChild([] {
        SilentProxy proxy;
        const std::string site = std::string("https://") + prismatte::build::kVendorHost;
        UnloadRig rig(Fresh() + "seen=1.3.0\nlatest=2.0.0\nlatest_url=" + site + "/pkg/Prismatte-2.0.0.pkg\n" +
                      "latest_sha256=" + std::string(64, 'a') + "\n");
        std::ofstream(rig.dir.path() + "/Moru/Prismatte/debug") << "";
        rig.DrawHeader(host::HeaderLayout(HostApp::AfterEffects).frame.right - 20);
        for (int i = 0; i < 500 && Slurp(rig.dir.path() + "/Moru/Prismatte/debug.log").empty(); ++i)
            usleep(10000);
        rig.Unload();
        EXPECT_EQ(Slurp(rig.dir.path() + "/Moru/Prismatte/debug.log"), "updates disabled: no signing key pinned\n");
        EXPECT_FALSE(proxy.Reached(0)) << "nothing was fetched";
        return Passed();
    }));
}

// The rings' centre in the window, from the recorded ring.
void RingCentre(const host::DrawbotHost& d, double* x, double* y)
{
    double minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9;
    for (const DrawCall& c : d.Calls())
        if (c.name == "StrokePath")
            for (const host::PathOp& op : c.path) {
                minX = std::min<double>(minX, op.points[0].x);
                maxX = std::max<double>(maxX, op.points[0].x);
                minY = std::min<double>(minY, op.points[0].y);
                maxY = std::max<double>(maxY, op.points[0].y);
            }
    *x = (minX + maxX) / 2;
    *y = (minY + maxY) / 2;
}

TEST(OverlayInModule, RingsFollowTheCompositionView)
{
    auto fx = SetUpInstance(HostApp::AfterEffects);
    host::Image layer(PF_PixelFormat_ARGB32, 200, 100);
    fx->SetLayers(&layer, nullptr);
    fx->SetPixelAspect({2, 1});
    SetFloat(*fx, kParamFalloff, 50);
    PF_ParamDef centre = fx->Value(kParamFalloffCentre);
    centre.u.td.x_value = 40 << 16;
    centre.u.td.y_value = 30 << 16;
    fx->SetValue(kParamFalloffCentre, centre);

    struct Row {
        PF_WindowType window;
        double x, y; // the centre in the window
    };
    // Composition: layer at (30, 20), zoom 1.5, origin at (8, 4); layer x widened by 2.
    const Row rows[] = {
        {PF_Window_COMP, (40 * 2 + 30) * 1.5 + 8, (30 + 20) * 1.5 + 4},
        {PF_Window_LAYER, 40 * 2 * 1.5 + 8, 30 * 1.5 + 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.window);
        host::DrawbotHost drawbot(nullptr);
        host::CompView view;
        view.window = row.window;
        view.compWidth = 500;
        view.compHeight = 200;
        view.layerX = 30;
        view.layerY = 20;
        view.zoom = 1.5;
        view.panX = 8;
        view.panY = 4;
        host::CompWindow window(*fx, drawbot, view);
        host::UiEventResult r = window.Event();
        ASSERT_EQ(r.err, PF_Err_NONE);
        EXPECT_TRUE(r.handled);
        double x = 0, y = 0;
        RingCentre(drawbot, &x, &y);
        EXPECT_NEAR(x, row.x, 0.01);
        EXPECT_NEAR(y, row.y, 0.01);
        double wx = 0, wy = 0;
        window.LayerToWindow(40, 30, &wx, &wy);
        EXPECT_NEAR(wx, row.x, 1e-9) << "the host paints the layer where the rings go";
        EXPECT_NEAR(wy, row.y, 1e-9);
        EXPECT_EQ(drawbot.LiveObjects(), 0);
    }
    fx->SetLayers(nullptr, nullptr);
}

} // namespace
} // namespace prismatte::test
