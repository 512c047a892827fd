/*
 * Emulates Premiere's GPU filter host over OpenCL buffers for the module's xGPUFilterEntry.
 * PremiereGpu starts the filter with a table of suites whose static functions reach the renderer
 * through one global pointer, which is why only one renderer may run at a time. Each
 * PremiereGpuFilter registers under a node id, so the video-segment suite's GetParam can answer
 * from the wrapped instance's parameters converted to Premiere types. Render uploads the input
 * and, when asked for, the map layer into padded GPU frames, queries dependencies, runs the
 * filter, reads the result back as 32-bit float BGRA, and disposes of every frame the host owns on
 * any return.
 */
#include "host/premiere_gpu_host.h"

#include <cmath>
#include <cstring>
#include <dlfcn.h>

// A Premiere pixel buffer of this host: an OpenCL buffer of pitched rows.
struct PrPPix {
    // The device whose Allocate made mem; Dispose frees the buffer through it.
    prismatte::host::GpuDevice* gpu;
    cl_mem mem;
    // The full buffer size, rowBytes * height.
    std::size_t bytes;
    PrPixelFormat format;
    // rowBytes is the padded pitch: always a multiple of kRowAlign, and at least 64 bytes past
    // width * pixel size.
    int width, height, rowBytes;
    csSDK_uint32 parNum, parDen;
    PrFieldType fields;
};

namespace prismatte::host {
namespace {

// The suite functions take no renderer argument, so they find the running renderer here; null when
// none runs.
std::atomic<PremiereGpu*> gActive{nullptr};

// Every row pitch is rounded up to a multiple of this.
constexpr std::size_t kRowAlign = 256; // bytes

// Only the 32f GPU format counts as float; any other format is treated as 16-bit half.
bool IsFloat(PrPixelFormat format) { return format == PrPixelFormat_GPU_BGRA_4444_32f; }
GpuFormat FormatOf(PrPixelFormat format) { return IsFloat(format) ? GpuFormat::Float32 : GpuFormat::Half16; }
PrPixelFormat PremiereFormat(GpuFormat format)
{
    return format == GpuFormat::Float32 ? PrPixelFormat_GPU_BGRA_4444_32f : PrPixelFormat_GPU_BGRA_4444_16f;
}

// Converts instance time to Premiere ticks as time / scale seconds times kPrTicksPerSecond,
// rounded, with a zero scale counted as 1: time 12 at scale 24 gives half of kPrTicksPerSecond.
PrTime Ticks(A_long time, A_u_long scale)
{
    return static_cast<PrTime>(
        std::llround(static_cast<long double>(time) * kPrTicksPerSecond / static_cast<long double>(scale ? scale : 1)));
}

// A layer as the host holds it, as straight BGRA floats in dense rows.
std::vector<float> StraightBgra(const PF_LayerDef& layer, PF_PixelFormat format)
{
    // The copy goes row by row, because the layer's rowbytes may include padding that the dense
    // Image lacks.
    Image copy(format, layer.width, layer.height);
    std::size_t rowBytes = static_cast<std::size_t>(layer.width) * PixelBytes(format);
    for (int y = 0; y < layer.height; ++y)
        std::memcpy(copy.Row(y), static_cast<const unsigned char*>(layer.data) + static_cast<std::ptrdiff_t>(y) * layer.rowbytes,
                    rowBytes);
    std::vector<float> rgba = ImageToRgba(copy, false);
    // Swapping elements 0 and 2 of each four-float pixel turns RGBA order into BGRA.
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
        std::swap(rgba[i], rgba[i + 2]);
    return rgba;
}

PrParam Tagged(csSDK_int32 type)
{
    PrParam p;
    std::memset(&p, 0, sizeof p);
    p.mType = type;
    return p;
}

} // namespace

// The suites Premiere offers the filter, as plain functions over the active
// renderer.
struct PremiereSuites {
    static PremiereGpu* Active() { return gActive.load(); }

    // Null when no renderer runs or when the index is past the device list.
    static const PremiereDevice* Device(csSDK_uint32 index)
    {
        PremiereGpu* gpu = Active();
        if (!gpu || index >= gpu->devices_.size())
            return nullptr;
        return &gpu->devices_[index];
    }

