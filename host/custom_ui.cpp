/*
 * Stands in for the host windows that carry the effect's custom UI. EffectControls (the panel
 * header) and CompWindow (composition or layer view) each lend the DRAWBOT host's suites to the
 * instance while they exist. Each builds a PF_EventExtra for one event and hands it to Send, which
 * runs PF_Cmd_EVENT with drawing active and reads back the handled flag, a UI refresh request and
 * the cursor. CompWindow maps layer coordinates to window pixels through pixel aspect, layer
 * offset, zoom and pan, both to paint the layer and in the coordinate callbacks it gives the
 * effect. RegisterAppUi hands the module callbacks that record URLs, menus and messages in an
 * AppUi.
 */
#include "host/custom_ui.h"

#include <algorithm>
#include <cairo.h>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/app_services.h"

namespace prismatte::host {
namespace {

// PF_Fixed is 16.16 fixed point: 0x18000 gives 1.5.
double FromFixed(PF_Fixed v) { return v / 65536.0; }
// Rounds to the nearest unit: 1.5 gives 98304 (0x18000).
PF_Fixed ToFixed(double v) { return static_cast<PF_Fixed>(std::lround(v * 65536.0)); }

UiEventResult Send(Instance& fx, DrawbotHost& drawbot, PF_EventExtra& extra)
{
    // The activation lives for the whole command.
    DrawbotHost::Activation active(drawbot);
    // Cleared first, so the flag read afterwards reflects only this event.
    fx.OutData().out_flags &= ~PF_OutFlag_REFRESH_UI;
    UiEventResult r;
    r.err = fx.Command(PF_Cmd_EVENT, &extra);
    r.handled = (extra.evt_out_flags & PF_EO_HANDLED_EVENT) != 0;
    r.refreshUi = (fx.OutData().out_flags & PF_OutFlag_REFRESH_UI) != 0;
    if (extra.e_type == PF_Event_ADJUST_CURSOR)
        r.cursor = extra.u.adjust_cursor.set_cursor;
    return r;
}

} // namespace

PanelLayout HeaderLayout(HostApp app, int panelWidth)
{
    if (app == HostApp::Premiere)
        return {440, 22, {0, 0, 440, 22}};
    // The title row, right of the twirl-down and the effect switch.
    return {panelWidth, 24, {22, 2, panelWidth - 6, 22}};
}

EffectControls::EffectControls(Instance& fx, DrawbotHost& drawbot) : fx_(fx), drawbot_(drawbot)
{
    // The lambda captures drawbot by reference; the destructor withdraws it, so the instance stops
    // calling into this host once the panel is gone.
    fx_.ProvideSuites([&drawbot](const char* name, A_long version) { return drawbot.Suite(name, version); });
}

EffectControls::~EffectControls() { fx_.ProvideSuites(nullptr); }

PF_EffectArea EffectControls::HeaderArea() const
{
    return fx_.app() == HostApp::Premiere ? PF_EA_CONTROL : PF_EA_PARAM_TITLE;
}

UiEventResult EffectControls::Event(PF_EventType type, const PF_LRect& frame, PF_Point at, PF_EffectArea area,
                                    PF_ParamIndex index)
{
    // Value-initialised, so every field not set below is zero.
    PF_EventExtra extra{};
    extra.contextH = drawbot_.Context(PF_Window_EFFECT);
    extra.e_type = type;
    extra.effect_win.index = index;
    extra.effect_win.area = area;
    extra.effect_win.current_frame = frame;
    if (type == PF_Event_DO_CLICK) {
        extra.u.do_click.screen_point = at;
        extra.u.do_click.num_clicks = 1;
    } else if (type == PF_Event_ADJUST_CURSOR) {
        extra.u.adjust_cursor.screen_point = at;
    } else if (type == PF_Event_DRAW) {
        extra.u.draw.update_rect = frame;
    }
    return Send(fx_, drawbot_, extra);
}

CompWindow::CompWindow(Instance& fx, DrawbotHost& drawbot, const CompView& view)
    : fx_(fx), drawbot_(drawbot), view_(view)
{
    fx_.ProvideSuites([&drawbot](const char* name, A_long version) { return drawbot.Suite(name, version); });
}

CompWindow::~CompWindow() { fx_.ProvideSuites(nullptr); }

double CompWindow::Par() const
{
    const PF_RationalScale r = fx_.InData().pixel_aspect_ratio;
    // A zero numerator or denominator falls back to 1. An aspect of 2/1 doubles every horizontal
    // distance.
    return r.num && r.den ? static_cast<double>(r.num) / r.den : 1.0;
}

int CompWindow::Width() const
{
    // Only the layer window widens by aspect; the comp size is already in composition pixels.
    // Example: a layer 1000 wide at aspect 2, zoom 0.5 and panX 10 gives ceil(1000 * 2 * 0.5 + 20)
    // = 1020.
    const double shown = view_.window == PF_Window_COMP ? view_.compWidth : fx_.InData().width * Par();
    return static_cast<int>(std::ceil(shown * view_.zoom + 2 * view_.panX));
}

int CompWindow::Height() const
{
    // Aspect widens only x, so heights are never scaled by it.
    const double shown = view_.window == PF_Window_COMP ? view_.compHeight : fx_.InData().height;
    return static_cast<int>(std::ceil(shown * view_.zoom + 2 * view_.panY));
}

void CompWindow::LayerToWindow(double x, double y, double* wx, double* wy) const
{
    // The layer offset is added after widening and only in the comp window: x 10 at aspect 2 with
    // layerX 100 lands at 120 before zoom and pan.
    x *= Par();
    if (view_.window == PF_Window_COMP) {
        x += view_.layerX;
        y += view_.layerY;
    }
    *wx = x * view_.zoom + view_.panX;
    *wy = y * view_.zoom + view_.panY;
}

void CompWindow::PaintLayer(Canvas& canvas, const float* rgba, int width, int height) const
{
    cairo_t* cr = canvas.cr();
    // A grey window, then a black rectangle over the composition's area.
    canvas.Fill(0.16f, 0.16f, 0.16f);
    if (view_.window == PF_Window_COMP) {
        cairo_rectangle(cr, view_.panX, view_.panY, view_.compWidth * view_.zoom, view_.compHeight * view_.zoom);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_fill(cr);
    }
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    // Values are clamped to [0, 1], scaled by 255 and rounded.
    auto byte = [](float v) { return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const float* p = rgba + 4 * (static_cast<std::size_t>(y) * width + x);
            const float a = std::clamp(p[3], 0.0f, 1.0f);
            // Cairo's ARGB32 is premultiplied, so the colour is multiplied by alpha: red 1 at
            // alpha 0.5 gives A = R = 128. The word is written in native byte order, as that
            // format expects.
            const uint32_t argb = byte(a) << 24 | byte(p[0] * a) << 16 | byte(p[1] * a) << 8 | byte(p[2] * a);
            std::memcpy(data + static_cast<std::ptrdiff_t>(y) * stride + 4 * x, &argb, 4);
        }
    // Cairo must be told the data was written directly before the surface is used as a source.
    cairo_surface_mark_dirty(image);
    double x0, y0;
    LayerToWindow(0, 0, &x0, &y0);
    cairo_save(cr);
    cairo_translate(cr, x0, y0);
    // The pixels may be downsampled; they cover the whole layer.
    const double sx = fx_.InData().width > 0 ? double(fx_.InData().width) / width : 1.0;
    const double sy = fx_.InData().height > 0 ? double(fx_.InData().height) / height : 1.0;
    cairo_scale(cr, view_.zoom * Par() * sx, view_.zoom * sy);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(image);
}

PF_Err CompWindow::LayerToComp(void* refcon, PF_ContextH, A_long, A_long, PF_FixedPoint* pt)
{
    const CompWindow* self = static_cast<const CompWindow*>(refcon);
    // Widens x by aspect and adds the layer offset; time and scale are not used.
    pt->x = ToFixed(FromFixed(pt->x) * self->Par() + self->view_.layerX);
    pt->y = ToFixed(FromFixed(pt->y) + self->view_.layerY);
    return PF_Err_NONE;
}

PF_Err CompWindow::SourceToFrame(void* refcon, PF_ContextH context, PF_FixedPoint* pt)
{
    const CompWindow* self = static_cast<const CompWindow*>(refcon);
    double x = FromFixed(pt->x);
    // The layer window shows the layer's own pixels at their aspect.
    if ((*context)->w_type == PF_Window_LAYER)
        x *= self->Par();
    // Zoom and pan apply in both windows; only the layer window widened x first.
    pt->x = ToFixed(x * self->view_.zoom + self->view_.panX);
    pt->y = ToFixed(FromFixed(pt->y) * self->view_.zoom + self->view_.panY);
    return PF_Err_NONE;
}

UiEventResult CompWindow::Event(PF_EventType type)
{
    PF_EventExtra extra{};
    extra.contextH = drawbot_.Context(view_.window);
    extra.e_type = type;
    extra.cbs.refcon = this;
    // Null when the view says the host does not offer that callback.
    extra.cbs.layer_to_comp = view_.layerToComp ? LayerToComp : nullptr;
    extra.cbs.source_to_frame = view_.sourceToFrame ? SourceToFrame : nullptr;
    return Send(fx_, drawbot_, extra);
}

namespace {

// A null URL is recorded as an empty string.
void OpenUrl(void* context, const char* url) { static_cast<AppUi*>(context)->urls.push_back(url ? url : ""); }

int ShowMenu(void* context, const char* const* titles, const int* checked, int count)
{
    AppUi* ui = static_cast<AppUi*>(context);
    std::vector<std::pair<std::string, bool>> menu;
    for (int i = 0; i < count; ++i)
        menu.emplace_back(titles[i] ? titles[i] : "", checked[i] != 0);
    ui->menus.push_back(menu);
    // Every menu gets the same answer, menuChoice, whatever its titles.
    return ui->menuChoice;
}

int Message(void* context, const char* title, const char* text, int)
{
    AppUi* ui = static_cast<AppUi*>(context);
    ui->messages.push_back(std::string(title ? title : "") + ": " + (text ? text : ""));
    return ui->messageAnswer ? 1 : 0;
}

} // namespace

bool RegisterAppUi(Module& module, AppUi* ui)
{
    // A null ui registers no services, so the module returns to its own fallbacks.
    if (!ui)
        return module.SetAppServices(nullptr);
    MoruAppServices services{};
    // The size field tells the module how large the struct it receives is.
    services.size = sizeof services;
    services.context = ui;
    services.open_url = OpenUrl;
    services.show_menu = ShowMenu;
    services.message = Message;
    services.offline = ui->offline ? 1 : 0;
    services.preview_status = ui->previewStatus;
    // A version cut short could name another one: too long, it is left out.
    if (ui->previewVersion.size() < sizeof services.preview_version)
        std::memcpy(services.preview_version, ui->previewVersion.c_str(), ui->previewVersion.size() + 1);
    return module.SetAppServices(&services);
}

} // namespace prismatte::host
