// Small fixtures: float frames, kernel records that describe them, and host
// worlds with padded rows.
#pragma once

#include <cstring>
#include <vector>

#include "cpu/render_cpu.h"
#include "effect/render_worlds.h"
#include "look/look.h"

namespace prismatte::test {

// The look of c over a w x h frame at full resolution with square pixels,
// with source and destination buffers both w x h at origin 0.
KParams FrameParams(const Controls& c, int w, int h);

// Pixel (x, y) = (blue x, green y, red x + y/100, alpha 1): each output value
// names the source position it came from.
std::vector<float4> Ramp(int w, int h);

std::vector<float4> Flat(int w, int h, float4 v);

// Runs the shade pass of p over src (and map) with the reference row function.
std::vector<float4> ShadeFrame(const KParams& p, const std::vector<float4>& src,
                               const std::vector<float4>* map = nullptr);

// A host world whose rows are padPixels wider than its width; the padding is
// filled with a sentinel byte so writes past the width show.
template <typename Pixel>
struct HostWorld {
    static constexpr unsigned char kSentinel = 0xA5;

    HostWorld(int width, int height, int padPixels = 0, int originX = 0, int originY = 0)
        : bytes(static_cast<size_t>((width + padPixels) * height) * sizeof(Pixel) + 1, kSentinel)
    {
        def.data = bytes.data();
        def.rowbytes = static_cast<A_long>((width + padPixels) * sizeof(Pixel));
        def.width = width;
        def.height = height;
        def.origin_x = originX;
        def.origin_y = originY;
        def.pix_aspect_ratio = {1, 1};
    }

    Pixel& at(int x, int y) { return reinterpret_cast<Pixel*>(bytes.data() + y * def.rowbytes)[x]; }

    bool PaddingUntouched() const
    {
        for (int y = 0; y < def.height; ++y)
            for (size_t b = def.width * sizeof(Pixel); b < static_cast<size_t>(def.rowbytes); ++b)
                if (bytes[y * def.rowbytes + b] != kSentinel)
                    return false;
        return bytes.back() == kSentinel;
    }

    std::vector<unsigned char> bytes;
    PF_LayerDef def{};
};

// A FrameInfo for a render of an input of w x h at origin 0.
FrameInfo MakeFrame(const Controls& c, int w, int h);

} // namespace prismatte::test
