// An OpenCL device for the engine tests: the first GPU-capable device of the
// first platform that has one, with a context and an in-order queue.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/engine.h"

namespace prismatte::test {

struct ClDevice {
    cl_device_id id = nullptr;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    gpu::Device device;
};

// The shared device, or null when this machine has none.
ClDevice* OpenClDevice();

// Skips out loud without a device, except under CI, where the OpenCL
// implementation is installed and a skip would hide a broken GPU path.
#define PRISMATTE_REQUIRE_OPENCL(cl)                                    \
    ClDevice* cl = OpenClDevice();                                      \
    if (!cl) {                                                          \
        if (::prismatte::test::UnderCi())                               \
            FAIL() << "no OpenCL device under CI";                      \
        std::printf("[SKIP] no OpenCL device\n");                       \
        GTEST_SKIP() << "no OpenCL device";                             \
    }

bool UnderCi();

// A device buffer holding a copy of bytes.
cl_mem Upload(const ClDevice& cl, const void* bytes, size_t size);
template <typename T>
cl_mem Upload(const ClDevice& cl, const std::vector<T>& v)
{
    return Upload(cl, v.data(), v.size() * sizeof(T));
}
// Waits for the queue and reads the whole buffer back.
template <typename T>
std::vector<T> Download(const ClDevice& cl, cl_mem mem, size_t count)
{
    std::vector<T> v(count);
    clFinish(cl.queue);
    clEnqueueReadBuffer(cl.queue, mem, CL_TRUE, 0, count * sizeof(T), v.data(), 0, nullptr, nullptr);
    return v;
}

inline gpu::Buffer Buf(cl_mem mem) { return {mem, 0}; }

// The driver's log of building text with the engine's options, for messages.
std::string BuildLog(const ClDevice& cl, const char* text);

} // namespace prismatte::test
