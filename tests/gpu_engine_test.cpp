// The GPU engine on a real OpenCL implementation (PoCL under CI).
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/engine.h"
#include "gpu_support/cases.h"
#include "gpu_support/opencl.h"
#include "kernels/kernel_texts.h"
#include "support/fresh_process.h"

// The engine's OpenCL objects, counted as the engine makes and releases them:
// these stand in for the implementation's calls within this binary (the
// engine is linked in statically) and forward to them.
namespace {
// Process-wide counts of programs and kernels created, and of releases that succeeded. Tests
// compare differences across a block of calls, because earlier tests have already moved these
// counts.
std::atomic<int> gClMade{0}, gClReleased{0};

// RTLD_NEXT finds the next definition of the symbol after this binary in lookup order, which is
// the OpenCL library's own, so each wrapper below can forward to it.
template <typename Fn>
Fn Next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" {
cl_program clCreateProgramWithSource(cl_context context, cl_uint count, const char** strings,
                                     const size_t* lengths, cl_int* err)
{
    // Resolved once, on the first call; initialising a function-local static is thread-safe in
    // C++.
    static const auto next = Next<decltype(&clCreateProgramWithSource)>("clCreateProgramWithSource");
    cl_program program = next(context, count, strings, lengths, err);
    // Only a non-null object counts as made, so a failed creation needs no release to balance it.
    gClMade += program != nullptr;
    return program;
}
cl_kernel clCreateKernel(cl_program program, const char* name, cl_int* err)
{
    static const auto next = Next<decltype(&clCreateKernel)>("clCreateKernel");
    cl_kernel kernel = next(program, name, err);
    gClMade += kernel != nullptr;
    return kernel;
}
cl_int clReleaseProgram(cl_program program)
{
    static const auto next = Next<decltype(&clReleaseProgram)>("clReleaseProgram");
    cl_int err = next(program);
    // Only a successful release counts, matching made, which counts only real objects.
    gClReleased += err == CL_SUCCESS;
    return err;
}
cl_int clReleaseKernel(cl_kernel kernel)
{
    static const auto next = Next<decltype(&clReleaseKernel)>("clReleaseKernel");
    cl_int err = next(kernel);
    gClReleased += err == CL_SUCCESS;
    return err;
}
}

