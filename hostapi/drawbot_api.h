// Our own declarations of the host drawing interface the custom UI uses: the
// DRAWBOT suites, the custom UI suite that hands out a drawing reference, and
// the application suite for the host's colours. As with effect_api.h, both
// the module and our embedding host compile against these records.
#pragma once

#include <cstdint>

#include "effect_api.h"

extern "C" {

// Opaque objects; the host owns them and the effect releases what it made.
struct DRAWBOT_Opaque;
using DRAWBOT_DrawRef = DRAWBOT_Opaque*;
using DRAWBOT_SupplierRef = DRAWBOT_Opaque*;
using DRAWBOT_SurfaceRef = DRAWBOT_Opaque*;
using DRAWBOT_ObjectRef = DRAWBOT_Opaque*;
using DRAWBOT_BrushRef = DRAWBOT_Opaque*;
using DRAWBOT_PenRef = DRAWBOT_Opaque*;
using DRAWBOT_FontRef = DRAWBOT_Opaque*;
using DRAWBOT_PathRef = DRAWBOT_Opaque*;

using DRAWBOT_UTF16Char = uint16_t;

struct DRAWBOT_ColorRGBA { float red, green, blue, alpha; };
struct DRAWBOT_PointF32 { float x, y; };
struct DRAWBOT_RectF32 { float left, top, width, height; };

using DRAWBOT_TextAlignment = int32_t;
enum : DRAWBOT_TextAlignment {
    kDRAWBOT_TextAlignment_Left = 0,
    kDRAWBOT_TextAlignment_Center = 1,
    kDRAWBOT_TextAlignment_Right = 2,
};

using DRAWBOT_TextTruncation = int32_t;
enum : DRAWBOT_TextTruncation { kDRAWBOT_TextTruncation_None = 0, kDRAWBOT_TextTruncation_EndEllipsis = 1 };

using DRAWBOT_FillType = int32_t;
enum : DRAWBOT_FillType { kDRAWBOT_FillType_EvenOdd = 0, kDRAWBOT_FillType_Winding = 1 };

#define kDRAWBOT_DrawSuite "DRAWBOT Draw Suite"
#define kDRAWBOT_DrawSuite_Version1 1
struct DRAWBOT_DrawbotSuite1 {
    SPErr (*GetSupplier)(DRAWBOT_DrawRef draw, DRAWBOT_SupplierRef* supplier);
    SPErr (*GetSurface)(DRAWBOT_DrawRef draw, DRAWBOT_SurfaceRef* surface);
};

#define kDRAWBOT_SupplierSuite "DRAWBOT Supplier Suite"
#define kDRAWBOT_SupplierSuite_Version1 1
struct DRAWBOT_SupplierSuite1 {
    SPErr (*NewPen)(DRAWBOT_SupplierRef supplier, const DRAWBOT_ColorRGBA* colour, float size, DRAWBOT_PenRef* pen);
    SPErr (*NewBrush)(DRAWBOT_SupplierRef supplier, const DRAWBOT_ColorRGBA* colour, DRAWBOT_BrushRef* brush);
    SPErr (*GetDefaultFontSize)(DRAWBOT_SupplierRef supplier, float* size);
    SPErr (*NewDefaultFont)(DRAWBOT_SupplierRef supplier, float size, DRAWBOT_FontRef* font);
    SPErr (*NewPath)(DRAWBOT_SupplierRef supplier, DRAWBOT_PathRef* path);
    SPErr (*ReleaseObject)(DRAWBOT_ObjectRef object);
};

#define kDRAWBOT_SurfaceSuite "DRAWBOT Surface Suite"
#define kDRAWBOT_SurfaceSuite_Version2 2
struct DRAWBOT_SurfaceSuite2 {
    SPErr (*PaintRect)(DRAWBOT_SurfaceRef surface, const DRAWBOT_ColorRGBA* colour, const DRAWBOT_RectF32* rect);
    SPErr (*FillPath)(DRAWBOT_SurfaceRef surface, DRAWBOT_BrushRef brush, DRAWBOT_PathRef path,
                      DRAWBOT_FillType fill);
    SPErr (*StrokePath)(DRAWBOT_SurfaceRef surface, DRAWBOT_PenRef pen, DRAWBOT_PathRef path);
    // text is 0-terminated; origin is the start of the baseline for left
    // alignment, its end for right alignment.
    SPErr (*DrawString)(DRAWBOT_SurfaceRef surface, DRAWBOT_BrushRef brush, DRAWBOT_FontRef font,
                        const DRAWBOT_UTF16Char* text, const DRAWBOT_PointF32* origin, DRAWBOT_TextAlignment align,
                        DRAWBOT_TextTruncation truncate, float truncation_width);
};

#define kDRAWBOT_PathSuite "DRAWBOT Path Suite"
#define kDRAWBOT_PathSuite_Version1 1
struct DRAWBOT_PathSuite1 {
    SPErr (*MoveTo)(DRAWBOT_PathRef path, float x, float y);
    SPErr (*LineTo)(DRAWBOT_PathRef path, float x, float y);
    SPErr (*BezierTo)(DRAWBOT_PathRef path, float c1x, float c1y, float c2x, float c2y, float x, float y);
    SPErr (*Close)(DRAWBOT_PathRef path);
};

#define kPFEffectCustomUISuite "PF Effect Custom UI Suite"
#define kPFEffectCustomUISuiteVersion1 1
#define kPFEffectCustomUISuiteVersion2 2
struct PF_EffectCustomUISuite1 {
    PF_Err (*PF_GetDrawingReference)(PF_ContextH context, DRAWBOT_DrawRef* draw);
};
using PF_EffectCustomUISuite2 = PF_EffectCustomUISuite1;

// The host's interface colours, 16 bits per channel.
struct PF_App_Color { A_u_short red, green, blue; };
using PF_App_ColorType = A_long;
enum : PF_App_ColorType { PF_App_Color_TEXT = 2, PF_App_Color_TEXT_DISABLED = 23 };

#define kPFAppSuite "PF AE App Suite"
#define kPFAppSuiteVersion1 1
struct PFAppSuite1 {
    PF_Err (*PF_AppGetColor)(PF_App_ColorType type, PF_App_Color* colour);
};

} // extern "C"
