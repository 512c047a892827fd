// The Premiere GPU filter: Premiere's GPU renderer enters through
// xGPUFilterEntry, makes one PrismatteGPU per filter instance and asks it for
// frames. Instances on one device share one engine from a process-wide cache,
// built by the first instance on the device. Shutdown empties the cache; an
// engine an instance still holds goes with that instance, and the instance
// renders nothing more.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "effect/params.h"
#include "gpu/engine.h"
#include "gpu/premiere_filter.h"
#include "gpu/premiere_params.h"
#include "look/look.h"

// extern "C" with default visibility lets the host find xGPUFilterEntry by its unmangled name,
// even when the library's other symbols are hidden.
#define PRISMATTE_EXPORT extern "C" __attribute__((visibility("default")))

namespace prismatte {
namespace {

using EngineRef = std::shared_ptr<gpu::Engine>;

// Releasing OpenCL objects during process exit races the implementation's
// own teardown: once the cache goes at exit, engines not shut down are left.
std::atomic<bool> sExiting{false};

// This is the deleter of every shared engine. Once exit has begun, it skips the release and leaves
// the engine to process teardown.
void ReleaseEngine(gpu::Engine* engine)
{
    if (!sExiting.load())
        gpu::DeleteEngine(engine);
}

struct EngineCache {
    std::vector<EngineRef> slots; // by Premiere's device index; null: none yet
    // The destructor body runs before the slots member is destroyed. sExiting is therefore already
    // set when the cached references drop, so engines still cached at exit are not deleted.
    ~EngineCache() { sExiting = true; }
};

EngineCache sEngines;
// This lock guards the slots both while instances build or take engines and during shutdown's
// reset.
std::mutex sEnginesLock;
// Counts shutdowns: an instance made before the last one renders nothing.
std::atomic<uint64_t> sGeneration{0};

// CUDA and DirectX get codes that NewEngine does not build, so instances on those devices fail
// when their engine is built. An unknown framework maps to none, which Initialize refuses at once.
int32_t EngineFramework(csSDK_int32 premiere)
{
    switch (premiere) {
    case kPrGPUDeviceFramework_CUDA:
        return gpu::kFrameworkCUDA;
    case kPrGPUDeviceFramework_OpenCL:
        return gpu::kFrameworkOpenCL;
    case kPrGPUDeviceFramework_Metal:
        return gpu::kFrameworkMetal;
    case kPrGPUDeviceFramework_DirectX:
        return gpu::kFrameworkDirectX;
    default:
        return gpu::kFrameworkNone;
    }
}

// Only the 32-bit float BGRA format counts as float. Any other format is taken as 8 bytes per
// pixel and converted as half.
bool IsFloat(PrPixelFormat format) { return format == PrPixelFormat_GPU_BGRA_4444_32f; }

class PrismatteGPU : public PrGPUFilterBase {
public:
    prSuiteError Initialize(PrGPUFilterInstance* instance) override
    {
        // The base result is ignored because it always returns no error. What matters here is the
        // device description it fetched.
        PrGPUFilterBase::Initialize(instance);
        if (!mDeviceInfo.outMeetsMinimumRequirementsForAcceleration)
            return suiteError_Fail;
        if (DebugFlag("no-gpu"))
            return suiteError_Fail;
        device_.framework = EngineFramework(mDeviceInfo.outDeviceFramework);
        if (device_.framework == gpu::kFrameworkNone)
            return suiteError_Fail;
        device_.device = mDeviceInfo.outDeviceHandle;
        device_.context = mDeviceInfo.outContextHandle;
        device_.queue = mDeviceInfo.outCommandQueueHandle;
        try {
            // The build runs under the lock: one engine per device, however
            // many instances arrive at once.
            std::lock_guard<std::mutex> hold(sEnginesLock);
            std::vector<EngineRef>& slots = sEngines.slots;
            // The vector grows to reach the device index; for example, index 2 on an empty vector
            // gives size 3, with slots 0 and 1 null. If the resize throws, the exception is caught
            // below.
            if (slots.size() <= mDeviceIndex)
                slots.resize(static_cast<std::size_t>(mDeviceIndex) + 1);
            // A failed build leaves the slot null, so the next instance on that device tries
            // again.
            if (!slots[mDeviceIndex]) {
                if (gpu::Engine* built = gpu::NewEngine(device_))
                    slots[mDeviceIndex] = EngineRef(built, ReleaseEngine);
            }
            engine_ = slots[mDeviceIndex];
            // The generation is read under the same lock that shutdown holds while it increments
            // it. An instance that took an engine before a shutdown therefore keeps the old
            // number, and its renders are refused.
            generation_ = sGeneration.load();
        } catch (const std::bad_alloc&) {
            return suiteError_Fail; // the deleter has already released a new engine
        }
        if (!engine_)
            return suiteError_Fail;
        instance->outIsRealtime = 1;
        return suiteError_NoError;
    }

