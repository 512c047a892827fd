/* OpenCL build of the Prismatte kernels.
   Embedded as source with local includes inlined at build time; compiled by the driver at GPU set-up. */

#define KFN
#define KPARAMS struct KParams
#define BUF_DECL __global const float4*
#define LOAD(buf, i) (buf)[i]
#define F4(a, b, c, d) ((float4)((a), (b), (c), (d)))
#define K_SQRT sqrt
/* fast and reduced-precision, like every GPU dialect; the C++ build is exact */
#define K_EXP native_exp
#define K_FLOOR floor
#define K_MIN fmin
#define K_MAX fmax

#include "kparams.h"
#include "shade.h"

/* The host rounds the grid up to whole work groups; the overhang does nothing. */
#define PIXEL_XY                                 \
    int i = (int)get_global_id(0);               \
    int j = (int)get_global_id(1);               \
    if (i >= p.dstW || j >= p.dstH)              \
        return;

__kernel void ShadeKernel(__global const float4* src, __global const float4* map, __global float4* dst,
                          struct KParams p)
{
    PIXEL_XY
    dst[j * p.dstPitch + i] = ShadePixel(p, src, map, i, j);
}

__kernel void GlowRowKernel(__global const float4* src, __global const float4* dst, __global float4* tmp,
                            struct KParams p)
{
    PIXEL_XY
    tmp[j * p.tmpPitch + i] = GlowRow(p, src, dst, i, j);
}

/* In place: each work item reads and writes only its own dst pixel. */
__kernel void GlowColKernel(__global const float4* tmp, __global float4* dst, struct KParams p)
{
    PIXEL_XY
    dst[j * p.dstPitch + i] = GlowCol(p, tmp, dst, i, j);
}

/* Buffers are typed per pixel by the record: four halves (8 bytes) or four floats (16 bytes). */
__kernel void ConvertKernel(__global const float* in, __global float* out, struct ConvertParams c)
{
    int i = (int)get_global_id(0);
    int j = (int)get_global_id(1);
    if (i >= c.width || j >= c.height)
        return;
    int src = j * c.inPitch + i;
    int dst = j * c.outPitch + i;
    float4 v = c.inHalf != 0 ? vload_half4(src, (__global const half*)in) : vload4(src, in);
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
        vstore_half4_rte(v, dst, (__global half*)out);
    else
        vstore4(v, dst, out);
}
