/*
 * Builds CPU reference inputs for kernel tests: a KParams record for a plain w x h frame, a few
 * test frames, and a driver that runs the reference row shader over every destination row.
 * FrameParams applies the look first. It then overrides scale, bounds and buffer geometry, so
 * source, map and destination share one unpadded layout.
 */
#include "support/frames.h"

namespace prismatte::test {

KParams FrameParams(const Controls& c, int w, int h)
{
    KParams p{};
    SetLook(p, c, 0, 0, static_cast<float>(w), static_cast<float>(h), 1.0f, 1.0f);
    // These are set after SetLook, so they win over anything it wrote to the same fields.
    p.sx = p.sy = p.kx = p.ky = 1.0f;
    p.repeat = c.repeatEdges ? 1 : 0;
    p.minX = p.minY = 0;
    // Bounds are the last pixel index, so a 4 x 3 frame clamps to x 0..3 and y 0..2.
    p.maxX = static_cast<float>(w - 1);
    p.maxY = static_cast<float>(h - 1);
    p.mapInvert = c.invertMap ? 1 : 0;
    p.srcPitch = p.srcW = p.dstPitch = p.dstW = p.tmpPitch = w;
    p.srcH = p.dstH = h;
    return p;
}

std::vector<float4> Ramp(int w, int h)
{
    std::vector<float4> v(static_cast<size_t>(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            v[y * w + x] = {float(x), float(y), float(x) + float(y) / 100.0f, 1.0f};
    return v;
}

std::vector<float4> Flat(int w, int h, float4 v) { return std::vector<float4>(static_cast<size_t>(w * h), v); }

std::vector<float4> ShadeFrame(const KParams& p, const std::vector<float4>& src, const std::vector<float4>* map)
{
    std::vector<float4> dst(static_cast<size_t>(p.dstW * p.dstH));
    CpuJob job{};
    job.params = p;
    job.src = src.data();
    // Without a map, the source doubles as the map buffer, so the kernel never gets a null map
    // pointer.
    job.map = map ? map->data() : src.data();
    job.dst = dst.data();
    // Rows are shaded in order, one call per row. dst was sized from dstW and dstH, which
    // FrameParams makes equal to the source size.
    for (int j = 0; j < p.dstH; ++j)
        ShadeRowReference(&job, j);
    return dst;
}

FrameInfo MakeFrame(const Controls& c, int w, int h)
{
    FrameInfo f{};
    f.params = FrameParams(c, w, h);
    f.layerRect = {0, 0, w, h};
    f.mapMode = 0;
    return f;
}

} // namespace prismatte::test
