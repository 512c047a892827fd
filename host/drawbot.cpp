/*
 * Implements the host's drawing side: a cairo image canvas, the DRAWBOT draw, supplier, surface
 * and path suites, the custom UI suite and the application colour suite, each as a table of static
 * functions. The effect's draw, supplier and surface references are all the DrawbotHost pointer
 * itself, while pens, brushes, fonts and paths are heap Objects that point back to their host.
 * Every suite call first appends a DrawCall to the host's log and then paints with cairo only when
 * a canvas is set. Suite looks the tables up by name and version, Context makes the per-window
 * record whose handle leads back to the host, and an Activation on the calling thread picks which
 * host the application suite consults for its fault.
 */
#include "host/drawbot.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <cstring>
#include <mutex>

#include <ft2build.h>
#include FT_FREETYPE_H

namespace prismatte::host {
namespace {

// The host whose faults AppGetColor consults, set and restored by Activation; being per thread,
// hosts on different threads don't see each other. Null means no fault is applied.
thread_local DrawbotHost* tActive = nullptr;

// The interface font, loaded once per process.
cairo_font_face_t* UiFont()
{
    // Built once on first call by a function-local static, which C++ initialises only once even
    // across threads. When PRISMATTE_UI_FONT names a file FreeType can open, that face is used; if
    // the macro is absent or either FreeType step fails, a toy face looked up by family name is
    // returned instead.
    static cairo_font_face_t* face = [] {
#ifdef PRISMATTE_UI_FONT
        FT_Library lib = nullptr;
        FT_Face ft = nullptr;
        if (FT_Init_FreeType(&lib) == 0 && FT_New_Face(lib, PRISMATTE_UI_FONT, 0, &ft) == 0)
            return cairo_ft_font_face_create_for_ft_face(ft, 0);
#endif
        return cairo_toy_font_face_create("DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    }();
    return face;
}

// Encodes each UTF-16 unit on its own into one, two or three UTF-8 bytes by range; for example
// 0xE9 becomes 0xC3 0xA9, and U+2026 becomes 0xE2 0x80 0xA6.
std::string Utf8(const std::u16string& s)
{
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void SetColour(cairo_t* cr, const DRAWBOT_ColorRGBA& c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

} // namespace

// ---------------------------------------------------------------------------
// Canvas

Canvas::Canvas(int width, int height)
    : width_(width), height_(height), surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)),
      cr_(cairo_create(surface_))
{
}

Canvas::~Canvas()
{
    // The drawing context is dropped before the surface it was created on.
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
}

void Canvas::Fill(float r, float g, float b)
{
    // Save and restore keep the SOURCE operator from lasting into later drawing; SOURCE replaces
    // every pixel, alpha included, instead of blending, so the canvas ends fully opaque in the
    // given colour.
    cairo_save(cr_);
    cairo_set_source_rgb(cr_, r, g, b);
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr_);
    cairo_restore(cr_);
}

void Canvas::Pixel(int x, int y, uint8_t rgba[4]) const
{
    // Flushes so that pending cairo drawing reaches the raw data before it is read.
    cairo_surface_flush(surface_);
    const unsigned char* row = cairo_image_surface_get_data(surface_) +
                               static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(surface_);
    uint32_t argb;
    // Each ARGB32 pixel is a native-endian 32-bit word, so reading it whole and shifting picks out
    // alpha, red, green and blue whatever the byte order.
    std::memcpy(&argb, row + 4 * x, 4);
    const unsigned a = argb >> 24;
    // Undoes premultiplication with rounding: with a = 128 and a stored 64, (64*255 + 64) / 128 =
    // 128. A fully transparent pixel gives 0 instead of dividing by zero.
    auto straight = [a](unsigned v) { return static_cast<uint8_t>(a ? (v * 255 + a / 2) / a : 0); };
    rgba[0] = straight((argb >> 16) & 0xFF);
    rgba[1] = straight((argb >> 8) & 0xFF);
    rgba[2] = straight(argb & 0xFF);
    rgba[3] = static_cast<uint8_t>(a);
}

bool Canvas::WritePng(const std::string& path) const
{
    cairo_surface_flush(surface_);
    return cairo_surface_write_to_png(surface_, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The suites

struct DrawbotHost::Impl {
    enum class Kind { Brush, Pen, Font, Path };
    // One pen, brush, font or path handed to the effect as an opaque reference. host lets
    // ReleaseObject reach the live count and log. Only the fields for its kind are filled: colour
    // for pens and brushes, size for pen width or font size, path for paths.
    struct Object {
        DrawbotHost* host;
        Kind kind;
        DRAWBOT_ColorRGBA colour{};
        float size = 0;
        std::vector<PathOp> path;
    };
    // A window's context record; its handle is what the effect receives.
    struct ContextBox {
        PF_Context context{};
        // handle points at context, the first member, so the PF_ContextH given out (the address of
        // handle) dereferences to a pointer that GetDrawingReference casts back to the whole
        // ContextBox.
        PF_Context* handle = &context;
        DrawbotHost* host = nullptr;
    };

    DrawbotHost& self;
    Canvas* canvas;
    // One record per window kind: composition, layer, and a last slot shared by every other
    // window.
    std::unique_ptr<ContextBox> contexts[3];

    Impl(DrawbotHost& s, Canvas* c) : self(s), canvas(c) {}

    // Undoes the cast in GetDrawingReference; GetSupplier and GetSurface hand back the same
    // pointer.
    static DrawbotHost* Host(DRAWBOT_Opaque* ref) { return reinterpret_cast<DrawbotHost*>(ref); }
    static DRAWBOT_Opaque* Ref(void* p) { return reinterpret_cast<DRAWBOT_Opaque*>(p); }
    static Object* Obj(DRAWBOT_Opaque* ref) { return reinterpret_cast<Object*>(ref); }

    static DRAWBOT_Opaque* NewObject(DrawbotHost* host, Kind kind)
    {
        // Counted before the object is returned; ReleaseObject is the only place the count goes
        // down.
        host->live_++;
        Object* o = new Object;
        o->host = host;
        o->kind = kind;
        return Ref(o);
    }

    // Returns a reference into calls_. Each caller fills it before the next Record, since a later
    // push_back may reallocate and leave the reference dangling.
    static DrawCall& Record(DrawbotHost* host, const char* name)
    {
        host->calls_.push_back(DrawCall{});
        host->calls_.back().name = name;
        return host->calls_.back();
    }

    // Null when the host has no canvas, and then every drawing call only records.
    static cairo_t* Cr(DrawbotHost* host) { return host->impl_->canvas ? host->impl_->canvas->cr() : nullptr; }

    static void TracePath(cairo_t* cr, const std::vector<PathOp>& path)
    {
        // Replays the recorded ops onto a fresh path. Any op other than M, L or C closes the
        // current subpath.
        cairo_new_path(cr);
        for (const PathOp& op : path) {
            const auto& p = op.points;
            switch (op.op) {
            case 'M':
                cairo_move_to(cr, p[0].x, p[0].y);
                break;
            case 'L':
                cairo_line_to(cr, p[0].x, p[0].y);
                break;
            case 'C':
                cairo_curve_to(cr, p[0].x, p[0].y, p[1].x, p[1].y, p[2].x, p[2].y);
                break;
            default:
                cairo_close_path(cr);
                break;
            }
        }
    }

    // -- draw suite
    static SPErr GetSupplier(DRAWBOT_DrawRef draw, DRAWBOT_SupplierRef* supplier)
    {
        DrawbotHost* host = Host(draw);
        Record(host, "GetSupplier");
        // With the fault set, the error is returned after logging and *supplier is left untouched.
        // Otherwise the supplier is the same host reference.
        if (host->faults_.getSupplierError)
            return host->faults_.getSupplierError;
        *supplier = draw;
        return 0;
    }
    static SPErr GetSurface(DRAWBOT_DrawRef draw, DRAWBOT_SurfaceRef* surface)
    {
        DrawbotHost* host = Host(draw);
        Record(host, "GetSurface");
        if (host->faults_.getSurfaceError)
            return host->faults_.getSurfaceError;
        *surface = draw;
        return 0;
    }

    // -- supplier suite
    static SPErr NewPen(DRAWBOT_SupplierRef s, const DRAWBOT_ColorRGBA* colour, float size, DRAWBOT_PenRef* pen)
    {
        // Logged with the pen's colour and width before the object exists. The object keeps the
        // same values so StrokePath can read them back.
        DrawCall& c = Record(Host(s), "NewPen");
        c.colour = *colour;
        c.size = size;
        *pen = NewObject(Host(s), Kind::Pen);
        Obj(*pen)->colour = *colour;
        Obj(*pen)->size = size;
        return 0;
    }
    static SPErr NewBrush(DRAWBOT_SupplierRef s, const DRAWBOT_ColorRGBA* colour, DRAWBOT_BrushRef* brush)
    {
        Record(Host(s), "NewBrush").colour = *colour;
        *brush = NewObject(Host(s), Kind::Brush);
        Obj(*brush)->colour = *colour;
        return 0;
    }
    static SPErr GetDefaultFontSize(DRAWBOT_SupplierRef s, float* size)
    {
        DrawbotHost* host = Host(s);
        Record(host, "GetDefaultFontSize");
        // The fault returns before *size is written; otherwise the size comes from
        // SetDefaultFontSize, 11 unless changed.
        if (host->faults_.defaultFontSizeError)
            return host->faults_.defaultFontSizeError;
        *size = host->fontSize_;
        return 0;
    }
    static SPErr NewDefaultFont(DRAWBOT_SupplierRef s, float size, DRAWBOT_FontRef* font)
    {
        Record(Host(s), "NewDefaultFont").size = size;
        *font = NewObject(Host(s), Kind::Font);
        Obj(*font)->size = size;
        return 0;
    }
    static SPErr NewPath(DRAWBOT_SupplierRef s, DRAWBOT_PathRef* path)
    {
        Record(Host(s), "NewPath");
        *path = NewObject(Host(s), Kind::Path);
        return 0;
    }
    static SPErr ReleaseObject(DRAWBOT_ObjectRef object)
    {
        // Releasing null is accepted and is neither logged nor counted.
        if (!object)
            return 0;
        Object* o = Obj(object);
        Record(o->host, "ReleaseObject");
        o->host->live_--;
        delete o;
        return 0;
    }

    // -- surface suite
    static SPErr PaintRect(DRAWBOT_SurfaceRef s, const DRAWBOT_ColorRGBA* colour, const DRAWBOT_RectF32* rect)
    {
        DrawCall& c = Record(Host(s), "PaintRect");
        c.colour = *colour;
        c.rect = *rect;
        // Blends the colour over the canvas. Save and restore keep the source colour from lasting
        // past this call.
        if (cairo_t* cr = Cr(Host(s))) {
            cairo_save(cr);
            cairo_rectangle(cr, rect->left, rect->top, rect->width, rect->height);
            SetColour(cr, *colour);
            cairo_fill(cr);
            cairo_restore(cr);
        }
        return 0;
    }
    static SPErr FillPath(DRAWBOT_SurfaceRef s, DRAWBOT_BrushRef brush, DRAWBOT_PathRef path, DRAWBOT_FillType fill)
    {
        DrawCall& c = Record(Host(s), "FillPath");
        c.colour = Obj(brush)->colour;
        // The path is copied into the log entry, so later edits to the path object don't change
        // it, and the cairo drawing replays that copy.
        c.path = Obj(path)->path;
        c.fill = fill;
        if (cairo_t* cr = Cr(Host(s))) {
            cairo_save(cr);
            TracePath(cr, c.path);
            // Winding selects nonzero filling; any other fill type is drawn even-odd.
            cairo_set_fill_rule(cr, fill == kDRAWBOT_FillType_Winding ? CAIRO_FILL_RULE_WINDING
                                                                      : CAIRO_FILL_RULE_EVEN_ODD);
            SetColour(cr, c.colour);
            cairo_fill(cr);
            cairo_restore(cr);
        }
        return 0;
    }
    static SPErr StrokePath(DRAWBOT_SurfaceRef s, DRAWBOT_PenRef pen, DRAWBOT_PathRef path)
    {
        DrawCall& c = Record(Host(s), "StrokePath");
        c.colour = Obj(pen)->colour;
        c.size = Obj(pen)->size;
        c.path = Obj(path)->path;
        if (cairo_t* cr = Cr(Host(s))) {
            cairo_save(cr);
            TracePath(cr, c.path);
            cairo_set_line_width(cr, c.size);
            // Joins are always round, because a pen carries only colour and width.
            cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
            SetColour(cr, c.colour);
            cairo_stroke(cr);
            cairo_restore(cr);
        }
        return 0;
    }
    static SPErr DrawString(DRAWBOT_SurfaceRef s, DRAWBOT_BrushRef brush, DRAWBOT_FontRef font,
                            const DRAWBOT_UTF16Char* text, const DRAWBOT_PointF32* origin,
                            DRAWBOT_TextAlignment align, DRAWBOT_TextTruncation truncate, float truncationWidth)
    {
        DrawCall& c = Record(Host(s), "DrawString");
        c.colour = Obj(brush)->colour;
        c.size = Obj(font)->size;
        // Copies the zero-terminated text into the log without its terminator.
        for (const DRAWBOT_UTF16Char* p = text; *p; ++p)
            c.text += static_cast<char16_t>(*p);
        c.origin = *origin;
        c.align = align;
        c.truncate = truncate;
        c.truncationWidth = truncationWidth;
        cairo_t* cr = Cr(Host(s));
        if (!cr)
            return 0;
        cairo_save(cr);
        cairo_set_font_face(cr, UiFont());
        cairo_set_font_size(cr, c.size);
        std::u16string shown = c.text;
        cairo_text_extents_t ext;
        cairo_text_extents(cr, Utf8(shown).c_str(), &ext);
        // Runs only when truncation is asked for and the width is positive. Characters are dropped
        // from the end and the rest is measured with an ellipsis each time, until it fits or
        // nothing is left; with a width of 40 and text 55 wide, it stops at the first prefix whose
        // width with the ellipsis is at most 40. If anything was dropped the ellipsis is appended,
        // so an empty remainder shows the ellipsis alone.
        if (truncate != kDRAWBOT_TextTruncation_None && truncationWidth > 0) {
            while (!shown.empty() && ext.x_advance > truncationWidth) {
                shown.pop_back();
                cairo_text_extents(cr, (Utf8(shown) + "\u2026").c_str(), &ext);
            }
            if (shown != c.text)
                shown += u'\u2026';
        }
        // Alignment uses the advance measured last, which for truncated text is the shortened text
        // with its ellipsis. Centre shifts left by half of it, right by all of it, and left
        // alignment not at all.
        double x = origin->x;
        if (align == kDRAWBOT_TextAlignment_Center)
            x -= ext.x_advance / 2;
        else if (align == kDRAWBOT_TextAlignment_Right)
            x -= ext.x_advance;
        cairo_move_to(cr, x, origin->y);
        SetColour(cr, c.colour);
        cairo_show_text(cr, Utf8(shown).c_str());
        cairo_restore(cr);
        return 0;
    }

    // -- path suite
    static SPErr MoveTo(DRAWBOT_PathRef path, float x, float y)
    {
        // Path ops are only stored; they reach cairo when FillPath or StrokePath replays them.
        Obj(path)->path.push_back({'M', {{x, y}}});
        return 0;
    }
    static SPErr LineTo(DRAWBOT_PathRef path, float x, float y)
    {
        Obj(path)->path.push_back({'L', {{x, y}}});
        return 0;
    }
    static SPErr BezierTo(DRAWBOT_PathRef path, float c1x, float c1y, float c2x, float c2y, float x, float y)
    {
        Obj(path)->path.push_back({'C', {{c1x, c1y}, {c2x, c2y}, {x, y}}});
        return 0;
    }
    static SPErr Close(DRAWBOT_PathRef path)
    {
        Obj(path)->path.push_back({'Z', {}});
        return 0;
    }

    // -- custom UI suite
    static PF_Err GetDrawingReference(PF_ContextH context, DRAWBOT_DrawRef* draw)
    {
        *draw = nullptr;
        // Both the handle and the pointer it holds must be non-null. *draw is already nulled, so
        // every failure leaves it null.
        if (!context || !*context)
            return PF_Err_BAD_CALLBACK_PARAM;
        DrawbotHost* host = reinterpret_cast<ContextBox*>(*context)->host;
        Record(host, "GetDrawingReference");
        // drawingRefError wins over noDrawingRef. With only noDrawingRef set, the call succeeds
        // and leaves *draw null.
        if (host->faults_.drawingRefError)
            return host->faults_.drawingRefError;
        if (!host->faults_.noDrawingRef)
            *draw = Ref(host);
        return 0;
    }

    // -- application suite
    static PF_Err AppGetColor(PF_App_ColorType type, PF_App_Color* colour)
    {
        // The fault applies only while an Activation is live on this thread; without one, colours
        // are still answered.
        DrawbotHost* host = tActive;
        if (host && host->faults_.appColourError)
            return host->faults_.appColourError;
        switch (type) {
        case PF_App_Color_TEXT:
            *colour = TextColour();
            return 0;
        case PF_App_Color_TEXT_DISABLED:
            *colour = DimColour();
            return 0;
        // Any colour type other than text and disabled text is refused.
        default:
            return PF_Err_BAD_CALLBACK_PARAM;
        }
    }

    static const DRAWBOT_DrawbotSuite1 kDraw;
    static const DRAWBOT_SupplierSuite1 kSupplier;
    static const DRAWBOT_SurfaceSuite2 kSurface;
    static const DRAWBOT_PathSuite1 kPath;
    static const PF_EffectCustomUISuite1 kCustomUi;
    static const PFAppSuite1 kApp;
};

// Aggregate initialisers fill the suite slots in declaration order, so reordering these would pair
// functions with the wrong slots.
const DRAWBOT_DrawbotSuite1 DrawbotHost::Impl::kDraw{GetSupplier, GetSurface};
const DRAWBOT_SupplierSuite1 DrawbotHost::Impl::kSupplier{NewPen,         NewBrush, GetDefaultFontSize,
                                                          NewDefaultFont, NewPath,  ReleaseObject};
const DRAWBOT_SurfaceSuite2 DrawbotHost::Impl::kSurface{PaintRect, FillPath, StrokePath, DrawString};
const DRAWBOT_PathSuite1 DrawbotHost::Impl::kPath{MoveTo, LineTo, BezierTo, Close};
const PF_EffectCustomUISuite1 DrawbotHost::Impl::kCustomUi{GetDrawingReference};
const PFAppSuite1 DrawbotHost::Impl::kApp{AppGetColor};

DrawbotHost::DrawbotHost(Canvas* canvas) : impl_(new Impl(*this, canvas)) {}
DrawbotHost::~DrawbotHost() = default;

void DrawbotHost::SetCanvas(Canvas* canvas) { impl_->canvas = canvas; }

const void* DrawbotHost::Suite(const char* name, A_long version) const
{
    struct Entry {
        const char* name;
        A_long version;
        const void* suite;
    };
    // Versions 1 and 2 of the custom UI suite map to the same table.
    static const Entry kTable[] = {
        {kDRAWBOT_DrawSuite, kDRAWBOT_DrawSuite_Version1, &Impl::kDraw},
        {kDRAWBOT_SupplierSuite, kDRAWBOT_SupplierSuite_Version1, &Impl::kSupplier},
        {kDRAWBOT_SurfaceSuite, kDRAWBOT_SurfaceSuite_Version2, &Impl::kSurface},
        {kDRAWBOT_PathSuite, kDRAWBOT_PathSuite_Version1, &Impl::kPath},
        {kPFEffectCustomUISuite, kPFEffectCustomUISuiteVersion1, &Impl::kCustomUi},
        {kPFEffectCustomUISuite, kPFEffectCustomUISuiteVersion2, &Impl::kCustomUi},
        {kPFAppSuite, kPFAppSuiteVersion1, &Impl::kApp},
    };
    if (!name)
        return nullptr;
    // A matching name and version that is withheld gives null, the same as a suite not offered at
    // all.
    for (const Entry& e : kTable)
        if (std::strcmp(e.name, name) == 0 && e.version == version)
            return withheld_.count({name, version}) ? nullptr : e.suite;
    return nullptr;
}

void DrawbotHost::Withhold(const std::string& name, A_long version, bool withhold)
{
    // As withheld_ is a set, withholding twice or releasing one not withheld has no further
    // effect.
    if (withhold)
        withheld_.insert({name, version});
    else
        withheld_.erase({name, version});
}

PF_ContextH DrawbotHost::Context(PF_WindowType window)
{
    // Slot 0 is composition, 1 is layer, 2 is any other window type.
    auto& box = impl_->contexts[window == PF_Window_COMP ? 0 : window == PF_Window_LAYER ? 1 : 2];
    // Created on first request and reused afterwards, so each window kind keeps one stable handle
    // for the host's life and the effect sees the same context across events.
    if (!box) {
        box = std::make_unique<Impl::ContextBox>();
        box->context.magic = 0x4D4F5255; // 'MORU'
        box->context.w_type = window;
        box->host = this;
    }
    return &box->handle;
}

// 16 bits per channel; the text colour is lighter than the disabled one.
PF_App_Color DrawbotHost::TextColour() { return {0xC8C8, 0xC8C8, 0xC8C8}; }
PF_App_Color DrawbotHost::DimColour() { return {0x7878, 0x7878, 0x7878}; }

// Saves the previously active host and restores it on destruction, so nested Activations unwind
// like a stack.
DrawbotHost::Activation::Activation(DrawbotHost& host) : previous_(tActive) { tActive = &host; }
DrawbotHost::Activation::~Activation() { tActive = previous_; }

} // namespace prismatte::host
