// RenderCpu on a 1920 x 1080 frame: conversion in, shade, glow, conversion
// out, driven like After Effects drives it, with the iteration suite running
// our row pool on a fixed number of threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "cpu/render_cpu.h"
#include "effect/render_worlds.h"
#include "cpu/shade_fast.h"
#include "look/look.h"

namespace prismatte {
namespace {

// Every world, the look's frame bounds and the yardstick's buffers use this size, so the
// side-by-side figures compare like with like.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Suite callbacks carry no context; the benchmark runs one render at a time.
unsigned gThreads = 1;

// The host's callback and its refcon, run on our pool.
struct HostCall {
    // The host's per-row function. RunHostRow passes it the row as the third argument and zero as
    // the second and fourth.
    PF_IterateGenericFn fn;
    void* refcon;
};

// Adapts the row pool's callback shape to the host's: it unwraps the HostCall it is handed and
// forwards one row. The host function's result is returned as the RowStatus.
RowStatus RunHostRow(void* call, int row)
{
    const HostCall& c = *static_cast<const HostCall*>(call);
    return c.fn(c.refcon, 0, row, 0);
}

// Serves the host's iterate-generic entry point by running the iterations as rows on the row pool.
// The HostCall lives on this stack frame, and the thread count is read from gThreads at each call.
PF_Err IterateGeneric(A_long iterations, void* refcon, PF_IterateGenericFn fn)
{
    HostCall call{fn, refcon};
    return RunRowPool(iterations, &call, RunHostRow, gThreads);
}

// A suite table with only the iterate-generic slot filled. Acquire hands out its address, so it
// has to live for the whole run.
const PF_Iterate8Suite2 kIterate{IterateGeneric};

// Only the Iterate8 suite at version 2 is served. Any other name or version gets a null suite and
// the nonzero result 1. Clearing *suite first means a failed request never leaves a stale pointer
// behind.
SPErr Acquire(const char* name, A_long version, const void** suite)
{
    *suite = nullptr;
    if (std::strcmp(name, kPFIterate8Suite) != 0 || version != kPFIterate8SuiteVersion2)
        return 1;
    *suite = &kIterate;
    return 0;
}

// The served suite is a static table, so there is nothing to release.
SPErr Release(const char*, A_long) { return 0; }

struct Host {
    Host()
    {
        basic.AcquireSuite = Acquire;
        basic.ReleaseSuite = Release;
        in.appl_id = 0x46584545; // 'FXEE': anything but Premiere
        in.pica_basicP = &basic;
        // Unit downsampling and aspect ratios make the render work on full-resolution, square
        // pixels.
        in.downsample_x = in.downsample_y = in.pixel_aspect_ratio = PF_RationalScale{1, 1};
    }
    SPBasicSuite basic{};
    PF_InData in{};
    PF_OutData out{};
};

// Controls of the Default preset with the layer centre as the split centre.
Controls DefaultLook()
{
    Controls c;
    c.mode = 1;
    c.centreX = kWidth / 2.0f;
    c.centreY = kHeight / 2.0f;
    c.falloffCentreX = c.centreX;
    c.falloffCentreY = c.centreY;
    c.amount = 10;
    c.angle = 90;
    c.channels = 4;
    c.dispersion = 0.3f;
    c.quality = 2;
    return c;
}

// The values are the benchmarks' "look" argument, so the reported numbers read 0 Draft, 1 Default,
// 2 Normal40, 3 Best40 and 4 Prism.
enum Look { kDraft, kDefault, kNormal40, kBest40, kPrism };

// Starts from DefaultLook and changes only where each look differs. Draft drops quality to 1.
// Normal40 raises amount to 40, and Best40 also sets quality 3. Prism sets its own amount,
// dispersion, falloff, softness and glow. kDefault and any unknown value return the Default
// controls unchanged.
Controls MakeLook(int look)
{
    Controls c = DefaultLook();
    switch (look) {
    case kDraft: c.quality = 1; break;
    case kNormal40: c.amount = 40; break;
    case kBest40: c.amount = 40; c.quality = 3; break;
    case kPrism:
        c.amount = 28;
        c.dispersion = 1.0f;
        c.falloff = 0.1f;
        c.softness = 0.4f;
        c.glowAmount = 0.35f;
        c.glowSize = 18;
        break;
    default: break;
    }
    return c;
}

// SetLook fills the parameters from the controls for a 1920 x 1080 layer at the origin. The lines
// after it set the four scale factors to 1 and the bounds to the last pixel indices, 1919 and
// 1079.
FrameInfo MakeFrame(int look)
{
    FrameInfo f{};
    KParams& p = f.params;
    SetLook(p, MakeLook(look), 0, 0, kWidth, kHeight, 1.0f, 1.0f);
    p.sx = p.sy = p.kx = p.ky = 1.0f;
    p.minX = p.minY = 0;
    p.maxX = kWidth - 1;
    p.maxY = kHeight - 1;
    f.layerRect = {0, 0, kWidth, kHeight};
    return f;
}

// A picture with edges in every direction and some transparency.
void Fill(PF_PixelFloat& p, int x, int y)
{
    // Alpha is 0 on each 64 x 64 tile whose tile coordinates sum to a multiple of 5, such as the
    // tile at x 0–63, y 0–63. Because every colour is multiplied by alpha, those tiles come out
    // all zero. Red follows (7x + 3y) mod 256, green x XOR y, and blue xy mod 253, each scaled
    // into [0, 1].
    float a = ((x / 64 + y / 64) % 5 == 0) ? 0.0f : 1.0f;
    p = {a, a * float((x * 7 + y * 3) % 256) / 255.0f, a * float((x ^ y) & 255) / 255.0f,
         a * float((x * y) % 253) / 252.0f};
}
// Built from the float picture and truncated when cast after scaling by 255: 1.0 gives 255 and
// 0.999 gives 254. The 8-bit and float worlds therefore differ by less than one step.
void Fill(PF_Pixel& p, int x, int y)
{
    PF_PixelFloat f;
    Fill(f, x, y);
    p = {A_u_char(f.alpha * 255), A_u_char(f.red * 255), A_u_char(f.green * 255), A_u_char(f.blue * 255)};
}

// One frame-sized buffer with a layer descriptor that points into it. Rowbytes is width times
// pixel size, so rows are packed with no padding. Since def.data points at pixels, a copied World
// would describe the original's memory.
template <typename Pixel>
struct World {
    World()
        : pixels(static_cast<size_t>(kWidth) * kHeight)
    {
        def.data = pixels.data();
        def.rowbytes = static_cast<A_long>(kWidth * sizeof(Pixel));
        def.width = kWidth;
        def.height = kHeight;
        def.pix_aspect_ratio = {1, 1};
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                Fill(pixels[static_cast<size_t>(y) * kWidth + x], x, y);
    }
    std::vector<Pixel> pixels;
    PF_LayerDef def{};
};

// Times each RenderCpu call with its own steady clock as well as the framework's timer. Ms/frame
// averages that per iteration. MP/s counts 2.0736 megapixels per frame (1920 x 1080) as a rate.
template <typename Pixel>
void BM_RenderCpu(benchmark::State& state)
{
    const int look = static_cast<int>(state.range(0));
    // Set before the first render, because IterateGeneric reads it on every call.
    gThreads = static_cast<unsigned>(state.range(1));
    Host host;
    World<Pixel> input, output;
    const FrameInfo frame = MakeFrame(look);
    double milliseconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        PF_Err err = RenderCpu<Pixel>(&host.in, &host.out, frame, &input.def, nullptr, &output.def);
        milliseconds += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (err) {
            state.SkipWithError("render failed");
            break;
        }
        // Keeps the compiler from treating the output writes as dead between iterations.
        benchmark::ClobberMemory();
    }
    const double frames = static_cast<double>(state.iterations());
    state.counters["ms/frame"] = benchmark::Counter(milliseconds, benchmark::Counter::kAvgIterations);
    state.counters["MP/s"] = benchmark::Counter(frames * kWidth * kHeight / 1e6, benchmark::Counter::kIsRate);
    // Spectral looks report their sample count; the others report 3.
    state.counters["taps"] = frame.params.spectral ? frame.params.samples : 3;
}

// Ten runs in all: each of the five looks on 1 and on 2 threads. MinTime(1.0) keeps each run going
// for at least a second.
void Looks(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"look", "threads"});
    for (int look : {kDraft, kDefault, kNormal40, kBest40, kPrism})
        for (int threads : {1, 2})
            b->Args({look, threads});
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
}

