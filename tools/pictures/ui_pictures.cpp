/*
 * Renders pictures of the effect's own interface into image files, using the host emulation. For
 * the header, it makes a private settings directory and points the config and temp variables at it
 * before the module loads. It then writes a settings file, built from the registered support
 * address, that puts the updater in the requested state. An instance is set up and its header
 * panel drawn; for some states, the drawn label is checked to confirm the state was reached. For
 * the overlay, the effect draws over a layer painted into a simulated composition window. Both
 * pictures go out through WriteCanvas.
 */
#include "tools/pictures/ui_pictures.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "host/custom_ui.h"
#include "tools/io/image_io.h"
#include "tools/io/staged_file.h"

namespace prismatte::tool {

namespace {

// The release offered as newer in every state that offers one.
constexpr char kNewer[] = "2.0.0";

// The settings file that puts the updater in a state. "failed" starts as an
// update that can be installed directly; the click that starts it fails
// offline at the download. "downloading" and "restart" are steps of an update
// that offline can never run: the application asks the header to show them
// over an available update (PreviewStep).
std::string SettingsFor(const std::string& state, const std::string& siteRoot)
{
    // Every state starts with the current time as last_check. "updated" adds only seen=1.2.0; all
    // other states add seen=1.3.0, and any state not named below gets nothing more.
    std::string s = "last_check=" + std::to_string(static_cast<long long>(std::time(nullptr))) + "\n";
    if (state == "updated")
        return s + "seen=1.2.0\n";
    s += "seen=1.3.0\n";
    if (state == "available" || state == "downloading" || state == "restart")
        s += "auto=1\nlatest=" + std::string(kNewer) + "\nlatest_url=" + siteRoot + "download#prismatte\n";
    // Unlike the other offering states, "failed" points latest_url at a package file and adds a
    // 64-character latest_sha256 field.
    if (state == "failed")
        s += "auto=1\nlatest=" + std::string(kNewer) + "\nlatest_url=" + siteRoot + "updates/Prismatte-" + kNewer +
             ".pkg\nlatest_sha256=" + std::string(64, 'a') + "\n";
    return s;
}

// A private directory for the run, removed at its end.
class ScratchSettings {
public:
    ScratchSettings()
    {
        const char* tmp = std::getenv("TMPDIR");
        // TMPDIR is used only when it is an absolute path, else /tmp. mkdtemp replaces the six X's
        // and creates the directory; on failure base_ stays empty and ok() is false.
        std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/prismatte-header-XXXXXX";
        if (mkdtemp(pattern.data()))
            base_ = pattern;
    }
    ~ScratchSettings()
    {
        // The error_code form keeps the destructor from throwing; nothing is removed if creation
        // failed.
        std::error_code ec;
        if (!base_.empty())
            std::filesystem::remove_all(base_, ec);
    }
    // Copying is deleted so that only one object ever removes the directory.
    ScratchSettings(const ScratchSettings&) = delete;
    ScratchSettings& operator=(const ScratchSettings&) = delete;

