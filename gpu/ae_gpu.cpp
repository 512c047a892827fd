// After Effects' GPU commands: an engine per device set-up, kept in host
// handle memory, and the smart render on the host's GPU worlds.
#include <cstdint>

#include "effect/render_worlds.h"
#include "effect/effect.h"
#include "gpu/engine.h"
#include "hostapi/gpu_api.h"
#include "hostapi/suite_scope.h"

namespace prismatte {
namespace {

// Host framework value minus one -> engine framework code.
constexpr int32_t kFrameworks[4] = {gpu::kFrameworkOpenCL, gpu::kFrameworkMetal, gpu::kFrameworkCUDA,
                                    gpu::kFrameworkDirectX};

// Host values 1 to 4 index kFrameworks one lower, so 2 reads kFrameworks[1], Metal; any other
// value, including 0, gives kFrameworkNone.
int32_t EngineFramework(PF_GPU_Framework what)
{
    return what >= 1 && what <= 4 ? kFrameworks[what - 1] : gpu::kFrameworkNone;
}

// The host's device, context and queue pointers pass through unchanged. The same builder feeds
// gpu::NewEngine at device set-up and gpu::Render on each frame.
gpu::Device MakeDevice(PF_GPU_Framework what, const PF_GPUDeviceInfo& info)
{
    gpu::Device device;
    device.framework = EngineFramework(what);
    device.device = info.devicePV;
    device.context = info.contextPV;
    device.queue = info.command_queuePV;
    return device;
}

// The handle's block holds the engine pointer and nothing else.
gpu::Engine*& EngineIn(PF_Handle handle) { return *static_cast<gpu::Engine**>(*handle); }

// GPU worlds here are PF_PixelFormat_GPU_BGRA128, four 32-bit floats or 16 bytes a pixel, so a
// rowbytes of 7680 gives a pitch of 480 pixels.
int32_t Pitch(const PF_EffectWorld& world) { return world.rowbytes / 16; }

} // namespace

// Makes one engine for the device and stores its pointer in a fresh host handle placed in
// gpu_data. GpuRender later reads the engine back from that handle, and GpuDeviceSetdown frees
// both.
PF_Err GpuDeviceSetup(PF_InData* in_data, PF_OutData* out_data, void* extra)
{
    auto* setup = static_cast<PF_GPUDeviceSetupExtra*>(extra);
    if (!setup || !setup->input || !setup->output)
        return PF_Err_BAD_CALLBACK_PARAM;
    SuiteScope<PF_GPUDeviceSuite1> devices(in_data, out_data, kPFGPUDeviceSuite, kPFGPUDeviceSuiteVersion1);
    SuiteScope<PF_HandleSuite2> handles(in_data, out_data, kPFHandleSuite, kPFHandleSuiteVersion2);

    PF_GPUDeviceInfo info{};
    // The device info must be read before the engine is made, because it carries the pointers
    // MakeDevice hands to the engine.
    if (PF_Err err = devices->GetDeviceInfo(in_data->effect_ref, setup->input->device_index, &info))
        return err;
    gpu::Engine* engine = gpu::NewEngine(MakeDevice(setup->input->what_gpu, info));
    if (!engine)
        return PF_Err_INTERNAL_STRUCT_DAMAGED;
    PF_Handle handle = handles->host_new_handle(sizeof(gpu::Engine*));
    // A handle can come back without a block. It is then disposed of, and the engine is deleted so
    // that no engine is left without an owner.
    if (!handle || !*handle) {
        if (handle)
            handles->host_dispose_handle(handle);
        gpu::DeleteEngine(engine);
        return PF_Err_OUT_OF_MEMORY;
    }
    EngineIn(handle) = engine;
    setup->output->gpu_data = handle;
    // Tells the host that this effect renders 32-bit float frames on the GPU.
    out_data->out_flags2 = PF_OutFlag2_SUPPORTS_GPU_RENDER_F32;
    return PF_Err_NONE;
}

PF_Err GpuDeviceSetdown(PF_InData* in_data, PF_OutData* out_data, void* extra)
{
    auto* setdown = static_cast<PF_GPUDeviceSetdownExtra*>(extra);
    auto handle = setdown && setdown->input ? static_cast<PF_Handle>(setdown->input->gpu_data) : nullptr;
    // A set-up that never stored a handle leaves nothing to free, so that case is not an error.
    if (!handle)
        return PF_Err_NONE;
    // Cleared before the engine goes: the handle never points at freed
    // memory, also when the suite below is missing and the host keeps it.
    if (*handle) {
        gpu::Engine* engine = EngineIn(handle);
        EngineIn(handle) = nullptr;
        gpu::DeleteEngine(engine);
    }
    SuiteScope<PF_HandleSuite2> handles(in_data, out_data, kPFHandleSuite, kPFHandleSuiteVersion2);
    handles->host_dispose_handle(handle);
    return PF_Err_NONE;
}

PF_Err GpuRender(PF_InData* in_data, PF_OutData* out_data, PF_SmartRenderExtra* extra, PF_EffectWorld* input,
                 PF_EffectWorld* map, PF_EffectWorld* output, KParams params, const PF_LRect& glowRect)
{
    // This is the handle GpuDeviceSetup stored. A missing handle, block or engine means set-up did
    // not complete for this device.
    auto handle = static_cast<PF_Handle>(const_cast<void*>(extra->input->gpu_data));
    if (!handle || !*handle || !EngineIn(handle) || !output)
        return PF_Err_INTERNAL_STRUCT_DAMAGED;
    gpu::Engine& engine = *EngineIn(handle);
    const PF_ProgPtr ref = in_data->effect_ref;
    const A_u_long deviceIndex = extra->input->device_index;

    SuiteScope<PF_GPUDeviceSuite1> devices(in_data, out_data, kPFGPUDeviceSuite, kPFGPUDeviceSuiteVersion1);
    PF_GPUDeviceInfo info{};
    // err is not checked here. makeWorld and the buffer loop do nothing while it is set, and it is
    // returned further down, after Owned is in place.
    PF_Err err = devices->GetDeviceInfo(ref, deviceIndex, &info);

    // Worlds made here live for this call only, on every path.
    struct Owned {
        const PF_GPUDeviceSuite1* suite;
        PF_ProgPtr ref;
        PF_EffectWorld* blank = nullptr;
        PF_EffectWorld* scratch = nullptr;
        PF_EffectWorld* window = nullptr;
        // Disposes of the worlds in the reverse of their creation order, whichever return path
        // leaves the function.
        ~Owned()
        {
            if (window)
                suite->DisposeGPUWorld(ref, window);
            if (scratch)
                suite->DisposeGPUWorld(ref, scratch);
            if (blank)
                suite->DisposeGPUWorld(ref, blank);
        }
    } owned{devices.get(), ref};
    // After the first failure no further world is made. A call that succeeds but hands back no
    // world is treated as an error.
    auto makeWorld = [&](A_long width, A_long height, bool clear, PF_EffectWorld** world) {
        if (err)
            return;
        err = devices->CreateGPUWorld(ref, deviceIndex, width, height, output->pix_aspect_ratio, in_data->field,
                                      PF_PixelFormat_GPU_BGRA128, clear, world);
        if (!err && !*world)
            err = PF_Err_INTERNAL_STRUCT_DAMAGED; // the host reported a world it did not give
    };

    if (!input)
        makeWorld(1, 1, true, &owned.blank);
    PF_EffectWorld* src = input ? input : owned.blank;
    if (map && (map->width <= 0 || map->height <= 0))
        map = nullptr; // no texel to clamp to: no map, as on the CPU
    if (!map) {
        params.mapMode = 0;
        map = src; // the map binding is never empty
    }
    // With the glow on, the passes run over the output grown by the glow's
    // reach, in a world of their own; the output is then copied out of it.
    const PF_LRect outRect{output->origin_x, output->origin_y, output->origin_x + output->width,
                           output->origin_y + output->height};
    const PF_LRect window = GlowWindow(params, glowRect, outRect);
    const A_long windowW = window.right - window.left;
    const A_long windowH = window.bottom - window.top;
    // True when GlowWindow grew the output on at least one side. The passes then need a world of
    // their own, and the output is filled by a copy.
    const bool ownWindow = window.left != outRect.left || window.top != outRect.top ||
                           window.right != outRect.right || window.bottom != outRect.bottom;
    if (params.glow > 0) {
        // Scratch is needed whenever the glow is on, even when the window equals the output.
        makeWorld(windowW, windowH, false, &owned.scratch);
        if (ownWindow)
            makeWorld(windowW, windowH, false, &owned.window);
    }
    PF_EffectWorld* dst = owned.window ? owned.window : output;

    gpu::Buffer buffers[4];
    // Slots are source, map, destination and scratch. The scratch slot stays an empty buffer when
    // there is no scratch world.
    PF_EffectWorld* worlds[4] = {src, map, dst, owned.scratch};
    for (int i = 0; i < 4 && !err; ++i) {
        if (!worlds[i])
            continue;
        size_t size = 0;
        err = devices->GetGPUWorldData(ref, worlds[i], &buffers[i].mem);
        if (!err)
            err = devices->GetGPUWorldSize(ref, worlds[i], &size);
        buffers[i].size = size;
    }
    // The output buffer is the destination buffer unless the passes ran in their own window world.
    gpu::Buffer outBuffer = buffers[2];
    if (!err && owned.window) {
        size_t size = 0;
        err = devices->GetGPUWorldData(ref, output, &outBuffer.mem);
        if (!err)
            err = devices->GetGPUWorldSize(ref, output, &size);
        outBuffer.size = size;
    }
    if (err)
        return err;

    params.srcPitch = Pitch(*src);
    params.srcW = input ? src->width : 0;
    params.srcH = input ? src->height : 0;
    params.srcOx = src->origin_x;
    params.srcOy = src->origin_y;
    params.dstPitch = Pitch(*dst);
    params.dstW = windowW;
    params.dstH = windowH;
    params.dstOx = window.left;
    params.dstOy = window.top;
    // The glow is cleared so that the engine runs no glow pass without a scratch binding.
    if (owned.scratch) {
        params.tmpPitch = Pitch(*owned.scratch);
    } else {
        params.tmpPitch = 0;
        params.glow = 0;
    }
    params.mapPitch = Pitch(*map);

    const gpu::Device device = MakeDevice(extra->input->what_gpu, info);
    bool ok = gpu::Render(engine, device, buffers[0], buffers[1], buffers[2], buffers[3], params);
    // The crop offset is the output's place inside the window. For example, a window grown by 8
    // pixels on the left and top gives x = y = 8.
    if (ok && owned.window) {
        gpu::CopyRegion crop;
        crop.inPitch = params.dstPitch;
        crop.outPitch = Pitch(*output);
        crop.x = outRect.left - window.left;
        crop.y = outRect.top - window.top;
        crop.width = output->width;
        crop.height = output->height;
        ok = gpu::Copy(engine, device, buffers[2], outBuffer, crop);
    }
    // The engine reports only success or failure, so any failure becomes
    // PF_Err_INTERNAL_STRUCT_DAMAGED.
    return ok ? PF_Err_NONE : PF_Err_INTERNAL_STRUCT_DAMAGED;
}

} // namespace prismatte