BENCHMARK_TEMPLATE(BM_RenderCpu, PF_PixelFloat)->Apply(Looks);
BENCHMARK_TEMPLATE(BM_RenderCpu, PF_Pixel)->Apply(Looks);

// The yardstick: a bare bilinear gather of the shade pass's tap count per
// pixel (the base sample plus the spectral taps, or the three crisp copies),
// at radial offsets like the look's, eight pixels at a time in AVX2
// registers, loaded and weighted as the fast path does, from a source padded
// so that no tap needs a bounds check. No conversions, no clean zone, no
// highlights, no glow: as fast as a plain gather gets on this CPU.
struct Gather {
    const float* src; // padded by margin pixels on every side
    float* dst;
    int w, h, margin;
    std::vector<float> t; // tap offsets along the split, in units of D
    float amount, cx, cy, invRadius;
    // The next row to claim. Workers fetch_add it, so each row is gathered exactly once per frame,
    // and it must be reset to 0 before every frame.
    std::atomic<int> next{0};
};

// Eight floats in a 256-bit GCC vector, the width of one AVX2 register; I8 is the same width for
// ints.
typedef float G8 __attribute__((vector_size(32)));
typedef int I8 __attribute__((vector_size(32)));

// Spreads lane q of the weights across the low four floats and lane q + 4 across the high four.
// This gives one weight per RGBA pixel in each 128-bit half.
template <int q>
__attribute__((target("avx2,fma"), always_inline)) inline G8 Pair(G8 w)
{
    return __builtin_shufflevector(w, w, q, q, q, q, q + 4, q + 4, q + 4, q + 4);
}