    prSuiteError GetFrameDependencies(const PrGPUFilterRenderParams* params, csSDK_int32*,
                                      PrGPUFilterFrameDependency* dependency) override
    {
        int track = premiere::MapLayerTrack(Reader(params->inClipTime));
        // A track of zero or less means no map layer. The result is then the same as the base
        // default, so no extra frame is requested.
        if (track <= 0)
            return suiteError_NotImplemented;
        dependency->outDependencyType = PrGPUDependency_InputFrame;
        dependency->outTrackID = track;
        dependency->outSequenceTime = params->inSequenceTime;
        return suiteError_NoError;
    }

    prSuiteError Render(const PrGPUFilterRenderParams* params, const PPixHand* frames, csSDK_size_t count,
                        PPixHand* outFrame) override;

private:
    premiere::ParamReader Reader(PrTime time) const { return {mVideoSegmentSuite, mNodeID, time}; }

    // A frame's device memory and its pitch in pixels of its format.
    bool Buffer(PPixHand frame, gpu::Buffer& buffer, int& pitch) const
    {
        buffer = gpu::Buffer{};
        PrPixelFormat format = PrPixelFormat_Invalid;
        csSDK_int32 rowBytes = 0;
        mPPixSuite->GetPixelFormat(frame, &format);
        mPPixSuite->GetRowBytes(frame, &rowBytes);
        void* mem = nullptr;
        csSDK_size_t size = 0;
        mGPUDeviceSuite->GetGPUPPixData(frame, &mem);
        mGPUDeviceSuite->GetGPUPPixSize(frame, &size);
        buffer.mem = mem;
        buffer.size = size;
        // The pitch is rowBytes over bytes per pixel: 16 for four 32-bit floats, 8 otherwise. For
        // example, a float row of 30720 bytes gives 1920. The suite calls' results are not
        // checked; only missing memory fails.
        pitch = rowBytes / (IsFloat(format) ? 16 : 8);
        return buffer.mem != nullptr;
    }

    void LogFrame(const PrGPUFilterRenderParams* params, PrPixelFormat format, int width, int height, float dsx,
                  float dsy, float par) const;

