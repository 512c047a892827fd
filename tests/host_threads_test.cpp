// Several instances of one module rendering at once, on the host's shared
// iteration pool: the results must not depend on who else is rendering.
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "effect/params.h"
#include "support/loaded_module.h"

namespace prismatte::test {
namespace {

using host::Image;

Image Render(host::HostApp app, PF_PixelFormat format, double seconds)
{
    // Fills the input without a random generator: (i * 7919) % 997 / 997 gives values in [0, 1)
    // that change from sample to sample, so every thread builds the same input. For example, i = 1
    // gives 940 / 997, about 0.943.
    std::vector<float> rgba(48 * 32 * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = static_cast<float>((i * 7919) % 997) / 997.0f;
    Image input = host::ImageFromRgba(format, 48, 32, rgba.data(), false);
    // Each call sets up its own instance and input, so a difference between runs can only come
    // from state the instances share.
    auto fx = SetUpInstance(app);
    SetFloat(*fx, kParamAmount, 7);
    SetFloat(*fx, kParamGlowAmount, 25);
    SetFloat(*fx, kParamWiggleAmount, 60);
    fx->SetTimeSeconds(seconds);
    fx->SetLayers(&input, nullptr);
    Image out;
    // A failed render returns an empty Image, which Same rejects, so a failure shows up as a
    // mismatch.
    if (fx->Render(&out) != PF_Err_NONE)
        return Image();
    return out;
}

bool Same(const Image& a, const Image& b)
{
    // Compares rowbytes times height bytes starting at the first row, so every bit of every
    // channel has to agree.
    return a.width() == b.width() && a.height() == b.height() && !a.empty() &&
           std::memcmp(a.Row(0), b.Row(0), static_cast<std::size_t>(a.def().rowbytes) * a.height()) == 0;
}

TEST(HostThreads, ConcurrentRendersMatchSequentialOnes)
{
    struct Job {
        host::HostApp app;
        PF_PixelFormat format;
        double seconds;
    };
    // The jobs mix hosts, pixel formats and times, so the renders running together take different
    // paths.
    const std::vector<Job> jobs = {
        {host::HostApp::AfterEffects, PF_PixelFormat_ARGB32, 0.0},
        {host::HostApp::AfterEffects, PF_PixelFormat_ARGB128, 0.5},
        {host::HostApp::Premiere, PrPixelFormat_BGRA_4444_8u, 1.0},
        {host::HostApp::AfterEffects, PF_PixelFormat_ARGB64, 1.5},
    };
    // Called once before any render, so whatever it sets up is in place before the sequential and
    // the threaded runs.
    LoadedModule();
    std::vector<Image> alone;
    for (const Job& j : jobs)
        alone.push_back(Render(j.app, j.format, j.seconds));
    // Sized up front so each thread writes only its own slot and the vector never grows while
    // threads run.
    std::vector<Image> together(jobs.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < jobs.size(); ++i)
        threads.emplace_back([&, i] { together[i] = Render(jobs[i].app, jobs[i].format, jobs[i].seconds); });
    for (std::thread& t : threads)
        t.join();
    for (std::size_t i = 0; i < jobs.size(); ++i)
        EXPECT_TRUE(Same(alone[i], together[i])) << "job " << i;
}

} // namespace
} // namespace prismatte::test