    static prSuiteError GetDeviceInfo(csSDK_uint32, csSDK_uint32 index, PrGPUDeviceInfo* info)
    {
        if (!info)
            return suiteError_InvalidParms;
        // info is zeroed before the lookup, so a failed lookup leaves no stale handles in it.
        std::memset(info, 0, sizeof *info);
        const PremiereDevice* d = Device(index);
        if (!d)
            return suiteError_InvalidParms;
        info->outDeviceFramework = d->framework;
        info->outMeetsMinimumRequirementsForAcceleration = d->meetsMinimum ? 1 : 0;
        // A device without an OpenCL object reports only its framework and the
        // minimum-requirements flag; its handles stay null.
        if (d->gpu) {
            info->outPlatformHandle = d->gpu->platform();
            info->outDeviceHandle = d->gpu->device();
            info->outContextHandle = d->gpu->context();
            info->outCommandQueueHandle = d->gpu->queue();
        }
        return suiteError_NoError;
    }

    static prSuiteError CreateGPUPPix(csSDK_uint32 index, PrPixelFormat format, csSDK_int32 width,
                                      csSDK_int32 height, csSDK_int32 parNum, csSDK_int32 parDen,
                                      PrFieldType fields, PPixHand* out)
    {
        if (!out)
            return suiteError_InvalidParms;
        *out = nullptr;
        const PremiereDevice* d = Device(index);
        if (!d || !d->gpu || width < 1 || height < 1)
            return suiteError_InvalidParms;
        // Bytes per pixel: four channels of 4-byte floats or of 2-byte halves.
        std::size_t pixel = IsFloat(format) ? 16 : 8;
        // Always a gap, different from frame to frame, so a pitch taken from the
        // width or from another frame shows.
        static std::atomic<unsigned> frames{0};
        // The gap cycles through 64, 320 and 576 across all frames of all devices. Width 100 at 16
        // bytes gives (1600 + 64 + 255) / 256 * 256 = 1792, then 2048, then 2304.
        std::size_t gap = 64 + kRowAlign * static_cast<std::size_t>(frames++ % 3);
        std::size_t rowBytes =
            (static_cast<std::size_t>(width) * pixel + gap + kRowAlign - 1) / kRowAlign * kRowAlign;
        std::size_t bytes = rowBytes * static_cast<std::size_t>(height);
        cl_mem mem = d->gpu->Allocate(bytes);
        if (!mem)
            return suiteError_Fail;
        // The buffer is cleared so padding and unwritten pixels read as zero.
        d->gpu->Clear(mem, bytes);
        *out = new PrPPix{d->gpu, mem, bytes, format, width, height, static_cast<int>(rowBytes),
                          static_cast<csSDK_uint32>(parNum), static_cast<csSDK_uint32>(parDen), fields};
        // Active() is non-null here because Device found a device through it. Dispose decrements
        // this count again.
        Active()->liveFrames_++;
        return suiteError_NoError;
    }

    static prSuiteError GetGPUPPixData(PPixHand f, void** data)
    {
        if (!f || !data)
            return suiteError_InvalidParms;
        *data = f->mem;
        return suiteError_NoError;
    }

    static prSuiteError GetGPUPPixSize(PPixHand f, csSDK_size_t* size)
    {
        if (!f || !size)
            return suiteError_InvalidParms;
        *size = f->bytes;
        return suiteError_NoError;
    }

    static prSuiteError Dispose(PPixHand f)
    {
        if (!f)
            return suiteError_InvalidParms;
        f->gpu->Free(f->mem);
        delete f;
        // The count only goes down while a renderer is active; a frame disposed after the renderer
        // is gone still frees its buffer.
        if (PremiereGpu* gpu = Active())
            gpu->liveFrames_--;
        return suiteError_NoError;
    }

    static prSuiteError GetBounds(PPixHand f, prRect* r)
    {
        if (!f || !r)
            return suiteError_InvalidParms;
        *r = prRect{0, 0, f->width, f->height};
        return suiteError_NoError;
    }

    static prSuiteError GetRowBytes(PPixHand f, csSDK_int32* rowBytes)
    {
        if (!f || !rowBytes)
            return suiteError_InvalidParms;
        *rowBytes = f->rowBytes;
        return suiteError_NoError;
    }

    static prSuiteError GetPixelAspectRatio(PPixHand f, csSDK_uint32* num, csSDK_uint32* den)
    {
        if (!f || !num || !den)
            return suiteError_InvalidParms;
        *num = f->parNum;
        *den = f->parDen;
        return suiteError_NoError;
    }

    static prSuiteError GetPixelFormat(PPixHand f, PrPixelFormat* format)
    {
        if (!f || !format)
            return suiteError_InvalidParms;
        *format = f->format;
        return suiteError_NoError;
    }

