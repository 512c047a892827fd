// Builds without Metal: there is no Metal device, so no Metal engine.
#include "gpu/metal_backend.h"

namespace gpu {

void* MetalSetup(void*) { return nullptr; }
void MetalSetdown(void*) {}
bool MetalRender(void*, void*, void*, void*, void*, void*, const prismatte::KParams&) { return false; }
bool MetalConvert(void*, void*, void*, void*, const prismatte::ConvertParams&) { return false; }
bool MetalCopy(void*, void*, void*, void*, const CopyRegion&) { return false; }

} // namespace gpu
