// The host's GPU: one OpenCL device (PoCL on this machine) with a context and
// an in-order command queue, on which the host keeps its GPU frames (After
// Effects GPU worlds, Premiere PPix) as plain device buffers of four-channel
// pixels, float or IEEE half.
//
// Threads: every member may be called from several threads at once. Work is
// queued in order on the one queue; uploads and downloads block until their
// bytes have moved, so a download sees every kernel enqueued before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

namespace prismatte::host {

// Four channels per pixel on the device.
enum class GpuFormat { Float32, Half16 };

std::size_t GpuPixelBytes(GpuFormat format); // 16 or 8

// IEEE 754 binary16, rounding to nearest even; NaN stays NaN, overflow is
// infinity, underflow goes through the subnormals to signed zero.
uint16_t FloatToHalf(float value);
float HalfToFloat(uint16_t half);

class GpuDevice {
public:
    // The first device of the first OpenCL platform that has one, or null with
    // the reason in *why ("no OpenCL device" when none is installed).
    static std::unique_ptr<GpuDevice> Open(std::string* why = nullptr);

    // One device for the whole process, opened on first use and never closed:
    // releasing OpenCL objects during exit races the implementation's own
    // teardown. Null, every time, when there is no device.
    static GpuDevice* Shared();

    ~GpuDevice();
    GpuDevice(const GpuDevice&) = delete;
    GpuDevice& operator=(const GpuDevice&) = delete;

    cl_platform_id platform() const { return platform_; }
    cl_device_id device() const { return device_; }
    cl_context context() const { return context_; }
    cl_command_queue queue() const { return queue_; }
    const std::string& name() const { return name_; }
    uint64_t globalMemory() const { return globalMemory_; } // bytes

    // A device buffer of bytes (at least 1), or null.
    cl_mem Allocate(std::size_t bytes);
    // Releases a buffer from Allocate; null is ignored.
    void Free(cl_mem mem);
    // Buffers allocated and not yet freed, for leak checks.
    int LiveBuffers() const;

    // Copies rows of rowBytes bytes between host memory and a buffer, each side
    // with its own pitch; the gap between rows is left untouched.
    bool Write(cl_mem mem, std::size_t memPitch, const void* host, std::size_t hostPitch,
               std::size_t rowBytes, int rows);
    bool Read(cl_mem mem, std::size_t memPitch, void* host, std::size_t hostPitch, std::size_t rowBytes,
              int rows);

    // Pixels of four floats (host rows of hostPitch bytes) to and from a buffer
    // of the given format, converting to half and back where it holds half.
    bool WritePixels(cl_mem mem, GpuFormat format, std::size_t memPitch, const float* rgba,
                     std::size_t hostPitch, int width, int height);
    bool ReadPixels(cl_mem mem, GpuFormat format, std::size_t memPitch, float* rgba, std::size_t hostPitch,
                    int width, int height);

    // Fills the first bytes of a buffer with value.
    bool Clear(cl_mem mem, std::size_t bytes, unsigned char value = 0);

    // Waits until everything queued so far has run.
    bool Finish();

private:
    GpuDevice() = default;

    cl_platform_id platform_ = nullptr;
    cl_device_id device_ = nullptr;
    cl_context context_ = nullptr;
    cl_command_queue queue_ = nullptr;
    std::string name_;
    uint64_t globalMemory_ = 0;
    mutable std::mutex lock_; // guards live_
    int live_ = 0;
};

} // namespace prismatte::host
