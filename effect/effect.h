// The command handlers behind EffectMain. Each returns the host's error code;
// a missing required suite unwinds as an int to EffectMain's boundary.
#pragma once

#include "kernels/kernel_cpu.h"
#include "hostapi/effect_api.h"

namespace prismatte {

// Entry and dispatch
PF_Err About(PF_InData* in_data, PF_OutData* out_data);
PF_Err GlobalSetup(PF_InData* in_data, PF_OutData* out_data);
PF_Err RouteEvent(PF_InData* in_data, PF_OutData* out_data, PF_ParamList params, PF_EventExtra* extra);

// Parameter set
PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data);
void HeaderParamUI(const PF_InData* in_data, PF_ParamDef& def);

// Presets and panel state
PF_Err UserChangedParam(PF_InData* in_data, PF_OutData* out_data, PF_ParamList params,
                        const PF_UserChangedParamExtra* extra);
PF_Err UpdateParamsUI(PF_InData* in_data, PF_OutData* out_data, PF_ParamList params);
PF_Err QueryDynamicFlags(PF_InData* in_data, PF_OutData* out_data);

// Pre-render and render
PF_Err SmartPreRender(PF_InData* in_data, PF_OutData* out_data, PF_PreRenderExtra* extra);
PF_Err SmartRender(PF_InData* in_data, PF_OutData* out_data, PF_SmartRenderExtra* extra, bool gpu);
PF_Err Render(PF_InData* in_data, PF_OutData* out_data, PF_ParamList params, PF_LayerDef* output);
void DisposeFrameInfo(void* frame);

// After Effects' GPU path
PF_Err GpuDeviceSetup(PF_InData* in_data, PF_OutData* out_data, void* extra);
PF_Err GpuDeviceSetdown(PF_InData* in_data, PF_OutData* out_data, void* extra);
// glowRect: where the glow gathers its fringe (the frame's), so that a part
// of the frame glows as the whole frame does.
PF_Err GpuRender(PF_InData* in_data, PF_OutData* out_data, PF_SmartRenderExtra* extra, PF_EffectWorld* input,
                 PF_EffectWorld* map, PF_EffectWorld* output, KParams params, const PF_LRect& glowRect);

// Custom UI: the composition overlay and the header panel.
PF_Err OverlayEvent(PF_InData* in_data, PF_OutData* out_data, PF_ParamList params, PF_EventExtra* extra);
PF_Err HeaderEvent(PF_InData* in_data, PF_OutData* out_data, PF_EventExtra* extra);

} // namespace prismatte
