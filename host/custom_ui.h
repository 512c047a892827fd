// The windows in which the effect's custom UI lives, as the host applications
// show them: the Effect Controls panel around the header parameter, and the
// composition and layer views under the overlay. Each sends PF_Cmd_EVENT to an
// instance with a DRAWBOT host to draw into.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/drawbot.h"
#include "host/host.h"

namespace prismatte::host {

// What the effect answered to one event.
struct UiEventResult {
    PF_Err err = 0;
    bool handled = false;   // PF_EO_HANDLED_EVENT in the event's out flags
    bool refreshUi = false; // PF_OutFlag_REFRESH_UI in out_data
    PF_CursorType cursor = PF_Cursor_NONE;
};

// The header's row in the Effect Controls panel. After Effects gives the
// parameter's title row inside a panel of any width; Premiere Pro gives the
// control exactly the size the effect asked for (440 x 22).
struct PanelLayout {
    int width, height;
    PF_LRect frame;
};
PanelLayout HeaderLayout(HostApp app, int panelWidth = 520);

class EffectControls {
public:
    // Offers the drawing suites of drawbot to fx while the panel exists.
    EffectControls(Instance& fx, DrawbotHost& drawbot);
    ~EffectControls();
    EffectControls(const EffectControls&) = delete;
    EffectControls& operator=(const EffectControls&) = delete;

    UiEventResult Event(PF_EventType type, const PF_LRect& frame, PF_Point at, PF_EffectArea area,
                        PF_ParamIndex index = 1);
    // An event where this host shows the header: After Effects puts a topic
    // parameter's own drawing in its title row, Premiere Pro in its control.
    UiEventResult Event(PF_EventType type, const PF_LRect& frame, PF_Point at = {0, 0})
    {
        return Event(type, frame, at, HeaderArea());
    }
    UiEventResult Draw(const PF_LRect& frame) { return Event(PF_Event_DRAW, frame); }
    UiEventResult Click(const PF_LRect& frame, int x, int y) { return Event(PF_Event_DO_CLICK, frame, {x, y}); }
    PF_EffectArea HeaderArea() const;

private:
    Instance& fx_;
    DrawbotHost& drawbot_;
};

// A composition or layer view. In the composition the layer's top-left sits
// at (layerX, layerY) and its pixels are widened by their aspect; the view
// shows the composition (or, in the layer window, the layer) at zoom window
// pixels per pixel, its origin at (panX, panY) in the window.
struct CompView {
    PF_WindowType window = PF_Window_COMP;
    int compWidth = 0, compHeight = 0;
    double layerX = 0, layerY = 0;
    double zoom = 1, panX = 0, panY = 0;
    bool layerToComp = true;   // the host offers the callback
    bool sourceToFrame = true;
};

class CompWindow {
public:
    CompWindow(Instance& fx, DrawbotHost& drawbot, const CompView& view);
    ~CompWindow();
    CompWindow(const CompWindow&) = delete;
    CompWindow& operator=(const CompWindow&) = delete;

    // The window's size in pixels: the view of the whole composition (or
    // layer) with the pan as margin on every side.
    int Width() const;
    int Height() const;
    // Where a layer pixel position shows in the window.
    void LayerToWindow(double x, double y, double* wx, double* wy) const;
    // Paints the background and the layer's pixels (straight RGBA floats of
    // the layer at any downsample) where the view shows them.
    void PaintLayer(Canvas& canvas, const float* rgba, int width, int height) const;

    UiEventResult Event(PF_EventType type = PF_Event_DRAW);

private:
    static PF_Err LayerToComp(void* refcon, PF_ContextH context, A_long time, A_long scale, PF_FixedPoint* pt);
    static PF_Err SourceToFrame(void* refcon, PF_ContextH context, PF_FixedPoint* pt);
    double Par() const;

    Instance& fx_;
    DrawbotHost& drawbot_;
    CompView view_;
};

// The application's side of the module's user-interface services: menus
// answered from the script below, URLs and menus recorded. Offline, the
// module reaches no network and writes no settings.
struct AppUi {
    bool offline = true;
    // Offline only: the update step the header shows instead of the real
    // status (3 downloading, 4 restart to load; 0 none) and its version.
    int previewStatus = 0;
    std::string previewVersion;
    int menuChoice = -1; // what every menu answers
    bool messageAnswer = false;
    std::vector<std::vector<std::pair<std::string, bool>>> menus; // titles and check marks
    std::vector<std::string> urls;
    std::vector<std::string> messages;
};

// Registers ui with the loaded module (null: back to the module's own
// fallbacks); false when the module has no such door. ui must outlive the
// registration.
bool RegisterAppUi(Module& module, AppUi* ui);

} // namespace prismatte::host
