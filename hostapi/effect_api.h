// Our own declarations of the part of the host effect API that Prismatte uses.
// Both sides of the boundary (the module and our embedding host) compile
// against these records, so they are the contract: fields are added as the
// code needs them, never speculatively.
#pragma once

#include <cstdint>

extern "C" {

using A_long = int32_t;
using A_u_long = uint32_t;
using A_short = int16_t;
using A_u_short = uint16_t;
using A_char = char;
using A_u_char = uint8_t;
using A_Err = int32_t;
using PF_Err = int32_t;
using SPErr = int32_t;
using PF_Fixed = int32_t;
using A_Boolean = uint8_t;
using PF_ProgPtr = void*;

enum : PF_Err {
    PF_Err_NONE = 0,
    PF_Err_OUT_OF_MEMORY = 4,
    PF_Err_INTERNAL_STRUCT_DAMAGED = 512,
    PF_Err_INVALID_INDEX = 513,
    PF_Err_UNRECOGNIZED_PARAM_TYPE = 514,
    PF_Err_INVALID_CALLBACK = 515,
    PF_Err_BAD_CALLBACK_PARAM = 516,
};

constexpr A_Err A_Err_MISSING_SUITE = 13;

// Four-character codes with the first character in the low byte.
constexpr uint32_t FourCharLE(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

using PF_PixelFormat = uint32_t;
constexpr PF_PixelFormat PF_PixelFormat_ARGB32 = FourCharLE('a', 'r', 'g', 'b');
constexpr PF_PixelFormat PF_PixelFormat_ARGB64 = FourCharLE('a', 'e', '1', '6');
constexpr PF_PixelFormat PF_PixelFormat_ARGB128 = FourCharLE('a', 'e', '3', '2');
constexpr PF_PixelFormat PF_PixelFormat_INVALID = FourCharLE('b', 'a', 'd', 'f');
constexpr PF_PixelFormat PrPixelFormat_BGRA_4444_8u = FourCharLE('b', 'g', 'r', 'a');
constexpr PF_PixelFormat PrPixelFormat_BGRA_4444_32f = FourCharLE('B', 'G', 'r', 'a');

// The host application id is a big-endian four-character code.
constexpr A_long kAppIdPremiere = 0x50724D72; // 'PrMr'

struct PF_Pixel { A_u_char alpha, red, green, blue; };
struct PF_Pixel16 { A_u_short alpha, red, green, blue; };
struct PF_PixelFloat { float alpha, red, green, blue; };
// Premiere's BGRA formats, straight alpha.
struct PrPixel8 { A_u_char blue, green, red, alpha; };
struct PrPixelF { float blue, green, red, alpha; };

constexpr A_long PF_MAX_CHAN8 = 255;
constexpr A_long PF_MAX_CHAN16 = 32768;

struct PF_LRect { A_long left, top, right, bottom; };
struct PF_RationalScale { A_long num; A_u_long den; };

// One pixel buffer of the host: a layer, the output or a scratch world.
struct PF_LayerDef {
    void* data;        // first pixel of the top row
    A_long rowbytes;   // bytes from one row to the next
    A_long width;
    A_long height;
    A_long origin_x;   // top-left in downsampled layer pixels
    A_long origin_y;
    PF_LRect extent_hint;
    PF_RationalScale pix_aspect_ratio;
    A_long world_flags;
    void* platform_ref;
};
using PF_EffectWorld = PF_LayerDef;

// Suite access through the host's basic suite.
struct SPBasicSuite {
    SPErr (*AcquireSuite)(const char* name, A_long version, const void** suite);
    SPErr (*ReleaseSuite)(const char* name, A_long version);
};

#define kPFIterate8Suite "PF Iterate8 Suite"
#define kPFIterate8SuiteVersion2 2

using PF_IterateGenericFn = PF_Err (*)(void* refcon, A_long thread_index, A_long i, A_long iterations);

struct PF_Iterate8Suite2 {
    // Calls fn(refcon, thread, i, iterations) for i = 0 .. iterations - 1 on the
    // host's threads and returns when every call has finished.
    PF_Err (*iterate_generic)(A_long iterations, void* refcon, PF_IterateGenericFn fn);
};

// ---------------------------------------------------------------------------
// Parameters

using PF_ParamIndex = A_long;
using PF_ParamType = A_long;
enum : PF_ParamType {
    PF_Param_LAYER = 0,
    PF_Param_SLIDER = 1,
    PF_Param_FIX_SLIDER = 2,
    PF_Param_ANGLE = 3,
    PF_Param_CHECKBOX = 4,
    PF_Param_COLOR = 5,
    PF_Param_POINT = 6,
    PF_Param_POPUP = 7,
    PF_Param_NO_DATA = 10,
    PF_Param_FLOAT_SLIDER = 12,
    PF_Param_GROUP_START = 13,
    PF_Param_GROUP_END = 14,
};

// UI flags (ui_flags)
enum : A_long {
    PF_PUI_NONE = 0,
    PF_PUI_TOPIC = 1L << 0,
    PF_PUI_CONTROL = 1L << 1,
    PF_PUI_DONT_ERASE_TOPIC = 1L << 4,
    PF_PUI_DISABLED = 1L << 5,
};

// Parameter flags (flags)
enum : A_long {
    PF_ParamFlag_NONE = 0,
    PF_ParamFlag_SUPERVISE = 1L << 2,
    PF_ParamFlag_START_COLLAPSED = 1L << 3,
};

// Change flags, set by the effect on parameters it wrote during a command.
enum : A_long {
    PF_ChangeFlag_NONE = 0,
    PF_ChangeFlag_CHANGED_VALUE = 1L << 0,
};

enum : A_short {
    PF_ValueDisplayFlag_NONE = 0,
    PF_ValueDisplayFlag_PERCENT = 1 << 0,
};

constexpr A_long PF_LayerDefault_NONE = 0;
constexpr A_long PF_LayerDefault_MYSELF = -1;
constexpr int PF_MAX_EFFECT_PARAM_NAME_LEN = 31;

struct PF_LayerParam { // PF_Param_LAYER: the layer's pixels at the checked-out time
    PF_LayerDef ld;    // data is null when no layer is chosen
    A_long dephault;   // PF_LayerDefault_NONE or PF_LayerDefault_MYSELF
};
struct PF_SliderDef { A_long value, valid_min, valid_max, slider_min, slider_max, dephault; };
struct PF_FloatSliderDef {
    double value;
    double valid_min, valid_max;
    double slider_min, slider_max;
    double dephault;
    A_short precision;      // decimal places shown
    A_short display_flags;  // PF_ValueDisplayFlag_*
};
struct PF_AngleDef { PF_Fixed value, dephault; };            // degrees, 16.16
struct PF_CheckBoxDef { A_long value, dephault; const A_char* nameptr; };
struct PF_ColorDef { PF_Pixel value, dephault; };
struct PF_PointDef {
    PF_Fixed x_value, y_value;        // layer px at the current resolution, 16.16
    PF_Fixed x_dephault, y_dephault;  // percent of the layer, 16.16
    A_Boolean restrict_bounds;
};
struct PF_PopupDef { A_long value, num_choices, dephault; const A_char* namesptr; }; // 1-based, "a|b|c"

union PF_ParamDefUnion {
    PF_LayerParam ld;
    PF_SliderDef sd;
    PF_FloatSliderDef fs_d;
    PF_AngleDef ad;
    PF_CheckBoxDef bd;
    PF_ColorDef cd;
    PF_PointDef td;
    PF_PopupDef pd;
};

struct PF_ParamDef {
    union {
        A_long id;           // disk id, at set-up
        A_long change_flags; // PF_ChangeFlag_*, when the effect changes values
    } uu;
    A_long ui_flags;
    A_short ui_width;
    A_short ui_height;
    PF_ParamType param_type;
    A_char name[PF_MAX_EFFECT_PARAM_NAME_LEN + 1];
    A_long flags;
    PF_ParamDefUnion u;
};
using PF_ParamList = PF_ParamDef**;

// ---------------------------------------------------------------------------
// Custom UI registration and events

enum : A_long {
    PF_CustomEFlag_NONE = 0,
    PF_CustomEFlag_COMP = 1L << 0,
    PF_CustomEFlag_LAYER = 1L << 1,
    PF_CustomEFlag_EFFECT = 1L << 2,
};

struct PF_CustomUIInfo {
    A_long events;
    A_long comp_ui_width, comp_ui_height;
    A_long layer_ui_width, layer_ui_height;
    A_long preview_ui_width, preview_ui_height;
};

using PF_WindowType = A_long;
enum : PF_WindowType { PF_Window_COMP = 0, PF_Window_LAYER = 1, PF_Window_EFFECT = 2 };

struct PF_Context {
    A_u_long magic;
    PF_WindowType w_type;
    A_long reserved_flt;
};
using PF_ContextH = PF_Context**;

struct PF_EffectWindowInfo {
    PF_ParamIndex index; // the parameter whose area received the event
    PF_LRect area;
    PF_LRect current_frame;
};

using PF_EventType = A_long;
struct PF_EventExtra {
    PF_ContextH contextH;
    PF_EventType e_type;
    PF_EffectWindowInfo effect_win;
    A_long evt_out_flags;
};

// ---------------------------------------------------------------------------
// Callbacks in the in-data record

struct PF_ANSICallbacks {
    int (*sprintf)(A_char* buffer, const A_char* format, ...);
};

struct PF_UtilCallbacks {
    PF_ANSICallbacks ansi;
};

struct PF_InteractCallbacks {
    // Copies the parameter's value at the given time into *param; every
    // check-out is returned with checkin_param.
    PF_Err (*checkout_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long what_time, A_long time_step,
                             A_u_long time_scale, PF_ParamDef* param);
    PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef* param);
    // index -1 appends
    PF_Err (*add_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDef* def);
    PF_Err (*register_ui)(PF_ProgPtr effect_ref, PF_CustomUIInfo* info);
};

struct PF_InData {
    PF_InteractCallbacks inter;
    PF_UtilCallbacks* utils;
    PF_ProgPtr effect_ref;
    A_long appl_id;
    A_long version_major;
    A_long version_minor;
    SPBasicSuite* pica_basicP;
    A_long current_time;
    A_long time_step;
    A_u_long time_scale;
    A_long width;   // the input layer's full-resolution size
    A_long height;
    PF_RationalScale downsample_x;
    PF_RationalScale downsample_y;
    PF_RationalScale pixel_aspect_ratio;
    void* sequence_data;
    void* frame_data;
    A_long field;   // PF_Field_* of the frame being rendered
};

// out_flags
enum : A_long {
    PF_OutFlag_NONE = 0,
    PF_OutFlag_NON_PARAM_VARY = 1L << 2,
    PF_OutFlag_DISPLAY_ERROR_MESSAGE = 1L << 8,
    PF_OutFlag_CUSTOM_UI = 1L << 15,
    PF_OutFlag_DEEP_COLOR_AWARE = 1L << 25,
    PF_OutFlag_SEND_UPDATE_PARAMS_UI = 1L << 26,
};

// out_flags2
enum : A_long {
    PF_OutFlag2_NONE = 0,
    PF_OutFlag2_SUPPORTS_QUERY_DYNAMIC_FLAGS = 1L << 0,
    PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG = 1L << 3,
    PF_OutFlag2_SUPPORTS_SMART_RENDER = 1L << 10,
    PF_OutFlag2_FLOAT_COLOR_AWARE = 1L << 12,
    PF_OutFlag2_SUPPORTS_GPU_RENDER_F32 = 1L << 25,
    PF_OutFlag2_SUPPORTS_THREADED_RENDERING = 1L << 27,
    PF_OutFlag2_SUPPORTS_DIRECTX_RENDERING = 1L << 29,
};

constexpr int PF_MAX_EFFECT_MSG_LEN = 255;

struct PF_OutData {
    A_u_long my_version;
    A_long out_flags;
    A_long out_flags2;
    A_long num_params;
    A_char return_msg[PF_MAX_EFFECT_MSG_LEN + 1];
    void* frame_data;
    void* sequence_data;
};

// ---------------------------------------------------------------------------
// Commands

using PF_Cmd = A_long;
enum : PF_Cmd {
    PF_Cmd_ABOUT = 0,
    PF_Cmd_GLOBAL_SETUP = 1,
    PF_Cmd_GLOBAL_SETDOWN = 3,
    PF_Cmd_PARAMS_SETUP = 4,
    PF_Cmd_SEQUENCE_SETUP = 5,
    PF_Cmd_RENDER = 11,
    PF_Cmd_USER_CHANGED_PARAM = 13,
    PF_Cmd_UPDATE_PARAMS_UI = 14,
    PF_Cmd_EVENT = 15,
    PF_Cmd_QUERY_DYNAMIC_FLAGS = 18,
    PF_Cmd_SMART_PRE_RENDER = 23,
    PF_Cmd_SMART_RENDER = 24,
    PF_Cmd_SMART_RENDER_GPU = 31,
    PF_Cmd_GPU_DEVICE_SETUP = 32,
    PF_Cmd_GPU_DEVICE_SETDOWN = 33,
};

struct PF_UserChangedParamExtra {
    PF_ParamIndex param_index;
};

// The packed version word: build in bits 0-8, stage 9-10, bug 11-14, minor
// 15-18, major 19-21 with its high part from bit 26.
enum : A_long { PF_Stage_DEVELOP = 0, PF_Stage_ALPHA = 1, PF_Stage_BETA = 2, PF_Stage_RELEASE = 3 };
constexpr A_u_long PF_Version(A_u_long major, A_u_long minor, A_u_long bug, A_u_long stage, A_u_long build)
{
    return ((major >> 3) & 0xF) << 26 | (major & 0x7) << 19 | (minor & 0xF) << 15 | (bug & 0xF) << 11 |
           (stage & 0x3) << 9 | (build & 0x1FF);
}

// ---------------------------------------------------------------------------
// Smart render

enum : A_long {
    PF_RenderOutputFlag_NONE = 0,
    PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS = 1L << 0,
    PF_RenderOutputFlag_GPU_RENDER_POSSIBLE = 1L << 1,
};

struct PF_RenderRequest {
    PF_LRect rect;               // wanted part of the output, downsampled layer px
    A_long field;
    A_long channel_mask;
    A_Boolean preserve_rgb_of_zero_alpha;
};

struct PF_CheckoutResult {
    PF_LRect result_rect;        // what the layer can give of the request
    PF_LRect max_result_rect;    // the layer's whole extent at this resolution
    PF_RationalScale par;
    A_long solid;
    A_long ref_width;            // full-resolution size of the layer, 0 when unknown
    A_long ref_height;
};

using PF_DeletePreRenderDataFunc = void (*)(void* pre_render_data);

struct PF_PreRenderInput {
    PF_RenderRequest output_request;
    A_short bitdepth;
    const void* gpu_data;
    A_long what_gpu;
    A_u_long device_index;
};

struct PF_PreRenderOutput {
    PF_LRect result_rect;
    PF_LRect max_result_rect;
    A_Boolean solid;
    A_long flags;                // PF_RenderOutputFlag_*
    void* pre_render_data;
    PF_DeletePreRenderDataFunc delete_pre_render_data_func;
};

struct PF_PreRenderCallbacks {
    PF_Err (*checkout_layer)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long checkout_id,
                             const PF_RenderRequest* request, A_long what_time, A_long time_step,
                             A_u_long time_scale, PF_CheckoutResult* result);
};

