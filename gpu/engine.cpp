/*
 * Builds and drives one GPU engine. NewEngine compiles the OpenCL text into a program and four
 * kernels, giving each kernel a work-group shape from GroupFor, or hands a Metal device to the
 * Metal backend. Render, Convert and Copy then branch on the engine's framework. On the OpenCL
 * path, Render and Convert first take the engine's mutex through Hold, then bind arguments and
 * launch over a padded grid through RunCL or Enqueue2D. One atomic pointer holds the test hooks,
 * which are told of creation, deletion and contention. Destroy releases whatever a full or partly
 * built engine holds, so a failed build simply hands its engine to it.
 */
#include "gpu/engine.h"

#include <atomic>
#include <cstring>
#include <new>

#include "gpu/dispatch.h"
#include "gpu/metal_backend.h"
#include "kernels/kernel_texts.h"

namespace gpu {
namespace {

// Every program build gets these options: unsuffixed floating constants are single precision, and
// the math may give up strict IEEE behaviour for speed.
constexpr char kBuildOptions[] = "-cl-single-precision-constant -cl-fast-relaxed-math";
// SetEngineHooks writes this pointer. It is read on each create, delete and contended wait, and
// null means no observers.
std::atomic<const detail::EngineHooks*> gHooks{nullptr};

// Runs a pass over a grid padded up to whole work groups; the kernels discard
// the padding. A device that still refuses the group gets none, and the
// implementation picks one that divides the padded grid.
cl_int Enqueue2D(cl_command_queue queue, cl_kernel kernel, WorkGroup group, int width, int height)
{
    if (width <= 0 || height <= 0)
        return CL_SUCCESS; // nothing to compute; an empty range is no error
    // Each size is rounded up to a multiple of the group. For example, width 1000 with group.x 16
    // gives (1000 + 15) / 16 * 16 = 1008, so 8 columns are padding.
    const size_t global[2] = {(static_cast<size_t>(width) + group.x - 1) / group.x * group.x,
                              (static_cast<size_t>(height) + group.y - 1) / group.y * group.y};
    const size_t local[2] = {static_cast<size_t>(group.x), static_cast<size_t>(group.y)};
    cl_int err = clEnqueueNDRangeKernel(queue, kernel, 2, nullptr, global, local, 0, nullptr, nullptr);
    if (err == CL_INVALID_WORK_GROUP_SIZE)
        err = clEnqueueNDRangeKernel(queue, kernel, 2, nullptr, global, nullptr, 0, nullptr, nullptr);
    return err;
}

// The work-group shape this kernel allows on this device; 16 x 16 when the
// device will not say.
WorkGroup GroupFor(cl_kernel kernel, cl_device_id device)
{
    size_t limit = 0;
    size_t items[3] = {0, 0, 0};
    // A failed query leaves 0, which OpenCLWorkGroup reads as no limit.
    if (clGetKernelWorkGroupInfo(kernel, device, CL_KERNEL_WORK_GROUP_SIZE, sizeof limit, &limit, nullptr) !=
        CL_SUCCESS)
        limit = 0;
    if (clGetDeviceInfo(device, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof items, items, nullptr) != CL_SUCCESS)
        items[0] = items[1] = 0;
    // For example, a kernel limit of 128 with item limits 1024 x 1024 fails at 16 x 16 = 256. The
    // loop halves y because y >= x, which gives 16 x 8 = 128, and that fits.
    return OpenCLWorkGroup(limit, items[0], items[1]);
}

// Argument setting and enqueue of one call must not interleave with another's
// on the same kernel objects.
std::unique_lock<std::mutex> Hold(Engine& engine)
{
    // The lock is tried first so that a wait can be reported before it blocks; an uncontended call
    // never reaches the hook. The lock is moved out and held until the caller's scope ends.
    std::unique_lock<std::mutex> hold(engine.lock, std::try_to_lock);
    if (!hold.owns_lock()) {
        if (const detail::EngineHooks* hooks = gHooks.load(); hooks && hooks->contended)
            hooks->contended(&engine);
        hold.lock();
    }
    return hold;
}

// Binds a0, a1 (and a2 when set) and the record after them, then enqueues
// over width x height. Returns the first status that is not success.
template <typename Record>
cl_int RunCL(cl_command_queue queue, cl_kernel kernel, WorkGroup group, const Record& p, int width, int height,
             cl_mem a0, cl_mem a1, cl_mem a2)
{
    cl_int err = clSetKernelArg(kernel, 0, sizeof(cl_mem), &a0);
    if (err == CL_SUCCESS)
        err = clSetKernelArg(kernel, 1, sizeof(cl_mem), &a1);
    // The record's index depends on a2. Shade gets src, map and dst, so its record goes at index
    // 3. The column glow pass gets a null a2, so its record goes at index 2.
    cl_uint record = 2;
    if (err == CL_SUCCESS && a2) {
        err = clSetKernelArg(kernel, 2, sizeof(cl_mem), &a2);
        record = 3;
    }
    // Kernel arguments persist on the kernel object between calls, which is why the caller holds
    // the engine lock from here through the enqueue.
    if (err == CL_SUCCESS)
        err = clSetKernelArg(kernel, record, sizeof(Record), &p);
    if (err != CL_SUCCESS)
        return err;
    return Enqueue2D(queue, kernel, group, width, height);
}

cl_mem Mem(const Buffer& b) { return static_cast<cl_mem>(b.mem); }

// Destroy is defined further down in this file; it is declared here so that a failed build below
// can use it.
void Destroy(Engine* engine); // releases what a live or partly built engine holds

bool BuildOpenCL(Engine& e, const Device& device, const char* text)
{
    cl_context context = static_cast<cl_context>(device.context);
    cl_device_id id = static_cast<cl_device_id>(device.device);
    const size_t length = std::strlen(text);
    cl_int err = CL_SUCCESS;
    // Each object is stored in the engine as soon as it is made, so when a later step fails,
    // Destroy finds it and releases it.
    e.program = clCreateProgramWithSource(context, 1, &text, &length, &err);
    if (err != CL_SUCCESS)
        return false;
    err = clBuildProgram(e.program, 1, &id, kBuildOptions, nullptr, nullptr);
    if (err != CL_SUCCESS)
        return false;
    struct Slot {
        cl_kernel* kernel;
        WorkGroup* group;
        const char* name;
    };
    // A name missing from the text fails the build at its slot. Kernels made before it stay in the
    // engine for Destroy.
    const Slot slots[] = {{&e.shade, &e.shadeGroup, "ShadeKernel"},
                          {&e.glowRow, &e.glowRowGroup, "GlowRowKernel"},
                          {&e.glowCol, &e.glowColGroup, "GlowColKernel"},
                          {&e.convert, &e.convertGroup, "ConvertKernel"}};
    for (const Slot& s : slots) {
        *s.kernel = clCreateKernel(e.program, s.name, &err);
        if (err != CL_SUCCESS)
            return false;
        *s.group = GroupFor(*s.kernel, id);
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
    // CUDA, DirectX and unknown codes leave ok false, so the engine is destroyed and null is
    // returned.
    if (device.framework == kFrameworkOpenCL) {
        ok = BuildOpenCL(*e, device, text);
    } else if (device.framework == kFrameworkMetal) {
        // In builds that link metal_none.cpp, MetalSetup returns null, so every Metal device fails
        // here.
        e->metal = MetalSetup(device.device);
        ok = e->metal != nullptr;
    }
    if (!ok) {
        Destroy(e);
        return nullptr;
    }
    // Only a fully built engine is reported; a failed build never reaches the created hook.
    if (const EngineHooks* hooks = gHooks.load(); hooks && hooks->created)
        hooks->created(e);
    return e;
}

void SetEngineHooks(const EngineHooks* hooks) { gHooks.store(hooks); }

} // namespace detail

Engine* NewEngine(const Device& device) { return detail::NewEngineFromText(device, kPrismatteCL); }

void DeleteEngine(Engine* engine)
{
    if (!engine)
        return;
    // The hook runs before Destroy, so the observer still sees an intact engine.
    if (const detail::EngineHooks* hooks = gHooks.load(); hooks && hooks->deleted)
        hooks->deleted(engine);
    Destroy(engine);
}

namespace {

void Destroy(Engine* engine)
{
    // clCreateKernel may leave its output null on failure; release only what exists.
    for (cl_kernel k : {engine->shade, engine->glowRow, engine->glowCol, engine->convert})
        if (k)
            clReleaseKernel(k);
    if (engine->program)
        clReleaseProgram(engine->program);
    // A Metal engine reaches here with null kernels and program, and an OpenCL engine with a null
    // record.
    MetalSetdown(engine->metal);
    delete engine;
}

} // namespace

bool Render(Engine& engine, const Device& device, Buffer src, Buffer map, Buffer dst, Buffer tmp,
            const prismatte::KParams& p)
{
    // The Metal path takes no engine lock here.
    if (engine.framework == kFrameworkMetal)
        return MetalRender(engine.metal, device.queue, src.mem, map.mem, dst.mem, tmp.mem, p);
    if (engine.framework != kFrameworkOpenCL || !engine.program)
        return false;
    cl_command_queue queue = static_cast<cl_command_queue>(device.queue);
    std::unique_lock<std::mutex> hold = Hold(engine);
    // The shade pass writes dst over dstW x dstH. Any failure returns false; passes already
    // enqueued are not undone.
    if (RunCL(queue, engine.shade, engine.shadeGroup, p, p.dstW, p.dstH, Mem(src), Mem(map), Mem(dst)) !=
        CL_SUCCESS)
        return false;
    if (!GlowRuns(p, tmp.mem != nullptr))
        return true;
    // The row pass gets src, dst and tmp; the column pass gets tmp and dst and no third buffer.
    if (RunCL(queue, engine.glowRow, engine.glowRowGroup, p, p.dstW, p.dstH, Mem(src), Mem(dst), Mem(tmp)) !=
        CL_SUCCESS)
        return false;
    return RunCL(queue, engine.glowCol, engine.glowColGroup, p, p.dstW, p.dstH, Mem(tmp), Mem(dst), nullptr) ==
           CL_SUCCESS;
}

bool Convert(Engine& engine, const Device& device, Buffer in, Buffer out, const prismatte::ConvertParams& c)
{
    if (engine.framework == kFrameworkMetal)
        return MetalConvert(engine.metal, device.queue, in.mem, out.mem, c);
    if (engine.framework != kFrameworkOpenCL || !engine.program)
        return false;
    cl_command_queue queue = static_cast<cl_command_queue>(device.queue);
    cl_mem a0 = Mem(in), a1 = Mem(out);
    std::unique_lock<std::mutex> hold = Hold(engine);
    // Convert has only two buffers, so its record is bound at index 2. The || stops at the first
    // argument that fails.
    if (clSetKernelArg(engine.convert, 0, sizeof(cl_mem), &a0) != CL_SUCCESS ||
        clSetKernelArg(engine.convert, 1, sizeof(cl_mem), &a1) != CL_SUCCESS ||
        clSetKernelArg(engine.convert, 2, sizeof(c), &c) != CL_SUCCESS)
        return false;
    // A zero or negative width or height enqueues nothing and counts as success.
    return Enqueue2D(queue, engine.convert, engine.convertGroup, c.width, c.height) == CL_SUCCESS;
}

bool Copy(Engine& engine, const Device& device, Buffer in, Buffer out, const CopyRegion& r)
{
    if (!CopyFits(r))
        return false;
    // A valid empty region succeeds before the framework is looked at, even on an engine that
    // could not copy.
    if (r.width <= 0 || r.height <= 0)
        return true;
    if (engine.framework == kFrameworkMetal)
        return MetalCopy(engine.metal, device.queue, in.mem, out.mem, r);
    if (engine.framework != kFrameworkOpenCL || !engine.program)
        return false;
    const size_t pixel = sizeof(prismatte::float4);
    // The OpenCL rect origin is in bytes across and in rows down. For example, r.x = 10 starts 10
    // * sizeof(float4) bytes into row r.y. The destination origin is 0,0, so the block lands at
    // the start of out.
    const size_t from[3] = {static_cast<size_t>(r.x) * pixel, static_cast<size_t>(r.y), 0};
    const size_t to[3] = {0, 0, 0};
    const size_t region[3] = {static_cast<size_t>(r.width) * pixel, static_cast<size_t>(r.height), 1};
    // The row pitches are pixel pitches scaled to bytes. Slice pitch 0 lets OpenCL compute it,
    // since the region is one slice deep.
    return clEnqueueCopyBufferRect(static_cast<cl_command_queue>(device.queue), Mem(in), Mem(out), from, to, region,
                                   static_cast<size_t>(r.inPitch) * pixel, 0,
                                   static_cast<size_t>(r.outPitch) * pixel, 0, 0, nullptr, nullptr) == CL_SUCCESS;
}

} // namespace gpu