// Accumulates output pixels q and q + 4 of a group of eight. Each 32-byte load at a tap's offset
// takes two adjacent RGBA texels, one from the row and one from the row below. The shuffles then
// sort these into the four bilinear corners, with pixel q in the low half and pixel q + 4 in the
// high half.
template <int q>
__attribute__((target("avx2,fma"), always_inline)) inline void GatherPair(const float* base, std::ptrdiff_t below, const int* offsets,
                                                                       G8 w00, G8 w10, G8 w01, G8 w11, G8& acc)
{
    G8 ab, ab4, cd, cd4;
    std::memcpy(&ab, base + offsets[q], 32);
    std::memcpy(&ab4, base + offsets[q + 4], 32);
    std::memcpy(&cd, base + below + offsets[q], 32);
    std::memcpy(&cd4, base + below + offsets[q + 4], 32);
    const G8 ta = __builtin_shufflevector(ab, ab4, 0, 1, 2, 3, 8, 9, 10, 11);
    const G8 tb = __builtin_shufflevector(ab, ab4, 4, 5, 6, 7, 12, 13, 14, 15);
    const G8 tc = __builtin_shufflevector(cd, cd4, 0, 1, 2, 3, 8, 9, 10, 11);
    const G8 td = __builtin_shufflevector(cd, cd4, 4, 5, 6, 7, 12, 13, 14, 15);
    acc += ta * Pair<q>(w00) + tb * Pair<q>(w10) + tc * Pair<q>(w01) + td * Pair<q>(w11);
}

// Works through the row in groups of eight pixels. For each tap t, the sample point is the pixel
// centre moved by t times D, where D is the offset from the centre scaled by amount over the
// half-diagonal. At a corner, where the distance equals the half-diagonal (about 1101.4), D is
// amount pixels long, so t = 1 at amount 10 samples 10 pixels outward.
__attribute__((target("avx2,fma"))) void GatherRow(const Gather& g, int j)
{
    const int pitch = g.w + 2 * g.margin;
    // One padded row down, counted in floats: pitch pixels times four channels.
    const std::ptrdiff_t below = 4 * static_cast<std::ptrdiff_t>(pitch);
    const float y = static_cast<float>(j) + 0.5f;
    const float m = static_cast<float>(g.margin);
    for (int i0 = 0; i0 < g.w; i0 += 8) {
        G8 x;
        for (int l = 0; l < 8; ++l)
            x[l] = static_cast<float>(i0 + l) + 0.5f;
        const G8 vx = x - g.cx;
        const float vy = y - g.cy;
        const float s = g.amount * g.invRadius;
        const G8 Dx = vx * s, Dy = G8{} + vy * s;
        G8 acc[4] = {};
        for (float t : g.t) {
            // Adding m - 0.5 moves from pixel-centre coordinates into the padded buffer and onto
            // the top-left of the four texels. For example, pixel 10 (x 10.5) with margin 12 at t
            // = 0 gives fx 22, which is texel 22 with weight 1.
            const G8 fx = x + t * Dx + (m - 0.5f), fy = y + t * Dy + (m - 0.5f);
            // Conversion truncates toward zero, which equals the floor only while coordinates are
            // non-negative.
            const I8 ix = __builtin_convertvector(fx, I8), iy = __builtin_convertvector(fy, I8);
            const G8 tx = fx - __builtin_convertvector(ix, G8), ty = fy - __builtin_convertvector(iy, G8);
            const I8 offset = (iy * pitch + ix) * 4;
            int offsets[8];
            std::memcpy(offsets, &offset, sizeof offsets);
            const G8 w00 = (1.0f - tx) * (1.0f - ty), w10 = tx * (1.0f - ty), w01 = (1.0f - tx) * ty, w11 = tx * ty;
            GatherPair<0>(g.src, below, offsets, w00, w10, w01, w11, acc[0]);
            GatherPair<1>(g.src, below, offsets, w00, w10, w01, w11, acc[1]);
            GatherPair<2>(g.src, below, offsets, w00, w10, w01, w11, acc[2]);
            GatherPair<3>(g.src, below, offsets, w00, w10, w01, w11, acc[3]);
        }
        // Only lanes inside the row are stored; at width 1920 every group of eight is full.
        const int count = std::min(8, g.w - i0);
        float* out = g.dst + 4 * (static_cast<std::ptrdiff_t>(j) * g.w + i0);
        for (int q = 0; q < 4; ++q) {
            // The low 16 bytes of acc[q] are pixel q and the high 16 bytes are pixel q + 4.
            if (q < count)
                std::memcpy(out + 4 * q, &acc[q], 16);
            if (q + 4 < count)
                std::memcpy(out + 4 * (q + 4), reinterpret_cast<const char*>(&acc[q]) + 16, 16);
        }
    }
}

