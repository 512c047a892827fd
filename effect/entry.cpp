// The module's two exported functions: registration and the command dispatch,
// which is also the single exception boundary.
#include <cstdio>
#include <new>

#include "effect/effect.h"
#include "effect/params.h"
#include "hostapi/suite_scope.h"
#include "resources/build_settings.h"

// Gives both exported functions C linkage and default visibility, so the host can find them by
// their unmangled names in the shared library.
#define PRISMATTE_EXPORT extern "C" __attribute__((visibility("default")))

namespace prismatte {
namespace {

// These flags are reported at global set-up. QueryDynamicFlags later sets or clears NON_PARAM_VARY
// for the current wiggle. CUSTOM_UI goes with the event routing in RouteEvent.
constexpr A_long kOutFlags = PF_OutFlag_NON_PARAM_VARY | PF_OutFlag_CUSTOM_UI | PF_OutFlag_DEEP_COLOR_AWARE |
                             PF_OutFlag_SEND_UPDATE_PARAMS_UI;
// The group-collapsed flag is what makes the host honour the START_COLLAPSED flag that every group
// in ParamsSetup sets. SUPPORTS_QUERY_DYNAMIC_FLAGS is what brings the QUERY_DYNAMIC_FLAGS command
// to Dispatch.
constexpr A_long kOutFlags2Premiere =
    PF_OutFlag2_SUPPORTS_QUERY_DYNAMIC_FLAGS | PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG |
    PF_OutFlag2_SUPPORTS_SMART_RENDER | PF_OutFlag2_FLOAT_COLOR_AWARE | PF_OutFlag2_SUPPORTS_THREADED_RENDERING;
// Premiere renders on the GPU only through its own filter entry.
constexpr A_long kOutFlags2 =
    kOutFlags2Premiere | PF_OutFlag2_SUPPORTS_GPU_RENDER_F32 | PF_OutFlag2_SUPPORTS_DIRECTX_RENDERING;
// The same flags are written into the build settings' property list, and the host compares them
// with what GlobalSetup reports. These asserts stop the build when the two copies differ, so a
// flag added here must be added there too.
static_assert(static_cast<unsigned long>(kOutFlags) == build::kOutFlags, "property list out flags");
static_assert(static_cast<unsigned long>(kOutFlags2) == build::kOutFlags2, "property list out flags 2");

// Packs the build's version numbers with the SDK's PF_Version; GlobalSetup reports the result as
// my_version.
constexpr A_u_long kVersion = PF_Version(build::kVersionMajor, build::kVersionMinor, build::kVersionPatch,
                                         build::kVersionStage, build::kVersionBuild);

// Sends each host command to its handler and casts extra to the type that command carries. Any
// other command does nothing and returns no error.
PF_Err Dispatch(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamList params, PF_LayerDef* output,
                void* extra)
{
    switch (cmd) {
    case PF_Cmd_ABOUT:
        return About(in_data, out_data);
    case PF_Cmd_GLOBAL_SETUP:
        return GlobalSetup(in_data, out_data);
    case PF_Cmd_PARAMS_SETUP:
        return ParamsSetup(in_data, out_data);
    case PF_Cmd_RENDER:
        return Render(in_data, out_data, params, output);
    case PF_Cmd_USER_CHANGED_PARAM:
        return UserChangedParam(in_data, out_data, params, static_cast<const PF_UserChangedParamExtra*>(extra));
    case PF_Cmd_UPDATE_PARAMS_UI:
        return UpdateParamsUI(in_data, out_data, params);
    case PF_Cmd_EVENT:
        return RouteEvent(in_data, out_data, params, static_cast<PF_EventExtra*>(extra));
    case PF_Cmd_QUERY_DYNAMIC_FLAGS:
        return QueryDynamicFlags(in_data, out_data);
    case PF_Cmd_SMART_PRE_RENDER:
        return SmartPreRender(in_data, out_data, static_cast<PF_PreRenderExtra*>(extra));
    case PF_Cmd_SMART_RENDER:
        return SmartRender(in_data, out_data, static_cast<PF_SmartRenderExtra*>(extra), false);
    case PF_Cmd_SMART_RENDER_GPU:
        return SmartRender(in_data, out_data, static_cast<PF_SmartRenderExtra*>(extra), true);
    case PF_Cmd_GPU_DEVICE_SETUP:
        // The GPU device commands receive extra uncast; their handlers read it themselves.
        return GpuDeviceSetup(in_data, out_data, extra);
    case PF_Cmd_GPU_DEVICE_SETDOWN:
        return GpuDeviceSetdown(in_data, out_data, extra);
    default:
        return PF_Err_NONE;
    }
}

} // namespace

PF_Err About(PF_InData* in_data, PF_OutData* out_data)
{
    // The format takes the name string and then three ints, in the order both calls pass them. The
    // \r splits the message into a name-and-version line and a description line.
    const char* fmt = "%s v%d.%d.%d\rColour fringes of an imperfect lens: chromatic aberration, dispersion, "
                      "glow and wiggle.";
    // Uses the host's sprintf when the host offers one. Otherwise it uses snprintf, bounded by the
    // size of return_msg.
    if (in_data->utils && in_data->utils->ansi.sprintf)
        in_data->utils->ansi.sprintf(out_data->return_msg, fmt, build::kDisplayName, build::kVersionMajor,
                                     build::kVersionMinor, build::kVersionPatch);
    else
        std::snprintf(out_data->return_msg, sizeof out_data->return_msg, fmt, build::kDisplayName,
                      build::kVersionMajor, build::kVersionMinor, build::kVersionPatch);
    return PF_Err_NONE;
}

PF_Err GlobalSetup(PF_InData* in_data, PF_OutData* out_data)
{
    // Every host gets these values; only Premiere goes on to the changes below.
    out_data->my_version = kVersion;
    out_data->out_flags = kOutFlags;
    out_data->out_flags2 = kOutFlags2;
    if (in_data->appl_id != kAppIdPremiere)
        return PF_Err_NONE;

    // Premiere's flag set leaves out GPU and DirectX rendering, as the comment on the constants
    // explains.
    out_data->out_flags2 = kOutFlags2Premiere;
    // The list is cleared first so that only these two formats are offered, float then 8-bit.
    SuiteScope<PF_PixelFormatSuite1> formats(in_data, out_data, kPFPixelFormatSuite, kPFPixelFormatSuiteVersion1);
    // Float first: Premiere prefers the earlier format.
    formats->ClearSupportedPixelFormats(in_data->effect_ref);
    formats->AddSupportedPixelFormat(in_data->effect_ref, PrPixelFormat_BGRA_4444_32f);
    formats->AddSupportedPixelFormat(in_data->effect_ref, PrPixelFormat_BGRA_4444_8u);

    // Asks Premiere for checked-out frames in the render's own format. The function pointer is
    // tested before the call. Render still converts a map that arrives in the other format.
    SuiteScope<PF_UtilitySuite4> utility(in_data, kPFUtilitySuite, kPFUtilitySuiteVersion4);
    if (utility && utility->EffectWantsCheckedOutFramesToMatchRenderPixelFormat)
        utility->EffectWantsCheckedOutFramesToMatchRenderPixelFormat(in_data->effect_ref);
    return PF_Err_NONE;
}

PF_Err RouteEvent(PF_InData* in_data, PF_OutData* out_data, PF_ParamList params, PF_EventExtra* extra)
{
    // An event with no extra, no context handle or an empty handle is accepted and ignored.
    if (!extra || !extra->contextH || !*extra->contextH)
        return PF_Err_NONE;
    switch ((*extra->contextH)->w_type) {
    case PF_Window_COMP:
    case PF_Window_LAYER:
        return OverlayEvent(in_data, out_data, params, extra);
    case PF_Window_EFFECT:
        // In the effect panel, only events on the header control reach HeaderEvent; all other
        // panel events are accepted with no action.
        if (extra->effect_win.index == kParamHeader)
            return HeaderEvent(in_data, out_data, extra);
        return PF_Err_NONE;
    default:
        return PF_Err_NONE;
    }
}

} // namespace prismatte

