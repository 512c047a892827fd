// The Metal backend behind the engine: untyped pointers only, so nothing
// above it sees a Metal type. Every call waits until the device is done.
#pragma once

#include "kernels/kernel_cpu.h"
#include "gpu/dispatch.h"

namespace gpu {

// The four compute pipelines for device (MTLDevice), or null on any failure.
void* MetalSetup(void* device);
// Releases a record from MetalSetup; null is ignored.
void MetalSetdown(void* record);
// queue is an MTLCommandQueue, the buffers MTLBuffers; tmp may be null.
bool MetalRender(void* record, void* queue, void* src, void* map, void* dst, void* tmp,
                 const prismatte::KParams& p);
bool MetalConvert(void* record, void* queue, void* in, void* out, const prismatte::ConvertParams& c);
// Copies r from in to out (MTLBuffers), row by row on a blit encoder.
bool MetalCopy(void* record, void* queue, void* in, void* out, const CopyRegion& r);

} // namespace gpu
