// Our embedding host: loads the effect module with dlopen and drives it only
// through its two exported entry points, the way After Effects or Premiere Pro
// would. Used by the command-line renderer and by the tests, which can withhold
// any suite and make any host callback fail to reach the effect's error paths.
//
// The pieces: image.h (worlds and pixel formats), module.h (loading and
// registration), faults.h and host_log.h (what tests inject and read back);
// the Instance below is implemented across instance.cpp (commands, time,
// layers), params.cpp (the parameter store and animation), suites.cpp,
// gpu_worlds.cpp, smart_render.cpp and premiere_render.cpp.
//
// Threads: one Instance is driven by one thread at a time; separate Instances
// (of one Module) may render concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/checks.h"
#include "host/faults.h"
#include "host/host_log.h"
#include "host/image.h"
#include "host/module.h"
#include "hostapi/effect_api.h"
#include "hostapi/gpu_api.h"

namespace prismatte::host {

class GpuDevice;

// ---------------------------------------------------------------------------
// An effect instance

enum class HostApp { AfterEffects, Premiere };

// Suites the host offers through its basic suite; each can be withheld.
enum class HostSuite { Iterate8, ParamUtils3, ParamUtils2, PixelFormat, Utility, World, GpuDevice, Handle };

// A parameter as the module defined it at set-up (index 0 is the input layer,
// made by the host). def carries the defaults in its union; the popup items
// are split out of namesptr.
struct ParamInfo {
    int index = 0;
    PF_ParamDef def{};
    std::vector<std::string> popupItems;
};

// The pre-render's answer and what the render received.
struct PreRenderResult {
    PF_Err err = 0;
    PF_RenderRequest request{};
    PF_PreRenderOutput output{};
};

// A time-varying parameter: called with the time in seconds to fill the value
// members of the definition (a copy of the stored value).
using ParamAnimation = std::function<void(double seconds, PF_ParamDef& value)>;

class Instance {
public:
    Instance(Module& module, HostApp app);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    HostApp app() const;
    void Withhold(HostSuite suite, bool withhold = true);
    // Suites beyond the host's own (the custom UI's drawing suites), asked by
    // name and version when the host's table has none; null: not offered.
    void ProvideSuites(std::function<const void*(const char* name, A_long version)> provider);
    HostFaults& Faults();
    HostLog& Log();
    // Starts as DefaultOptions(); setting the seed restarts the instance's
    // random requests.
    HostOptions& Options();
    void SetSeed(std::uint32_t seed);

    // Commands, as the host sends them. Setup() is GlobalSetup then
    // ParamsSetup; the parameter store is filled by the module's add_param.
    PF_Err GlobalSetup();
    PF_Err ParamsSetup();
    PF_Err Setup();
    PF_Err About(std::string* text);
    PF_Err QueryDynamicFlags();
    // Any command with this instance's in-data and out-data, the current
    // parameter values as the parameter list, and the given output and extra.
    PF_Err Command(PF_Cmd cmd, void* extra = nullptr, PF_LayerDef* output = nullptr);

    PF_InData& InData();
    PF_OutData& OutData();

    // The parameter store.
    int ParamCount() const;
    const std::vector<ParamInfo>& Params() const;
    int FindParam(const std::string& name) const; // -1 when there is none
    // Current value, UI flags included. Points are in full-resolution layer
    // pixels (16.16); a point never set holds its default percentages, which
    // check-outs resolve against the input layer's size. Check-outs and
    // command parameter lists hand points at the current downsample.
    const PF_ParamDef& Value(int index) const;
    // Stores a value as a script would: no command is sent.
    void SetValue(int index, const PF_ParamDef& value);
    // Stores a value as the user would in the panel: a supervised parameter
    // then gets USER_CHANGED_PARAM, values the module marks changed are taken
    // over, and UPDATE_PARAMS_UI follows when the module asked for it.
    PF_Err ChangeValue(int index, const PF_ParamDef& value);
    void Animate(int index, ParamAnimation animation); // null stops it
    // The value a check-out at the current time delivers.
    PF_ParamDef ValueAtTime(int index) const;

    // Time, resolution and layers.
    void SetTime(A_long time, A_long timeStep, A_u_long timeScale);
    void SetTimeSeconds(double seconds); // on a 1/1000 s time base
    void SetDownsample(PF_RationalScale x, PF_RationalScale y);
    void SetPixelAspect(PF_RationalScale par);
    // The layers at full resolution; the host hands the effect copies at the
    // current downsample, in the render's pixel format, made here and again
    // when the resolution changes (call SetLayers again after changing their
    // pixels). Both must outlive the renders that use them; map may be null
    // (Map Layer set to none).
    void SetLayers(const Image* input, const Image* map);
    // The same, with the host keeping the input. At full resolution, in rows
    // already padded (ImageFromRgba's padPixels), it is handed to the effect
    // where it lies rather than copied.
    void SetLayers(Image&& input, const Image* map);
    // The pixel format the pixel format and world suites report for the
    // output; 0 reports the world's real format.
    void ReportOutputFormat(PF_PixelFormat format);

    // After Effects' smart render in steps (the whole-layer PreRender asks for
    // the whole layer also when random tiles are on). The pre-render data stays alive
    // until DisposePreRender, the next PreRender or the instance's end.
    PF_Err PreRender(const PF_LRect& request, PreRenderResult* result);
    PF_Err PreRender(PreRenderResult* result); // the whole layer at this resolution
    void* PreRenderData() const;
    void DisposePreRender();
    // Renders the last pre-render into an output world the size of its result
    // rectangle (origin set), in the input's format. Its rows are packed, or
    // with padded left as the effect wrote them (the padding holds the host's
    // fill), which spares a pass over the frame for a caller that reads rows.
    PF_Err SmartRender(Image* output, bool gpu = false, bool padded = false);

    // After Effects' GPU device. The host announces device (null: none, the
    // default) with the framework value put in what_gpu. While a set-up's
    // handle is held, GPU smart renders hand the effect GPU worlds on that
    // device (layers uploaded as premultiplied float BGRA, the output read
    // back into the input's format), and Render renders on the GPU.
    void SetGpuDevice(GpuDevice* device, PF_GPU_Framework framework = PF_GPU_Framework_OPENCL);
    PF_Err GpuDeviceSetup(); // keeps the handle the effect returns
    // Hands the handle back (null when none) and forgets it, unless the
    // set-down failed.
    PF_Err GpuDeviceSetdown();
    const void* GpuData() const;

    // Premiere's plain render into an output of the input's format and size;
    // padded as for SmartRender.
    PF_Err PremiereRender(Image* output, bool padded = false);

    // One whole frame as the host application would render it (After Effects:
    // pre-render and render of the whole layer, or of random tiles assembled
    // into it when Options().randomTiles is on, on the GPU while a device is
    // set up; Premiere: plain render), with the layer at the current
    // downsample. The output has the input's format and the downsampled layer
    // size. After Effects hands the map over in the input's format; Premiere
    // in its own, unless the module asked for frames in the render's format.
    // padded as for SmartRender.
    PF_Err Render(Image* output, bool padded = false);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace prismatte::host
