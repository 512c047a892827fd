// Premiere's engine cache, watched through the engine's own hooks: the GPU
// filter is linked into this binary (the module's copy is out of reach), and
// our host's Premiere renderer drives it on OpenCL.
#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/engine.h"
#include "host/premiere_gpu_host.h"
#include "support/gpu_host.h"
#include "support/loaded_module.h"

// The filter's entry point, linked into this test binary; Start is given it so the engine hooks
// set here watch the same engine code the renderer drives.
extern "C" prSuiteError xGPUFilterEntry(csSDK_uint32, csSDK_int32*, csSDK_int32, piSuitesPtr, PrGPUFilter*,
                                        PrGPUFilterInfo*);

namespace prismatte::test {
namespace {

// Every engine pointer reported by the hooks, in the order reported; the lock serialises appends
// from the callbacks.
struct Engines {
    std::mutex lock;
    std::vector<const gpu::Engine*> created, deleted;
};
// The hook lambdas capture nothing, so they can reach the lists only through this pointer, which
// is set only while a WatchEngines exists.
Engines* gEngines = nullptr;

// Records every engine made and destroyed while it lives.
class WatchEngines {
public:
    WatchEngines()
    {
        gEngines = &engines;
        hooks_.created = [](const gpu::Engine* e) {
            std::lock_guard<std::mutex> hold(gEngines->lock);
            gEngines->created.push_back(e);
        };
        hooks_.deleted = [](const gpu::Engine* e) {
            std::lock_guard<std::mutex> hold(gEngines->lock);
            gEngines->deleted.push_back(e);
        };
        // Installed only after gEngines points at the lists, so the first callback finds them.
        gpu::detail::SetEngineHooks(&hooks_);
    }
    ~WatchEngines()
    {
        // Uninstalled before the pointer is cleared, so no callback can run against a null
        // gEngines.
        gpu::detail::SetEngineHooks(nullptr);
        gEngines = nullptr;
    }
    Engines engines;

private:
    gpu::detail::EngineHooks hooks_;
};

using List = std::vector<const gpu::Engine*>;

// A gradient with red across and green down, constant blue and opaque alpha.
host::Image Layer(int w, int h)
{
    host::Image image(PrPixelFormat_BGRA_4444_32f, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            PrPixelF& p = image.At<PrPixelF>(x, y);
            p.red = static_cast<float>(x) / static_cast<float>(w);
            p.green = static_cast<float>(y) / static_cast<float>(h);
            p.blue = 0.5f;
            p.alpha = 1.0f;
        }
    return image;
}

std::unique_ptr<host::PremiereGpu> Start(std::vector<host::PremiereDevice> devices)
{
    std::string error;
    auto gpu = host::PremiereGpu::Start(xGPUFilterEntry, std::move(devices), &error);
    if (!gpu)
        throw std::runtime_error(error);
    return gpu;
}

// Two devices are opened. The first instance on device 0 creates one engine, a second instance on
// device 0 reuses it, and an instance on device 1 creates a second engine.
TEST(PremiereGpuEngines, OnePerDeviceSharedByItsInstancesUntilShutdown)
{
    PRISMATTE_REQUIRE_HOST_GPU(shared);
    std::unique_ptr<host::GpuDevice> first = host::GpuDevice::Open(), second = host::GpuDevice::Open();
    ASSERT_TRUE(first && second);
    WatchEngines watch;
    Engines& log = watch.engines;
    auto pr = Start({{first.get()}, {second.get()}});
    auto fx = SetUpInstance(host::HostApp::Premiere);

    auto a = std::make_unique<host::PremiereGpuFilter>(*pr, *fx, 0);
    ASSERT_EQ(a->Create(), suiteError_NoError);
    EXPECT_EQ(a->Record().outIsRealtime, 1);
    ASSERT_EQ(log.created.size(), 1u);
    const gpu::Engine* device0 = log.created[0];
    auto b = std::make_unique<host::PremiereGpuFilter>(*pr, *fx, 0);
    ASSERT_EQ(b->Create(), suiteError_NoError);
    EXPECT_EQ(log.created, List{device0}) << "a second instance on the device shares its engine";
    auto c = std::make_unique<host::PremiereGpuFilter>(*pr, *fx, 1);
    ASSERT_EQ(c->Create(), suiteError_NoError);
    ASSERT_EQ(log.created.size(), 2u);
    EXPECT_NE(log.created[1], device0);

    // Instances come and go; engines stay.
    a.reset();
    b.reset();
    c.reset();
    host::PremiereGpuFilter d(*pr, *fx, 0);
    ASSERT_EQ(d.Create(), suiteError_NoError);
    host::Image out;
    ASSERT_EQ(d.Render(Layer(32, 24), nullptr, {}, &out), suiteError_NoError);
    EXPECT_EQ(log.created.size(), 2u);
    EXPECT_TRUE(log.deleted.empty());
    d.Dispose();

    // Shutdown must delete every engine; both lists are sorted since the order of deletion is not
    // fixed.
    EXPECT_EQ(pr->Shutdown(), suiteError_NoError);
    List deleted = log.deleted;
    std::sort(deleted.begin(), deleted.end());
    List created = log.created;
    std::sort(created.begin(), created.end());
    EXPECT_EQ(deleted, created) << "shutdown destroys every engine no instance holds";
}

// An instance that outlives the shutdown keeps its engine alive, renders
// nothing more, and takes the engine with it when it goes.
TEST(PremiereGpuEngines, AnInstanceLeftAtShutdownFailsCleanly)
{
    PRISMATTE_REQUIRE_HOST_GPU(shared);
    WatchEngines watch;
    Engines& log = watch.engines;
    auto pr = Start({{shared}});
    auto fx = SetUpInstance(host::HostApp::Premiere);
    const host::Image input = Layer(40, 30);

    host::PremiereGpuFilter left(*pr, *fx, 0);
    ASSERT_EQ(left.Create(), suiteError_NoError);
    host::Image out;
    ASSERT_EQ(left.Render(input, nullptr, {}, &out), suiteError_NoError);
    ASSERT_EQ(log.created.size(), 1u);

    // Shutdown with a live instance deletes nothing, the instance's next render fails, and no
    // frame is left live by the failed render.
    EXPECT_EQ(pr->Shutdown(), suiteError_NoError);
    EXPECT_TRUE(log.deleted.empty()) << "the engine was destroyed under a live instance";
    EXPECT_EQ(left.Render(input, nullptr, {}, &out), suiteError_Fail);
    EXPECT_EQ(pr->LiveFrames(), 0);

    // Started again, a new instance gets a new engine and renders.
    csSDK_int32 index = 0;
    PrGPUFilter table{};
    PrGPUFilterInfo info{};
    // Calling the entry point again starts the filter anew after the shutdown.
    ASSERT_EQ(pr->Entry(&index, true, &table, &info), suiteError_NoError);
    {
        host::PremiereGpuFilter fresh(*pr, *fx, 0);
        ASSERT_EQ(fresh.Create(), suiteError_NoError);
        EXPECT_EQ(fresh.Render(input, nullptr, {}, &out), suiteError_NoError);
        EXPECT_EQ(log.created.size(), 2u);
    }
    // The old instance keeps failing after the restart; it stays tied to the state from before the
    // shutdown.
    EXPECT_EQ(left.Render(input, nullptr, {}, &out), suiteError_Fail) << "still from before the shutdown";

    // Disposing the last holder deletes the first engine; the second shutdown then deletes the new
    // one, so both lists match in order.
    EXPECT_EQ(left.Dispose(), suiteError_NoError);
    EXPECT_EQ(log.deleted, List{log.created[0]});
    EXPECT_EQ(pr->Shutdown(), suiteError_NoError);
    EXPECT_EQ(log.deleted, log.created);
}

} // namespace
} // namespace prismatte::test
