#include "gpu/dispatch.h"

#include <algorithm>

namespace gpu {
namespace {

uint64_t CeilDiv(int32_t n, uint64_t d)
{
    return n > 0 ? (static_cast<uint64_t>(n) + d - 1) / d : 0;
}

} // namespace

WorkGroup OpenCLWorkGroup(uint64_t kernelLimit, uint64_t maxItemsX, uint64_t maxItemsY)
{
    auto within = [](uint64_t n, uint64_t limit) { return limit == 0 || n <= limit; };
    WorkGroup g;
    while (g.x > 1 || g.y > 1) {
        if (within(g.x * g.y, kernelLimit) && within(g.x, maxItemsX) && within(g.y, maxItemsY))
            break;
        if (!within(g.x, maxItemsX))
            g.x /= 2;
        else if (!within(g.y, maxItemsY) || (g.y >= g.x && g.y > 1))
            g.y /= 2;
        else
            g.x /= 2;
    }
    return g;
}

Threadgroups MetalThreadgroups(uint64_t executionWidth, uint64_t maxThreads, int32_t width, int32_t height)
{
    Threadgroups g{};
    uint64_t tw = std::max<uint64_t>(executionWidth, 1);
    uint64_t tmax = std::max<uint64_t>(maxThreads, 1);
    // A limit below the execution width would leave no whole row: take one
    // row of as many threads as the limit allows.
    g.threadsX = std::min(tw, tmax);
    g.threadsY = std::max<uint64_t>(1, std::min<uint64_t>(16, tmax / tw));
    g.groupsX = CeilDiv(width, g.threadsX);
    g.groupsY = CeilDiv(height, g.threadsY);
    return g;
}

} // namespace gpu
