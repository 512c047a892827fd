// The built-in sample: a test chart that shows colour fringes well (thin
// white lines, rings and dots on dark grey, colour bars and a grey ramp).
#pragma once

#include "tools/io/image_io.h"

namespace prismatte::tool {

constexpr int kChartWidth = 960;
constexpr int kChartHeight = 540;

// An opaque 8-bit-style chart of the given size, straight alpha.
Image DrawChart(int width = kChartWidth, int height = kChartHeight);

} // namespace prismatte::tool