// The calling thread works as well, so two threads means one extra thread. Threads are created and
// joined every frame, and that cost falls inside the yardstick's measured time.
void GatherFrame(Gather& g, unsigned threads)
{
    g.next = 0;
    auto work = [&g] {
        for (int j; (j = g.next.fetch_add(1)) < g.h;)
            GatherRow(g, j);
    };
    std::vector<std::thread> pool;
    for (unsigned n = 1; n < threads; ++n)
        pool.emplace_back(work);
    work();
    for (std::thread& t : pool)
        t.join();
}

struct Usage {
    double user, system;
    long minorFaults;
};

// Reads user and system CPU seconds and minor faults for the whole process, all threads included.
Usage Now()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
    return {seconds(u.ru_utime), seconds(u.ru_stime), u.ru_minflt};
}

// RenderCpu (float in and out) and the yardstick, frame after frame in one
// run, so both see the same load on a shared machine. The first frame of the
// stream is left out of the fault counters: it is the one that may fault its
// buffers in.
void BM_SideBySide(benchmark::State& state)
{
    const int look = static_cast<int>(state.range(0));
    gThreads = static_cast<unsigned>(state.range(1));
    Host host;
    World<PF_PixelFloat> input, output;
    const FrameInfo frame = MakeFrame(look);
    const KParams& p = frame.params;

    // Pads by ceil(amount) + 2 pixels on every side; if p.amount is 28, the margin is 30 and the
    // pitch 1980.
    const int margin = static_cast<int>(std::ceil(p.amount)) + 2;
    const int pitch = kWidth + 2 * margin;
    std::vector<float4> src(static_cast<size_t>(pitch) * (kHeight + 2 * margin)),
        dst(static_cast<size_t>(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const PF_PixelFloat& q = input.pixels[static_cast<size_t>(y) * kWidth + x];
            // Pixels are stored in blue, green, red, alpha order, the layout the yardstick's loads
            // read.
            src[static_cast<size_t>(y + margin) * pitch + x + margin] = {q.blue, q.green, q.red, q.alpha};
        }
    Gather g;
    g.src = &src[0].x;
    g.dst = &dst[0].x;
    g.w = kWidth;
    g.h = kHeight;
    g.margin = margin;
    g.cx = kWidth / 2.0f;
    g.cy = kHeight / 2.0f;
    // One over the half-diagonal: 1 / sqrt(960² + 540²), about 1 / 1101.45.
    g.invRadius = 1.0f / std::sqrt(g.cx * g.cx + g.cy * g.cy);
    g.amount = p.amount;
    const ShadeTables tables = MakeShadeTables(p);
    if (p.spectral != 0) {
        g.t = tables.t;
        g.t.push_back(0.0f); // the base sample
    } else {
        g.t = {-1.0f, 0.0f, 1.0f};
    }

    // A failure in the untimed frame skips the benchmark before any iteration runs.
    if (RenderCpu<PF_PixelFloat>(&host.in, &host.out, frame, &input.def, nullptr, &output.def)) {
        state.SkipWithError("render failed");
        return;
    }
    GatherFrame(g, gThreads);

    double renderMs = 0, gatherMs = 0, kernelShare = 0;
    long faults = 0;
    for (auto _ : state) {
        // Usage is sampled around RenderCpu only, so the faults and the kernel share belong to the
        // render, not to the gather.
        const Usage before = Now();
        auto start = std::chrono::steady_clock::now();
        PF_Err err = RenderCpu<PF_PixelFloat>(&host.in, &host.out, frame, &input.def, nullptr, &output.def);
        auto mid = std::chrono::steady_clock::now();
        const Usage after = Now();
        GatherFrame(g, gThreads);
        auto end = std::chrono::steady_clock::now();
        if (err) {
            state.SkipWithError("render failed");
            break;
        }
        renderMs += std::chrono::duration<double, std::milli>(mid - start).count();
        gatherMs += std::chrono::duration<double, std::milli>(end - mid).count();
        faults += after.minorFaults - before.minorFaults;
        const double cpu = (after.user - before.user) + (after.system - before.system);
        // Each frame's system share is averaged over all frames; a frame with no measured CPU time
        // counts as 0.
        kernelShare += cpu > 0 ? (after.system - before.system) / cpu : 0.0;
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    const double frames = static_cast<double>(state.iterations());
    state.counters["render ms"] = renderMs / frames;
    state.counters["gather ms"] = gatherMs / frames;
    // A ratio of totals, not an average of per-frame ratios.
    state.counters["ratio"] = renderMs / gatherMs;
    state.counters["taps"] = static_cast<double>(g.t.size());
    state.counters["faults/frame"] = static_cast<double>(faults) / frames;
    state.counters["kernel %"] = 100.0 * kernelShare / frames;
}

BENCHMARK(BM_SideBySide)
    ->ArgNames({"look", "threads"})
    ->Args({kDraft, 2})
    ->Args({kDefault, 2})
    ->Args({kNormal40, 2})
    ->Args({kPrism, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

// The shade pass (and the glow passes when on) on one thread, the AVX2 and
// the AVX-512 variant frame after frame in one run: what the wider vectors
// buy.
void BM_ShadeAvx512VsAvx2(benchmark::State& state)
{
    if (BestShadeIsa() != ShadeIsa::kAvx512) {
        state.SkipWithError("no AVX-512 here");
        return;
    }
    const FrameInfo frame = MakeFrame(static_cast<int>(state.range(0)));
    World<PF_PixelFloat> input;
    std::vector<float4> src(static_cast<size_t>(kWidth) * kHeight), dst(src.size()), tmp(src.size());
    for (size_t k = 0; k < src.size(); ++k) {
        const PF_PixelFloat& q = input.pixels[k];
        src[k] = {q.blue, q.green, q.red, q.alpha};
    }
    CpuJob job{};
    job.params = frame.params;
    KParams& p = job.params;
    // Pitches equal the width, so these buffers have no padding; src also serves as the map.
    p.srcPitch = p.srcW = p.dstPitch = p.dstW = p.tmpPitch = kWidth;
    p.srcH = p.dstH = kHeight;
    job.src = job.map = src.data();
    job.dst = dst.data();
    job.tmp = tmp.data();
    ShadeTables tables = MakeShadeTables(p);
    job.tables = &tables;
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
    };
    struct Times {
        double shade = 0, glow = 0;
    };
    // Job.tables points at this same tables object, so the two passes differ only in the isa field
    // set here.
    auto pass = [&](ShadeIsa isa, Times& times) {
        tables.isa = isa;
        const auto start = Clock::now();
        for (int j = 0; j < kHeight; ++j)
            ShadeRow(&job, j);
        const auto shaded = Clock::now();
        // With glow off, the glow time is just the tiny gap between two clock reads.
        if (p.glow > 0.0f) {
            for (int j = 0; j < kHeight; ++j)
                GlowRowPass(&job, j);
            for (int j = 0; j < kHeight; ++j)
                GlowColPass(&job, j);
        }
        benchmark::ClobberMemory();
        times.shade += ms(start, shaded);
        times.glow += ms(shaded, Clock::now());
    };
    Times avx2, avx512;
    // The two variants alternate within each iteration, so both see the same machine load.
    for (auto _ : state) {
        pass(ShadeIsa::kAvx2, avx2);
        pass(ShadeIsa::kAvx512, avx512);
    }
    const double frames = static_cast<double>(state.iterations());
    state.counters["avx2 shade ms"] = avx2.shade / frames;
    state.counters["avx512 shade ms"] = avx512.shade / frames;
    state.counters["shade avx512/avx2"] = avx512.shade / avx2.shade;
    if (p.glow > 0.0f)
        state.counters["glow avx512/avx2"] = avx512.glow / avx2.glow;
}

BENCHMARK(BM_ShadeAvx512VsAvx2)
    ->ArgNames({"look"})
    ->Args({kDraft})
    ->Args({kDefault})
    ->Args({kNormal40})
    ->Args({kPrism})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

} // namespace
} // namespace prismatte

BENCHMARK_MAIN();
