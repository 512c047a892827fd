// Our embedding host: loads the effect module with dlopen and drives it only
// through its two exported entry points, the way After Effects or Premiere Pro
// would. Used by the command-line renderer and by the tests, which can withhold
// any suite and make any host callback fail to reach the effect's error paths.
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

#include "hostapi/effect_api.h"
#include "hostapi/gpu_api.h"

namespace prismatte::host {

class GpuDevice;

// ---------------------------------------------------------------------------
// Images

// Bytes per pixel of the five formats the effect renders; 0 for any other.
std::size_t PixelBytes(PF_PixelFormat format);
bool IsPremiereFormat(PF_PixelFormat format); // 'bgra' or 'BGra'

// A host-owned pixel buffer and the PF_LayerDef that describes it. Copies are
// deep. Any format code may be stored (an unlisted one is 4 bytes per pixel),
// so tests can hand the effect a world it does not support.
class Image {
public:
    Image() = default;
    Image(PF_PixelFormat format, int width, int height, int padPixels = 0);
    Image(const Image& other);
    Image& operator=(const Image& other);
    Image(Image&& other) noexcept;
    Image& operator=(Image&& other) noexcept;

    PF_PixelFormat format() const { return format_; }
    int width() const { return def_.width; }
    int height() const { return def_.height; }
    bool empty() const { return def_.width <= 0 || def_.height <= 0; }

    PF_LayerDef& def() { return def_; }
    const PF_LayerDef& def() const { return def_; }

    unsigned char* Row(int y) { return bytes_.data() + static_cast<std::ptrdiff_t>(y) * def_.rowbytes; }
    const unsigned char* Row(int y) const
    {
        return bytes_.data() + static_cast<std::ptrdiff_t>(y) * def_.rowbytes;
    }
    template <typename Pixel>
    Pixel& At(int x, int y) { return reinterpret_cast<Pixel*>(Row(y))[x]; }
    template <typename Pixel>
    const Pixel& At(int x, int y) const { return reinterpret_cast<const Pixel*>(Row(y))[x]; }

private:
    PF_PixelFormat format_ = PF_PixelFormat_INVALID;
    std::vector<unsigned char> bytes_;
    PF_LayerDef def_{};
};

// The one place where pixels enter and leave the host's formats. rgba holds
// width * height pixels of four floats (red, green, blue, alpha, 0..1 for the
// integer formats). The After Effects formats store premultiplied colour and
// Premiere's store straight colour; `premultiplied` says which the floats are,
// and the conversion happens here exactly once.
Image ImageFromRgba(PF_PixelFormat format, int width, int height, const float* rgba, bool premultiplied);
std::vector<float> ImageToRgba(const Image& image, bool premultiplied);

// The same picture in another format (through float, colour preserved).
Image ConvertImage(const Image& image, PF_PixelFormat format);

// The size of a layer of fullSize pixels at a downsample ratio (rounded up).
int DownsampledSize(int fullSize, PF_RationalScale ratio);

// ---------------------------------------------------------------------------
// The module

// The values the module passed to the host's registration callback.
struct Registration {
    std::string name;
    std::string matchName;
    std::string category;
    std::string entryPoint;
    A_long kind = 0;
    A_long apiVersion = 0;
    A_long apiSubVersion = 0;
    A_long reservedInfo = 0;
    std::string supportUrl;
    int callbackCalls = 0;
};

class Module {
public:
    // Loads the module and resolves its two entry points; null with *error set
    // when either step fails.
    static std::unique_ptr<Module> Load(const std::string& path, std::string* error);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Calls PluginDataEntryFunction2 with the host's registration callback.
    PF_Err Register(Registration* out, const char* hostName = "AfterFX", const char* hostVersion = "24.0");