// Registration hands the host the names, category, entry point, API version and support address
// from the build settings through its callback. The basic suite and the two strings passed in go
// unused.
PRISMATTE_EXPORT PF_Err PluginDataEntryFunction2(PF_PluginDataPtr inPtr, PF_PluginDataCB2 callback, SPBasicSuite*,
                                                 const A_char*, const A_char*)
{
    using namespace prismatte::build;
    // Without a callback there is nothing to register with, so an error is returned.
    if (!callback)
        return PF_Err_INVALID_CALLBACK;
    return callback(inPtr, kDisplayName, kMatchName, kCategory, kEntryPoint, kEffectKind, kApiVersion,
                    kApiSubVersion, kReservedInfo, kSupportUrl);
}

PRISMATTE_EXPORT PF_Err EffectMain(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamList params,
                                   PF_LayerDef* output, void* extra)
{
    // A command outside the range 0 to GPU_DEVICE_SETDOWN is answered with no error before any
    // handler runs.
    if (cmd < 0 || cmd > PF_Cmd_GPU_DEVICE_SETDOWN)
        return PF_Err_NONE;
    // No exception may cross into the host. An int thrown by a handler is returned as the host
    // error code itself, and anything else becomes INTERNAL_STRUCT_DAMAGED.
    try {
        return prismatte::Dispatch(cmd, in_data, out_data, params, output, extra);
    } catch (int err) {
        return err;
    } catch (...) {
        return PF_Err_INTERNAL_STRUCT_DAMAGED;
    }
}
