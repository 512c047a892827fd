// Our own declarations of the part of Premiere Pro's GPU filter API that
// Prismatte uses: the filter entry and its function table, filter instances,
// render parameters, PPix frames in GPU memory, and the MediaCore and PPix
// suites. Both the module and our embedding host compile against these, so
// they are the contract; the numeric codes of pixel formats and parameter
// types are this project's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hostapi/effect_api.h"

extern "C" {

using csSDK_int32 = int32_t;
using csSDK_uint32 = uint32_t;
using csSDK_int64 = int64_t;
using csSDK_size_t = std::size_t;
using prSuiteError = int32_t;
using PrTime = int64_t; // ticks
using PrPixelFormat = uint32_t;
using PrFieldType = int32_t;

constexpr PrTime kPrTicksPerSecond = 254016000000LL;

// Suite errors: negative as signed 32-bit values.
constexpr prSuiteError suiteError_NoError = 0;
constexpr prSuiteError suiteError_Fail = static_cast<prSuiteError>(0x80000000u);
constexpr prSuiteError suiteError_InvalidParms = static_cast<prSuiteError>(0x80000001u);
constexpr prSuiteError suiteError_NotImplemented = static_cast<prSuiteError>(0x80000004u);

// GPU frames: four channels per pixel, blue, green, red, alpha, straight alpha.
constexpr PrPixelFormat PrPixelFormat_GPU_BGRA_4444_32f = FourCharLE('@', 'B', 'f', '4'); // 4 floats
constexpr PrPixelFormat PrPixelFormat_GPU_BGRA_4444_16f = FourCharLE('@', 'B', 'h', '4'); // 4 halves
constexpr PrPixelFormat PrPixelFormat_Invalid = PF_PixelFormat_INVALID;

constexpr PrFieldType prFieldsNone = 0;

struct prRect {
    csSDK_int32 left, top, right, bottom;
};

// A Premiere pixel buffer, owned by the host.
struct PrPPix;
using PPixHand = PrPPix*;

// ---------------------------------------------------------------------------
// Devices

enum : csSDK_int32 {
    kPrGPUDeviceFramework_CUDA = 0,
    kPrGPUDeviceFramework_OpenCL = 1,
    kPrGPUDeviceFramework_Metal = 2,
    kPrGPUDeviceFramework_DirectX = 3,
};

struct PrGPUDeviceInfo {
    csSDK_int32 outDeviceFramework;
    csSDK_int32 outMeetsMinimumRequirementsForAcceleration; // non-zero: usable
    void* outPlatformHandle;     // cl_platform_id
    void* outDeviceHandle;       // cl_device_id or MTLDevice
    void* outContextHandle;      // cl_context
    void* outCommandQueueHandle; // cl_command_queue or MTLCommandQueue
};

// ---------------------------------------------------------------------------
// Suites, acquired through the host's basic suite

struct PrSuiteTable {
    SPBasicSuite* basic;
};
using piSuitesPtr = PrSuiteTable*;

#define kPrSDKGPUDeviceSuite "MediaCore GPU Device Suite"
#define kPrSDKGPUDeviceSuiteVersion 2
#define kPrSDKGPUImageProcessingSuite "MediaCore GPU Image Processing Suite"
#define kPrSDKGPUImageProcessingSuiteVersion 1
#define kPrSDKMemoryManagerSuite "Premiere Memory Manager Suite"
#define kPrSDKMemoryManagerSuiteVersion 4
#define kPrSDKPPixSuite "Premiere PPix Suite"
#define kPrSDKPPixSuiteVersion 1
#define kPrSDKPPix2Suite "Premiere PPix 2 Suite"
#define kPrSDKPPix2SuiteVersion 3
#define kPrSDKTransitionSuite "PF Transition Suite"
#define kPrSDKTransitionSuiteVersion 2
#define kPrSDKVideoSegmentSuite "MediaCore Video Segment Suite"
#define kPrSDKVideoSegmentSuiteVersion 9

struct PrSDKGPUDeviceSuite {
    prSuiteError (*GetDeviceInfo)(csSDK_uint32 inSuiteVersion, csSDK_uint32 inDeviceIndex,
                                  PrGPUDeviceInfo* outDeviceInfo);
    // A new frame in the device's memory, owned by the caller until Dispose.
    prSuiteError (*CreateGPUPPix)(csSDK_uint32 inDeviceIndex, PrPixelFormat inPixelFormat, csSDK_int32 inWidth,
                                  csSDK_int32 inHeight, csSDK_int32 inPARNumerator, csSDK_int32 inPARDenominator,
                                  PrFieldType inFieldType, PPixHand* outPPixHand);
    prSuiteError (*GetGPUPPixData)(PPixHand inPPixHand, void** outData); // cl_mem or MTLBuffer
    prSuiteError (*GetGPUPPixSize)(PPixHand inPPixHand, csSDK_size_t* outSize);
};

struct PrSDKPPixSuite {
    prSuiteError (*Dispose)(PPixHand inPPixHand);
    prSuiteError (*GetBounds)(PPixHand inPPixHand, prRect* outBounds);
    prSuiteError (*GetRowBytes)(PPixHand inPPixHand, csSDK_int32* outRowBytes);
    prSuiteError (*GetPixelAspectRatio)(PPixHand inPPixHand, csSDK_uint32* outNumerator,
                                        csSDK_uint32* outDenominator);
    prSuiteError (*GetPixelFormat)(PPixHand inPPixHand, PrPixelFormat* outPixelFormat);
};

struct PrSDKPPix2Suite {
    prSuiteError (*GetFieldOrder)(PPixHand inPPixHand, PrFieldType* outFieldType);
    prSuiteError (*GetOrigin)(PPixHand inPPixHand, csSDK_int32* outX, csSDK_int32* outY);
};

// A parameter value: a type tag, then the value.
enum : csSDK_int32 {
    kPrParamType_None = 0,
    kPrParamType_Int8 = 1,
    kPrParamType_Int16 = 2,
    kPrParamType_Int32 = 3,
    kPrParamType_Int64 = 4,  // also colours: four 16-bit channels, blue lowest
    kPrParamType_Float32 = 5,
    kPrParamType_Float64 = 6,
    kPrParamType_Bool = 7,
    kPrParamType_Point = 8,  // x, y as fractions of the frame
};

struct prFPoint64 {
    double x, y;
};

struct PrParam {
    csSDK_int32 mType;
    union {
        int8_t mInt8;
        int16_t mInt16;
        csSDK_int32 mInt32;
        csSDK_int64 mInt64;
        float mFloat32;
        double mFloat64;
        uint8_t mBool;
        prFPoint64 mPoint;
        unsigned char mBytes[16];
    };
};

struct PrSDKVideoSegmentSuite {
    // The value of an effect parameter of a node at a time; inIndex counts
    // from the effect's first parameter after its input layer.
    prSuiteError (*GetParam)(csSDK_int32 inNodeID, csSDK_int32 inIndex, PrTime inTime, PrParam* outParam);
};

// ---------------------------------------------------------------------------
// The filter

struct PrGPUFilterInstance {
    piSuitesPtr piSuites;
    csSDK_int32 inTimelineID;
    csSDK_int32 inNodeID;
    csSDK_uint32 inDeviceIndex;
    void* ioPrivatePluginData;
    csSDK_int32 outIsRealtime;
};

struct PrGPUFilterRenderParams {
    PrTime inClipTime;
    PrTime inSequenceTime;
    float inDownsampleFactorX; // as the host gives them: 0.5 or 2 both mean half
    float inDownsampleFactorY;
    csSDK_uint32 inRenderWidth;
    csSDK_uint32 inRenderHeight;
};

enum : csSDK_int32 { PrGPUDependency_InputFrame = 1 };

struct PrGPUFilterFrameDependency {
    csSDK_int32 outDependencyType;
    csSDK_int32 outTrackID;
    PrTime outSequenceTime;
};

struct PrGPUFilterInfo {
    csSDK_uint32 outInterfaceVersion;
    const char* outMatchName; // null: the effect's own
};

struct PrGPUFilter {
    prSuiteError (*CreateInstance)(PrGPUFilterInstance* ioInstanceData);
    prSuiteError (*DisposeInstance)(PrGPUFilterInstance* ioInstanceData);
    prSuiteError (*GetFrameDependencies)(PrGPUFilterInstance* inInstanceData,
                                         const PrGPUFilterRenderParams* inRenderParams, csSDK_int32* ioQueryIndex,
                                         PrGPUFilterFrameDependency* outFrameDependencies);
    prSuiteError (*Precompute)(PrGPUFilterInstance* inInstanceData, const PrGPUFilterRenderParams* inRenderParams,
                               csSDK_int32 inIndex, PPixHand inFrame);
    prSuiteError (*Render)(PrGPUFilterInstance* inInstanceData, const PrGPUFilterRenderParams* inRenderParams,
                           const PPixHand* inFrames, csSDK_size_t inFrameCount, PPixHand* outFrame);
};

using xGPUFilterEntryFn = prSuiteError (*)(csSDK_uint32 inHostInterfaceVersion, csSDK_int32* ioIndex,
                                           csSDK_int32 inStartup, piSuitesPtr piSuites, PrGPUFilter* outFilter,
                                           PrGPUFilterInfo* outFilterInfo);

} // extern "C"
