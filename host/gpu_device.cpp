/*
 * Wraps one OpenCL device, its context and an in-order command queue, and moves rows of
 * four-channel pixels between host memory and device buffers. Where a buffer holds half, pixels
 * are converted to and from IEEE half on the way. Open takes the first platform that yields a
 * usable device, and Shared keeps one such device for the whole process. Allocate and Free count
 * live buffers under a mutex. Write and Read are blocking rectangular copies with a separate pitch
 * on each side, so on the in-order queue anything enqueued before them has run when they return.
 * WritePixels and ReadPixels stage half pixels in a packed temporary buffer and reuse Write and
 * Read.
 */
#include "host/gpu_device.h"

#include <cstring>
#include <vector>

namespace prismatte::host {

// Half16 is four 2-byte channels; any other value, which here means Float32, is four 4-byte
// floats.
std::size_t GpuPixelBytes(GpuFormat format)
{
    return format == GpuFormat::Half16 ? 8 : 16;
}

// Works on the raw float bits: the sign moves from bit 31 to bit 15, and the magnitude chooses one
// of four cases. For example 1.0f has bits 0x3f800000, takes the normal path and gives (0x3f800000
// - 0x38000000) >> 13 = 0x3c00, which is 1.0 in half.
uint16_t FloatToHalf(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const uint32_t magnitude = bits & 0x7fffffffu;
    // For NaN the quiet bit 0x200 is forced on, so a payload whose top ten bits are all zero
    // cannot collapse into the infinity pattern 0x7c00.
    if (magnitude >= 0x7f800000u) // infinity, or NaN kept quiet and non-zero
        return static_cast<uint16_t>(sign | 0x7c00u | (magnitude > 0x7f800000u ? 0x200u | ((magnitude >> 13) & 0x3ffu) : 0));
    // 65504 has an odd mantissa, so a value exactly halfway to 65536 rounds up under ties-to-even;
    // that is why the halfway bits themselves already give infinity.
    if (magnitude >= 0x477ff000u) // rounds past the largest half, 65504
        return static_cast<uint16_t>(sign | 0x7c00u);
    if (magnitude < 0x38800000u) { // below the smallest normal half: a subnormal or zero
        if (magnitude < 0x33000000u) // at most half the smallest subnormal: ties to even zero
            return static_cast<uint16_t>(sign);
        // Restores the implicit leading one, so the shift below produces the subnormal mantissa
        // directly.
        const uint32_t mantissa = (magnitude & 0x7fffffu) | 0x800000u;
        // Example: 2^-24, the smallest half subnormal, has exponent field 103, so the shift is 23
        // and 0x800000 >> 23 gives half 1.
        const int shift = 126 - static_cast<int>(magnitude >> 23); // 14..24
        uint32_t half = mantissa >> shift;
        // rest holds the bits shifted out and halfway is the weight of the highest of them. The
        // result rounds up when rest is above halfway, or on a tie when half is odd. A carry from
        // 0x3ff to 0x400 is the smallest normal half, which is still the right encoding.
        const uint32_t rest = mantissa & ((1u << shift) - 1);
        const uint32_t halfway = 1u << (shift - 1);
        if (rest > halfway || (rest == halfway && (half & 1u)))
            ++half;
        return static_cast<uint16_t>(sign | half);
    }
    // Normal: rebias the exponent and round the 13 dropped bits to even; a
    // carry out of the mantissa correctly bumps the exponent.
    uint32_t half = ((magnitude - 0x38000000u) >> 13);
    const uint32_t rest = magnitude & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u)))
        ++half;
    return static_cast<uint16_t>(sign | half);
}

