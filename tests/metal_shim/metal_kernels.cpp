// Compiles the embedded Metal text (as the build inlined it) against the shim.
// Nothing may be included after the text: the shim's qualifier macros are live.
#include "metal_run.h"

#include "prismatte.metal"

// The host and the shim must agree on these byte sizes: the kernels read the raw record and
// buffers through these types, so any size drift would shift every field and pixel.
static_assert(sizeof(KParams) == 264, "the record the host passes inline");
static_assert(sizeof(ConvertParams) == 32, "the record the host passes inline");
static_assert(sizeof(float4) == 16 && sizeof(half4) == 8, "pixel sizes of the buffers");

namespace metal_shim {
namespace {

// Visits every grid point once, row by row, on the calling thread. Points past the frame are still
// visited, so each kernel must check its own bounds.
template <typename Body>
void Grid(int gridW, int gridH, Body body)
{
    for (uint y = 0; y < static_cast<uint>(gridH); ++y)
        for (uint x = 0; x < static_cast<uint>(gridW); ++x)
            body(uint2{x, y});
}

// Reads the caller's raw bytes in the KParams layout asserted above.
const KParams& Record(const void* params) { return *static_cast<const KParams*>(params); }

} // namespace

void Shade(const void* params, const void* src, const void* map, void* dst, int gridW, int gridH)
{
    Grid(gridW, gridH, [&](uint2 gid) {
        ShadeKernel(static_cast<const float4*>(src), static_cast<const float4*>(map), static_cast<float4*>(dst),
                    Record(params), gid);
    });
}

// Here dst is only read, so Shade must already have filled it. This pass writes tmp and GlowCol
// then reads it, so the three passes must run in that order.
void GlowRow(const void* params, const void* src, const void* dst, void* tmp, int gridW, int gridH)
{
    Grid(gridW, gridH, [&](uint2 gid) {
        GlowRowKernel(static_cast<const float4*>(src), static_cast<const float4*>(dst), static_cast<float4*>(tmp),
                      Record(params), gid);
    });
}

void GlowCol(const void* params, const void* tmp, void* dst, int gridW, int gridH)
{
    Grid(gridW, gridH, [&](uint2 gid) {
        GlowColKernel(static_cast<const float4*>(tmp), static_cast<float4*>(dst), Record(params), gid);
    });
}

void Convert(const void* params, const void* in, void* out, int gridW, int gridH)
{
    const ConvertParams& c = *static_cast<const ConvertParams*>(params);
    Grid(gridW, gridH, [&](uint2 gid) {
        ConvertKernel(static_cast<const uchar*>(in), static_cast<uchar*>(out), c, gid);
    });
}

} // namespace metal_shim
