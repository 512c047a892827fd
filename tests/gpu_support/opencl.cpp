#include "gpu_support/opencl.h"

#include <cstdlib>
#include <cstring>

namespace prismatte::test {
namespace {

ClDevice* Open()
{
#ifdef PRISMATTE_POCL_CACHE_DIR
    setenv("POCL_CACHE_DIR", PRISMATTE_POCL_CACHE_DIR, 0); // a caller's own choice wins
#endif
    cl_uint platforms = 0;
    if (clGetPlatformIDs(0, nullptr, &platforms) != CL_SUCCESS || platforms == 0)
        return nullptr;
    std::vector<cl_platform_id> ids(platforms);
    clGetPlatformIDs(platforms, ids.data(), nullptr);
    for (cl_platform_id platform : ids) {
        cl_device_id device = nullptr;
        if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr) != CL_SUCCESS)
            continue;
        cl_int err = CL_SUCCESS;
        cl_context context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
        if (err != CL_SUCCESS)
            continue;
        cl_command_queue queue = clCreateCommandQueue(context, device, 0, &err);
        if (err != CL_SUCCESS) {
            clReleaseContext(context);
            continue;
        }
        auto* cl = new ClDevice;
        cl->id = device;
        cl->context = context;
        cl->queue = queue;
        cl->device.framework = gpu::kFrameworkOpenCL;
        cl->device.device = device;
        cl->device.context = context;
        cl->device.queue = queue;
        return cl;
    }
    return nullptr;
}

} // namespace

ClDevice* OpenClDevice()
{
    // One per test process, kept to the end: releasing it at exit would race
    // the implementation's own teardown.
    static ClDevice* const sDevice = Open();
    return sDevice;
}

bool UnderCi()
{
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

cl_mem Upload(const ClDevice& cl, const void* bytes, size_t size)
{
    cl_int err = CL_SUCCESS;
    cl_mem mem = clCreateBuffer(cl.context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, size,
                                const_cast<void*>(bytes), &err);
    return err == CL_SUCCESS ? mem : nullptr;
}

std::string BuildLog(const ClDevice& cl, const char* text)
{
    cl_int err = CL_SUCCESS;
    size_t length = std::strlen(text);
    cl_program program = clCreateProgramWithSource(cl.context, 1, &text, &length, &err);
    if (err != CL_SUCCESS)
        return "clCreateProgramWithSource failed: " + std::to_string(err);
    err = clBuildProgram(program, 1, &cl.id, "-cl-single-precision-constant -cl-fast-relaxed-math", nullptr,
                         nullptr);
    size_t size = 0;
    clGetProgramBuildInfo(program, cl.id, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
    std::string log(size, '\0');
    clGetProgramBuildInfo(program, cl.id, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr);
    clReleaseProgram(program);
    return "build status " + std::to_string(err) + ", log:\n" + log;
}

} // namespace prismatte::test

// LeakSanitizer: when PoCL compiles a program (a cold cache), LLVM and PoCL's
// kernel compiler keep allocations for the life of the process. Only stacks
// through those libraries are excused: our own allocations never pass through
// them, and the engine test counts the engine's OpenCL objects as they are
// made and released.
// Visible by default: the runtime looks the hook up by name, and the build
// hides every symbol it is not told to export.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions()
{
    return "leak:libLLVM\nleak:libclang\nleak:libpocl\n";
}