// Every half value is exact in float, so this never rounds. Adding 112 to the exponent moves
// half's bias of 15 onto float's 127; for example exponent 15 becomes 127.
float HalfToFloat(uint16_t half)
{
    const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
    const uint32_t exponent = (half >> 10) & 0x1fu;
    uint32_t mantissa = half & 0x3ffu;
    uint32_t bits;
    // Exponent 31 is infinity or NaN; shifting the mantissa up keeps a NaN's payload and its quiet
    // bit.
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else { // subnormal: normalise
        // Shifts the mantissa left until the implicit bit 0x400 appears, lowering the exponent
        // once per step. For 0x0001 that takes ten shifts, e ends at 103, and the result is 2^-24.
        int e = 113;
        while (!(mantissa & 0x400u)) {
            mantissa <<= 1;
            --e;
        }
        bits = sign | (static_cast<uint32_t>(e) << 23) | ((mantissa & 0x3ffu) << 13);
    }
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Tries each platform in turn and returns the first one whose first device gets both a context and
// a queue. If none does, it returns null and the reason of the last failure.
std::unique_ptr<GpuDevice> GpuDevice::Open(std::string* why)
{
    // Returns a null pointer that converts to the unique_ptr result; why is optional.
    auto fail = [why](std::string reason) {
        if (why)
            *why = std::move(reason);
        return nullptr;
    };
    // The first call only counts platforms; a failing call or a count of zero ends the search at
    // once.
    cl_uint platforms = 0;
    if (clGetPlatformIDs(0, nullptr, &platforms) != CL_SUCCESS || platforms == 0)
        return fail("no OpenCL device");
    std::vector<cl_platform_id> ids(platforms);
    clGetPlatformIDs(platforms, ids.data(), nullptr);
    // Platforms without a device are skipped without touching lastError, so the message names the
    // latest context or queue failure, or the default when none occurred.
    std::string lastError = "no OpenCL device";
    for (cl_platform_id platform : ids) {
        cl_device_id device = nullptr;
        // Only the first device of each platform is considered, of any device type.
        if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr) != CL_SUCCESS || !device)
            continue;
        cl_int err = CL_SUCCESS;
        cl_context context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
        if (err != CL_SUCCESS) {
            lastError = "clCreateContext failed (" + std::to_string(err) + ")";
            continue;
        }
        // Properties 0 gives an in-order queue, which the ordering promises of Write, Read and
        // Clear rely on.
        cl_command_queue queue = clCreateCommandQueue(context, device, 0, &err);
        if (err != CL_SUCCESS) {
            // A platform that fails here releases its context before the loop moves on.
            clReleaseContext(context);
            lastError = "clCreateCommandQueue failed (" + std::to_string(err) + ")";
            continue;
        }
        std::unique_ptr<GpuDevice> gpu(new GpuDevice);
        gpu->platform_ = platform;
        gpu->device_ = device;
        gpu->context_ = context;
        gpu->queue_ = queue;
        char name[256] = {};
        // Passing one byte less than the buffer keeps its last zero byte, so the name stays
        // terminated even if truncated.
        clGetDeviceInfo(device, CL_DEVICE_NAME, sizeof name - 1, name, nullptr);
        gpu->name_ = name;
        cl_ulong memory = 0;
        clGetDeviceInfo(device, CL_DEVICE_GLOBAL_MEM_SIZE, sizeof memory, &memory, nullptr);
        gpu->globalMemory_ = memory;
        return gpu;
    }
    return fail(lastError);
}

// The static is initialised once even if several threads call this first. release() means the
// device is never destroyed. A failed Open leaves null in the static for every later call.
GpuDevice* GpuDevice::Shared()
{
    static GpuDevice* const sDevice = Open().release();
    return sDevice;
}

GpuDevice::~GpuDevice()
{
    if (queue_) {
        // Waits for queued work before the queue is released.
        clFinish(queue_);
        clReleaseCommandQueue(queue_);
    }
    if (context_)
        clReleaseContext(context_);
}

cl_mem GpuDevice::Allocate(std::size_t bytes)
{
    cl_int err = CL_SUCCESS;
    // OpenCL rejects buffers of zero bytes, so a request for 0 bytes allocates 1.
    cl_mem mem = clCreateBuffer(context_, CL_MEM_READ_WRITE, bytes ? bytes : 1, nullptr, &err);
    if (err != CL_SUCCESS)
        return nullptr;
    std::lock_guard<std::mutex> hold(lock_);
    // The counter is raised only when the buffer was actually created.
    ++live_;
    return mem;
}

void GpuDevice::Free(cl_mem mem)
{
    if (!mem)
        return;
    clReleaseMemObject(mem);
    std::lock_guard<std::mutex> hold(lock_);
    --live_;
}

int GpuDevice::LiveBuffers() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return live_;
}

