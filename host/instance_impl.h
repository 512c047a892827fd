// The state behind one host::Instance and the callbacks the module reaches it
// through. Private to the host; each group of members is defined in the file
// its comment names.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/gpu_device.h"
#include "host/host.h"

namespace prismatte::host {

constexpr int kHostSuiteCount = 8;

struct Instance::Impl {
    Module& module;
    HostApp app;
    bool withheld[kHostSuiteCount] = {};
    std::function<const void*(const char*, A_long)> extraSuites; // the custom UI's drawing suites
    HostFaults faults;
    HostLog log;
    HostOptions options;
    std::mt19937 rng;

    PF_InData in{};
    PF_OutData out{};
    SPBasicSuite basic{};
    PF_UtilCallbacks utils{};

    std::vector<ParamInfo> params;
    std::vector<PF_ParamDef> values;
    std::vector<ParamAnimation> animations;
    std::vector<bool> pointAtDefault;
    std::map<const PF_ParamDef*, PF_ParamIndex> outstanding; // checked-out records
    int addCalls = 0;
    int uiUpdateCalls = 0;

    const Image* inputFull = nullptr;
    const Image* mapFull = nullptr;
    Image inputLayer; // at the current downsample, in the render's format
    // An input handed over to keep; at full resolution it is inputLayer itself.
    Image keptInput;
    Image mapLayer;
    bool haveInputLayer = false;
    bool haveMapLayer = false;
    PF_RationalScale preparedX{0, 0}, preparedY{0, 0}, preparedPar{0, 0};
    PF_PixelFormat reportFormat = 0;
    // Premiere hands checked-out frames in the render's format only when the
    // module asked through the utility suite.
    bool matchFormats = false;
    bool preparedMatch = false;

    // Smart render state
    bool havePreRender = false;
    bool reportRefSize = true; // for the running pre-render
    PF_RenderRequest request{};
    PF_PreRenderOutput preOut{};
    struct Checkout {
        PF_ParamIndex index;
        PF_LRect rect;
    };
    std::map<A_long, Checkout> checkouts;
    std::map<A_long, PF_EffectWorld> pixelViews;
    Image output;
    const void* outputData = nullptr;

    // After Effects' GPU device and the GPU worlds of the running smart render.
    GpuDevice* gpuDevice = nullptr;
    PF_GPU_Framework gpuFramework = PF_GPU_Framework_OPENCL;
    const void* gpuData = nullptr;
    bool gpuRender = false;
    struct GpuWorld {
        PF_EffectWorld def{};
        cl_mem mem = nullptr;
        std::size_t bytes = 0;
        bool effectOwned = false;
    };
    std::vector<std::unique_ptr<GpuWorld>> gpuWorlds;
    GpuWorld* gpuOutput = nullptr;

    // What the running command holds, audited when it returns (checks.cpp).
    std::map<std::string, int> suitesHeld;
    std::map<A_long, int> pixelsHeld; // layer check-outs that handed a world
    // Handles made during this instance's commands and not yet disposed.
    int LiveHandles() const;
    int nextPad = 0;

    Impl(Module& m, HostApp a);
    ~Impl(); // frees the handles the module left

    // -- strictness (checks.cpp) ----------------------------------------------
    static constexpr unsigned char kPadFill = 0xA5;
    void Report(const std::string& what);
    // Ends a command: whatever it still holds is reported and released.
    void AuditCommand(PF_Cmd cmd);
    // A world as the host hands it over: rows padded, by a different amount
    // for each world, with a fill the module must not write.
    Image HostWorld(const Image& image);
    Image BlankWorld(PF_PixelFormat format, int width, int height); // cleared pixels
    int NextPad();
    void RefillPadding(Image& world); // the padding bytes set to the fill again
    void CheckPadding(Image& world, const char* what, PF_Cmd cmd);
    bool Chance(int oneIn);

    // -- the running command (instance.cpp) ---------------------------------
    static thread_local Impl* tCurrent;

    struct Current {
        Impl* previous;
        explicit Current(Impl* self) : previous(tCurrent) { tCurrent = self; }
        ~Current() { tCurrent = previous; }
        Current(const Current&) = delete;
        Current& operator=(const Current&) = delete;
    };

    static Impl* From(PF_ProgPtr ref) { return static_cast<Impl*>(ref); }

    PF_Err Send(PF_Cmd cmd, PF_ParamList list, PF_LayerDef* outputWorld, void* extra);
    PF_Err SendWithParams(PF_Cmd cmd, void* extra, PF_LayerDef* outputWorld);
    static PF_Err RegisterUi(PF_ProgPtr ref, PF_CustomUIInfo* info);
    static int Sprintf(A_char* buffer, const A_char* format, ...);