struct PF_PreRenderExtra {
    PF_PreRenderInput* input;
    PF_PreRenderOutput* output;
    PF_PreRenderCallbacks* cb;
};

struct PF_SmartRenderInput {
    PF_RenderRequest output_request;
    A_short bitdepth;
    void* pre_render_data;       // what the pre-render attached
    const void* gpu_data;        // the GPU device set-up's handle
    A_long what_gpu;             // the host's GPU framework value
    A_u_long device_index;
};

struct PF_SmartRenderCallbacks {
    // *pixels is null when the layer has nothing to give.
    PF_Err (*checkout_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_id, PF_EffectWorld** pixels);
    PF_Err (*checkin_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_id);
    PF_Err (*checkout_output)(PF_ProgPtr effect_ref, PF_EffectWorld** output);
};

struct PF_SmartRenderExtra {
    PF_SmartRenderInput* input;
    PF_SmartRenderCallbacks* cb;
};

// ---------------------------------------------------------------------------
// Suites acquired through pica_basicP

#define kPFParamUtilsSuite "PF Param Utils Suite"
#define kPFParamUtilsSuiteVersion3 3
#define kPFParamUtilsSuiteVersion2 2
struct PF_ParamUtilsSuite3 {
    // Changes how a parameter is shown (its UI flags); param carries the new flags.
    PF_Err (*PF_UpdateParamUI)(PF_ProgPtr effect_ref, PF_ParamIndex index, const PF_ParamDef* param);
    // How many keyframes the parameter has; 0 when its value is constant in time.
    PF_Err (*PF_GetKeyframeCount)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long* keyframe_count);
};
using PF_ParamUtilsSuite2 = PF_ParamUtilsSuite3;