bool GpuDevice::Write(cl_mem mem, std::size_t memPitch, const void* host, std::size_t hostPitch,
                      std::size_t rowBytes, int rows)
{
    // Each row must fit within both pitches, and a negative row count is rejected.
    if (!mem || rows < 0 || rowBytes > memPitch || rowBytes > hostPitch)
        return false;
    // An empty copy succeeds without enqueuing anything, since OpenCL rejects a zero region.
    if (rows == 0 || rowBytes == 0)
        return true;
    const size_t origin[3] = {0, 0, 0};
    // The region width is in bytes. Zero slice pitches let OpenCL derive them from the row
    // pitches. CL_TRUE makes the call return only after the bytes have moved.
    const size_t region[3] = {rowBytes, static_cast<size_t>(rows), 1};
    return clEnqueueWriteBufferRect(queue_, mem, CL_TRUE, origin, origin, region, memPitch, 0, hostPitch, 0, host,
                                    0, nullptr, nullptr) == CL_SUCCESS;
}

bool GpuDevice::Read(cl_mem mem, std::size_t memPitch, void* host, std::size_t hostPitch, std::size_t rowBytes,
                     int rows)
{
    if (!mem || rows < 0 || rowBytes > memPitch || rowBytes > hostPitch)
        return false;
    if (rows == 0 || rowBytes == 0)
        return true;
    const size_t origin[3] = {0, 0, 0};
    const size_t region[3] = {rowBytes, static_cast<size_t>(rows), 1};
    return clEnqueueReadBufferRect(queue_, mem, CL_TRUE, origin, origin, region, memPitch, 0, hostPitch, 0, host,
                                   0, nullptr, nullptr) == CL_SUCCESS;
}

bool GpuDevice::WritePixels(cl_mem mem, GpuFormat format, std::size_t memPitch, const float* rgba,
                            std::size_t hostPitch, int width, int height)
{
    if (width < 0 || height < 0)
        return false;
    // Four channels per pixel: 3 pixels give 12 values per row.
    const std::size_t channels = static_cast<std::size_t>(width) * 4;
    if (format == GpuFormat::Float32)
        return Write(mem, memPitch, rgba, hostPitch, channels * sizeof(float), height);
    // The halves are packed with pitch equal to rowBytes (24 bytes for 3 pixels). One Write then
    // spreads them over device rows of memPitch.
    std::vector<uint16_t> halves(channels * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        // hostPitch is in bytes, so each source row is located through a byte pointer.
        const auto* row = reinterpret_cast<const float*>(reinterpret_cast<const unsigned char*>(rgba) + y * hostPitch);
        for (std::size_t i = 0; i < channels; ++i)
            halves[y * channels + i] = FloatToHalf(row[i]);
    }
    const std::size_t rowBytes = channels * sizeof(uint16_t);
    return Write(mem, memPitch, halves.data(), rowBytes, rowBytes, height);
}

bool GpuDevice::ReadPixels(cl_mem mem, GpuFormat format, std::size_t memPitch, float* rgba, std::size_t hostPitch,
                           int width, int height)
{
    if (width < 0 || height < 0)
        return false;
    const std::size_t channels = static_cast<std::size_t>(width) * 4;
    if (format == GpuFormat::Float32)
        return Read(mem, memPitch, rgba, hostPitch, channels * sizeof(float), height);
    // Mirrors WritePixels: the buffer is read into packed halves first and then expanded into rows
    // hostPitch apart. rgba is left untouched if the read fails.
    std::vector<uint16_t> halves(channels * static_cast<std::size_t>(height));
    const std::size_t rowBytes = channels * sizeof(uint16_t);
    if (!Read(mem, memPitch, halves.data(), rowBytes, rowBytes, height))
        return false;
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<float*>(reinterpret_cast<unsigned char*>(rgba) + y * hostPitch);
        for (std::size_t i = 0; i < channels; ++i)
            row[i] = HalfToFloat(halves[y * channels + i]);
    }
    return true;
}

bool GpuDevice::Clear(cl_mem mem, std::size_t bytes, unsigned char value)
{
    if (!mem)
        return false;
    if (bytes == 0)
        return true;
    const cl_uchar pattern = value;
    // The one-byte pattern repeats over the first bytes. The fill is not waited for, but later
    // commands on the in-order queue see it.
    return clEnqueueFillBuffer(queue_, mem, &pattern, 1, 0, bytes, 0, nullptr, nullptr) == CL_SUCCESS;
}

bool GpuDevice::Finish()
{
    return clFinish(queue_) == CL_SUCCESS;
}

} // namespace prismatte::host
