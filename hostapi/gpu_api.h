// Our own declarations of After Effects' GPU interface as Prismatte uses it:
// device set-up and set-down, GPU worlds and the handle memory that keeps the
// effect's engine between commands. Both the module and our embedding host
// compile against these records.
#pragma once

#include <cstddef>

#include "effect_api.h"

extern "C" {

using A_u_longlong = uint64_t;

// The host's GPU framework values, as they arrive in what_gpu.
using PF_GPU_Framework = A_long;
enum : PF_GPU_Framework {
    PF_GPU_Framework_NONE = 0,
    PF_GPU_Framework_OPENCL = 1,
    PF_GPU_Framework_METAL = 2,
    PF_GPU_Framework_CUDA = 3,
    PF_GPU_Framework_DIRECTX = 4,
};

// Four 32-bit floats per pixel, blue, green, red, alpha, premultiplied.
constexpr PF_PixelFormat PF_PixelFormat_GPU_BGRA128 = FourCharLE('g', 'p', '3', '2');

using PF_Field = A_long;
enum : PF_Field { PF_Field_FRAME = 0, PF_Field_UPPER = 1, PF_Field_LOWER = 2 };

// What the host knows of one of its GPU devices. For OpenCL the three handles
// are the cl_device_id, cl_context and cl_command_queue.
struct PF_GPUDeviceInfo {
    PF_GPU_Framework device_framework;
    A_Boolean compatibleB; // the device meets the host's own requirements
    void* platformPV;
    void* devicePV;
    void* contextPV;
    void* command_queuePV;
};

struct PF_GPUDeviceSetupInput {
    PF_GPU_Framework what_gpu;
    A_u_long device_index;
};
struct PF_GPUDeviceSetupOutput {
    void* gpu_data; // the effect's handle for this device, kept by the host
};
struct PF_GPUDeviceSetupExtra {
    PF_GPUDeviceSetupInput* input;
    PF_GPUDeviceSetupOutput* output;
};

struct PF_GPUDeviceSetdownInput {
    void* gpu_data;
    PF_GPU_Framework what_gpu;
    A_u_long device_index;
};
struct PF_GPUDeviceSetdownExtra {
    PF_GPUDeviceSetdownInput* input;
};

#define kPFGPUDeviceSuite "PF GPU Device Suite"
#define kPFGPUDeviceSuiteVersion1 1
struct PF_GPUDeviceSuite1 {
    PF_Err (*GetDeviceCount)(PF_ProgPtr effect_ref, A_u_long* device_count);
    PF_Err (*GetDeviceInfo)(PF_ProgPtr effect_ref, A_u_long device_index, PF_GPUDeviceInfo* info);
    // A world in the device's memory; clear_pixB zeroes it.
    PF_Err (*CreateGPUWorld)(PF_ProgPtr effect_ref, A_u_long device_index, A_long width, A_long height,
                             PF_RationalScale pixel_aspect_ratio, PF_Field field, PF_PixelFormat pixel_format,
                             A_Boolean clear_pixB, PF_EffectWorld** worldPP);
    PF_Err (*DisposeGPUWorld)(PF_ProgPtr effect_ref, PF_EffectWorld* worldP);
    // The device memory of a GPU world: for OpenCL a cl_mem.
    PF_Err (*GetGPUWorldData)(PF_ProgPtr effect_ref, PF_EffectWorld* worldP, void** dataPP);
    PF_Err (*GetGPUWorldSize)(PF_ProgPtr effect_ref, PF_EffectWorld* worldP, size_t* device_memoryP);
};

// Host handle memory: a handle points at the pointer to its block.
using PF_Handle = void**;

#define kPFHandleSuite "PF Handle Suite"
#define kPFHandleSuiteVersion2 2
struct PF_HandleSuite2 {
    PF_Handle (*host_new_handle)(A_u_longlong size); // null when out of memory
    void (*host_dispose_handle)(PF_Handle pf_handle);
};

} // extern "C"
