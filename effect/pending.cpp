// Stand-ins for the After Effects GPU path and the custom UI, which are built
// separately. The dispatch already routes to them, so wiring them in later
// changes no command handling.
#include "effect/effect.h"

namespace prismatte {

// Not yet wired to a GPU engine: a device cannot be set up, so the host keeps
// rendering this effect on the CPU.
PF_Err GpuDeviceSetup(PF_InData*, PF_OutData*, void*) { return PF_Err_INTERNAL_STRUCT_DAMAGED; }

PF_Err GpuDeviceSetdown(PF_InData*, PF_OutData*, void*) { return PF_Err_NONE; }

// Not yet wired: without a device set-up there is nothing to render with.
PF_Err GpuRender(PF_InData*, PF_OutData*, PF_SmartRenderExtra*, PF_EffectWorld*, PF_EffectWorld*,
                 PF_EffectWorld*, KParams)
{
    return PF_Err_BAD_CALLBACK_PARAM;
}

// The overlay and the header panel draw nothing yet.
PF_Err OverlayEvent(PF_InData*, PF_OutData*, PF_ParamList, PF_EventExtra*) { return PF_Err_NONE; }

PF_Err HeaderEvent(PF_InData*, PF_OutData*, PF_EventExtra*) { return PF_Err_NONE; }

} // namespace prismatte
