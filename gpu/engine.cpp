#include "gpu/engine.h"

#include <cstring>
#include <new>

#include "gpu/dispatch.h"
#include "gpu/metal_backend.h"
#include "kernels/kernel_texts.h"

namespace gpu {
namespace {

constexpr char kBuildOptions[] = "-cl-single-precision-constant -cl-fast-relaxed-math";
constexpr size_t kGroup = 16;

// Every pass runs in 16 x 16 work groups over a grid padded to whole groups.
cl_int Enqueue2D(cl_command_queue queue, cl_kernel kernel, int width, int height)
{
    if (width <= 0 || height <= 0)
        return CL_SUCCESS; // nothing to compute; an empty range is no error
    const size_t global[2] = {(static_cast<size_t>(width) + kGroup - 1) / kGroup * kGroup,
                              (static_cast<size_t>(height) + kGroup - 1) / kGroup * kGroup};
    const size_t local[2] = {kGroup, kGroup};
    return clEnqueueNDRangeKernel(queue, kernel, 2, nullptr, global, local, 0, nullptr, nullptr);
}

// Binds a0, a1 (and a2 when set) and the record after them, then enqueues
// over width x height. Returns the first status that is not success.
template <typename Record>
cl_int RunCL(cl_command_queue queue, cl_kernel kernel, const Record& p, int width, int height, cl_mem a0,
             cl_mem a1, cl_mem a2)
{
    cl_int err = clSetKernelArg(kernel, 0, sizeof(cl_mem), &a0);
    if (err == CL_SUCCESS)
        err = clSetKernelArg(kernel, 1, sizeof(cl_mem), &a1);
    cl_uint record = 2;
    if (err == CL_SUCCESS && a2) {
        err = clSetKernelArg(kernel, 2, sizeof(cl_mem), &a2);
        record = 3;
    }
    if (err == CL_SUCCESS)
        err = clSetKernelArg(kernel, record, sizeof(Record), &p);
    if (err != CL_SUCCESS)
        return err;
    return Enqueue2D(queue, kernel, width, height);
}

cl_mem Mem(const Buffer& b) { return static_cast<cl_mem>(b.mem); }

bool BuildOpenCL(Engine& e, const Device& device, const char* text)
{
    cl_context context = static_cast<cl_context>(device.context);
    cl_device_id id = static_cast<cl_device_id>(device.device);
    const size_t length = std::strlen(text);
    cl_int err = CL_SUCCESS;
    e.program = clCreateProgramWithSource(context, 1, &text, &length, &err);
    if (err != CL_SUCCESS)
        return false;
    err = clBuildProgram(e.program, 1, &id, kBuildOptions, nullptr, nullptr);
    if (err != CL_SUCCESS)
        return false;
    struct Slot {
        cl_kernel* kernel;
        const char* name;
    };
    const Slot slots[] = {{&e.shade, "ShadeKernel"},
                          {&e.glowRow, "GlowRowKernel"},
                          {&e.glowCol, "GlowColKernel"},
                          {&e.convert, "ConvertKernel"}};
    for (const Slot& s : slots) {
        *s.kernel = clCreateKernel(e.program, s.name, &err);
        if (err != CL_SUCCESS)
            return false;
    }
    return true;
}

} // namespace

namespace detail {

Engine* NewEngineFromText(const Device& device, const char* text)
{
    Engine* e = new (std::nothrow) Engine();
    if (!e)
        return nullptr;
    e->framework = device.framework;
    bool ok = false;
    if (device.framework == kFrameworkOpenCL) {
        ok = BuildOpenCL(*e, device, text);
    } else if (device.framework == kFrameworkMetal) {
        e->metal = MetalSetup(device.device);
        ok = e->metal != nullptr;
    }
    if (!ok) {
        DeleteEngine(e);
        return nullptr;
    }
    return e;
}

} // namespace detail

Engine* NewEngine(const Device& device) { return detail::NewEngineFromText(device, kPrismatteCL); }

void DeleteEngine(Engine* engine)
{
    if (!engine)
        return;
    // clCreateKernel may leave its output null on failure; release only what exists.
    for (cl_kernel k : {engine->shade, engine->glowRow, engine->glowCol, engine->convert})
        if (k)
            clReleaseKernel(k);
    if (engine->program)
        clReleaseProgram(engine->program);
    MetalSetdown(engine->metal);
    delete engine;
}

bool Render(Engine& engine, const Device& device, Buffer src, Buffer map, Buffer dst, Buffer tmp,
            const prismatte::KParams& p)
{
    if (engine.framework == kFrameworkMetal)
        return MetalRender(engine.metal, device.queue, src.mem, map.mem, dst.mem, tmp.mem, p);
    if (engine.framework != kFrameworkOpenCL || !engine.program)
        return false;
    cl_command_queue queue = static_cast<cl_command_queue>(device.queue);
    std::lock_guard<std::mutex> hold(engine.lock);
    if (RunCL(queue, engine.shade, p, p.dstW, p.dstH, Mem(src), Mem(map), Mem(dst)) != CL_SUCCESS)
        return false;
    if (!GlowRuns(p, tmp.mem != nullptr))
        return true;
    if (RunCL(queue, engine.glowRow, p, p.dstW, p.dstH, Mem(src), Mem(dst), Mem(tmp)) != CL_SUCCESS)
        return false;
    return RunCL(queue, engine.glowCol, p, p.dstW, p.dstH, Mem(tmp), Mem(dst), nullptr) == CL_SUCCESS;
}

bool Convert(Engine& engine, const Device& device, Buffer in, Buffer out, const prismatte::ConvertParams& c)
{
    if (engine.framework == kFrameworkMetal)
        return MetalConvert(engine.metal, device.queue, in.mem, out.mem, c);
    if (engine.framework != kFrameworkOpenCL || !engine.program)
        return false;
    cl_command_queue queue = static_cast<cl_command_queue>(device.queue);
    cl_mem a0 = Mem(in), a1 = Mem(out);
    std::lock_guard<std::mutex> hold(engine.lock);
    if (clSetKernelArg(engine.convert, 0, sizeof(cl_mem), &a0) != CL_SUCCESS ||
        clSetKernelArg(engine.convert, 1, sizeof(cl_mem), &a1) != CL_SUCCESS ||
        clSetKernelArg(engine.convert, 2, sizeof(c), &c) != CL_SUCCESS)
        return false;
    return Enqueue2D(queue, engine.convert, c.width, c.height) == CL_SUCCESS;
}

bool Copy(Engine& engine, const Device& device, Buffer in, Buffer out, const CopyRegion& r)
{
    if (!CopyFits(r))
        return false;
    if (r.width <= 0 || r.height <= 0)
        return true;
    if (engine.framework == kFrameworkMetal)
        return MetalCopy(engine.metal, device.queue, in.mem, out.mem, r);
    if (engine.framework != kFrameworkOpenCL || !engine.program)
        return false;
    const size_t pixel = sizeof(prismatte::float4);
    const size_t from[3] = {static_cast<size_t>(r.x) * pixel, static_cast<size_t>(r.y), 0};
    const size_t to[3] = {0, 0, 0};
    const size_t region[3] = {static_cast<size_t>(r.width) * pixel, static_cast<size_t>(r.height), 1};
    return clEnqueueCopyBufferRect(static_cast<cl_command_queue>(device.queue), Mem(in), Mem(out), from, to, region,
                                   static_cast<size_t>(r.inPitch) * pixel, 0,
                                   static_cast<size_t>(r.outPitch) * pixel, 0, 0, nullptr, nullptr) == CL_SUCCESS;
}

} // namespace gpu