namespace prismatte::test {
namespace {

// No render writes this value, so an element that still holds it in all four components was never
// written.
constexpr float kSentinel = -12345.0f;

// Releases the engine and the buffers of one test, whatever it asserted.
struct Scope {
    gpu::Engine* engine = nullptr;
    std::vector<cl_mem> mems;
    // Deletes the engine first, then each kept buffer, skipping null entries such as an absent
    // scratch buffer. Because it runs on scope exit, an ASSERT that returns early still frees
    // everything.
    ~Scope()
    {
        gpu::DeleteEngine(engine);
        for (cl_mem m : mems)
            if (m)
                clReleaseMemObject(m);
    }
    // Returns its argument, so creating a buffer and registering it fit in one expression.
    cl_mem Keep(cl_mem m)
    {
        mems.push_back(m);
        return m;
    }
};

// A failed build is recorded but not fatal, and the build log of the embedded kernel text is
// printed with it; callers ASSERT on the result themselves.
gpu::Engine* Build(const ClDevice& cl)
{
    gpu::Engine* e = gpu::NewEngine(cl.device);
    EXPECT_NE(e, nullptr) << BuildLog(cl, kPrismatteCL);
    return e;
}

bool IsSentinel(const float4& v) { return v.x == kSentinel && v.y == kSentinel && v.z == kSentinel && v.w == kSentinel; }

// Renders frame f through the engine; tmp only when withScratch.
// Buffers have `rows` rows (the frame's height when 0), filled with sentinels.
std::vector<float4> RenderGpu(const ClDevice& cl, gpu::Engine& e, const CaseFrame& f, bool withScratch,
                              std::vector<float4>* tmpOut = nullptr, int rows = 0)
{
    Scope s;
    const KParams& p = f.p;
    const float4 sentinel{kSentinel, kSentinel, kSentinel, kSentinel};
    // A rows value of 0 means the frame's height. GridPaddingWritesNothing passes 32 to cover its
    // padded grid.
    rows = rows ? rows : p.dstH;
    // dst and tmp start as all sentinels, sized pitch times rows in float4s, so later checks can
    // tell written elements from untouched ones.
    std::vector<float4> fill(static_cast<size_t>(p.dstPitch * rows), sentinel);
    std::vector<float4> tfill(static_cast<size_t>(p.tmpPitch * rows), sentinel);
    cl_mem src = s.Keep(Upload(cl, f.src)), map = s.Keep(Upload(cl, f.map)), dst = s.Keep(Upload(cl, fill));
    // Without scratch, a null tmp is handed to Render; GlowRunsOnlyWithStrengthAndScratch relies
    // on this to check that glow is then skipped.
    cl_mem tmp = withScratch ? s.Keep(Upload(cl, tfill)) : nullptr;
    EXPECT_TRUE(gpu::Render(e, cl.device, Buf(src), Buf(map), Buf(dst), Buf(tmp), p));
    // tmp is read back only when the caller asks for it and it exists.
    if (tmpOut && tmp)
        *tmpOut = Download<float4>(cl, tmp, tfill.size());
    return Download<float4>(cl, dst, fill.size());
}

TEST(GpuEngine, BuildsFromTheEmbeddedText)
{
    PRISMATTE_REQUIRE_OPENCL(cl);
    Scope s;
    s.engine = Build(*cl);
    ASSERT_NE(s.engine, nullptr);
    EXPECT_EQ(s.engine->framework, gpu::kFrameworkOpenCL);
    EXPECT_NE(s.engine->program, nullptr);
    EXPECT_NE(s.engine->shade, nullptr);
    EXPECT_NE(s.engine->glowRow, nullptr);
    EXPECT_NE(s.engine->glowCol, nullptr);
    EXPECT_NE(s.engine->convert, nullptr);
    EXPECT_EQ(s.engine->metal, nullptr);
    // DeleteEngine must accept a null engine, as Scope's destructor also relies on.
    gpu::DeleteEngine(nullptr);
}

// The engine's life as its own hooks report it.
struct HookLog {
    // Guards every field below. changed is signalled when contended rises or a waiting test's
    // result is set.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<const gpu::Engine*> created, deleted;
    int contended = 0;
};
// The hook lambdas capture nothing and reach the log only through this pointer, which EngineHooks
// sets and clears.
HookLog* gHookLog = nullptr;

class EngineHooks {
public:
    // Installs the hooks until this object is destroyed. A second EngineHooks alive at once would
    // take over gHookLog from the first.
    explicit EngineHooks(HookLog& log)
    {
        gHookLog = &log;
        hooks_.created = [](const gpu::Engine* e) { Note(&HookLog::created, e); };
        hooks_.deleted = [](const gpu::Engine* e) { Note(&HookLog::deleted, e); };
        hooks_.contended = [](const gpu::Engine*) {
            std::lock_guard<std::mutex> hold(gHookLog->lock);
            gHookLog->contended++;
            gHookLog->changed.notify_all();
        };
        gpu::detail::SetEngineHooks(&hooks_);
    }
    // The hooks are removed before the pointer is cleared, so no hook can run against a null log.
    ~EngineHooks()
    {
        gpu::detail::SetEngineHooks(nullptr);
        gHookLog = nullptr;
    }

private:
    // Appends under the log's lock, since hooks fire on whichever thread calls into the engine.
    static void Note(std::vector<const gpu::Engine*> HookLog::*list, const gpu::Engine* e)
    {
        std::lock_guard<std::mutex> hold(gHookLog->lock);
        (gHookLog->*list).push_back(e);
    }
    gpu::detail::EngineHooks hooks_;
};

TEST(GpuEngine, FailedCreationGivesNoEngineAndReleasesWhatItMade)
{
    PRISMATTE_REQUIRE_OPENCL(cl);
    HookLog log;
    EngineHooks hooks(log);
    // Baselines for the counters, taken after the hooks are installed and before any creation
    // below.
    const int made = gClMade, released = gClReleased;

    // Every framework number listed must give no engine from this device. For 4, the device
    // pointer is cleared as well.
    for (int framework : {0, 1, 3, 4, 5, -1}) {
        gpu::Device d = cl->device;
        d.framework = framework;
        d.device = framework == 4 ? nullptr : d.device; // no Metal device here
        EXPECT_EQ(gpu::NewEngine(d), nullptr) << "framework " << framework;
    }

    // Texts that build but lack one entry kernel: the kernels made before the
    // missing one must be released with the program.
    const std::string full = kPrismatteCL;
    // Renaming one entry kernel at a time leaves a text that compiles but lacks exactly that
    // kernel. The kernels made before the missing one, up to three for ConvertKernel, must be
    // released along with the program.
    for (const char* name : {"ShadeKernel", "GlowRowKernel", "GlowColKernel", "ConvertKernel"}) {
        std::string text = full;
        const std::string entry = std::string("void ") + name + "(";
        size_t at = text.find(entry);
        ASSERT_NE(at, std::string::npos) << name;
        text.replace(at, entry.size(), std::string("void Renamed") + name + "(");
        EXPECT_EQ(gpu::detail::NewEngineFromText(cl->device, text.c_str()), nullptr) << "without " << name;
    }
    EXPECT_EQ(gpu::detail::NewEngineFromText(cl->device, "__kernel void ShadeKernel( {"), nullptr) << "syntax error";
    // A device with no context must be refused too.
    gpu::Device noContext = cl->device;
    noContext.context = nullptr;
    EXPECT_EQ(gpu::NewEngine(noContext), nullptr);

    // The four renamed texts and the syntax error each make a program (creating one from source
    // does not compile it), giving 5. The kernels made before each missing one add 0+1+2+3 = 6,
    // hence at least 11.
    EXPECT_GE(gClMade - made, 5 + 6) << "programs and the kernels before each missing one were made";
    // However many objects the failures made, each one must have been released.
    EXPECT_EQ(gClMade - made, gClReleased - released) << "a program or kernel was not released";
    EXPECT_TRUE(log.created.empty()) << "a failed build was handed out";

    gpu::Engine* e = gpu::NewEngine(cl->device);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(log.created, std::vector<const gpu::Engine*>{e});
    // A live engine leaves exactly five objects outstanding; deleting it must bring the counts
    // level again.
    EXPECT_EQ(gClMade - made - (gClReleased - released), 5) << "a live engine holds a program and four kernels";
    gpu::DeleteEngine(e);
    EXPECT_EQ(log.deleted, std::vector<const gpu::Engine*>{e});
    EXPECT_EQ(gClMade - made, gClReleased - released);
}

// Each row gives the kernel's work-group limit, the device's item limits in x and y, and the group
// expected. A limit of 0 or of at least 256 gives 16x16. Smaller limits shrink the group: 255
// gives 16x8, 48 gives 8x4, and 1 gives 1x1. A per-axis limit caps that axis: maxX 4 gives 4x16,
// and maxY 1 gives 16x1.
TEST(GpuEngine, WorkGroupsWithinTheKernelsLimit)
{
    struct Row {
        uint64_t limit, maxX, maxY, x, y;
    };
    const Row rows[] = {
        {0, 0, 0, 16, 16},       {4096, 4096, 4096, 16, 16}, {256, 1024, 1024, 16, 16}, {255, 1024, 1024, 16, 8},
        {128, 1024, 1024, 16, 8}, {64, 64, 64, 8, 8},        {48, 1024, 1024, 8, 4},    {1, 1024, 1024, 1, 1},
        {1024, 4, 1024, 4, 16},  {1024, 1024, 1, 16, 1},
    };
    for (const Row& r : rows) {
        const gpu::WorkGroup g = gpu::OpenCLWorkGroup(r.limit, r.maxX, r.maxY);
        EXPECT_EQ(g.x, r.x) << "limit " << r.limit << " items " << r.maxX << "x" << r.maxY;
        EXPECT_EQ(g.y, r.y) << "limit " << r.limit << " items " << r.maxX << "x" << r.maxY;
    }
}

// A device whose kernels allow fewer than 16 x 16 work items (PoCL told so
// before it starts, hence a fresh process) still renders every pass.
TEST(GpuEngine, RendersOnADeviceWithASmallWorkGroupLimit)
{
    InFreshProcess([] {
        setenv("POCL_MAX_WORK_GROUP_SIZE", "64", 1);
        PRISMATTE_REQUIRE_OPENCL(cl);
        Scope s;
        s.engine = Build(*cl);
        ASSERT_NE(s.engine, nullptr);
        // The shading group chosen must fit within the 64-item limit set above.
        EXPECT_LE(s.engine->shadeGroup.x * s.engine->shadeGroup.y, 64u);
        const CaseFrame f = MakeCaseFrame(GpuCases()[2], 37, 21); // Prism: the glow passes too
        ASSERT_GT(f.p.glow, 0.0f);
        // Rendered with scratch, so the glow passes run under the small limit too, and compared
        // with the CPU reference.
        EXPECT_TRUE(FramesAgree(RenderGpu(*cl, *s.engine, f, true), RenderReference(f.p, f.src, f.map), f.width,
                                f.height, f.p.dstPitch, kGpuMaxTolerance, kGpuMeanTolerance));
        // Conversion must also run and give the expected bytes under the same limit.
        ConvertFrame c = MakeConvertFrame(ConvertCases()[0]);
        Scope buffers;
        cl_mem in = buffers.Keep(Upload(*cl, c.in)), out = buffers.Keep(Upload(*cl, c.out));
        ASSERT_TRUE(gpu::Convert(*s.engine, cl->device, Buf(in), Buf(out), c.params));
        EXPECT_TRUE(ConvertedAsExpected(ConvertCases()[0], Download<unsigned char>(*cl, out, c.out.size())));
    });
}

// An engine marked with another framework is refused by Render and Convert. The empty buffers and
// the default device are passed to show that nothing of them is needed to refuse.
TEST(GpuEngine, EngineOfAnotherFrameworkRendersNothing)
{
    gpu::Engine other;
    other.framework = gpu::kFrameworkCUDA;
    gpu::Device d;
    KParams p{};
    p.dstW = p.dstH = 1;
    ConvertParams c{};
    EXPECT_FALSE(gpu::Render(other, d, {}, {}, {}, {}, p));
    EXPECT_FALSE(gpu::Convert(other, d, {}, {}, c));
    other.framework = gpu::kFrameworkMetal; // no Metal record on this machine
    EXPECT_FALSE(gpu::Render(other, d, {}, {}, {}, {}, p));
}

// A 17 x 17 frame runs as a 32 x 32 grid: the padding work items must not
// write, in dst or in tmp, and the frame itself must be the CPU's.
TEST(GpuEngine, GridPaddingWritesNothing)
{
    PRISMATTE_REQUIRE_OPENCL(cl);
    Scope s;
    s.engine = Build(*cl);
    ASSERT_NE(s.engine, nullptr);
    GpuCase prism = GpuCases()[2];
    CaseFrame f = MakeCaseFrame(prism, 17, 17);
    // dst and tmp get pitch 32 while the frame is 17x17, and RenderGpu fills 32 rows, so every
    // element outside the frame starts as a sentinel.
    f.p.dstPitch = f.p.tmpPitch = 32;
    ASSERT_GT(f.p.glow, 0.0f);
    std::vector<float4> tmp;
    std::vector<float4> got = RenderGpu(*cl, *s.engine, f, true, &tmp, 32);
    ASSERT_EQ(got.size(), 32u * 32u);
    ASSERT_EQ(tmp.size(), 32u * 32u);
    int written = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            bool inside = x < 17 && y < 17;
            EXPECT_EQ(IsSentinel(got[y * 32 + x]), !inside) << "dst (" << x << ", " << y << ")";
            EXPECT_EQ(IsSentinel(tmp[y * 32 + x]), !inside) << "tmp (" << x << ", " << y << ")";
            written += !IsSentinel(got[y * 32 + x]);
        }
    // 17 * 17 = 289 elements written in dst, none beyond the frame.
    EXPECT_EQ(written, 289);
    EXPECT_TRUE(FramesAgree(got, RenderReference(f.p, f.src, f.map), 17, 17, 32, kGpuMaxTolerance, kGpuMeanTolerance));
}

TEST(GpuEngine, GlowRunsOnlyWithStrengthAndScratch)
{
    PRISMATTE_REQUIRE_OPENCL(cl);
    Scope s;
    s.engine = Build(*cl);
    ASSERT_NE(s.engine, nullptr);
    const CaseFrame prism = MakeCaseFrame(GpuCases()[2], 40, 30);
    ASSERT_GT(prism.p.glow, 0.0f);
    struct Row {
        const char* name;
        float glow;
        bool scratch, glowRuns;
    } rows[] = {{"glow 0 with scratch", 0.0f, true, false},
                {"glow without scratch", prism.p.glow, false, false},
                {"glow with scratch", prism.p.glow, true, true}};
    // The reference called with a last argument of false; it is the expected frame for the two
    // rows where glow must not run.
    const std::vector<float4> shadeOnly = RenderReference(prism.p, prism.src, prism.map, false);
    for (const Row& r : rows) {
        CaseFrame f = prism;
        f.p.glow = r.glow;
        std::vector<float4> tmp;
        std::vector<float4> got = RenderGpu(*cl, *s.engine, f, r.scratch, &tmp);
        const int w = f.width, h = f.height;
        EXPECT_TRUE(FramesAgree(got, r.glowRuns ? RenderReference(f.p, f.src, f.map) : shadeOnly, w, h,
                                f.p.dstPitch, kGpuMaxTolerance, kGpuMeanTolerance))
            << r.name;
        if (r.glowRuns) {
            // With glow on, the frame must differ from shadeOnly beyond the loose 1e-2 tolerance
            // somewhere, so a glow pass that changed nothing would fail.
            EXPECT_FALSE(FramesAgree(got, shadeOnly, w, h, f.p.dstPitch, 1e-2f, 1.0f)) << r.name << ": no glow shows";
        }
        if (r.scratch) {
            // tmp's first element is written only when glow runs, and stays a sentinel otherwise.
            EXPECT_EQ(IsSentinel(tmp[0]), !r.glowRuns) << r.name << ": tmp";
        }
    }
}

TEST(GpuEngine, AgreesWithTheCpuOnEveryCase)
{
    PRISMATTE_REQUIRE_OPENCL(cl);
    Scope s;
    s.engine = Build(*cl);
    ASSERT_NE(s.engine, nullptr);
    for (const GpuCase& c : GpuCases()) {
        // Each case at 96x64 with scratch, so every pass its look needs is compared with the CPU.
        CaseFrame f = MakeCaseFrame(c, 96, 64);
        std::vector<float4> got = RenderGpu(*cl, *s.engine, f, true);
        EXPECT_TRUE(FramesAgree(got, RenderReference(f.p, f.src, f.map), f.width, f.height, f.p.dstPitch,
                                kGpuMaxTolerance, kGpuMeanTolerance))
            << c.name;
    }
}

// Several render threads share one engine, as Premiere's instances on one
// device do. Each thread enqueues a burst of renders of its own look into
// buffers of its own, so a render that ran with another thread's arguments
// leaves a wrong or untouched buffer behind.
TEST(GpuEngine, ConcurrentRendersMatchSerialOnes)
{
    PRISMATTE_REQUIRE_OPENCL(cl);
    Scope s;
    s.engine = Build(*cl);
    ASSERT_NE(s.engine, nullptr);
    const std::vector<GpuCase> cases = GpuCases();
    const int kThreads = 4, kRenders = 100;
    std::vector<CaseFrame> frames;
    std::vector<std::vector<float4>> serial;
    for (int t = 0; t < kThreads; ++t) {
        // Thread t takes case 2t (0, 2, 4, 6) and width 20 + 4t (20 to 32). A render run with
        // another thread's arguments then differs in size as well as look.
        frames.push_back(MakeCaseFrame(cases[static_cast<size_t>(t * 2)], 20 + 4 * t, 18));
        // The serial references are rendered on the shared queue before any thread starts.
        serial.push_back(RenderGpu(*cl, *s.engine, frames.back(), true));
    }
    std::vector<int> mismatches(kThreads, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const CaseFrame& f = frames[static_cast<size_t>(t)];
            cl_int err = CL_SUCCESS;
            ClDevice mine = *cl; // a queue of its own, as each host render thread may have
            mine.queue = clCreateCommandQueue(cl->context, cl->id, 0, &err);
            mine.device.queue = mine.queue;
            Scope b;
            const std::vector<float4> fill(serial[static_cast<size_t>(t)].size(),
                                           float4{kSentinel, kSentinel, kSentinel, kSentinel});
            cl_mem src = b.Keep(Upload(mine, f.src)), map = b.Keep(Upload(mine, f.map));
            std::vector<cl_mem> dst, tmp;
            // A fresh dst and tmp for each render, so every render's output survives to be
            // compared after all have been enqueued.
            for (int k = 0; k < kRenders; ++k) {
                dst.push_back(b.Keep(Upload(mine, fill)));
                tmp.push_back(b.Keep(Upload(mine, fill)));
            }
            // start the bursts together
            ready.fetch_add(1);
            // A spin barrier: no thread starts its burst until all four have their buffers ready,
            // so the calls overlap.
            while (ready.load() < kThreads)
                std::this_thread::yield();
            // All renders are enqueued before any is read back, keeping many calls in flight on
            // the one engine. The first refusal stops the burst.
            for (int k = 0; k < kRenders && err == CL_SUCCESS; ++k)
                if (!gpu::Render(*s.engine, mine.device, Buf(src), Buf(map), Buf(dst[k]), Buf(tmp[k]), f.p))
                    err = CL_INVALID_VALUE;
            for (int k = 0; k < kRenders && err == CL_SUCCESS; ++k) {
                std::vector<float4> got = Download<float4>(mine, dst[k], fill.size());
                // Exact byte equality: the same engine and inputs must reproduce the serial render
                // bit for bit.
                mismatches[t] += std::memcmp(got.data(), serial[static_cast<size_t>(t)].data(),
                                             got.size() * sizeof(float4)) != 0;
            }
            // -1 marks a thread whose calls failed, telling that apart from a count of mismatches.
            if (err != CL_SUCCESS)
                mismatches[t] = -1;
            if (mine.queue)
                clReleaseCommandQueue(mine.queue);
        });
    }
    for (std::thread& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t << " (-1: a call failed)";
}