    bool ok() const { return !base_.empty(); }
    const std::string& base() const { return base_; }
    bool Write(const std::string& text) const
    {
        std::error_code ec;
        // A directory creation error is ignored here; it surfaces as a stream that fails, and
        // Write then returns false.
        const std::filesystem::path dir = std::filesystem::path(base_) / "Moru" / "Prismatte";
        std::filesystem::create_directories(dir, ec);
        std::ofstream f(dir / "settings.txt", std::ios::binary);
        f << text;
        return static_cast<bool>(f.flush());
    }

private:
    std::string base_;
};

// The label the last draw showed, from the recorded calls.
std::u16string LastLabel(const host::DrawbotHost& drawbot)
{
    // The text of the last recorded DrawString wins, except strings equal to 1.3.0, which are
    // never taken as the label. The result is empty if no other string was drawn.
    std::u16string label;
    for (const host::DrawCall& c : drawbot.Calls())
        if (c.name == "DrawString" && c.text != u"1.3.0")
            label = c.text;
    return label;
}

// Each 8-bit canvas channel becomes a float in 0..1, so 128 becomes 0.502; alpha values are
// copied, but hasAlpha is false.
Image FromCanvas(const host::Canvas& canvas)
{
    Image img;
    img.width = canvas.width();
    img.height = canvas.height();
    img.rgba.resize(static_cast<std::size_t>(img.width) * img.height * 4);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            uint8_t px[4];
            canvas.Pixel(x, y, px);
            for (int c = 0; c < 4; ++c)
                img.At(x, y)[c] = px[c] / 255.0f;
        }
    img.hasAlpha = false;
    return img;
}

bool WriteCanvas(const host::Canvas& canvas, const std::string& path, std::string& error)
{
    Image img = FromCanvas(canvas);
    // Colour is premultiplied when the format asks for it or alpha is not written. In the second
    // case, a pixel with red 1 and alpha 0.5 is written as red 0.5, as if over black.
    img.premultiplied = FileWantsPremultiplied(path) || !WritesAlpha(path, img);
    if (img.premultiplied)
        for (std::size_t i = 0; i < img.rgba.size(); i += 4)
            for (int c = 0; c < 3; ++c)
                img.rgba[i + c] *= img.rgba[i + 3];
    return WriteImageAtomic(path, img, error);
}

int Fail(const std::string& message)
{
    std::fprintf(stderr, "prismatte-render: %s\n", message.c_str());
    return 1;
}

} // namespace

int DrawHeaderPicture(const HeaderPicture& o, const std::string& modulePath)
{
    std::string error;
    // The output is checked before any work is done.
    if (!CheckWritable(o.output, error))
        return Fail(error);
    ScratchSettings settings;
    if (!settings.ok())
        return Fail("cannot make a temporary settings directory");
    // Before the module first asks for its directories; the failed update's
    // download directory goes there too.
    setenv("XDG_CONFIG_HOME", settings.base().c_str(), 1);
    // The constructor already read the caller's TMPDIR, so overwriting it here does not move the
    // scratch directory.
    setenv("TMPDIR", settings.base().c_str(), 1);

    std::unique_ptr<host::Module> module = host::Module::Load(modulePath, &error);
    if (!module)
        return Fail("cannot load the effect module '" + modulePath + "': " + error);
    host::Registration reg;
    if (PF_Err err = module->Register(&reg); err != 0)
        return Fail("the effect module did not register (error " + std::to_string(err) + ")");
    // Keeps the scheme and host with a trailing slash: the search for '/' starts at index 8, past
    // the scheme's slashes. If no slash is found, npos + 1 wraps to 0 and root is empty.
    const std::string root = reg.supportUrl.substr(0, reg.supportUrl.find('/', 8) + 1);
    // The settings are written after registration because their URLs need root.
    if (!settings.Write(SettingsFor(o.state, root)))
        return Fail("cannot write the temporary settings file");

    host::AppUi app; // offline: no network, no settings written
    // "downloading" maps to preview status 3 and "restart" to 4, both with kNewer. Other states
    // leave previewStatus at 0, which skips the label check after the final draw.
    if (o.state == "downloading" || o.state == "restart") {
        app.previewStatus = o.state == "downloading" ? 3 : 4;
        app.previewVersion = kNewer;
    }
    if (!host::RegisterAppUi(*module, &app))
        return Fail("the effect module has no application services door");
    // Declared after module, so on every return from here, failures included, it detaches the
    // application services before the module is destroyed.
    struct Unregister {
        host::Module& m;
        ~Unregister() { host::RegisterAppUi(m, nullptr); }
    } unregister{*module};

    const host::HostApp hostApp = o.host;
    host::Instance inst(*module, hostApp);
    if (PF_Err err = inst.Setup(); err != 0)
        return Fail("the effect failed to set up (error " + std::to_string(err) + ")");
    const host::PanelLayout layout = host::HeaderLayout(hostApp, o.panelWidth);
    // There is no canvas yet, so draws before the final one are used only for their recorded
    // calls.
    host::DrawbotHost drawbot(nullptr);
    host::EffectControls panel(inst, drawbot);

    host::UiEventResult r = panel.Draw(layout.frame);
    if (o.state == "failed") {
        // Start the update by its label; offline, its download fails at once.
        panel.Click(layout.frame, layout.frame.right - 10, (layout.frame.top + layout.frame.bottom) / 2);
        // Polls every 20 ms for up to 10 seconds. The calls are cleared before each draw so
        // LastLabel sees only that draw; rfind with position 0 tests for a prefix.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            drawbot.ClearCalls();
            r = panel.Draw(layout.frame);
            if (LastLabel(drawbot).rfind(u"Update failed", 0) == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < until);
        if (LastLabel(drawbot).rfind(u"Update failed", 0) != 0)
            return Fail("the update did not reach its failed state");
    }

    host::Canvas canvas(layout.width, layout.height);
    // After Effects draws the panel under the header; Premiere leaves it to the effect.
    if (hostApp == host::HostApp::AfterEffects)
        canvas.Fill(0.137f, 0.137f, 0.137f);
    drawbot.SetCanvas(&canvas);
    // Cleared again so the label checks below see only this final draw.
    drawbot.ClearCalls();
    r = panel.Draw(layout.frame);
    if (r.err != 0 || !r.handled)
        return Fail("the effect did not draw its header (error " + std::to_string(r.err) + ")");
    if (app.previewStatus != 0) {
        // A module without the preview would show "Update to" instead.
        const std::u16string want = app.previewStatus == 3 ? u"Downloading " : u"Restart to load ";
        if (LastLabel(drawbot).rfind(want, 0) != 0)
            return Fail("the effect module '" + modulePath + "' cannot show the " + o.state + " state");
    }
    if (!WriteCanvas(canvas, o.output, error))
        return Fail(error);
    std::printf("Wrote %s (header, %s, %dx%d)\n", o.output.c_str(), o.state.c_str(), layout.width, layout.height);
    return 0;
}

