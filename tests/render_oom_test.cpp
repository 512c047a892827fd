// Running out of memory anywhere in a CPU render under Premiere Pro, where the
// row pool is our own: a counting allocator fails each allocation in turn.
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "support/fake_host.h"
#include "support/frames.h"

namespace {

std::atomic<bool> gArmed{false};
std::atomic<long> gCount{0};
std::atomic<long> gFailAt{-1};
std::atomic<bool> gFailed{false};

void* Allocate(std::size_t size, std::size_t align)
{
    if (gArmed.load() && gCount.fetch_add(1) == gFailAt.load()) {
        gFailed = true;
        return nullptr;
    }
    if (size == 0)
        size = 1;
    if (align <= alignof(std::max_align_t))
        return std::malloc(size);
    void* p = nullptr;
    return posix_memalign(&p, align, size) == 0 ? p : nullptr;
}

} // namespace

// Replaced for the whole test binary; the array and sized forms of the
// library fall back to these.
void* operator new(std::size_t size)
{
    if (void* p = Allocate(size, 0))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t align)
{
    if (void* p = Allocate(size, static_cast<std::size_t>(align)))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept
{
    return Allocate(size, static_cast<std::size_t>(align));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace prismatte {
namespace {

using test::FakeHost;
using test::HostWorld;

// With a glow the frame goes through frame-sized buffers; without one each
// row is shaded into a buffer of its own on the way back to the host.
TEST(RenderOutOfMemory, EveryFailedAllocationOfARenderIsOutOfMemory)
{
    const int w = 24, h = 16;
    for (const float glow : {0.6f, 0.0f}) {
        SCOPED_TRACE(glow > 0 ? "with glow" : "without glow");
        Controls c;
        c.amount = 4;
        c.glowAmount = glow;
        c.glowSize = 3;
        FrameInfo f = test::MakeFrame(c, w, h);
        ASSERT_EQ(f.params.glow > 0.0f, glow > 0.0f);
        HostWorld<PrPixel8> in(w, h, 2), out(w, h, 3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                in.at(x, y) = {A_u_char(x * 10), A_u_char(y * 15), 200, 255};
        long failures = 0;
        for (long n = 0;; ++n) {
            FakeHost host(true);
            gCount = 0;
            gFailAt = n;
            gFailed = false;
            gArmed = true;
            const PF_Err err = RenderCpu<PrPixel8>(&host.in, &host.out, f, &in.def, nullptr, &out.def);
            gArmed = false;
            if (!gFailed) {
                EXPECT_EQ(err, PF_Err_NONE) << "with every allocation granted";
                break;
            }
            ++failures;
            EXPECT_EQ(err, PF_Err_OUT_OF_MEMORY) << "allocation " << n << " failed";
            ASSERT_LT(n, 10000) << "the render never finished";
        }
        // A pool that starts no worker allocates nothing of its own; here there
        // are the tap tables at least.
        EXPECT_GT(failures, 0);
        EXPECT_TRUE(out.PaddingUntouched());
    }
}

} // namespace
} // namespace prismatte
