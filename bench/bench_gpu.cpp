// The GPU path on the OpenCL implementation at hand (PoCL here, which runs on
// the CPU) against RenderCpu, on the same 1920 x 1080 float frames.
#include <cmath>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include "effect/render_worlds.h"
#include "gpu/engine.h"
#include "support/fake_host.h"
#include "support/frames.h"

namespace prismatte {
namespace {

constexpr int kW = 1920, kH = 1080;

enum Look { kDraft, kDefault, kPrism };

// The Default and Prism presets (Draft: Default at Draft quality), with the
// clean zone, lens and glow switched on as a preset does.
Controls LookControls(int look)
{
    Controls c;
    c.centreX = c.falloffCentreX = kW / 2.0f;
    c.centreY = c.falloffCentreY = kH / 2.0f;
    if (look == kPrism) {
        c.amount = 28;
        c.dispersion = 1.0f;
        c.falloff = 0.1f;
        c.softness = 0.4f;
        c.glowAmount = 0.35f;
        c.glowSize = 18;
    } else {
        c.amount = 10;
        c.dispersion = 0.3f;
    }
    c.channels = 4;
    c.quality = look == kDraft ? 1 : 2;
    return c;
}

const char* LookName(int look) { return look == kDraft ? "Draft" : look == kDefault ? "Default" : "Prism"; }

std::vector<PF_PixelFloat> Picture()
{
    std::vector<PF_PixelFloat> v(static_cast<size_t>(kW) * kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            PF_PixelFloat& p = v[static_cast<size_t>(y) * kW + x];
            p.alpha = 1.0f;
            p.red = 0.5f + 0.5f * std::sin(x * 0.031f + y * 0.017f);
            p.green = 0.5f + 0.5f * std::sin(y * 0.023f - x * 0.011f);
            p.blue = ((x / 64 + y / 64) % 2) ? 0.9f : 0.1f;
        }
    return v;
}

void CpuRender(benchmark::State& state)
{
    const int look = static_cast<int>(state.range(0));
    state.SetLabel(LookName(look));
    test::FakeHost host(true); // Premiere: our own row pool on every core
    std::vector<PF_PixelFloat> in = Picture(), out(in.size());
    PF_LayerDef input{}, output{};
    for (PF_LayerDef* d : {&input, &output}) {
        d->width = kW;
        d->height = kH;
        d->rowbytes = kW * static_cast<A_long>(sizeof(PF_PixelFloat));
        d->pix_aspect_ratio = {1, 1};
    }
    input.data = in.data();
    output.data = out.data();
    FrameInfo frame = test::MakeFrame(LookControls(look), kW, kH);
    for (auto _ : state) {
        PF_Err err = RenderCpu<PF_PixelFloat>(&host.in, &host.out, frame, &input, nullptr, &output);
        if (err)
            state.SkipWithError("RenderCpu failed");
        benchmark::DoNotOptimize(out.data());
    }
}

struct OpenCl {
    cl_device_id device = nullptr;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    bool Open()
    {
        cl_platform_id platform = nullptr;
        cl_int err = CL_SUCCESS;
        if (clGetPlatformIDs(1, &platform, nullptr) != CL_SUCCESS ||
            clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr) != CL_SUCCESS)
            return false;
        context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
        if (err != CL_SUCCESS)
            return false;
        queue = clCreateCommandQueue(context, device, 0, &err);
        return err == CL_SUCCESS;
    }
    ~OpenCl()
    {
        if (queue)
            clReleaseCommandQueue(queue);
        if (context)
            clReleaseContext(context);
    }
};

// Frames stay on the device; one iteration is the shade pass (and the glow
// passes when on) and the wait for them.
void GpuRender(benchmark::State& state)
{
    const int look = static_cast<int>(state.range(0));
    state.SetLabel(LookName(look));
    OpenCl cl;
    if (!cl.Open()) {
        state.SkipWithError("no OpenCL device");
        return;
    }
    gpu::Device device;
    device.framework = gpu::kFrameworkOpenCL;
    device.device = cl.device;
    device.context = cl.context;
    device.queue = cl.queue;
    gpu::Engine* engine = gpu::NewEngine(device);
    if (!engine) {
        state.SkipWithError("the OpenCL program did not build");
        return;
    }
    std::vector<PF_PixelFloat> host = Picture();
    std::vector<float4> pixels(host.size());
    for (size_t k = 0; k < host.size(); ++k)
        pixels[k] = {host[k].blue, host[k].green, host[k].red, host[k].alpha};
    const size_t bytes = pixels.size() * sizeof(float4);
    cl_int err = CL_SUCCESS;
    cl_mem src = clCreateBuffer(cl.context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, bytes, pixels.data(), &err);
    cl_mem dst = clCreateBuffer(cl.context, CL_MEM_READ_WRITE, bytes, nullptr, &err);
    cl_mem tmp = clCreateBuffer(cl.context, CL_MEM_READ_WRITE, bytes, nullptr, &err);
    KParams p = test::FrameParams(LookControls(look), kW, kH);
    // PoCL finishes compiling a kernel for its work-group size at the first
    // enqueue; keep that out of the figures.
    gpu::Render(*engine, device, {src, bytes}, {src, bytes}, {dst, bytes}, {tmp, bytes}, p);
    clFinish(cl.queue);
    for (auto _ : state) {
        if (!gpu::Render(*engine, device, {src, bytes}, {src, bytes}, {dst, bytes}, {tmp, bytes}, p))
            state.SkipWithError("gpu::Render failed");
        clFinish(cl.queue);
    }
    for (cl_mem m : {src, dst, tmp})
        if (m)
            clReleaseMemObject(m);
    gpu::DeleteEngine(engine);
}

BENCHMARK(CpuRender)->DenseRange(kDraft, kPrism)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(GpuRender)->DenseRange(kDraft, kPrism)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace prismatte

BENCHMARK_MAIN();