bool DrawOverlayPicture(host::Instance& inst, const float* rgba, int width, int height, const std::string& path,
                        std::string& error)
{
    const PF_InData& in = inst.InData();
    // A zero denominator counts as square pixels.
    const double par = in.pixel_aspect_ratio.den ? double(in.pixel_aspect_ratio.num) / in.pixel_aspect_ratio.den : 1;
    const double layerW = in.width * par, layerH = in.height;
    // The layer centred in a composition an eighth larger on each side,
    // viewed at most 1200 pixels wide.
    host::CompView view;
    // Worked through: a 1440 x 1080 layer at ratio 4/3 is 1920 wide, so the composition is 2400 x
    // 1350, the layer sits at (240, 135), and the zoom is 0.5.
    view.compWidth = static_cast<int>(std::ceil(layerW * 1.25));
    view.compHeight = static_cast<int>(std::ceil(layerH * 1.25));
    view.layerX = std::floor((view.compWidth - layerW) / 2);
    view.layerY = std::floor((view.compHeight - layerH) / 2);
    view.zoom = std::min(1.0, 1200.0 / view.compWidth);
    view.panX = view.panY = 0;

    host::DrawbotHost drawbot(nullptr);
    host::CompWindow window(inst, drawbot, view);
    host::Canvas canvas(window.Width(), window.Height());
    window.PaintLayer(canvas, rgba, width, height);
    // The canvas is attached after the layer is painted, so the effect's drawing lands on top of
    // it.
    drawbot.SetCanvas(&canvas);
    const host::UiEventResult r = window.Event(PF_Event_DRAW);
    if (r.err != 0) {
        error = "the effect failed to draw its overlay (error " + std::to_string(r.err) + ")";
        return false;
    }
    return WriteCanvas(canvas, path, error);
}

} // namespace prismatte::tool
