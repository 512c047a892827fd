// The GPU engine: one per device, compiled from the embedded kernel text,
// serving renders and format conversions. OpenCL is driven here; Metal is
// delegated to the Metal backend. Failures are a false or null result only.
#pragma once

#include <cstdint>
#include <mutex>

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#ifdef __APPLE__
#include <OpenCL/cl.h>
#else
#include <CL/cl.h>
#endif

#include "kernels/kernel_cpu.h"
#include "gpu/dispatch.h"

namespace gpu {

// Framework codes; the hosts' own enumerations are translated into these.
enum : int32_t {
    kFrameworkNone = 0,
    kFrameworkCUDA = 1,
    kFrameworkOpenCL = 2,
    kFrameworkDirectX = 3,
    kFrameworkMetal = 4,
};

// The device as the host hands it over; owns nothing.
struct Device {
    int32_t framework = kFrameworkNone;
    void* device = nullptr;  // cl_device_id or MTLDevice
    void* context = nullptr; // cl_context; unused for Metal
    void* queue = nullptr;   // cl_command_queue or MTLCommandQueue
};

// A frame buffer in device memory, borrowed from the host.
struct Buffer {
    void* mem = nullptr; // cl_mem or MTLBuffer; null means no buffer
    uint64_t size = 0;   // as the host reports it; not used here
};

struct Engine {
    int32_t framework = kFrameworkNone;
    cl_program program = nullptr;
    cl_kernel shade = nullptr;
    cl_kernel glowRow = nullptr;
    cl_kernel glowCol = nullptr;
    cl_kernel convert = nullptr;
    void* metal = nullptr; // the Metal backend's record
    // Local sizes of the four OpenCL kernels, within each one's limit on the
    // device (heavy kernels on real GPUs often allow fewer than 256 items).
    WorkGroup shadeGroup, glowRowGroup, glowColGroup, convertGroup;
    // Premiere shares one engine among all instances on a device, and every
    // call sets the arguments of the same kernel objects: argument setting
    // and enqueue of one call must not interleave with another's.
    std::mutex lock;
};

// Null on any failure, including an unsupported framework.
Engine* NewEngine(const Device& device);
// Releases everything the engine holds; null is ignored.
void DeleteEngine(Engine* engine);

// Enqueues the shade pass and, when p.glow > 0 and tmp has memory, the two
// glow passes. OpenCL returns once enqueued; Metal once finished.
bool Render(Engine& engine, const Device& device, Buffer src, Buffer map, Buffer dst, Buffer tmp,
            const prismatte::KParams& p);
// Runs ConvertKernel over c.width x c.height pixels.
bool Convert(Engine& engine, const Device& device, Buffer in, Buffer out, const prismatte::ConvertParams& c);

// Enqueues the copy of r from in to out (Metal: runs it). An empty region is
// no work; a region outside either pitch is refused.
bool Copy(Engine& engine, const Device& device, Buffer in, Buffer out, const CopyRegion& r);

namespace detail {
// NewEngine over another OpenCL text, so tests can hand it a broken one.
Engine* NewEngineFromText(const Device& device, const char* text);

// Observers of the engines' lives, so tests see what the code did rather than
// what a runtime's reference counts suggest. Each may be null; they are
// called on the thread that does the work.
struct EngineHooks {
    void (*created)(const Engine* engine) = nullptr;   // built and handed out
    void (*deleted)(const Engine* engine) = nullptr;   // about to be released
    void (*contended)(const Engine* engine) = nullptr; // a call found the engine busy and waits for it
};
// Null removes them. The hooks must outlive every engine call after this.
void SetEngineHooks(const EngineHooks* hooks);
} // namespace detail

} // namespace gpu
