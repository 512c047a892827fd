#include "tools/pictures/chart.h"

#include <algorithm>
#include <cmath>

namespace prismatte::tool {
namespace {

struct Rgb {
    float r, g, b;
};

// Colour of the chart at (u, v), both in units of the chart's height, with
// the centre at (cx, 0.5).
Rgb ChartAt(float u, float v, float cx)
{
    const Rgb bg{0.09f, 0.09f, 0.1f};
    const Rgb white{1, 1, 1};
    const float line = 0.004f;

    // Bottom band: colour bars over a grey ramp.
    if (v > 0.86f) {
        float t = u / (2 * cx);
        if (v > 0.93f)
            return {t, t, t};
        static const Rgb bars[] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0},
                                   {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};
        int k = std::clamp(static_cast<int>(t * 8), 0, 7);
        return bars[k];
    }
    float dx = u - cx, dy = v - 0.5f;
    float r = std::sqrt(dx * dx + dy * dy);
    // Rings around the centre, sharper and closer outwards.
    for (float ring : {0.08f, 0.16f, 0.24f, 0.32f})
        if (std::fabs(r - ring) < line * 0.8f)
            return white;
    // Spokes every 22.5 degrees between the rings.
    if (r > 0.02f && r < 0.32f) {
        float a = std::atan2(dy, dx);
        float step = 3.14159265f / 8;
        float near = std::round(a / step) * step;
        if (std::fabs(std::sin(a - near)) * r < line * 0.6f)
            return white;
    }
    // A grid of lines every 0.125 of the height, dimmer than the rings.
    float gx = u / 0.125f, gy = v / 0.125f;
    if (std::fabs(gx - std::round(gx)) * 0.125f < line * 0.5f ||
        std::fabs(gy - std::round(gy)) * 0.125f < line * 0.5f)
        return {0.55f, 0.55f, 0.55f};
    // White dots at the grid crossings of every other cell.
    float cxg = std::round(gx / 2) * 2 * 0.125f, cyg = std::round(gy / 2) * 2 * 0.125f;
    if (std::hypot(u - cxg, v - cyg) < 0.012f)
        return white;
    return bg;
}

} // namespace

Image DrawChart(int width, int height)
{
    Image img;
    img.width = std::max(width, 1);
    img.height = std::max(height, 1);
    img.hasAlpha = true;
    img.premultiplied = false;
    img.sampleType = SampleType::UInt8;
    img.rgba.assign(static_cast<size_t>(img.width) * img.height * 4, 1.0f);
    const float scale = 1.0f / img.height;
    const float cx = 0.5f * img.width * scale;
    constexpr int kSub = 4; // 4 x 4 samples per pixel keep the thin lines smooth
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            Rgb sum{0, 0, 0};
            for (int sy = 0; sy < kSub; ++sy)
                for (int sx = 0; sx < kSub; ++sx) {
                    Rgb c = ChartAt((x + (sx + 0.5f) / kSub) * scale, (y + (sy + 0.5f) / kSub) * scale, cx);
                    sum.r += c.r;
                    sum.g += c.g;
                    sum.b += c.b;
                }
            float* p = img.At(x, y);
            p[0] = sum.r / (kSub * kSub);
            p[1] = sum.g / (kSub * kSub);
            p[2] = sum.b / (kSub * kSub);
        }
    return img;
}

} // namespace prismatte::tool