    static prSuiteError GetFieldOrder(PPixHand f, PrFieldType* fields)
    {
        if (!f || !fields)
            return suiteError_InvalidParms;
        *fields = f->fields;
        return suiteError_NoError;
    }

    static prSuiteError GetOrigin(PPixHand f, csSDK_int32* x, csSDK_int32* y)
    {
        if (!f || !x || !y)
            return suiteError_InvalidParms;
        *x = *y = 0;
        return suiteError_NoError;
    }

    static prSuiteError GetParam(csSDK_int32 node, csSDK_int32 index, PrTime time, PrParam* out)
    {
        if (!out)
            return suiteError_InvalidParms;
        PremiereGpu* gpu = Active();
        PremiereGpuFilter* filter = nullptr;
        // The node map is read under nodesLock_, because filters add and remove themselves from
        // other threads in their constructors and destructors.
        if (gpu) {
            std::lock_guard<std::mutex> hold(gpu->nodesLock_);
            auto it = gpu->nodes_.find(node);
            if (it != gpu->nodes_.end())
                filter = it->second;
        }
        if (!filter) {
            *out = Tagged(kPrParamType_None);
            return suiteError_InvalidParms;
        }
        *out = filter->Param(index, time);
        return suiteError_NoError;
    }

    static const PrSDKGPUDeviceSuite kDevice;
    static const PrSDKPPixSuite kPPix;
    static const PrSDKPPix2Suite kPPix2;
    static const PrSDKVideoSegmentSuite kVideoSegment;

    // The suites the filter uses; the others it keeps are not offered.
    static SPErr AcquireSuite(const char* name, A_long version, const void** suite)
    {
        *suite = nullptr;
        struct Entry {
            const char* name;
            A_long version;
            const void* suite;
        };
        // A suite is handed out only on an exact name and version match; anything else leaves
        // *suite null and returns 1.
        const Entry table[] = {
            {kPrSDKGPUDeviceSuite, kPrSDKGPUDeviceSuiteVersion, &kDevice},
            {kPrSDKPPixSuite, kPrSDKPPixSuiteVersion, &kPPix},
            {kPrSDKPPix2Suite, kPrSDKPPix2SuiteVersion, &kPPix2},
            {kPrSDKVideoSegmentSuite, kPrSDKVideoSegmentSuiteVersion, &kVideoSegment},
        };
        for (const Entry& e : table)
            if (name && std::strcmp(e.name, name) == 0 && e.version == version) {
                *suite = e.suite;
                return 0;
            }
        return 1;
    }

