// The host's shared OpenCL device for tests that drive the GPU paths.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "host/gpu_device.h"

namespace prismatte::test {

// Skips out loud without a device, except under CI, where PoCL is installed
// and a skip would hide a broken GPU path.
inline bool HostGpuUnderCi()
{
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

} // namespace prismatte::test

#define PRISMATTE_REQUIRE_HOST_GPU(gpu)                                 \
    ::prismatte::host::GpuDevice* gpu = ::prismatte::host::GpuDevice::Shared(); \
    if (!gpu) {                                                         \
        if (::prismatte::test::HostGpuUnderCi())                        \
            FAIL() << "no OpenCL device under CI";                      \
        std::printf("[SKIP] no OpenCL device\n");                       \
        GTEST_SKIP() << "no OpenCL device";                             \
    }
