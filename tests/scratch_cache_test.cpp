// The scratch cache behind the CPU render's float buffers: blocks come back
// for reuse, the idle set stays bounded and is freed after a while, renders
// that run at the same time never share a block, and a reused (dirty) block
// never changes a frame.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "effect/render_worlds.h"
#include "cpu/scratch_cache.h"
#include "support/fake_host.h"
#include "support/frames.h"

namespace prismatte {
namespace {

using namespace std::chrono_literals;

TEST(ScratchCache, ReusesTheSmallestIdleBlockThatFitsAndKeepsTheBound)
{
    ScratchCache cache({2, 1 << 20, 60s});
    void* first = nullptr;
    {
        ScratchBlock a = cache.Acquire(4000);
        first = a.data();
        ASSERT_NE(first, nullptr);
        EXPECT_GE(a.capacity(), 4000u);
    }
    EXPECT_EQ(cache.IdleBlocks(), 1u);
    {
        ScratchBlock big = cache.Acquire(64000); // does not fit the idle block
        EXPECT_NE(big.data(), first);
        ScratchBlock again = cache.Acquire(3000);
        EXPECT_EQ(again.data(), first);
        EXPECT_EQ(cache.IdleBlocks(), 0u);
    }
    {
        ScratchBlock small = cache.Acquire(100); // best fit: the 4000-byte block
        EXPECT_EQ(small.data(), first);
    }

    // Three blocks given back to a cache of two: the oldest goes.
    {
        ScratchBlock a = cache.Acquire(1000), b = cache.Acquire(2000), c = cache.Acquire(3000);
    }
    EXPECT_EQ(cache.IdleBlocks(), 2u);
    EXPECT_LE(cache.IdleBytes(), std::size_t{1} << 20);

    // A block larger than the byte bound is never kept.
    cache.Release();
    { ScratchBlock huge = cache.Acquire(std::size_t{3} << 20); }
    EXPECT_EQ(cache.IdleBlocks(), 0u);
    EXPECT_EQ(cache.IdleBytes(), 0u);
}

// Idle blocks of 8192, 2048 and 4096 bytes, returned largest first so that
// the first one that fits is never the smallest.
TEST(ScratchCache, TakesTheSmallestFitNotTheFirst)
{
    ScratchCache cache({4, 1 << 20, 60s});
    const std::size_t sizes[] = {8192, 2048, 4096};
    void* block[3] = {};
    {
        ScratchBlock held[3];
        for (int i = 0; i < 3; ++i) {
            held[i] = cache.Acquire(sizes[i]);
            block[i] = held[i].data();
        }
        for (ScratchBlock& b : held)
            b = ScratchBlock(); // given back in this order
    }
    ASSERT_EQ(cache.IdleBlocks(), 3u);
    const struct {
        std::size_t bytes;
        int expected; // index into block; -1: a new block
    } rows[] = {{1500, 1}, {3000, 2}, {2048, 1}, {4097, 0}, {8193, -1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bytes);
        ScratchBlock b = cache.Acquire(row.bytes);
        if (row.expected < 0) {
            for (void* p : block)
                EXPECT_NE(b.data(), p);
        } else {
            EXPECT_EQ(b.data(), block[row.expected]);
        }
    }
}

// Blocks of 1024, 2048 and 4096 bytes given back oldest first to a cache
// bounded by count or by bytes: the oldest goes, whatever its size.
TEST(ScratchCache, EvictsTheOldestIdleBlock)
{
    const struct {
        const char* what;
        ScratchCache::Limits limits;
        std::size_t keptBytes;
    } rows[] = {
        {"two blocks at most", {2, 1 << 20, 60s}, 2048 + 4096},
        {"6200 bytes at most", {4, 6200, 60s}, 2048 + 4096},
        {"4100 bytes at most", {4, 4100, 60s}, 4096},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchCache cache(row.limits);
        ScratchBlock a = cache.Acquire(1024), b = cache.Acquire(2048), c = cache.Acquire(4096);
        void* newest = c.data();
        a = ScratchBlock();
        b = ScratchBlock();
        c = ScratchBlock();
        EXPECT_EQ(cache.IdleBytes(), row.keptBytes);
        ScratchBlock again = cache.Acquire(4096);
        EXPECT_EQ(again.data(), newest) << "the newest block is still there";
    }
}

TEST(ScratchCache, IdleBlocksAreFreedAfterTheIdleTime)
{
    ScratchCache cache({4, 1 << 20, 30ms});
    { ScratchBlock a = cache.Acquire(1000), b = cache.Acquire(1000); }
    EXPECT_EQ(cache.IdleBlocks(), 2u);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (cache.IdleBlocks() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(cache.IdleBlocks(), 0u);
    // The reaper starts again for the next idle block.
    { ScratchBlock c = cache.Acquire(1000); }
    while (cache.IdleBlocks() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(cache.IdleBlocks(), 0u);
}

TEST(ScratchCache, ConcurrentHoldersNeverShareABlock)
{
    ScratchCache cache({3, 1 << 20, 2ms}); // short idle time: the reaper runs too
    std::mutex heldMutex;
    std::set<const char*> held;
    std::atomic<int> shared{0}, corrupted{0};
    auto worker = [&](int id) {
        for (int n = 0; n < 300; ++n) {
            const std::size_t bytes = 512 + static_cast<std::size_t>((n * 7 + id * 13) % 5) * 1024;
            ScratchBlock b = cache.Acquire(bytes);
            char* data = static_cast<char*>(b.data());
            {
                std::lock_guard<std::mutex> lock(heldMutex);
                for (const char* other : held)
                    if (other == data)
                        ++shared;
                held.insert(data);
            }
            std::memset(data, id, bytes);
            std::this_thread::yield();
            for (std::size_t k = 0; k < bytes; ++k)
                if (data[k] != static_cast<char>(id)) {
                    ++corrupted;
                    break;
                }
            std::lock_guard<std::mutex> lock(heldMutex);
            held.erase(data);
        }
    };
    std::vector<std::thread> threads;
    for (int id = 1; id <= 4; ++id)
        threads.emplace_back(worker, id);
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(shared.load(), 0);
    EXPECT_EQ(corrupted.load(), 0);
    EXPECT_LE(cache.IdleBlocks(), 3u);
}

// A render after one that left other values in the shared blocks (a glow
// look, a larger frame) gives what it gave the first time.
TEST(ScratchCache, RenderOutputDoesNotDependOnWhatTheBlocksHeld)
{
    auto render = [](const Controls& c, int w, int h) {
        test::HostWorld<PF_PixelFloat> input(w, h), output(w, h);
        const std::vector<float4> ramp = test::Ramp(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float4& s = ramp[static_cast<size_t>(y * w + x)];
                input.at(x, y) = {s.w, s.z / 64, s.y / 64, s.x / 64};
            }
        test::FakeHost host;
        EXPECT_EQ(RenderCpu<PF_PixelFloat>(&host.in, &host.out, test::MakeFrame(c, w, h), &input.def, nullptr,
                                           &output.def),
                  PF_Err_NONE);
        return output.bytes;
    };
    Controls plain;
    plain.amount = 6;
    plain.centreX = 20;
    plain.centreY = 10;
    Controls glowing = plain;
    glowing.glowAmount = 0.8f;
    glowing.glowSize = 9;
    glowing.dispersion = 1.0f;
    ScratchCache::Shared().Release();
    const auto plainFirst = render(plain, 41, 23);
    const auto glowingFirst = render(glowing, 41, 23);
    render(glowing, 57, 31);
    EXPECT_GT(ScratchCache::Shared().IdleBlocks(), 0u);
    EXPECT_EQ(render(plain, 41, 23), plainFirst);
    EXPECT_EQ(render(glowing, 41, 23), glowingFirst);
}

} // namespace
} // namespace prismatte
