// Premiere Pro's GPU renderer, as our host drives it: it starts the module's
// GPU filter through xGPUFilterEntry, lists its OpenCL devices, creates filter
// instances bound to effect instances (whose parameter store answers the
// filter's parameter queries in Premiere's conventions), hands frames over as
// PPix in OpenCL buffers, float or half, and shuts the filter down.
//
// One PremiereGpu at a time per process (the suites it serves are plain
// functions), and it must not outlive the Module. Filters may render on
// several threads at once, each filter on one thread at a time.
#pragma once

#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/gpu_device.h"
#include "host/host.h"
#include "hostapi/premiere_gpu_api.h"

namespace prismatte::host {

// A device in Premiere's list, by its index there.
struct PremiereDevice {
    GpuDevice* gpu = nullptr; // may be null for a device the filter must refuse
    csSDK_int32 framework = kPrGPUDeviceFramework_OpenCL;
    bool meetsMinimum = true;
};

class PremiereGpuFilter;

class PremiereGpu {
public:
    // Resolves xGPUFilterEntry in the loaded module and starts the filter
    // with index 0. Null with *error set when either fails.
    static std::unique_ptr<PremiereGpu> Start(Module& module, std::vector<PremiereDevice> devices,
                                              std::string* error);
    // The same with the entry function found elsewhere (a filter linked into
    // the test itself, whose engines the test can watch).
    static std::unique_ptr<PremiereGpu> Start(xGPUFilterEntryFn entry, std::vector<PremiereDevice> devices,
                                              std::string* error);
    // Shuts the filter down unless Shutdown() already did.
    ~PremiereGpu();
    PremiereGpu(const PremiereGpu&) = delete;
    PremiereGpu& operator=(const PremiereGpu&) = delete;

    // The entry itself, for tests of its rules.
    prSuiteError Entry(csSDK_int32* index, bool startup, PrGPUFilter* table, PrGPUFilterInfo* info);
    prSuiteError Shutdown();

    const PrGPUFilter& Table() const { return table_; }
    const PrGPUFilterInfo& Info() const { return info_; }
    const std::vector<PremiereDevice>& Devices() const { return devices_; }
    // PPix frames made through the suites and not yet disposed of.
    int LiveFrames() const { return liveFrames_.load(); }

private:
    friend class PremiereGpuFilter;
    friend struct PremiereSuites;
    PremiereGpu() = default;

    xGPUFilterEntryFn entry_ = nullptr;
    PrSuiteTable suites_{};
    PrGPUFilter table_{};
    PrGPUFilterInfo info_{};
    std::vector<PremiereDevice> devices_;
    bool running_ = false;
    std::atomic<int> liveFrames_{0};
    std::mutex nodesLock_;
    std::map<csSDK_int32, PremiereGpuFilter*> nodes_;
    csSDK_int32 nextNode_ = 1;
};

// How one frame is handed to the filter.
struct PremiereFrameSetup {
    GpuFormat format = GpuFormat::Float32;
    enum class Output { None, Separate, Input, OtherSize } output = Output::None;
    bool mapFrame = true; // hand the map over when the filter asks for it
    // The downsample factors as the host states them; NaN: the instance's
    // resolution as a fraction (0.5 for half).
    float rawDownsampleX = std::numeric_limits<float>::quiet_NaN();
    float rawDownsampleY = std::numeric_limits<float>::quiet_NaN();
};

// What the filter asked of the host, for tests.
struct PremiereFilterLog {
    std::vector<csSDK_int32> paramQueries; // Premiere indices, in order
    int dependencyQueries = 0;
    int framesHandedIn = 0;     // input frames in the last render
    bool outputReplaced = false; // the last render made a new output frame
};

// One filter instance for one effect instance on one device.
class PremiereGpuFilter {
public:
    // The effect instance holds the parameters and must outlive the filter.
    PremiereGpuFilter(PremiereGpu& gpu, Instance& effect, csSDK_uint32 deviceIndex);
    ~PremiereGpuFilter(); // disposes of the filter instance if it was made
    PremiereGpuFilter(const PremiereGpuFilter&) = delete;
    PremiereGpuFilter& operator=(const PremiereGpuFilter&) = delete;

    prSuiteError Create();
    prSuiteError Dispose();
    bool created() const { return record_.ioPrivatePluginData != nullptr; }
    const PrGPUFilterInstance& Record() const { return record_; }

    // Renders the full-resolution input (and map, or null) as the layers of
    // the effect instance, at its time, resolution and pixel aspect. The
    // output is straight float BGRA (PrPixelFormat_BGRA_4444_32f) at the
    // downsampled size. The instance holds no layers afterwards.
    prSuiteError Render(const Image& input, const Image* map, const PremiereFrameSetup& setup, Image* output);

    // Answers a parameter with this value instead of the stored one.
    void Override(csSDK_int32 premiereIndex, const PrParam& value) { overrides_[premiereIndex] = value; }
    PremiereFilterLog& Log() { return log_; }

private:
    friend struct PremiereSuites;
    PrParam Param(csSDK_int32 index, PrTime time);

    PremiereGpu& gpu_;
    Instance& effect_;
    PrGPUFilterInstance record_{};
    std::map<csSDK_int32, PrParam> overrides_;
    PremiereFilterLog log_;
    int fullWidth_ = 0, fullHeight_ = 0; // of the layer being rendered
};

} // namespace prismatte::host
