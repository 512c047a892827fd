#include "tools/frei0r/effect_link.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "host/host.h"
#include "host/iterate_pool.h"
#include "tools/looks/looks.h"
#include "tools/looks/values.h"

namespace prismatte::frei0r {

namespace {

std::unique_ptr<host::Module> gModule;
std::vector<Control> gControls;
std::vector<std::string> gPresets;
std::vector<host::ParamInfo> gDefs;
int gPresetIndex = -1;

bool IsFile(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Installed, the module is in lib/prismatte beside the frei0r folder; in a
// build tree where the host was built.
std::string ModulePath()
{
    Dl_info info{};
    std::string dir;
    if (dladdr(reinterpret_cast<void*>(&ModulePath), &info) != 0 && info.dli_fname) {
        dir = info.dli_fname;
        dir = dir.substr(0, dir.find_last_of('/') + 1);
    }
    const char* set = std::getenv("PRISMATTE_MODULE");
    if ((set == nullptr || *set == '\0') && !dir.empty() && IsFile(dir + "../prismatte/Prismatte.so"))
        return dir + "../prismatte/Prismatte.so";
    return host::DefaultModulePath(dir);
}

double Fixed(PF_Fixed f) { return static_cast<double>(f) / 65536.0; }

Control Describe(const host::ParamInfo& p)
{
    Control c;
    c.name = p.def.name;
    c.unit = tool::ControlUnit(p);
    switch (p.def.param_type) {
    case PF_Param_FLOAT_SLIDER:
        c.kind = Control::Kind::Number;
        c.min = p.def.u.fs_d.valid_min;
        c.max = p.def.u.fs_d.valid_max;
        c.defaultValue = p.def.u.fs_d.dephault;
        break;
    case PF_Param_SLIDER:
        c.kind = Control::Kind::Whole;
        c.min = p.def.u.sd.valid_min;
        c.max = p.def.u.sd.valid_max;
        c.defaultValue = p.def.u.sd.dephault;
        break;
    case PF_Param_ANGLE:
        c.kind = Control::Kind::Angle;
        c.defaultValue = Fixed(p.def.u.ad.dephault);
        break;
    case PF_Param_CHECKBOX:
        c.kind = Control::Kind::Toggle;
        c.defaultValue = p.def.u.bd.dephault != 0 ? 1 : 0;
        break;
    case PF_Param_COLOR:
        c.kind = Control::Kind::Colour;
        c.defaultRgb[0] = p.def.u.cd.dephault.red;
        c.defaultRgb[1] = p.def.u.cd.dephault.green;
        c.defaultRgb[2] = p.def.u.cd.dephault.blue;
        break;
    case PF_Param_POINT:
        c.kind = Control::Kind::Point;
        c.defaultX = Fixed(p.def.u.td.x_dephault);
        c.defaultY = Fixed(p.def.u.td.y_dephault);
        break;
    case PF_Param_POPUP:
        c.kind = Control::Kind::Menu;
        c.items = p.popupItems;
        c.defaultItem = p.def.u.pd.dephault - 1;
        break;
    }
    return c;
}

std::unique_ptr<host::Instance> NewInstance(std::string& error)
{
    auto inst = std::make_unique<host::Instance>(*gModule, host::HostApp::AfterEffects);
    if (PF_Err err = inst->Setup(); err != 0) {
        error = "the effect failed to set up (error " + std::to_string(err) + ")";
        return nullptr;
    }
    return inst;
}

// Straight 8-bit RGBA to and from the host's premultiplied 8-bit worlds by
// tables of the host's own float arithmetic (host/image.cpp), so a frame
// comes out as the renderer's float path makes it, without frame-sized
// float buffers.
struct Tables {
    std::uint8_t in[256][256];  // [alpha][straight value]: premultiplied
    std::uint8_t out[256][256]; // [alpha][premultiplied value]: straight
    Tables()
    {
        for (int a = 0; a < 256; ++a)
            for (int c = 0; c < 256; ++c) {
                const float alpha = static_cast<float>(a) / 255.0f;
                float q = static_cast<float>(c) / 255.0f * alpha * 255.0f + 0.5f;
                in[a][c] = q >= 0.0f ? static_cast<std::uint8_t>(std::min(q, 255.0f)) : 0;
                const float k = alpha > 0.000001f ? 1.0f / alpha : 0.0f;
                const float v = std::fmin(1.0f, std::fmax(0.0f, static_cast<float>(c) / 255.0f * k));
                out[a][c] = static_cast<std::uint8_t>(std::lround(v * 255.0f));
            }
    }
};

const Tables& ConversionTables()
{
    static const Tables tables;
    return tables;
}

struct Rows {
    const std::uint8_t* in;
    std::uint8_t* out;
    host::Image* image;
    int width;
};

PF_Err IntoWorldRow(void* refcon, A_long, A_long y, A_long)
{
    const Rows& r = *static_cast<const Rows*>(refcon);
    const Tables& t = ConversionTables();
    const std::uint8_t* src = r.in + static_cast<size_t>(y) * static_cast<size_t>(r.width) * 4;
    auto* row = reinterpret_cast<PF_Pixel*>(r.image->Row(y));
    for (int x = 0; x < r.width; ++x, src += 4) {
        const std::uint8_t a = src[3];
        row[x] = PF_Pixel{a, t.in[a][src[0]], t.in[a][src[1]], t.in[a][src[2]]};
    }
    const size_t used = static_cast<size_t>(r.width) * sizeof(PF_Pixel);
    std::memset(r.image->Row(y) + used, 0, static_cast<size_t>(r.image->def().rowbytes) - used);
    return PF_Err_NONE;
}

PF_Err FromWorldRow(void* refcon, A_long, A_long y, A_long)
{
    const Rows& r = *static_cast<const Rows*>(refcon);
    const Tables& t = ConversionTables();
    std::uint8_t* dst = r.out + static_cast<size_t>(y) * static_cast<size_t>(r.width) * 4;
    const auto* row = reinterpret_cast<const PF_Pixel*>(r.image->Row(y));
    for (int x = 0; x < r.width; ++x, dst += 4) {
        const PF_Pixel p = row[x];
        dst[0] = t.out[p.alpha][p.red];
        dst[1] = t.out[p.alpha][p.green];
        dst[2] = t.out[p.alpha][p.blue];
        dst[3] = t.out[255][p.alpha];
    }
    return PF_Err_NONE;
}

class HostRenderer : public FrameRenderer {
public:
    bool Render(const LookRequest& look, double seconds, int width, int height, const std::uint8_t* in,
                std::uint8_t* out, std::string& error) override
    {
        // Points in percent are measured on the layer: a new size is a new look.
        if (!inst_ || look != look_ || width != width_ || height != height_) {
            inst_ = NewInstance(error);
            if (!inst_ || !Apply(look, width, height, error)) {
                inst_.reset();
                return false;
            }
            look_ = look;
            width_ = width;
            height_ = height;
        }
        host::Image layer = host::Image::Unfilled(PF_PixelFormat_ARGB32, width, height, 1);
        Rows into{in, nullptr, &layer, width};
        host::IterateOnPool(height, &into, IntoWorldRow);
        inst_->SetLayers(std::move(layer), nullptr);
        inst_->SetTimeSeconds(seconds);
        inst_->SetPixelAspect({1, 1});
        host::Image result;
        PF_Err err = inst_->Render(&result);
        inst_->SetLayers(nullptr, nullptr);
        if (err != 0) {
            error = "the effect failed to render (error " + std::to_string(err) + ")";
            return false;
        }
        if (result.width() != width || result.height() != height || result.format() != PF_PixelFormat_ARGB32) {
            error = "the effect rendered a frame of another size or kind";
            return false;
        }
        Rows back{nullptr, out, &result, width};
        host::IterateOnPool(height, &back, FromWorldRow);
        return true;
    }

private:
    bool Apply(const LookRequest& look, int width, int height, std::string& error)
    {
        tool::Look steps;
        if (!look.preset.empty())
            steps.steps.push_back({gPresetIndex, look.preset, "Preset"});
        for (const auto& [name, text] : look.sets) {
            int index = tool::FindControl(gDefs, name);
            if (index < 0) {
                error = "the effect has no control '" + name + "'";
                return false;
            }
            steps.steps.push_back({index, text, name});
        }
        return tool::ApplyLook(*inst_, steps, {static_cast<double>(width), static_cast<double>(height)}, error);
    }

    std::unique_ptr<host::Instance> inst_;
    LookRequest look_;
    int width_ = 0;
    int height_ = 0;
};

} // namespace

bool OpenEffect(std::string& error)
{
    if (gModule)
        return true;
    const std::string path = ModulePath();
    std::unique_ptr<host::Module> module = host::Module::Load(path, &error);
    if (!module) {
        error = "'" + path + "': " + error;
        return false;
    }
    // A filter inside someone else's program has no business with updates:
    // no network, no settings file.
    MoruAppServices offline{};
    offline.size = sizeof offline;
    offline.offline = 1;
    if (!module->SetAppServices(&offline)) {
        error = "'" + path + "' cannot be told to stay offline";
        return false;
    }
    host::Registration reg;
    if (PF_Err err = module->Register(&reg); err != 0) {
        error = "the effect did not register (error " + std::to_string(err) + ")";
        return false;
    }
    gModule = std::move(module);
    std::unique_ptr<host::Instance> inst = NewInstance(error);
    if (!inst) {
        gModule.reset();
        return false;
    }
    gDefs = inst->Params();
    gControls.clear();
    gPresets.clear();
    for (const host::ParamInfo& p : gDefs) {
        if (!tool::IsSettable(p))
            continue;
        if (std::string(p.def.name) == "Preset") {
            gPresetIndex = p.index;
            gPresets.assign(p.popupItems.begin() + (p.popupItems.empty() ? 0 : 1), p.popupItems.end());
            continue;
        }
        gControls.push_back(Describe(p));
    }
    return true;
}

void CloseEffect()
{
    // Nothing left behind for a host that unloads the module next.
    std::vector<Control>().swap(gControls);
    std::vector<std::string>().swap(gPresets);
    std::vector<host::ParamInfo>().swap(gDefs);
    gModule.reset();
}

const std::vector<Control>& EffectControls() { return gControls; }
const std::vector<std::string>& EffectPresets() { return gPresets; }

std::unique_ptr<FrameRenderer> NewFrameRenderer(std::string& error)
{
    if (!gModule) {
        error = "the effect is not loaded";
        return nullptr;
    }
    return std::make_unique<HostRenderer>();
}

} // namespace prismatte::frei0r
