// The frei0r entry points: ffmpeg, MLT (melt, Kdenlive, Shotcut) and
// GStreamer load this module and call these. The parameter table comes from
// the effect itself, so names, ranges and defaults are the panel's.
// frei0r's header declares C functions without saying so.
extern "C" {
#include <frei0r.h>
}

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tools/frei0r/effect_link.h"
#include "tools/frei0r/host_time.h"
#include "tools/frei0r/params.h"

namespace prismatte::frei0r {
namespace {

// Largest frame time, in either sign, that f0r_update passes to the renderer; a larger one is
// clamped to this and warned about once per instance.
constexpr double kLongestTime = 2000000.0; // seconds

std::mutex gLock;
// f0r_deinit releases the effect only when this drops back to zero, so several init/deinit pairs
// in one process share a single load.
int gUsers = 0; // f0r_init calls not yet matched by f0r_deinit
// True once OpenEffect succeeded and gParams was built; the last f0r_deinit clears it, so a later
// f0r_init loads the effect again.
bool gReady = false;
// The parameter table in frei0r index order; each Instance's values vector runs parallel to it,
// one Value per entry.
std::vector<Param> gParams;
std::string gExplanation;

void Report(const std::string& message) { std::fprintf(stderr, "prismatte: %s\n", message.c_str()); }

// Loads the effect and builds the table once; false when the effect cannot
// be loaded, said on stderr.
bool EnsureReady()
{
    // The lock makes concurrent first calls run OpenEffect and MakeParams only once. A failed load
    // leaves gReady false, so the next entry point tries again.
    std::lock_guard<std::mutex> lock(gLock);
    if (gReady)
        return true;
    std::string error;
    if (!OpenEffect(error)) {
        Report("cannot load the effect: " + error);
        return false;
    }
    gParams = MakeParams(EffectControls(), EffectPresets());
    gReady = true;
    return true;
}

// The state behind each f0r_instance_t handle; values[i] holds the host's setting of gParams[i].
struct Instance {
    int width = 0;
    int height = 0;
    std::vector<Value> values;
    std::unique_ptr<FrameRenderer> renderer;
    std::set<std::string> said; // each warning once per instance
    const void* caller = nullptr;
    // caller and timeScale cache the last f0r_update return address and the factor it implies, so
    // the dladdr lookup runs again only when the calling code changes.
    double timeScale = 1.0;

    void Warn(const std::string& message)
    {
        // insert reports false for a text already held, so a repeated message reaches stderr only
        // once.
        if (said.insert(message).second)
            Report(message);
    }
};

} // namespace
} // namespace prismatte::frei0r

using namespace prismatte::frei0r;

// Default visibility keeps these symbols exported, so the host can find them by name even when the
// rest of the module is built hidden.
#define PRISMATTE_FREI0R_EXPORT extern "C" __attribute__((visibility("default")))

PRISMATTE_FREI0R_EXPORT int f0r_init()
{
    {
        std::lock_guard<std::mutex> lock(gLock);
        // The count goes up even when the load then fails, so the host's matching f0r_deinit still
        // balances it.
        ++gUsers;
    }
    return EnsureReady() ? 1 : 0;
}

PRISMATTE_FREI0R_EXPORT void f0r_deinit()
{
    std::lock_guard<std::mutex> lock(gLock);
    if (gUsers > 0 && --gUsers == 0 && gReady) {
        // Swapping with an empty vector frees the storage itself, not just the elements, before
        // the effect is closed.
        std::vector<Param>().swap(gParams); // a host may unload the module next
        CloseEffect();
        gReady = false;
    }
}

PRISMATTE_FREI0R_EXPORT void f0r_get_plugin_info(f0r_plugin_info_t* info)
{
    const bool ready = EnsureReady();
    info->name = "Prismatte";
    info->author = "MORU";
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    info->color_model = F0R_COLOR_MODEL_RGBA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = 1;
    info->minor_version = 3;
    // With no effect loaded the host is told there are no parameters.
    info->num_params = ready ? static_cast<int>(gParams.size()) : 0;
    info->explanation = "Colour fringes of an imperfect lens (chromatic aberration), as the Prismatte effect "
                        "renders them; without the amount map, which needs a second input";
}

PRISMATTE_FREI0R_EXPORT void f0r_get_param_info(f0r_param_info_t* info, int index)
{
    // An unknown index, or no effect, gets an empty double parameter, so the host's struct is
    // never left unset.
    if (!EnsureReady() || index < 0 || index >= static_cast<int>(gParams.size())) {
        info->name = "";
        info->type = F0R_PARAM_DOUBLE;
        info->explanation = "";
        return;
    }
    const Param& p = gParams[static_cast<size_t>(index)];
    // These point into gParams' strings, which stay valid until the last f0r_deinit clears the
    // table.
    info->name = p.name.c_str();
    info->type = p.type;
    info->explanation = p.explanation.c_str();
}

