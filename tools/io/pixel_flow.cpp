#include "tools/io/pixel_flow.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include <malloc.h>

#include "host/iterate_pool.h"

namespace prismatte::tool {

namespace {

struct Bands {
    int height;
    int rows; // per band
    const std::function<void(int, int)>* fn;
};

PF_Err RunBand(void* refcon, A_long, A_long band, A_long)
{
    const Bands& b = *static_cast<const Bands*>(refcon);
    const int begin = band * b.rows;
    (*b.fn)(begin, std::min(b.height, begin + b.rows));
    return PF_Err_NONE;
}

} // namespace

void ForRowBands(int height, const std::function<void(int, int)>& fn)
{
    if (height <= 0)
        return;
    // Bands of about 16 rows balance the threads without a call per row.
    Bands b{height, std::max(1, std::min(16, height)), &fn};
    prismatte::host::IterateOnPool((height + b.rows - 1) / b.rows, &b, RunBand);
}

int BandRows(size_t rowBytes, int minRows)
{
    const size_t rows = (size_t{8} << 20) / std::max<size_t>(1, rowBytes);
    return static_cast<int>(std::clamp<size_t>(rows, static_cast<size_t>(std::max(1, minRows)), 1024));
}

void SetUpForFrames()
{
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    OIIO::attribute("threads", cores);
    OIIO::attribute("exr_threads", cores);
    mallopt(M_MMAP_THRESHOLD, 32 << 20); // the largest the allocator takes
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

bool ReadRgbaInPlace(OIIO::ImageInput& in, int channels, Image& image, std::string& why)
{
    const OIIO::ImageSpec& spec = in.spec();
    const int width = spec.width, height = spec.height;
    const size_t pixels = static_cast<size_t>(width) * height;
    image.rgba.resize(pixels * 4);
    float* rgba = image.rgba.data();
    const OIIO::stride_t xstride = 4 * sizeof(float), ystride = xstride * width;
    // Tiled files are read whole: the library reads their tiles itself.
    if (spec.tile_width > 0 && !in.read_image(0, 0, 0, channels, OIIO::TypeDesc::FLOAT, rgba, xstride, ystride)) {
        why = in.geterror();
        return false;
    }
    // Enough chunks for every core to decode one, few enough that the
    // library's buffer of them in the file's own sample type stays small.
    const int band = spec.tile_width > 0 ? height : BandRows(spec.scanline_bytes(true), 64);
    for (int y = 0; y < height && spec.tile_width == 0; y += band) {
        const int end = std::min(height, y + band);
        if (!in.read_scanlines(0, 0, spec.y + y, spec.y + end, 0, 0, channels, OIIO::TypeDesc::FLOAT,
                               rgba + static_cast<size_t>(y) * width * 4, xstride, ystride)) {
            why = in.geterror();
            return false;
        }
    }

    // Alpha where the file has none, and the non-finite samples with the
    // first of them in reading order.
    std::vector<size_t> counts(static_cast<size_t>(height), 0);
    std::vector<int> firstX(static_cast<size_t>(height), -1);
    ForRowBands(height, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            float* row = rgba + static_cast<size_t>(y) * width * 4;
            size_t count = 0;
            for (int x = 0; x < width; ++x) {
                float* p = row + static_cast<size_t>(x) * 4;
                if (channels < 4)
                    p[3] = 1.0f;
                for (int c = 0; c < 4; ++c)
                    if (!std::isfinite(p[c]) && count++ == 0)
                        firstX[static_cast<size_t>(y)] = x;
            }
            counts[static_cast<size_t>(y)] = count;
        }
    });
    for (int y = 0; y < height; ++y) {
        if (counts[static_cast<size_t>(y)] == 0)
            continue;
        if (image.nonFinite == 0) {
            image.nonFiniteX = firstX[static_cast<size_t>(y)];
            image.nonFiniteY = y;
        }
        image.nonFinite += counts[static_cast<size_t>(y)];
    }
    return true;
}

} // namespace prismatte::tool