// The engine's lock covers argument setting and enqueue: a call that finds
// another holding it says so through the engine's hook and only then waits;
// it finishes after the holder lets go, never while it holds.
TEST(GpuEngine, CallsOnOneEngineTakeItsLock)
{
    PRISMATTE_REQUIRE_OPENCL(cl);
    Scope s;
    s.engine = Build(*cl);
    ASSERT_NE(s.engine, nullptr);
    CaseFrame f = MakeCaseFrame(GpuCases()[0], 8, 8);
    const std::vector<float4> fill(static_cast<size_t>(f.p.dstPitch * f.p.dstH));
    cl_mem src = s.Keep(Upload(*cl, f.src)), map = s.Keep(Upload(*cl, f.map)), dst = s.Keep(Upload(*cl, fill));
    ConvertParams c{8, 8, 8, 8, 0, 0, 1, 0};
    HookLog log;
    EngineHooks hooks(log);
    for (int call = 0; call < 2; ++call) {
        const char* what = call == 0 ? "Render" : "Convert";
        int result = -1;
        // The test itself holds the engine's lock, so the call on the other thread must find it
        // taken.
        std::unique_lock<std::mutex> held(s.engine->lock);
        std::thread other([&] {
            const bool ok = call == 0 ? gpu::Render(*s.engine, cl->device, Buf(src), Buf(map), Buf(dst), {}, f.p)
                                      : gpu::Convert(*s.engine, cl->device, Buf(src), Buf(dst), c);
            std::lock_guard<std::mutex> hold(log.lock);
            result = ok ? 1 : 0;
            log.changed.notify_all();
        });
        {
            std::unique_lock<std::mutex> wait(log.lock);
            // Wakes when the contended hook has fired for this call or the call has returned. The
            // checks below tell which came first.
            log.changed.wait(wait, [&] { return log.contended > call || result != -1; });
            EXPECT_EQ(log.contended, call + 1) << what << " did not find the engine held";
            EXPECT_EQ(result, -1) << what << " ran while the engine was held";
        }
        // Only after the lock is released may the call complete, and it must then succeed.
        held.unlock();
        other.join();
        EXPECT_EQ(result, 1) << what;
    }
    // Waits for what the two calls enqueued before Scope releases the buffers and the engine.
    clFinish(cl->queue);
}