PRISMATTE_FREI0R_EXPORT f0r_instance_t f0r_construct(unsigned int width, unsigned int height)
{
    if (!EnsureReady())
        return nullptr;
    // Zero sides and sides over 30000 are refused, which also keeps the casts to int below in
    // range.
    if (width == 0 || height == 0 || width > 30000 || height > 30000) {
        Report("cannot render frames of " + std::to_string(width) + "x" + std::to_string(height) + " pixels");
        return nullptr;
    }
    auto inst = std::make_unique<Instance>();
    inst->width = static_cast<int>(width);
    inst->height = static_cast<int>(height);
    // Each instance starts at every parameter's default, so a get before any set returns the
    // defaults that the param info explains.
    for (const Param& p : gParams)
        inst->values.push_back(DefaultValue(p, EffectControls()));
    std::string error;
    inst->renderer = NewFrameRenderer(error);
    if (!inst->renderer) {
        Report(error);
        return nullptr;
    }
    // The host owns the handle from here and f0r_destruct deletes it; on the failure paths above,
    // the unique_ptr frees the partial instance and the host gets null.
    return inst.release();
}

PRISMATTE_FREI0R_EXPORT void f0r_destruct(f0r_instance_t instance) { delete static_cast<Instance*>(instance); }

PRISMATTE_FREI0R_EXPORT void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int index)
{
    auto* inst = static_cast<Instance*>(instance);
    if (!inst || !param || index < 0 || index >= static_cast<int>(gParams.size()))
        return;
    std::string message;
    // On failure TakeValue leaves the held value as it was; the reason is printed once per
    // instance.
    if (!TakeValue(gParams[static_cast<size_t>(index)], EffectControls(), EffectPresets(), param,
                   inst->values[static_cast<size_t>(index)], message))
        inst->Warn(message);
}

PRISMATTE_FREI0R_EXPORT void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int index)
{
    auto* inst = static_cast<Instance*>(instance);
    if (!inst || !param || index < 0 || index >= static_cast<int>(gParams.size()))
        return;
    // For strings the host receives the address of the string in inst->values, valid until that
    // parameter is set again or the instance is destroyed.
    GiveValue(gParams[static_cast<size_t>(index)], inst->values[static_cast<size_t>(index)], param);
}

PRISMATTE_FREI0R_EXPORT void f0r_update(f0r_instance_t instance, double time, const uint32_t* inframe,
                                        uint32_t* outframe)
{
    auto* inst = static_cast<Instance*>(instance);
    if (!inst || !inframe || !outframe)
        return;
    // The return address identifies the code that called us: ffmpeg's frei0r filter in libavfilter
    // passes milliseconds, while other hosts pass seconds.
    const void* caller = __builtin_extract_return_addr(__builtin_return_address(0));
    if (caller != inst->caller) {
        inst->caller = caller;
        // For example, ffmpeg passing 1500 gives 1.5 s.
        inst->timeScale = CalledFromLibavfilter(caller) ? 1e-3 : 1.0;
    }
    // The hosts count time in thousandths of a second in 32 bits.
    double seconds = time * inst->timeScale;
    // The negated <= also catches NaN, which compares false. NaN renders at 0; 3e6 s renders at
    // 2000000 s, and -3e6 at -2000000.
    if (!(std::fabs(seconds) <= kLongestTime)) {
        const double kept = std::isnan(seconds) ? 0.0 : std::copysign(kLongestTime, seconds);
        inst->Warn("a frame time of " + Number(seconds, 3) + " s is beyond the effect's range; it renders at " +
                   Number(kept, 0) + " s");
        seconds = kept;
    }
    const auto* in = reinterpret_cast<const std::uint8_t*>(inframe);
    auto* out = reinterpret_cast<std::uint8_t*>(outframe);
    std::string error;
    // The look is rebuilt from the current values on every frame, so a set between frames takes
    // effect on the next one.
    if (!inst->renderer->Render(MakeLook(gParams, inst->values, EffectControls()), seconds, inst->width,
                                inst->height, in, out, error)) {
        // frei0r has no way to fail a frame: say why and pass the frame through.
        Report("frame at " + Number(seconds, 3) + " s not rendered: " + error);
        // When the host renders in place, out already is the input buffer; memmove tolerates
        // buffers that overlap.
        if (in != out)
            std::memmove(out, in, static_cast<size_t>(inst->width) * static_cast<size_t>(inst->height) * 4);
    }
}
