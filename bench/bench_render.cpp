// RenderCpu on a 1920 x 1080 frame: conversion in, shade, glow, conversion
// out, driven like After Effects drives it, with the iteration suite running
// our row pool on a fixed number of threads.
#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "cpu/render_cpu.h"
#include "look/look.h"

namespace prismatte {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Suite callbacks carry no context; the benchmark runs one render at a time.
unsigned gThreads = 1;

PF_Err IterateGeneric(A_long iterations, void* refcon, PF_IterateGenericFn fn)
{
    return detail::RunRowPool(iterations, static_cast<CpuJob*>(refcon), fn, gThreads);
}

const PF_Iterate8Suite2 kIterate{IterateGeneric};

SPErr Acquire(const char* name, A_long version, const void** suite)
{
    *suite = nullptr;
    if (std::strcmp(name, kPFIterate8Suite) != 0 || version != kPFIterate8SuiteVersion2)
        return 1;
    *suite = &kIterate;
    return 0;
}

SPErr Release(const char*, A_long) { return 0; }

struct Host {
    Host()
    {
        basic.AcquireSuite = Acquire;
        basic.ReleaseSuite = Release;
        in.appl_id = 0x46584545; // 'FXEE': anything but Premiere
        in.pica_basicP = &basic;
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

enum Look { kDraft, kDefault, kNormal40, kBest40, kPrism };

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
    float a = ((x / 64 + y / 64) % 5 == 0) ? 0.0f : 1.0f;
    p = {a, a * float((x * 7 + y * 3) % 256) / 255.0f, a * float((x ^ y) & 255) / 255.0f,
         a * float((x * y) % 253) / 252.0f};
}
void Fill(PF_Pixel& p, int x, int y)
{
    PF_PixelFloat f;
    Fill(f, x, y);
    p = {A_u_char(f.alpha * 255), A_u_char(f.red * 255), A_u_char(f.green * 255), A_u_char(f.blue * 255)};
}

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

template <typename Pixel>
void BM_RenderCpu(benchmark::State& state)
{
    const int look = static_cast<int>(state.range(0));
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
        benchmark::ClobberMemory();
    }
    const double frames = static_cast<double>(state.iterations());
    state.counters["ms/frame"] = benchmark::Counter(milliseconds, benchmark::Counter::kAvgIterations);
    state.counters["MP/s"] = benchmark::Counter(frames * kWidth * kHeight / 1e6, benchmark::Counter::kIsRate);
    state.counters["taps"] = frame.params.spectral ? frame.params.samples : 3;
}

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

} // namespace
} // namespace prismatte

BENCHMARK_MAIN();
