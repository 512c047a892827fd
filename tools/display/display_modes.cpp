#include "tools/display/display_modes.h"

#include <algorithm>

namespace prismatte::tool {

bool ShowDisplayMode(DisplayMode mode, int downsample, const host::Image& source, Image& out, std::string& error)
{
    if (mode == DisplayMode::Render)
        return true;
    const PF_RationalScale ds{1, static_cast<A_u_long>(downsample)};
    const std::vector<float> before = host::ImageToRgba(
        downsample == 1 ? source : host::Downsample(source, ds, ds, source.format()), out.premultiplied);
    const size_t w = static_cast<size_t>(out.width), h = static_cast<size_t>(out.height);
    if (before.size() != w * h * 4) {
        error = "the render is not the size of its source, so there is no before and after to show";
        return false;
    }
    if (mode == DisplayMode::FringeOnly) {
        for (size_t p = 0; p < w * h; ++p) {
            float* a = &out.rgba[p * 4];
            const float* b = &before[p * 4];
            // Compared premultiplied, so a straight file's colour under a
            // low alpha does not count for more than it shows.
            const float ka = out.premultiplied ? 1.0f : a[3], kb = out.premultiplied ? 1.0f : b[3];
            for (int c = 0; c < 3; ++c)
                a[c] = std::max(0.0f, a[c] * ka - b[c] * kb);
            a[3] = 1.0f;
        }
        return true;
    }
    if (mode == DisplayMode::Split) {
        for (size_t y = 0; y < h; ++y)
            std::copy_n(&before[y * w * 4], (w / 2) * 4, &out.rgba[y * w * 4]);
        return true;
    }
    host::FrameVector<float> both(w * 2 * h * 4);
    for (size_t y = 0; y < h; ++y) {
        std::copy_n(&before[y * w * 4], w * 4, &both[y * w * 8]);
        std::copy_n(&out.rgba[y * w * 4], w * 4, &both[y * w * 8 + w * 4]);
    }
    out.rgba = std::move(both);
    out.width *= 2;
    // Two pictures side by side are no longer the input file's shape: no
    // windows or extra channels of its to keep.
    out.layout.reset();
    return true;
}

} // namespace prismatte::tool
