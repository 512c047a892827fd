/*
 * Loads the effect library once into file-level state and offers its controls, presets and frame
 * renderers to the frei0r side. OpenEffect loads the effect and fills the control and preset
 * lists, which CloseEffect empties. The effect comes from the installed folder beside this module
 * unless PRISMATTE_MODULE is set. NewFrameRenderer needs an open effect. Each LibraryRenderer
 * creates its library renderer at its first Render and changes the look only when the request
 * differs.
 */
#include "tools/frei0r/effect_link.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tools/render/render.h"

namespace prismatte::frei0r {

namespace {

std::unique_ptr<render::Effect> gEffect;
std::vector<Control> gControls;
std::vector<std::string> gPresets;

bool IsFile(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Installed, the effect is in lib/prismatte beside the frei0r folder this
// module is in; else the library finds it ($PRISMATTE_MODULE, the build's).
std::string InstalledModule()
{
    const char* set = std::getenv("PRISMATTE_MODULE");
    Dl_info info{};
    // A set PRISMATTE_MODULE, or a failed dladdr, gives "" and leaves the choice to the library.
    // dladdr on this function's own address gives the file of this module.
    if ((set && *set) || dladdr(reinterpret_cast<void*>(&InstalledModule), &info) == 0 || !info.dli_fname)
        return {};
    std::string dir = info.dli_fname;
    // "/lib/frei0r-1/m.so" gives "/lib/frei0r-1/", and the effect is looked for at
    // "/lib/frei0r-1/../prismatte/Prismatte.so".
    dir = dir.substr(0, dir.find_last_of('/') + 1);
    return IsFile(dir + "../prismatte/Prismatte.so") ? dir + "../prismatte/Prismatte.so" : std::string();
}

// The library describes defaults as --set takes them: "10", "70 %", "on",
// "255,128,0", "50%,50%", an item's name.
Control Describe(const render::Control& rc)
{
    Control c;
    c.name = rc.name;
    c.unit = rc.unit;
    c.min = rc.min;
    c.max = rc.max;
    // strtod reads the leading number: "10" gives 10 and "70 %" gives 70. The cases below replace
    // this value for toggles, colours, points and menus.
    c.defaultValue = std::strtod(rc.defaultText.c_str(), nullptr);
    switch (rc.kind) {
    case render::Control::Kind::FloatSlider:
        c.kind = Control::Kind::Number;
        break;
    case render::Control::Kind::Slider:
        c.kind = Control::Kind::Whole;
        break;
    case render::Control::Kind::Angle:
        c.kind = Control::Kind::Angle;
        break;
    case render::Control::Kind::Checkbox:
        c.kind = Control::Kind::Toggle;
        c.defaultValue = rc.defaultText == "on" ? 1 : 0;
        break;
    case render::Control::Kind::Colour:
        c.kind = Control::Kind::Colour;
        // A default that does not match leaves defaultRgb as it was.
        std::sscanf(rc.defaultText.c_str(), "%d,%d,%d", &c.defaultRgb[0], &c.defaultRgb[1], &c.defaultRgb[2]);
        break;
    case render::Control::Kind::Point:
        c.kind = Control::Kind::Point;
        // "50%,50%" gives 50 and 50.
        std::sscanf(rc.defaultText.c_str(), "%lf%%,%lf%%", &c.defaultX, &c.defaultY);
        break;
    case render::Control::Kind::Popup:
        c.kind = Control::Kind::Menu;
        c.items = rc.items;
        // A default missing from the items gives an index equal to the item count, which becomes
        // 0.
        c.defaultItem = static_cast<int>(
            std::find(rc.items.begin(), rc.items.end(), rc.defaultText) - rc.items.begin());
        if (c.defaultItem >= static_cast<int>(c.items.size()))
            c.defaultItem = 0;
        break;
    }
    return c;
}

class LibraryRenderer : public FrameRenderer {
public:
    bool Render(const LookRequest& request, double seconds, int width, int height, const std::uint8_t* in,
                std::uint8_t* out, std::string& error) override
    {
        const render::Look look{{}, request.preset, request.sets};
        // The library renderer is created at the first frame, so a look it refuses is reported by
        // this Render.
        if (!renderer_) {
            renderer_ = gEffect->NewRenderer(look, error);
            if (!renderer_)
                return false;
            look_ = request;
        } else if (request != look_) {
            if (!renderer_->SetLook(look, error))
                return false;
            look_ = request;
        }
        const render::Frame input{const_cast<std::uint8_t*>(in), width, height, 0, render::PixelType::UInt8, false};
        const render::Frame output{out, width, height, 0, render::PixelType::UInt8, false};
        render::FrameSettings settings;
        settings.time = render::Seconds(seconds);
        settings.depth = 8;
        return renderer_->Render(input, nullptr, settings, output, error);
    }

private:
    std::unique_ptr<render::Renderer> renderer_;
    LookRequest look_;
};

} // namespace

bool OpenEffect(std::string& error)
{
    // A second call keeps the loaded effect and its lists.
    if (gEffect)
        return true;
    render::EffectOptions options;
    options.modulePath = InstalledModule();
    gEffect = render::Effect::Load(options, error);
    if (!gEffect)
        return false;
    gControls.clear();
    for (const render::Control& c : gEffect->Controls())
        if (c.name != "Preset")
            gControls.push_back(Describe(c));
    gPresets = gEffect->Presets();
    return true;
}

void CloseEffect()
{
    gControls.clear();
    gPresets.clear();
    gEffect.reset();
}

const std::vector<Control>& EffectControls() { return gControls; }
const std::vector<std::string>& EffectPresets() { return gPresets; }

std::unique_ptr<FrameRenderer> NewFrameRenderer(std::string& error)
{
    // Render uses gEffect, so a renderer is handed out only after OpenEffect has succeeded.
    if (!gEffect) {
        error = "the effect is not loaded";
        return nullptr;
    }
    return std::make_unique<LibraryRenderer>();
}

} // namespace prismatte::frei0r