    // Nothing to release: every suite is a static object.
    static SPErr ReleaseSuite(const char*, A_long) { return 0; }
    static SPBasicSuite kBasic;
};

const PrSDKGPUDeviceSuite PremiereSuites::kDevice{GetDeviceInfo, CreateGPUPPix, GetGPUPPixData, GetGPUPPixSize};
const PrSDKPPixSuite PremiereSuites::kPPix{Dispose, GetBounds, GetRowBytes, GetPixelAspectRatio, GetPixelFormat};
const PrSDKPPix2Suite PremiereSuites::kPPix2{GetFieldOrder, GetOrigin};
const PrSDKVideoSegmentSuite PremiereSuites::kVideoSegment{GetParam};
SPBasicSuite PremiereSuites::kBasic{AcquireSuite, ReleaseSuite};

// ---------------------------------------------------------------------------
// The renderer

std::unique_ptr<PremiereGpu> PremiereGpu::Start(Module& module, std::vector<PremiereDevice> devices,
                                                std::string* error)
{
    auto fail = [error](const std::string& why) {
        if (error)
            *error = why;
        return nullptr;
    };
    // The module is loaded already: this only finds it again.
    void* handle = dlopen(module.path().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (!handle)
        return fail("the effect module is not loaded");
    auto entry = reinterpret_cast<xGPUFilterEntryFn>(dlsym(handle, "xGPUFilterEntry"));
    dlclose(handle);
    if (!entry)
        return fail(module.path() + " has no GPU filter (xGPUFilterEntry missing)");
    return Start(entry, std::move(devices), error);
}

std::unique_ptr<PremiereGpu> PremiereGpu::Start(xGPUFilterEntryFn entry, std::vector<PremiereDevice> devices,
                                                std::string* error)
{
    auto fail = [error](const std::string& why) {
        if (error)
            *error = why;
        return nullptr;
    };
    if (gActive.load())
        return fail("a Premiere GPU renderer is already running");
    if (!entry)
        return fail("no GPU filter entry");

    std::unique_ptr<PremiereGpu> gpu(new PremiereGpu);
    gpu->entry_ = entry;
    gpu->devices_ = std::move(devices);
    gpu->suites_.basic = &PremiereSuites::kBasic;
    // gActive is set before the startup call, since the filter may acquire suites during it. On
    // failure it is cleared, and gpu is destroyed with running_ still false, so no shutdown call
    // goes out.
    gActive = gpu.get();
    csSDK_int32 index = 0;
    prSuiteError err = gpu->Entry(&index, true, &gpu->table_, &gpu->info_);
    if (err != suiteError_NoError) {
        gActive = nullptr;
        return fail("the GPU filter did not start (error " + std::to_string(err) + ")");
    }
    gpu->running_ = true;
    return gpu;
}

PremiereGpu::~PremiereGpu()
{
    if (running_)
        Shutdown();
    PremiereGpu* self = this;
    // gActive is only cleared if it still points at this renderer.
    gActive.compare_exchange_strong(self, nullptr);
}

prSuiteError PremiereGpu::Entry(csSDK_int32* index, bool startup, PrGPUFilter* table, PrGPUFilterInfo* info)
{
    return entry_(2, index, startup ? 1 : 0, &suites_, table, info);
}

prSuiteError PremiereGpu::Shutdown()
{
    // running_ is cleared first, so the destructor does not shut down a second time.
    running_ = false;
    csSDK_int32 index = 0;
    PrGPUFilter table{};
    PrGPUFilterInfo info{};
    return Entry(&index, false, &table, &info);
}

// ---------------------------------------------------------------------------
// A filter instance

PremiereGpuFilter::PremiereGpuFilter(PremiereGpu& gpu, Instance& effect, csSDK_uint32 deviceIndex)
    : gpu_(gpu), effect_(effect)
{
    record_.piSuites = &gpu.suites_;
    record_.inDeviceIndex = deviceIndex;
    std::lock_guard<std::mutex> hold(gpu.nodesLock_);
    // Node ids come from nextNode_ under the lock, so each filter gets a distinct id; the timeline
    // id is always 1.
    record_.inNodeID = gpu.nextNode_++;
    record_.inTimelineID = 1;
    gpu.nodes_[record_.inNodeID] = this;
}

PremiereGpuFilter::~PremiereGpuFilter()
{
    if (created())
        Dispose();
    std::lock_guard<std::mutex> hold(gpu_.nodesLock_);
    gpu_.nodes_.erase(record_.inNodeID);
}

prSuiteError PremiereGpuFilter::Create() { return gpu_.table_.CreateInstance(&record_); }

prSuiteError PremiereGpuFilter::Dispose() { return gpu_.table_.DisposeInstance(&record_); }

PrParam PremiereGpuFilter::Param(csSDK_int32 index, PrTime time)
{
    // Every query is logged, including ones answered from overrides.
    log_.paramQueries.push_back(index);
    // Overrides, keyed by Premiere index, win over the parameter store.
    if (auto it = overrides_.find(index); it != overrides_.end())
        return it->second;
    // Premiere's indices leave out the input layer: Premiere 0 is effect parameter 1. A negative
    // index, or one past the last parameter, gives a None parameter.
    const int effectIndex = index + 1;
    if (effectIndex < 1 || effectIndex >= effect_.ParamCount())
        return Tagged(kPrParamType_None);

    // The store answers at the instance's time: move it there for the query.
    PF_InData& in = effect_.InData();
    const A_long savedTime = in.current_time;
    const A_u_long scale = in.time_scale ? in.time_scale : 1;
    // Ticks become instance time as ticks * scale / kPrTicksPerSecond, rounded: two seconds of
    // ticks at scale 24 give 48. The saved time is restored once the value is read.
    in.current_time = static_cast<A_long>(
        std::llround(static_cast<long double>(time) * scale / static_cast<long double>(kPrTicksPerSecond)));
    const PF_ParamDef v = effect_.ValueAtTime(effectIndex);
    in.current_time = savedTime;

    PrParam p = Tagged(kPrParamType_None);
    switch (v.param_type) {
    case PF_Param_FLOAT_SLIDER:
        p.mType = kPrParamType_Float64;
        p.mFloat64 = v.u.fs_d.value;
        break;
    case PF_Param_ANGLE:
        p.mType = kPrParamType_Float64;
        // Angles are 16.16 fixed point: 5898240 gives 90.0.
        p.mFloat64 = v.u.ad.value / 65536.0;
        break;
    case PF_Param_SLIDER:
        p.mType = kPrParamType_Int32;
        p.mInt32 = v.u.sd.value;
        break;
    case PF_Param_POPUP:
        p.mType = kPrParamType_Int32;
        // Popups are 1-based in the store and 0-based for Premiere, so item 3 becomes 2.
        p.mInt32 = v.u.pd.value - 1;
        break;
    case PF_Param_CHECKBOX:
        p.mType = kPrParamType_Bool;
        p.mBool = v.u.bd.value ? 1 : 0;
        break;
    case PF_Param_COLOR: {
        // 8-bit channels in 16 bits: 255 is 65280.
        const PF_Pixel& c = v.u.cd.value;
        p.mType = kPrParamType_Int64;
        // Each 8-bit channel sits in the high byte of a 16-bit field, packed as blue, green, red
        // and alpha from low to high: red 255 puts 0xFF at bits 40 to 47.
        p.mInt64 = static_cast<csSDK_int64>(uint64_t(c.blue) << 8 | uint64_t(c.green) << 24 | uint64_t(c.red) << 40 |
                                            uint64_t(c.alpha) << 56);
        break;
    }
    case PF_Param_POINT: {
        // Handed at the current resolution; Premiere speaks in fractions.
        const PF_RationalScale rx = in.downsample_x, ry = in.downsample_y;
        const double sx = rx.den && rx.num ? static_cast<double>(rx.num) / rx.den : 1.0;
        const double sy = ry.den && ry.num ? static_cast<double>(ry.num) / ry.den : 1.0;
        p.mType = kPrParamType_Point;
        // The downsampled 16.16 value is brought back to full-resolution px and then divided by
        // the full size. For example, 480 px at half resolution on a 1920-px layer gives 480 / 0.5
        // / 1920 = 0.5. A zero size gives 0.
        p.mPoint.x = fullWidth_ > 0 ? v.u.td.x_value / 65536.0 / sx / fullWidth_ : 0.0;
        p.mPoint.y = fullHeight_ > 0 ? v.u.td.y_value / 65536.0 / sy / fullHeight_ : 0.0;
        break;
    }
    case PF_Param_LAYER:
        // The map layer's track, when one is chosen.
        p.mType = kPrParamType_Int32;
        // 1 when the layer parameter holds image data, otherwise 0.
        p.mInt32 = v.u.ld.ld.data ? 1 : 0;
        break;
    default:
        break;
    }
    return p;
}

prSuiteError PremiereGpuFilter::Render(const Image& input, const Image* map, const PremiereFrameSetup& setup,
                                       Image* output)
{
    // Runs SetLayers(nullptr, nullptr) on every return path, the early failures included.
    struct Layers { // the instance holds no layers after the render
        Instance& fx;
        ~Layers() { fx.SetLayers(nullptr, nullptr); }
    } layers{effect_};
    effect_.SetLayers(&input, map);
    // The full input size is kept for Param's point fractions and the render size.
    fullWidth_ = input.width();
    fullHeight_ = input.height();

    const PF_InData& in = effect_.InData();
    const PrPixelFormat format = PremiereFormat(setup.format);
    const csSDK_int32 parNum = in.pixel_aspect_ratio.num;
    const csSDK_int32 parDen = static_cast<csSDK_int32>(in.pixel_aspect_ratio.den);
    const csSDK_uint32 device = record_.inDeviceIndex;

    std::vector<PPixHand> frames; // the host's own, disposed of at the end
    // Declared after layers, so it is destroyed first: on any return, every collected frame is
    // disposed before the layers are cleared.
    struct Dispose {
        std::vector<PPixHand>& list;
        ~Dispose()
        {
            for (PPixHand f : list)
                PremiereSuites::Dispose(f);
        }
    } dispose{frames};
    // The frame joins frames before any pixels are written, so a failed write still gets disposed.
    // The source pitch is width * 16, because StraightBgra yields four floats per pixel.
    auto upload = [&](const PF_LayerDef& layer, PPixHand& frame) {
        frame = nullptr;
        if (PremiereSuites::CreateGPUPPix(device, format, layer.width, layer.height, parNum, parDen, prFieldsNone,
                                          &frame) != suiteError_NoError)
            return false;
        frames.push_back(frame);
        std::vector<float> bgra = StraightBgra(layer, input.format());
        return frame->gpu->WritePixels(frame->mem, setup.format, static_cast<std::size_t>(frame->rowBytes),
                                       bgra.data(), static_cast<std::size_t>(layer.width) * 16, layer.width,
                                       layer.height);
    };

    PPixHand inFrame = nullptr;
    const PF_ParamDef inLayer = effect_.ValueAtTime(0);
    // The input is taken through parameter 0, so an input layer with null data fails the render.
    if (!inLayer.u.ld.ld.data || !upload(inLayer.u.ld.ld, inFrame))
        return suiteError_Fail;
    const int width = inFrame->width, height = inFrame->height;

    auto ratio = [](PF_RationalScale r) { return r.den ? static_cast<float>(r.num) / static_cast<float>(r.den) : 1.0f; };
    PrGPUFilterRenderParams params{};
    params.inClipTime = Ticks(in.current_time, in.time_scale);
    params.inSequenceTime = params.inClipTime;
    // A raw factor from setup overrides the instance downsample unless it is NaN; a zero
    // denominator counts as 1.
    params.inDownsampleFactorX = std::isnan(setup.rawDownsampleX) ? ratio(in.downsample_x) : setup.rawDownsampleX;
    params.inDownsampleFactorY = std::isnan(setup.rawDownsampleY) ? ratio(in.downsample_y) : setup.rawDownsampleY;
    params.inRenderWidth = static_cast<csSDK_uint32>(fullWidth_);
    params.inRenderHeight = static_cast<csSDK_uint32>(fullHeight_);

    std::vector<PPixHand> inputs{inFrame};
    csSDK_int32 query = 0;
    PrGPUFilterFrameDependency dependency{};
    log_.dependencyQueries++;
    // The map is uploaded only when the filter reports an input-frame dependency and setup asks
    // for a map frame.
    if (gpu_.table_.GetFrameDependencies(&record_, &params, &query, &dependency) == suiteError_NoError &&
        dependency.outDependencyType == PrGPUDependency_InputFrame && setup.mapFrame) {
        // The effect's one layer parameter besides its input is the map.
        int mapIndex = -1;
        // If there are several layer parameters after index 0, the last one wins.
        for (const ParamInfo& info : effect_.Params())
            if (info.index > 0 && info.def.param_type == PF_Param_LAYER)
                mapIndex = info.index;
        PPixHand mapFrame = nullptr;
        if (mapIndex > 0) {
            const PF_ParamDef mapLayer = effect_.ValueAtTime(mapIndex);
            if (mapLayer.u.ld.ld.data && !upload(mapLayer.u.ld.ld, mapFrame))
                return suiteError_Fail;
            if (mapFrame)
                inputs.push_back(mapFrame);
        }
    }

    PPixHand given = nullptr;
    using Output = PremiereFrameSetup::Output;
    // Input hands the filter the input frame itself, Separate hands a fresh frame of the same
    // size, and OtherSize one a pixel wider. Any other choice hands it no frame.
    if (setup.output == Output::Input) {
        given = inFrame;
    } else if (setup.output == Output::Separate || setup.output == Output::OtherSize) {
        int w = setup.output == Output::OtherSize ? width + 1 : width;
        if (PremiereSuites::CreateGPUPPix(device, format, w, height, parNum, parDen, prFieldsNone, &given) !=
            suiteError_NoError)
            return suiteError_Fail;
        frames.push_back(given);
    }

    PPixHand out = given;
    log_.framesHandedIn = static_cast<int>(inputs.size());
    // The filter may leave out as given or replace it with a frame it created.
    prSuiteError err = gpu_.table_.Render(&record_, &params, inputs.data(), inputs.size(), &out);
    log_.outputReplaced = out != given;
    if (out && out != given)
        frames.push_back(out); // a new frame is the host's to dispose of
    if (err != suiteError_NoError)
        return err;
    if (!out)
        return suiteError_Fail;

    Image result(PrPixelFormat_BGRA_4444_32f, out->width, out->height);
    if (!out->gpu->ReadPixels(out->mem, FormatOf(out->format), static_cast<std::size_t>(out->rowBytes),
                              reinterpret_cast<float*>(result.Row(0)), static_cast<std::size_t>(result.def().rowbytes),
                              out->width, out->height))
        return suiteError_Fail;
    // output may be null; the render and readback still run and report their status.
    if (output)
        *output = std::move(result);
    return suiteError_NoError;
}

} // namespace prismatte::host
