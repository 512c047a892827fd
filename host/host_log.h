// The host's record of what the module asked of it during the commands it
// was sent, for tests.
#pragma once

#include <string>
#include <vector>

#include "hostapi/effect_api.h"
#include "hostapi/gpu_api.h"

namespace prismatte::host {

// What the module asked of the host, for tests.
struct HostLog {
    struct LayerCheckout {
        PF_ParamIndex index;
        A_long id;
        PF_RenderRequest request;
        PF_CheckoutResult result;
        PF_Err err;
    };
    struct UiUpdate {
        PF_ParamIndex index;
        A_long uiFlags;
    };
    std::vector<PF_ParamIndex> paramCheckouts;
    std::vector<PF_ParamIndex> paramCheckins;
    std::vector<LayerCheckout> layerCheckouts;
    std::vector<A_long> pixelCheckouts;  // checkout ids
    std::vector<A_long> pixelCheckins;
    int outputCheckouts = 0;
    std::vector<UiUpdate> uiUpdates;
    std::vector<std::string> suitesAcquired; // "name/version", successful only
    std::vector<std::string> suitesReleased;
    std::vector<PF_PixelFormat> supportedFormats; // from the pixel format suite
    int wantsMatchingFormats = 0;
    int iterateCalls = 0;
    int customUiRegistrations = 0;
    A_long customUiEvents = 0;
    struct GpuWorld { // made by the effect through the GPU device suite
        A_long width, height;
        PF_RationalScale par;
        PF_Field field;
        PF_PixelFormat format;
        bool cleared;
    };
    std::vector<GpuWorld> gpuWorldsCreated;
    int gpuWorldsDisposed = 0;
    int handlesCreated = 0;
    int handlesDisposed = 0;
    // What the module left behind or broke, one line each (see checks.h).
    std::vector<std::string> violations;
    // The rectangles whole-frame renders asked the pre-render for.
    std::vector<PF_LRect> tileRequests;
};

} // namespace prismatte::host