    // -- layers (instance.cpp) ----------------------------------------------
    // Downsampling is redone only when the layers or the resolution changed.
    void PrepareLayers(bool force = false);
    PF_PixelFormat RenderFormat() const { return inputFull ? inputFull->format() : PF_PixelFormat_ARGB32; }
    // After Effects hands every layer at the render's depth; Premiere the map
    // in its own format unless asked otherwise.
    PF_PixelFormat MapFormat() const
    {
        return app == HostApp::Premiere && !matchFormats && mapFull ? mapFull->format() : RenderFormat();
    }
    bool WorldFormat(const PF_EffectWorld* world, PF_PixelFormat* format) const;

    // -- parameter values (params.cpp) --------------------------------------
    PF_ParamDef ValueAt(int index) const;

    // The parameter list of a command: copies of the current values.
    struct List {
        std::vector<PF_ParamDef> defs;
        std::vector<PF_ParamDef*> ptrs;
    };
    void MakeList(List& l) const;
    // Values the effect changed during a command become the stored values.
    void TakeOver(const List& l);

    static PF_Err CheckoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long what_time, A_long time_step,
                                A_u_long time_scale, PF_ParamDef* param);
    static PF_Err CheckinParam(PF_ProgPtr ref, PF_ParamDef* param);
    static PF_Err AddParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDef* def);

    // -- smart render (smart_render.cpp) ------------------------------------
    void DisposePreRender();
    // The requests of a whole-frame render: the layer, or random tiles of it.
    std::vector<PF_LRect> Tiles(int width, int height);
    static PF_Err CheckoutLayer(PF_ProgPtr ref, PF_ParamIndex index, A_long checkout_id,
                                const PF_RenderRequest* request, A_long what_time, A_long time_step,
                                A_u_long time_scale, PF_CheckoutResult* result);
    static PF_Err CheckoutLayerPixels(PF_ProgPtr ref, A_long checkout_id, PF_EffectWorld** pixels);
    static PF_Err CheckinLayerPixels(PF_ProgPtr ref, A_long checkout_id);
    static PF_Err CheckoutOutput(PF_ProgPtr ref, PF_EffectWorld** world);

    // -- GPU worlds (gpu_worlds.cpp) ----------------------------------------
    // Float BGRA, premultiplied, on the device. Rows carry a gap, as pitched
    // device allocations do, so a pitch taken for the width shows. A world not
    // cleared holds NaNs, like recycled memory no effect may read unwritten.
    GpuWorld* NewGpuWorld(int width, int height, PF_RationalScale par, bool clear, bool effectOwned);
    GpuWorld* FindGpuWorld(const PF_EffectWorld* def);
    void FreeGpuWorld(const GpuWorld* world);
    void FreeGpuWorlds();
    // The checked-out part of a layer as a GPU world at the same place.
    GpuWorld* UploadView(const Image& layer, const PF_EffectWorld& view);
    // The output GPU world read back into an image of format.
    bool DownloadOutput(PF_PixelFormat format, Image* image);

    static PF_Err GetDeviceCount(PF_ProgPtr ref, A_u_long* count);
    static PF_Err GetDeviceInfo(PF_ProgPtr ref, A_u_long index, PF_GPUDeviceInfo* info);
    static PF_Err CreateGpuWorld(PF_ProgPtr ref, A_u_long index, A_long width, A_long height,
                                 PF_RationalScale par, PF_Field field, PF_PixelFormat format, A_Boolean clear,
                                 PF_EffectWorld** world);
    static PF_Err DisposeGpuWorld(PF_ProgPtr ref, PF_EffectWorld* world);
    static PF_Err GetGpuWorldData(PF_ProgPtr ref, PF_EffectWorld* world, void** data);
    static PF_Err GetGpuWorldSize(PF_ProgPtr ref, PF_EffectWorld* world, size_t* bytes);

    // -- the other suites (suites.cpp) --------------------------------------
    static PF_Err IterateGeneric(A_long iterations, void* refcon, PF_IterateGenericFn fn);
    static PF_Err UpdateParamUI(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef* def);
    static PF_Err ClearFormats(PF_ProgPtr ref);
    static PF_Err AddFormat(PF_ProgPtr ref, PF_PixelFormat format);
    static PF_Err GetPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format);
    static PF_Err WantsMatchingFormats(PF_ProgPtr ref);
    static PF_Handle NewHandle(A_u_longlong size);
    static void DisposeHandle(PF_Handle handle);

    static PF_Err GetKeyframeCount(PF_ProgPtr ref, PF_ParamIndex index, A_long* count);

    static const PF_GPUDeviceSuite1 kGpuDevice;
    static const PF_HandleSuite2 kHandle;
    static const PF_Iterate8Suite2 kIterate;
    static const PF_ParamUtilsSuite3 kParamUtils;
    static const PF_PixelFormatSuite1 kPixelFormat;
    static const PF_UtilitySuite4 kUtility;
    static const PF_WorldSuite2 kWorld;

    static SPErr AcquireSuite(const char* name, A_long version, const void** suite);
    static SPErr ReleaseSuite(const char* name, A_long version);
};

// Shared by the pieces of the instance.
PF_LRect Intersect(const PF_LRect& a, const PF_LRect& b);
double Ratio(PF_RationalScale r);
A_short BitDepth(PF_PixelFormat format);

} // namespace prismatte::host
