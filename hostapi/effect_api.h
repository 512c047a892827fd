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

struct PF_ANSICallbacks {
    int (*sprintf)(A_char* buffer, const A_char* format, ...);
};

struct PF_UtilCallbacks {
    PF_ANSICallbacks ansi;
};

struct PF_InData {
    A_long appl_id;
    A_long version_major;
    A_long version_minor;
    PF_UtilCallbacks* utils;
    PF_ProgPtr effect_ref;
    SPBasicSuite* pica_basicP;
    A_long current_time;
    A_long time_step;
    A_u_long time_scale;
    A_long width;
    A_long height;
    PF_RationalScale downsample_x;
    PF_RationalScale downsample_y;
    PF_RationalScale pixel_aspect_ratio;
    void* sequence_data;
    void* frame_data;
};

enum : A_long {
    PF_OutFlag_NONE = 0,
    PF_OutFlag_DISPLAY_ERROR_MESSAGE = 1L << 7,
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

} // extern "C"
