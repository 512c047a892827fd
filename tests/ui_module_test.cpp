// The header panel and the overlay through the loaded module, the way the
// hosts reach them: events routed by window, the real updater reading a
// settings file of the test's own, clicks whose menus and URLs the
// application answers, and composition views that convert the rings.
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "effect/params.h"
#include "host/custom_ui.h"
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
        EXPECT_NE(ReadFile(rig.SettingsFile()).find("auto=0\n"), std::string::npos);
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
        const std::string saved = ReadFile(rig.SettingsFile());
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
