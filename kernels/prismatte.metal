/* Metal build of the Prismatte kernels.
   Embedded as source with local includes inlined at build time; compiled by the system at GPU set-up. */

#include <metal_stdlib>
using namespace metal;

#define KFN inline
#define KPARAMS KParams
#define BUF_DECL device const float4*
#define LOAD(buf, i) (buf)[i]
#define F4(a, b, c, d) float4((a), (b), (c), (d))
#define K_SQRT sqrt
/* fast maths is fine here: exp only weights taps that are normalised afterwards */
#define K_EXP fast::exp
#define K_FLOOR floor
#define K_MIN fmin
#define K_MAX fmax

#include "kparams.h"
#include "shade.h"

/* The helpers take the record by value, so copy it out of constant space. The
   host dispatches whole threadgroups; the overhang does nothing. */
#define PIXEL_XY                                 \
    KParams p = pc;                              \
    int i = (int)gid.x;                          \
    int j = (int)gid.y;                          \
    if (i >= p.dstW || j >= p.dstH)              \
        return;

kernel void ShadeKernel(device const float4* src [[buffer(0)]],
                        device const float4* map [[buffer(1)]],
                        device float4* dst [[buffer(2)]],
                        constant KParams& pc [[buffer(3)]],
                        uint2 gid [[thread_position_in_grid]])
{
    PIXEL_XY
    dst[j * p.dstPitch + i] = ShadePixel(p, src, map, i, j);
}

kernel void GlowRowKernel(device const float4* src [[buffer(0)]],
                          device const float4* dst [[buffer(1)]],
                          device float4* tmp [[buffer(2)]],
                          constant KParams& pc [[buffer(3)]],
                          uint2 gid [[thread_position_in_grid]])
{
    PIXEL_XY
    tmp[j * p.tmpPitch + i] = GlowRow(p, src, dst, i, j);
}

/* In place: each thread reads and writes only its own dst pixel. */
kernel void GlowColKernel(device const float4* tmp [[buffer(0)]],
                          device float4* dst [[buffer(1)]],
                          constant KParams& pc [[buffer(2)]],
                          uint2 gid [[thread_position_in_grid]])
{
    PIXEL_XY
    dst[j * p.dstPitch + i] = GlowCol(p, tmp, dst, i, j);
}

/* Buffers are typed per pixel by the record: half4 (8 bytes) or float4 (16 bytes). */
kernel void ConvertKernel(device const uchar* in [[buffer(0)]],
                          device uchar* out [[buffer(1)]],
                          constant ConvertParams& c [[buffer(2)]],
                          uint2 gid [[thread_position_in_grid]])
{
    int i = (int)gid.x;
    int j = (int)gid.y;
    if (i >= c.width || j >= c.height)
        return;
    int src = j * c.inPitch + i;
    int dst = j * c.outPitch + i;
    float4 v = c.inHalf != 0 ? float4(((device const half4*)in)[src]) : ((device const float4*)in)[src];
    if (c.premultiply != 0) {
        v.x *= v.w;
        v.y *= v.w;
        v.z *= v.w;
    }
    if (c.unpremultiply != 0) {
        float k = v.w > 1e-6f ? 1.0f / v.w : 0.0f;
        v.x *= k;
        v.y *= k;
        v.z *= k;
    }
    if (c.outHalf != 0)
        ((device half4*)out)[dst] = half4(v);
    else
        ((device float4*)out)[dst] = v;
}
