// Fault injection: errors and empty answers the host's callbacks give instead
// of doing their work, so tests reach the effect's failure paths.
#pragma once

#include "hostapi/effect_api.h"

namespace prismatte::host {

// Errors the host's callbacks return instead of doing their work, so tests
// reach the effect's failure paths. 0 or -1 means "behave normally".
struct HostFaults {
    PF_ParamIndex checkoutParamIndex = -1; // checkout_param of this index fails...
    PF_Err checkoutParamError = 0;         // ...with this error
    PF_ParamIndex throwAtCheckoutParam = -1; // checkout_param of this index throws...
    int throwInt = 0;                        // ...this int, or a std::runtime_error when 0
    PF_ParamIndex checkinParamIndex = -1;
    PF_Err checkinParamError = 0;
    int addParamFailAt = -1;               // the n-th add_param (0-based) fails
    PF_Err addParamError = 0;
    PF_Err registerUiError = 0;
    int updateParamUiFailAt = -1;          // the n-th PF_UpdateParamUI call fails
    PF_Err updateParamUiError = 0;
    PF_Err inputLayerCheckoutError = 0;    // pre-render checkout_layer of parameter 0
    PF_Err mapLayerCheckoutError = 0;      // pre-render checkout_layer of the map
    PF_Err inputPixelsError = 0;           // checkout_layer_pixels, id 0
    PF_Err mapPixelsError = 0;             // checkout_layer_pixels, other ids
    bool inputPixelsNull = false;          // checkout_layer_pixels, id 0, gives no world
    bool mapPixelsNull = false;            // likewise for other ids
    int mapWorldEmpty = 0;                 // the map's world comes 0 wide (1) or 0 high (2)
    PF_Err outputCheckoutError = 0;
    bool outputWorldNull = false;          // checkout_output succeeds with no world
    PF_Err keyframeCountError = 0;         // PF_GetKeyframeCount
    PF_Err pixelFormatError = 0;           // GetPixelFormat / PF_GetPixelFormat
    PF_Err iterateError = 0;               // iterate_generic runs nothing
    PF_Err gpuDeviceInfoError = 0;         // GetDeviceInfo
    PF_Err createGpuWorldError = 0;        // CreateGPUWorld
    bool createGpuWorldNull = false;       // CreateGPUWorld succeeds with no world
    bool newHandleFails = false;           // host_new_handle gives null
};

} // namespace prismatte::host
