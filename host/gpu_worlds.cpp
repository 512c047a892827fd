/*
 * Keeps the GPU worlds of a smart render. Each world is a device buffer of float BGRA pixels with
 * padded rows, paired with the PF_EffectWorld the effect sees. The GPU device suite callbacks
 * create, look up and dispose these worlds. Worlds sit in gpuWorlds as unique_ptrs, are found by
 * the address of their def, and are freed singly or all together at the end of a render. Layer
 * views are uploaded with red and blue swapped into BGRA, and the output is read back once the
 * queue has drained. GpuDeviceSetup and GpuDeviceSetdown bracket the effect's device data, and a
 * successful setdown reports handles still live.
 */
#include "host/instance_impl.h"

namespace prismatte::host {

Instance::Impl::GpuWorld* Instance::Impl::NewGpuWorld(int width, int height, PF_RationalScale par, bool clear,
                                                      bool effectOwned)
{
    // Null when no device was given to the instance or either size is not positive.
    if (!gpuDevice || width <= 0 || height <= 0)
        return nullptr;
    auto world = std::make_unique<GpuWorld>();
    // A different gap for each world, so a pitch taken from another world shows too.
    const std::size_t gap = 64 + 256 * static_cast<std::size_t>(nextPad++ % 3);
    // Rows take 16 bytes per pixel plus the gap, rounded up to 256. For width 10: (160 + 64 + 255)
    // / 256 * 256 = 256, with the larger gaps 512 and 768.
    const std::size_t pitch = (static_cast<std::size_t>(width) * 16 + gap + 255) / 256 * 256;
    world->bytes = pitch * static_cast<std::size_t>(height);
    world->mem = gpuDevice->Allocate(world->bytes);
    // On failure the unique_ptr drops the world, which is only added to gpuWorlds once fully set
    // up.
    if (!world->mem)
        return nullptr;
    // 0xff in every byte makes each float an all-ones pattern, which is a NaN, so unwritten pixels
    // read as NaN.
    if (!gpuDevice->Clear(world->mem, world->bytes, clear ? 0x00 : 0xff)) {
        gpuDevice->Free(world->mem);
        return nullptr;
    }
    world->effectOwned = effectOwned;
    PF_EffectWorld& d = world->def;
    d.rowbytes = static_cast<A_long>(pitch);
    d.width = width;
    d.height = height;
    d.extent_hint = {0, 0, width, height};
    d.pix_aspect_ratio = par;
    // The world is held by unique_ptr, so the def address handed out stays valid when the vector
    // grows.
    gpuWorlds.push_back(std::move(world));
    return gpuWorlds.back().get();
}

Instance::Impl::GpuWorld* Instance::Impl::FindGpuWorld(const PF_EffectWorld* def)
{
    // Matches by the address of the def returned to the effect, not by contents.
    for (auto& w : gpuWorlds)
        if (&w->def == def)
            return w.get();
    return nullptr;
}

void Instance::Impl::FreeGpuWorld(const GpuWorld* world)
{
    // A world that is not in the list is ignored.
    for (auto it = gpuWorlds.begin(); it != gpuWorlds.end(); ++it)
        if (it->get() == world) {
            gpuDevice->Free((*it)->mem);
            gpuWorlds.erase(it);
            return;
        }
}

void Instance::Impl::FreeGpuWorlds()
{
    // Frees every world, host- and effect-owned, and drops gpuOutput since it pointed into the
    // list.
    for (auto& w : gpuWorlds)
        gpuDevice->Free(w->mem);
    gpuWorlds.clear();
    gpuOutput = nullptr;
}

Instance::Impl::GpuWorld* Instance::Impl::UploadView(const Image& layer, const PF_EffectWorld& view)
{
    // The upload is host-owned (effectOwned false), so DisposeGpuWorld refuses it and it lives
    // until FreeGpuWorlds.
    GpuWorld* world = NewGpuWorld(view.width, view.height, view.pix_aspect_ratio, false, false);
    if (!world)
        return nullptr;
    // The whole layer is converted to premultiplied float RGBA on each call, even when the view
    // covers only part of it.
    const std::vector<float> rgba = ImageToRgba(layer, true);
    std::vector<float> bgra(static_cast<std::size_t>(view.width) * view.height * 4);
    for (int y = 0; y < view.height; ++y)
        for (int x = 0; x < view.width; ++x) {
            // The view's origin is in layer pixels, so source pixel (x, y) is (x + origin_x, y +
            // origin_y) in the layer.
            const float* p = &rgba[(static_cast<std::size_t>(y + view.origin_y) * layer.width() + x +
                                    view.origin_x) * 4];
            float* q = &bgra[(static_cast<std::size_t>(y) * view.width + x) * 4];
            // Swaps red and blue to the BGRA order of PF_PixelFormat_GPU_BGRA128.
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
            q[3] = p[3];
        }
    // The host side is packed at 16 bytes per pixel; the device side uses the world's padded
    // pitch.
    if (!gpuDevice->WritePixels(world->mem, GpuFormat::Float32, static_cast<std::size_t>(world->def.rowbytes),
                                bgra.data(), static_cast<std::size_t>(view.width) * 16, view.width,
                                view.height)) {
        FreeGpuWorld(world);
        return nullptr;
    }
    world->def.origin_x = view.origin_x;
    world->def.origin_y = view.origin_y;
    return world;
}

bool Instance::Impl::DownloadOutput(PF_PixelFormat format, Image* image)
{
    // gpuOutput must be set: this is only called during a GPU smart render.
    const PF_EffectWorld& d = gpuOutput->def;
    std::vector<float> bgra(static_cast<std::size_t>(d.width) * d.height * 4);
    // Finish drains everything the effect enqueued before the pixels are read.
    if (!gpuDevice->Finish() ||
        !gpuDevice->ReadPixels(gpuOutput->mem, GpuFormat::Float32, static_cast<std::size_t>(d.rowbytes),
                               bgra.data(), static_cast<std::size_t>(d.width) * 16, d.width, d.height))
        return false;
    // Back from BGRA to RGBA before building the image.
    for (std::size_t i = 0; i < bgra.size(); i += 4)
        std::swap(bgra[i], bgra[i + 2]);
    *image = ImageFromRgba(format, d.width, d.height, bgra.data(), true);
    image->def().origin_x = d.origin_x;
    image->def().origin_y = d.origin_y;
    image->def().pix_aspect_ratio = d.pix_aspect_ratio;
    return true;
}

PF_Err Instance::Impl::GetDeviceCount(PF_ProgPtr ref, A_u_long* count)
{
    *count = From(ref)->gpuDevice ? 1 : 0;
    return PF_Err_NONE;
}

PF_Err Instance::Impl::GetDeviceInfo(PF_ProgPtr ref, A_u_long index, PF_GPUDeviceInfo* info)
{
    Impl* self = From(ref);
    // An injected error wins over every other check.
    if (self->faults.gpuDeviceInfoError)
        return self->faults.gpuDeviceInfoError;
    if (!self->gpuDevice || index != 0 || !info)
        return PF_Err_BAD_CALLBACK_PARAM;
    info->device_framework = self->gpuFramework;
    info->compatibleB = true;
    info->platformPV = self->gpuDevice->platform();
    info->devicePV = self->gpuDevice->device();
    info->contextPV = self->gpuDevice->context();
    info->command_queuePV = self->gpuDevice->queue();
    return PF_Err_NONE;
}

PF_Err Instance::Impl::CreateGpuWorld(PF_ProgPtr ref, A_u_long index, A_long width, A_long height,
                                      PF_RationalScale par, PF_Field field, PF_PixelFormat format, A_Boolean clear,
                                      PF_EffectWorld** world)
{
    Impl* self = From(ref);
    *world = nullptr;
    // Every request is logged, including those that are then refused.
    self->log.gpuWorldsCreated.push_back({width, height, par, field, format, clear != 0});
    if (self->faults.createGpuWorldError)
        return self->faults.createGpuWorldError;
    if (self->faults.createGpuWorldNull)
        return PF_Err_NONE;
    // Only device 0 and the 128-bit BGRA format are served.
    if (!self->gpuDevice || index != 0 || format != PF_PixelFormat_GPU_BGRA128 || width <= 0 || height <= 0)
        return PF_Err_BAD_CALLBACK_PARAM;
    // Created as effect-owned, so the effect may dispose of it itself.
    GpuWorld* made = self->NewGpuWorld(width, height, par, clear != 0, true);
    if (!made)
        return PF_Err_OUT_OF_MEMORY;
    *world = &made->def;
    return PF_Err_NONE;
}

PF_Err Instance::Impl::DisposeGpuWorld(PF_ProgPtr ref, PF_EffectWorld* world)
{
    Impl* self = From(ref);
    GpuWorld* found = self->FindGpuWorld(world);
    // Host-owned worlds, the uploads and the output, cannot be disposed of by the effect.
    if (!found || !found->effectOwned)
        return PF_Err_BAD_CALLBACK_PARAM;
    self->log.gpuWorldsDisposed++;
    self->FreeGpuWorld(found);
    return PF_Err_NONE;
}

PF_Err Instance::Impl::GetGpuWorldData(PF_ProgPtr ref, PF_EffectWorld* world, void** data)
{
    GpuWorld* found = From(ref)->FindGpuWorld(world);
    *data = found ? found->mem : nullptr;
    return found ? PF_Err_NONE : PF_Err_BAD_CALLBACK_PARAM;
}

PF_Err Instance::Impl::GetGpuWorldSize(PF_ProgPtr ref, PF_EffectWorld* world, size_t* bytes)
{
    GpuWorld* found = From(ref)->FindGpuWorld(world);
    *bytes = found ? found->bytes : 0;
    return found ? PF_Err_NONE : PF_Err_BAD_CALLBACK_PARAM;
}


void Instance::SetGpuDevice(GpuDevice* device, PF_GPU_Framework framework)
{
    // The device is not owned by the instance.
    impl_->gpuDevice = device;
    impl_->gpuFramework = framework;
}

PF_Err Instance::GpuDeviceSetup()
{
    Impl& s = *impl_;
    PF_GPUDeviceSetupInput input{s.gpuFramework, 0};
    PF_GPUDeviceSetupOutput output{};
    PF_GPUDeviceSetupExtra extra{&input, &output};
    PF_Err err = s.Send(PF_Cmd_GPU_DEVICE_SETUP, nullptr, nullptr, &extra);
    // The effect's device data is kept only when setup succeeded.
    if (!err)
        s.gpuData = output.gpu_data;
    return err;
}

PF_Err Instance::GpuDeviceSetdown()
{
    Impl& s = *impl_;
    PF_GPUDeviceSetdownInput input{const_cast<void*>(s.gpuData), s.gpuFramework, 0};
    PF_GPUDeviceSetdownExtra extra{&input};
    // The handle is cleared before the send and restored only on failure, so a successful setdown
    // is never repeated by the destructor.
    const void* kept = s.gpuData;
    s.gpuData = nullptr;
    PF_Err err = s.Send(PF_Cmd_GPU_DEVICE_SETDOWN, nullptr, nullptr, &extra);
    if (err)
        s.gpuData = kept; // not set down: the handle stays, as the effect may not have disposed of it
    // A set-down that succeeded has given back every handle its set-up made.
    else if (int left = s.LiveHandles(); left != 0)
        s.Report(std::to_string(left) + " handle(s) left after the device set-down");
    return err;
}

const void* Instance::GpuData() const { return impl_->gpuData; }

} // namespace prismatte::host
