// The kernels of the embedded Metal text, compiled as C++ through our shim
// and run on the CPU over a grid of gridW x gridH threads, as a dispatch of
// whole threadgroups would run them. Records and buffers are raw bytes in the
// layouts the GPU sees.
#pragma once

namespace metal_shim {

void Shade(const void* params, const void* src, const void* map, void* dst, int gridW, int gridH);
void GlowRow(const void* params, const void* src, const void* dst, void* tmp, int gridW, int gridH);
void GlowCol(const void* params, const void* tmp, void* dst, int gridW, int gridH);
void Convert(const void* params, const void* in, void* out, int gridW, int gridH);

} // namespace metal_shim
