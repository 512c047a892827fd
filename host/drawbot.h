// The host's drawing side of the custom UI: the DRAWBOT suites drawn with
// cairo into a window-sized canvas, the custom UI suite that hands the effect
// a drawing reference, and the application suite's interface colours. Every
// call is also recorded, so tests can check what the effect drew without
// looking at pixels, and any suite or call can be made to fail.
//
// Text goes through cairo with DejaVu Sans from Debian's fonts-dejavu-core.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hostapi/drawbot_api.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace prismatte::host {

// A window's pixels: premultiplied ARGB, 8 bits per channel.
class Canvas {
public:
    Canvas(int width, int height);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    cairo_t* cr() const { return cr_; }
    cairo_surface_t* surface() const { return surface_; }

    void Fill(float r, float g, float b);
    // Straight red, green, blue, alpha at (x, y), 0..255.
    void Pixel(int x, int y, uint8_t rgba[4]) const;
    bool WritePng(const std::string& path) const;

private:
    int width_, height_;
    cairo_surface_t* surface_;
    cairo_t* cr_;
};

// One path operation as the effect built it: 'M' move-to, 'L' line-to, 'C'
// curve-to (three points), 'Z' close.
struct PathOp {
    char op;
    std::vector<DRAWBOT_PointF32> points;
};

// One call the effect made, in order.
struct DrawCall {
    std::string name;              // the suite function, e.g. "DrawString"
    DRAWBOT_ColorRGBA colour{};    // PaintRect's colour; the brush's or pen's otherwise
    float size = 0;                // pen width, font size
    DRAWBOT_RectF32 rect{};        // PaintRect
    std::vector<PathOp> path;      // FillPath, StrokePath
    DRAWBOT_FillType fill = -1;    // FillPath
    std::u16string text;           // DrawString, without the terminating 0
    DRAWBOT_PointF32 origin{};     // DrawString
    DRAWBOT_TextAlignment align = -1;
    DRAWBOT_TextTruncation truncate = -1;
    float truncationWidth = 0;
};

// Failures the host can be told to produce.
struct DrawbotFaults {
    SPErr getSupplierError = 0;
    SPErr getSurfaceError = 0;
    bool noDrawingRef = false;     // PF_GetDrawingReference succeeds with null
    PF_Err drawingRefError = 0;    // PF_GetDrawingReference fails
    SPErr defaultFontSizeError = 0;
    PF_Err appColourError = 0;     // PF_AppGetColor
};

class DrawbotHost {
public:
    // Draws into canvas; null records only.
    explicit DrawbotHost(Canvas* canvas);
    ~DrawbotHost();
    DrawbotHost(const DrawbotHost&) = delete;
    DrawbotHost& operator=(const DrawbotHost&) = delete;

    void SetCanvas(Canvas* canvas);

    // The suite of that name and version, or null when this host does not
    // offer it (or it is withheld). Drawing works only inside an Activation.
    const void* Suite(const char* name, A_long version) const;
    void Withhold(const std::string& name, A_long version, bool withhold = true);

    // The window an event is sent for; its handle is the event's context.
    PF_ContextH Context(PF_WindowType window);

    DrawbotFaults& Faults() { return faults_; }
    const std::vector<DrawCall>& Calls() const { return calls_; }
    void ClearCalls() { calls_.clear(); }
    // Objects the effect made and has not released.
    int LiveObjects() const { return live_; }
    float DefaultFontSize() const { return fontSize_; }
    void SetDefaultFontSize(float size) { fontSize_ = size; }
    // The interface colours the host reports (16 bits per channel).
    static PF_App_Color TextColour();
    static PF_App_Color DimColour();

    // Makes this host the one the application suite answers for while an
    // event is being sent on this thread.
    class Activation {
    public:
        explicit Activation(DrawbotHost& host);
        ~Activation();
        Activation(const Activation&) = delete;
        Activation& operator=(const Activation&) = delete;

    private:
        DrawbotHost* previous_;
    };

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    DrawbotFaults faults_;
    std::vector<DrawCall> calls_;
    int live_ = 0;
    float fontSize_ = 11.0f;
    std::set<std::pair<std::string, A_long>> withheld_;
    friend struct Impl;
};

} // namespace prismatte::host