    EffectMainFn effectMain() const { return main_; }
    const std::string& path() const { return path_; }

private:
    Module() = default;
    void* handle_ = nullptr;
    PluginDataEntryFunction2Fn entry_ = nullptr;
    EffectMainFn main_ = nullptr;
    std::string path_;
};

// Where the built module is: $PRISMATTE_MODULE when set, else the module
// beside the running executable (exeDir), else the path of the build tree.
std::string DefaultModulePath(const std::string& exeDir = "");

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

// Errors the host's callbacks return instead of doing their work, so tests
// reach the effect's failure paths. 0 or -1 means "behave normally".
struct HostFaults {
    PF_ParamIndex checkoutParamIndex = -1; // checkout_param of this index fails...
    PF_Err checkoutParamError = 0;         // ...with this error
    PF_ParamIndex throwAtCheckoutParam = -1; // checkout_param of this index throws...
    int throwInt = 0;                        // ...this int, or a std::runtime_error when 0
    PF_ParamIndex checkinParamIndex = -1;
    PF_Err checkinParamError = 0;
    int addParamFailAt = -1;               // the n-th add_param (0-based) fails
    PF_Err addParamError = 0;
    PF_Err registerUiError = 0;
    int updateParamUiFailAt = -1;          // the n-th PF_UpdateParamUI call fails
    PF_Err updateParamUiError = 0;
    PF_Err inputLayerCheckoutError = 0;    // pre-render checkout_layer of parameter 0
    PF_Err mapLayerCheckoutError = 0;      // pre-render checkout_layer of the map
    PF_Err inputPixelsError = 0;           // checkout_layer_pixels, id 0
    PF_Err mapPixelsError = 0;             // checkout_layer_pixels, other ids
    bool inputPixelsNull = false;          // checkout_layer_pixels, id 0, gives no world
    bool mapPixelsNull = false;            // likewise for other ids
    PF_Err outputCheckoutError = 0;
    bool outputWorldNull = false;          // checkout_output succeeds with no world
    PF_Err pixelFormatError = 0;           // GetPixelFormat / PF_GetPixelFormat
    PF_Err iterateError = 0;               // iterate_generic runs nothing
    PF_Err gpuDeviceInfoError = 0;         // GetDeviceInfo
    PF_Err createGpuWorldError = 0;        // CreateGPUWorld
    bool createGpuWorldNull = false;       // CreateGPUWorld succeeds with no world
    bool newHandleFails = false;           // host_new_handle gives null
};

// What the module asked of the host, for tests.
struct HostLog {
    struct LayerCheckout {
        PF_ParamIndex index;
        A_long id;
        PF_RenderRequest request;
        PF_CheckoutResult result;
        PF_Err err;
    };
    struct UiUpdate {
        PF_ParamIndex index;
        A_long uiFlags;
    };
    std::vector<PF_ParamIndex> paramCheckouts;
    std::vector<PF_ParamIndex> paramCheckins;
    std::vector<LayerCheckout> layerCheckouts;
    std::vector<A_long> pixelCheckouts;  // checkout ids
    std::vector<A_long> pixelCheckins;
    int outputCheckouts = 0;
    std::vector<UiUpdate> uiUpdates;
    std::vector<std::string> suitesAcquired; // "name/version", successful only
    std::vector<std::string> suitesReleased;
    std::vector<PF_PixelFormat> supportedFormats; // from the pixel format suite
    int wantsMatchingFormats = 0;
    int iterateCalls = 0;
    int customUiRegistrations = 0;
    A_long customUiEvents = 0;
    struct GpuWorld { // made by the effect through the GPU device suite
        A_long width, height;
        PF_RationalScale par;
        PF_Field field;
        PF_PixelFormat format;
        bool cleared;
    };
    std::vector<GpuWorld> gpuWorldsCreated;
    int gpuWorldsDisposed = 0;
    int handlesCreated = 0;
    int handlesDisposed = 0;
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
    // The pixel format the pixel format and world suites report for the
    // output; 0 reports the world's real format.
    void ReportOutputFormat(PF_PixelFormat format);

    // After Effects' smart render in steps. The pre-render data stays alive
    // until DisposePreRender, the next PreRender or the instance's end.
    PF_Err PreRender(const PF_LRect& request, PreRenderResult* result);
    PF_Err PreRender(PreRenderResult* result); // the whole layer at this resolution
    void* PreRenderData() const;
    void DisposePreRender();
    // Renders the last pre-render into an output world the size of its result
    // rectangle (origin set), in the input's format.
    PF_Err SmartRender(Image* output, bool gpu = false);

    // After Effects' GPU device. The host announces device (null: none, the
    // default) with the framework value put in what_gpu. While a set-up's
    // handle is held, GPU smart renders hand the effect GPU worlds on that
    // device (layers uploaded as premultiplied float BGRA, the output read
    // back into the input's format), and Render renders on the GPU.
    void SetGpuDevice(GpuDevice* device, PF_GPU_Framework framework = PF_GPU_Framework_OPENCL);
    PF_Err GpuDeviceSetup(); // keeps the handle the effect returns
    PF_Err GpuDeviceSetdown(); // hands the handle back (null when none) and forgets it
    const void* GpuData() const;

    // Premiere's plain render into an output of the input's format and size.
    PF_Err PremiereRender(Image* output);

    // One whole frame as the host application would render it (After Effects:
    // pre-render of the whole layer, then render, on the GPU while a device is
    // set up; Premiere: plain render),
    // with the layer at the current downsample. The output has the input's
    // format and the downsampled layer size; the map is handed over in the
    // input's format.
    PF_Err Render(Image* output);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace prismatte::host