#define kPFPixelFormatSuite "PF Pixel Format Suite"
#define kPFPixelFormatSuiteVersion1 1
struct PF_PixelFormatSuite1 {
    PF_Err (*ClearSupportedPixelFormats)(PF_ProgPtr effect_ref);
    PF_Err (*AddSupportedPixelFormat)(PF_ProgPtr effect_ref, PF_PixelFormat format);
    PF_Err (*GetPixelFormat)(const PF_EffectWorld* world, PF_PixelFormat* format);
};

#define kPFUtilitySuite "PF Utility Suite"
#define kPFUtilitySuiteVersion4 4
struct PF_UtilitySuite4 {
    PF_Err (*EffectWantsCheckedOutFramesToMatchRenderPixelFormat)(PF_ProgPtr effect_ref);
};

#define kPFWorldSuite "PF World Suite"
#define kPFWorldSuiteVersion2 2
struct PF_WorldSuite2 {
    PF_Err (*PF_GetPixelFormat)(const PF_EffectWorld* world, PF_PixelFormat* format);
};

// ---------------------------------------------------------------------------
// Exported entry points

using PF_PluginDataPtr = void*;
using PF_PluginDataCB2 = PF_Err (*)(PF_PluginDataPtr inPtr, const A_char* name, const A_char* matchName,
                                    const A_char* category, const A_char* entryPointName, A_long kind,
                                    A_long apiVersion, A_long apiSubVersion, A_long reservedInfo,
                                    const A_char* supportURL);

using PluginDataEntryFunction2Fn = PF_Err (*)(PF_PluginDataPtr inPtr, PF_PluginDataCB2 callback,
                                              SPBasicSuite* basic, const A_char* hostName,
                                              const A_char* hostVersion);
using EffectMainFn = PF_Err (*)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamList params,
                                PF_LayerDef* output, void* extra);

constexpr A_long kEffectKind = 0x65464B54; // 'eFKT'

} // extern "C"