    gpu::Device device_;
    EngineRef engine_;        // shared with the cache and the device's other instances
    uint64_t generation_ = 0; // of the module's start when the engine was taken
    bool frameLogged_ = false;
    bool outputLogged_ = false;
};

void PrismatteGPU::LogFrame(const PrGPUFilterRenderParams* params, PrPixelFormat format, int width, int height,
                            float dsx, float dsy, float par) const
{
    DebugLog("premiere gpu: framework %d device %u format %08x frame %dx%d render %ux%u ds %g,%g (raw %g,%g) "
             "par %g clip %lld seq %lld",
             device_.framework, mDeviceIndex, format, width, height, params->inRenderWidth, params->inRenderHeight,
             dsx, dsy, params->inDownsampleFactorX, params->inDownsampleFactorY, par,
             static_cast<long long>(params->inClipTime), static_cast<long long>(params->inSequenceTime));
    premiere::ParamReader reader = Reader(params->inClipTime);
    // Parameters 1 to kParamCount - 1 are read at index n - 1. Each one's raw bytes are copied
    // into an int, a float and a double, because the type varies and memcpy avoids reading one
    // type through another.
    for (int n = 1; n < kParamCount; ++n) {
        PrParam p = reader.Get(n - 1);
        long long asInt = 0;
        float asFloat = 0;
        double asDouble = 0;
        std::memcpy(&asInt, p.mBytes, sizeof asInt);
        std::memcpy(&asFloat, p.mBytes, sizeof asFloat);
        std::memcpy(&asDouble, p.mBytes, sizeof asDouble);
        DebugLog("  param %2d type %d  int %lld  f32 %g  f64 %g  point %g,%g", n, p.mType, asInt, asFloat,
                 asDouble, p.mPoint.x, p.mPoint.y);
    }
}

prSuiteError PrismatteGPU::Render(const PrGPUFilterRenderParams* params, const PPixHand* frames,
                                  csSDK_size_t count, PPixHand* outFrame)
{
    if (count == 0 || !frames || !frames[0] || !outFrame || !engine_)
        return suiteError_Fail;
    if (generation_ != sGeneration.load())
        return suiteError_Fail; // the module was shut down since this instance was made
    PPixHand input = frames[0];
    PPixHand mapFrame = nullptr;
    // The map frame is taken only when the host passed a second frame and the map layer is set.
    // Otherwise the render runs with no map.
    if (count >= 2 && premiere::MapLayerSet(Reader(params->inClipTime)))
        mapFrame = frames[1];

    PrPixelFormat format = PrPixelFormat_Invalid;
    prRect bounds{};
    csSDK_uint32 parNum = 1, parDen = 1;
    PrFieldType fields = prFieldsNone;
    mPPixSuite->GetPixelFormat(input, &format);
    mPPixSuite->GetBounds(input, &bounds);
    mPPixSuite->GetPixelAspectRatio(input, &parNum, &parDen);
    mPPix2Suite->GetFieldOrder(input, &fields);
    const int width = bounds.right - bounds.left;
    const int height = bounds.bottom - bounds.top;
    if (width < 1 || height < 1)
        return suiteError_Fail;

    const float dsx = premiere::DownsampleFactor(params->inDownsampleFactorX);
    const float dsy = premiere::DownsampleFactor(params->inDownsampleFactorY);
    // A zero denominator falls back to square pixels. For example, 4/3 gives 1.333.
    const float par = parDen ? static_cast<float>(parNum) / static_cast<float>(parDen) : 1.0f;
    // This is the size at full resolution. For example, a 960-pixel frame with a factor of 0.5
    // gives 1920.
    const float fullW = static_cast<float>(width) / dsx;
    const float fullH = static_cast<float>(height) / dsy;
    Controls c = premiere::ReadControls(Reader(params->inClipTime), fullW, fullH);

    const bool logging = !DebugLogPath().empty();
    if (logging && !frameLogged_) {
        frameLogged_ = true;
        LogFrame(params, format, width, height, dsx, dsy, par);
    }

    // The tick count is divided in double before narrowing, so long clip times keep their
    // precision.
    const float seconds = static_cast<float>(static_cast<double>(params->inClipTime) / kPrTicksPerSecond);
    // The frame diagonal is the last argument; for example, 1920 x 1080 gives about 2203.
    ApplyWiggle(c, c.wiggleAmount, c.wiggleSpeed, c.wiggleSeed, seconds, std::sqrt(fullW * fullW + fullH * fullH));
    KParams p;
    // Zeroing first means every field not set below is 0.
    std::memset(&p, 0, sizeof p);
    SetLook(p, c, 0.0f, 0.0f, fullW, fullH, par, std::max(dsx, dsy));
    // sx and kx are reciprocals, as are sy and ky. For example, dsx 0.5 with par 2 gives sx 0.25
    // and kx 4.
    p.sx = dsx / par;
    p.sy = dsy;
    p.kx = par / dsx;
    p.ky = 1.0f / dsy;
    p.repeat = c.repeatEdges ? 1 : 0;
    p.minX = p.minY = 0.0f;
    // These are the last pixel indices; for example, width 1920 gives maxX 1919.
    p.maxX = static_cast<float>(width - 1);
    p.maxY = static_cast<float>(height - 1);
    p.mapInvert = c.invertMap ? 1 : 0;

    // Premiere's output frame is used when it matches the input; otherwise a
    // new one is made.
    const PPixHand given = *outFrame;
    bool inPlace = false;
    if (given) {
        PrPixelFormat outFormat = PrPixelFormat_Invalid;
        prRect outBounds{};
        mPPixSuite->GetPixelFormat(given, &outFormat);
        mPPixSuite->GetBounds(given, &outBounds);
        // The given frame is written directly only when it matches the input's format and size
        // exactly. Otherwise a new frame replaces it.
        inPlace = outFormat == format && outBounds.right - outBounds.left == width &&
                  outBounds.bottom - outBounds.top == height;
    }
    if (logging && !outputLogged_) {
        outputLogged_ = true;
        csSDK_int32 ox = 0, oy = 0;
        mPPix2Suite->GetOrigin(input, &ox, &oy);
        DebugLog("premiere gpu: out frame %s%s, %s, input origin %d,%d", given ? "given" : "none",
                 given && given == input ? " (the input)" : "", inPlace ? "in place" : "new frame", ox, oy);
    }

    // At most four scratch frames: reserved now, so keeping one never throws.
    std::vector<PPixHand> scratch;
    try {
        scratch.reserve(4);
    } catch (const std::bad_alloc&) {
        return suiteError_Fail;
    }
    // Every exit from here disposes every scratch frame, on success or failure. The output frame
    // is never in scratch, so it survives.
    auto finish = [&](bool ok) {
        for (PPixHand f : scratch)
            mPPixSuite->Dispose(f);
        return ok ? suiteError_NoError : suiteError_Fail;
    };
    if (!inPlace) {
        *outFrame = nullptr;
        prSuiteError err = mGPUDeviceSuite->CreateGPUPPix(mDeviceIndex, format, width, height,
                                                          static_cast<csSDK_int32>(parNum),
                                                          static_cast<csSDK_int32>(parDen), fields, outFrame);
        if (err < 0 || !*outFrame)
            return finish(false);
    }
    // Scratch frames are always 32-bit float BGRA, whatever the input format. There are at most
    // four creates (source, result, glow and map), so push_back stays within the reserve.
    auto create = [&](int w, int h, PPixHand& frame) {
        frame = nullptr;
        prSuiteError err =
            mGPUDeviceSuite->CreateGPUPPix(mDeviceIndex, PrPixelFormat_GPU_BGRA_4444_32f, w, h,
                                           static_cast<csSDK_int32>(parNum), static_cast<csSDK_int32>(parDen),
                                           fields, &frame);
        if (err < 0 || !frame)
            return false;
        scratch.push_back(frame);
        return true;
    };
    PPixHand source = nullptr, result = nullptr, glow = nullptr, mapScratch = nullptr;
    if (!create(width, height, source) || !create(width, height, result))
        return finish(false);
    // The glow frame is made only for a positive glow, and the map scratch only for non-empty map
    // bounds.
    if (p.glow > 0.0f && !create(width, height, glow))
        return finish(false);
    int mapW = 0, mapH = 0;
    if (mapFrame) {
        prRect mapBounds{};
        mPPixSuite->GetBounds(mapFrame, &mapBounds);
        mapW = mapBounds.right - mapBounds.left;
        mapH = mapBounds.bottom - mapBounds.top;
        if (mapW >= 1 && mapH >= 1 && !create(mapW, mapH, mapScratch))
            return finish(false);
    }

    gpu::Buffer inBuf, outBuf, srcBuf, dstBuf, tmpBuf;
    int inPitch = 0, outPitch = 0, srcPitch = 0, dstPitch = 0, tmpPitch = 0;
    // Without glow, tmpBuf stays empty, so the engine's glow passes do not run.
    if (!Buffer(input, inBuf, inPitch) || !Buffer(*outFrame, outBuf, outPitch) ||
        !Buffer(source, srcBuf, srcPitch) || !Buffer(result, dstBuf, dstPitch) ||
        (glow && !Buffer(glow, tmpBuf, tmpPitch)))
        return finish(false);

    // inHalf is 1 for every non-float format.
    const int inHalf = IsFloat(format) ? 0 : 1;
    ConvertParams toSource{inPitch, srcPitch, width, height, inHalf, 0, 1, 0};
    if (!gpu::Convert(*engine_, device_, inBuf, srcBuf, toSource))
        return finish(false);

    gpu::Buffer mapBuf;
    int mapPitch = 0;
    // The map is also converted into float scratch, at its own size, which may differ from the
    // frame's.
    if (mapFrame && mapScratch) {
        gpu::Buffer mapIn;
        int mapInPitch = 0;
        PrPixelFormat mapFormat = PrPixelFormat_Invalid;
        mPPixSuite->GetPixelFormat(mapFrame, &mapFormat);
        if (!Buffer(mapFrame, mapIn, mapInPitch) || !Buffer(mapScratch, mapBuf, mapPitch))
            return finish(false);
        ConvertParams toMap{mapInPitch, mapPitch, mapW, mapH, IsFloat(mapFormat) ? 0 : 1, 0, 1, 0};
        if (!gpu::Convert(*engine_, device_, mapIn, mapBuf, toMap))
            return finish(false);
    }

    p.srcPitch = srcPitch;
    p.srcW = width;
    p.srcH = height;
    p.dstPitch = dstPitch;
    p.dstW = width;
    p.dstH = height;
    p.srcOx = p.srcOy = p.dstOx = p.dstOy = 0;
    p.tmpPitch = glow ? tmpPitch : 0;
    // glow is null only when p.glow was not positive, so this sets a negative strength to 0.
    if (!glow)
        p.glow = 0.0f;
    if (mapScratch) {
        // A channel of 2 selects mode 2, and any other channel mode 1; mode 0 means no map.
        p.mapMode = c.mapChannel == 2 ? 2 : 1;
        p.mapPitch = mapPitch;
        p.mapW = mapW;
        p.mapH = mapH;
        // The map is stretched to the frame; for example, a 960-wide map on a 1920-wide frame
        // gives 0.5.
        p.mapScaleX = static_cast<float>(mapW) / static_cast<float>(width);
        p.mapScaleY = static_cast<float>(mapH) / static_cast<float>(height);
        p.mapOffX = p.mapOffY = 0.0f;
    } else {
        p.mapMode = 0;
    }

    // With no map, src fills the map slot, so the kernel is always bound to a real buffer while
    // mapMode is 0.
    if (!gpu::Render(*engine_, device_, srcBuf, mapScratch ? mapBuf : srcBuf, dstBuf, tmpBuf, p))
        return finish(false);
    // The flags are the reverse of toSource: inHalf moves from the fifth field to the sixth, and
    // the last two fields swap.
    ConvertParams toOutput{dstPitch, outPitch, width, height, 0, inHalf, 0, 1};
    // The conversion's result is passed into finish, which disposes the scratch frames before
    // returning.
    return finish(gpu::Convert(*engine_, device_, dstBuf, outBuf, toOutput));
}

} // namespace
} // namespace prismatte