TEST(GpuConvert, ExamplesRoundingAndRowGaps)
{
    PRISMATTE_REQUIRE_OPENCL(cl);
    Scope s;
    s.engine = Build(*cl);
    ASSERT_NE(s.engine, nullptr);
    // Each conversion case gets buffers of its own, and the bytes that come back are checked
    // against that case's expectations.
    for (const ConvertCase& c : ConvertCases()) {
        ConvertFrame f = MakeConvertFrame(c);
        Scope buffers;
        cl_mem in = buffers.Keep(Upload(*cl, f.in)), out = buffers.Keep(Upload(*cl, f.out));
        ASSERT_TRUE(gpu::Convert(*s.engine, cl->device, Buf(in), Buf(out), f.params)) << c.name;
        EXPECT_TRUE(ConvertedAsExpected(c, Download<unsigned char>(*cl, out, f.out.size())));
    }
}

// A block out of a padded frame into a buffer of another pitch: exactly the
// block arrives, nothing around it is written, and a block that would run past
// a row is refused before anything is enqueued.
TEST(GpuCopy, MovesTheBlockAndNothingElse)
{
    PRISMATTE_REQUIRE_OPENCL(cl);
    Scope s;
    s.engine = Build(*cl);
    ASSERT_NE(s.engine, nullptr);
    // Source pitch 13 with 9 rows, destination pitch 7 with 6 rows. The 5x4 block taken from (4,
    // 2) fits both.
    const int inPitch = 13, inRows = 9, outPitch = 7, outRows = 6;
    std::vector<float4> in(static_cast<size_t>(inPitch * inRows));
    for (size_t k = 0; k < in.size(); ++k)
        in[k] = {static_cast<float>(k), 0.5f, -1.0f, 1.0f};
    const std::vector<float4> fill(static_cast<size_t>(outPitch * outRows), {kSentinel, kSentinel, kSentinel, kSentinel});
    cl_mem a = s.Keep(Upload(*cl, in)), b = s.Keep(Upload(*cl, fill));
    gpu::CopyRegion r;
    r.inPitch = inPitch;
    r.outPitch = outPitch;
    r.x = 4;
    r.y = 2;
    r.width = 5;
    r.height = 4;
    ASSERT_TRUE(gpu::Copy(*s.engine, cl->device, Buf(a), Buf(b), r));
    const std::vector<float4> got = Download<float4>(*cl, b, fill.size());
    for (int y = 0; y < outRows; ++y)
        for (int x = 0; x < outPitch; ++x) {
            const float4& v = got[static_cast<size_t>(y * outPitch + x)];
            if (x < r.width && y < r.height)
                EXPECT_EQ(v.x, static_cast<float>((y + r.y) * inPitch + x + r.x)) << x << ", " << y;
            else
                EXPECT_TRUE(IsSentinel(v)) << x << ", " << y;
        }

    gpu::CopyRegion past = r;
    past.x = 9; // 9 + 5 > 13
    EXPECT_FALSE(gpu::Copy(*s.engine, cl->device, Buf(a), Buf(b), past));
    past = r;
    // An output pitch of 4 is narrower than the block's width of 5.
    past.outPitch = 4;
    EXPECT_FALSE(gpu::Copy(*s.engine, cl->device, Buf(a), Buf(b), past));
    past = r;
    // A negative origin must be refused as well.
    past.y = -1;
    EXPECT_FALSE(gpu::Copy(*s.engine, cl->device, Buf(a), Buf(b), past));
    gpu::CopyRegion none = r;
    // A block of height 0 is accepted.
    none.height = 0;
    EXPECT_TRUE(gpu::Copy(*s.engine, cl->device, Buf(a), Buf(b), none));
}

} // namespace
} // namespace prismatte::test