PRISMATTE_EXPORT prSuiteError xGPUFilterEntry(csSDK_uint32, csSDK_int32* ioIndex, csSDK_int32 inStartup,
                                              piSuitesPtr, PrGPUFilter* outFilter, PrGPUFilterInfo* outFilterInfo)
{
    using namespace prismatte;
    if (inStartup) {
        if (!ioIndex || !outFilter || !outFilterInfo)
            return suiteError_InvalidParms;
        // The table is filled before the index is checked, so a refused index still leaves a
        // filled table.
        PrGPUFilterModule<PrismatteGPU>::Fill(outFilter);
        if (*ioIndex > 0)
            return suiteError_InvalidParms;
        // A negative index is raised by one; for example, -1 becomes 0.
        if (*ioIndex < 0)
            *ioIndex += 1;
        std::memset(outFilterInfo, 0, sizeof *outFilterInfo);
        outFilterInfo->outInterfaceVersion = 2;
        return suiteError_NoError;
    }
    // This is shutdown. The generation is bumped and every slot is reset under the cache lock. The
    // slots stay as nulls, so the next Initialize builds afresh.
    std::lock_guard<std::mutex> hold(sEnginesLock);
    sGeneration.fetch_add(1);
    for (EngineRef& engine : sEngines.slots)
        engine.reset(); // deleted here unless an instance still holds it
    return suiteError_NoError;
}
