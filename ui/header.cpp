// The header panel: the wordmark, the version and the updater's status label,
// drawn into the header parameter's row; clicks act on the label or open the
// updates menu. Every draw and click asks the updater afresh.
#include <cmath>
#include <string>
#include <vector>

#include "effect/effect.h"
#include "platform/services.h"
#include "resources/build_settings.h"
#include "ui/drawbot_suites.h"
#include "ui/ui.h"
#include "ui/wordmark.h"
#include "updater/updater.h"

namespace prismatte {
namespace {

// Horizontal gap in pixels between the wordmark's right edge and the start of the version text.
constexpr float kVersionGap = 8.0f;       // wordmark to version
constexpr float kPremiereLabelGap = 10.0f; // wordmark to label, where it replaces the version
// Moves the Premiere Pro hit area this many pixels left of where the label starts, so a click just
// before the label's first letter still counts.
constexpr float kPremiereHitSlack = 4.0f;
constexpr float kLabelMargin = 8.0f;      // right edge to the label's end, After Effects
// The text baseline sits this far below the wordmark's top edge, so the version and the label line
// up with the wordmark.
constexpr float kBaselineBelowTop = 12.5f;
constexpr float kFallbackFontSize = 11.0f;

bool IsPremiere(const PF_InData* in_data) { return in_data->appl_id == kAppIdPremiere; }

// The host's UI colour scaled from 0..65535 to 0..1. If the suite, its function or the call is
// missing or fails, this returns an opaque grey of level `fallback` instead.
DRAWBOT_ColorRGBA HostColour(const PF_InData* in_data, PF_App_ColorType type, float fallback)
{
    SuiteScope<PFAppSuite1> app(in_data, kPFAppSuite, kPFAppSuiteVersion1);
    PF_App_Color c{};
    if (!app || !app->PF_AppGetColor || app->PF_AppGetColor(type, &c) != PF_Err_NONE)
        return {fallback, fallback, fallback, 1.0f};
    return {c.red / 65535.0f, c.green / 65535.0f, c.blue / 65535.0f, 1.0f};
}

// The wordmark's top edge on a whole pixel, rounded down.
float WordmarkTop(const PF_LRect& frame)
{
    const float height = static_cast<float>(frame.bottom - frame.top);
    // Centres the wordmark vertically in the frame. With top 0 and bottom 22: (22 - 13) / 2 = 4.5,
    // which floors to 4.
    return std::floor(static_cast<float>(frame.top) + (height - kWordmarkHeight) / 2.0f);
}

// Replays the wordmark's ops in order. `p` walks the point table, and `x(i)`/`y(i)` read the i-th
// point ahead of it. Both coordinates are scaled by the height, then offset by `left` and `top`. A
// close op consumes no points, and the first error stops the walk.
PF_Err DrawWordmark(const DRAWBOT_PathSuite1* paths, DRAWBOT_PathRef path, float left, float top)
{
    PF_Err err = PF_Err_NONE;
    const float* p = kWordmarkPoints;
    auto x = [&](int i) { return kWordmarkHeight * p[2 * i] + left; };
    auto y = [&](int i) { return kWordmarkHeight * p[2 * i + 1] + top; };
    for (std::size_t i = 0; i < kWordmarkOpCount && !err; ++i) {
        switch (kWordmarkOps[i]) {
        case kWordmarkMoveTo:
            err = paths->MoveTo(path, x(0), y(0));
            p += 2;
            break;
        case kWordmarkLineTo:
            err = paths->LineTo(path, x(0), y(0));
            p += 2;
            break;
        case kWordmarkCurveTo:
            err = paths->BezierTo(path, x(0), y(0), x(1), y(1), x(2), y(2));
            p += 6;
            break;
        default:
            err = paths->Close(path);
            break;
        }
    }
    return err;
}

// Draws the whole header on every draw event. If the DRAWBOT suites or the drawing reference are
// missing, it returns no error and leaves the event unhandled.
PF_Err Draw(PF_InData* in_data, PF_EventExtra* extra)
{
    // Comes first so the once-per-process automatic update check can start even when drawing then
    // bails out.
    updater::OnHeaderShown();

    DrawbotSuites suites(in_data);
    if (!suites.all())
        return PF_Err_NONE;
    DRAWBOT_DrawRef drawing = nullptr;
    if (!GetDrawingRef(in_data, extra->contextH, &drawing))
        return PF_Err_NONE;
    DRAWBOT_SupplierRef supplierRef = nullptr;
    DRAWBOT_SurfaceRef surfaceRef = nullptr;
    if (PF_Err err = suites.draw->GetSupplier(drawing, &supplierRef))
        return err;
    if (PF_Err err = suites.draw->GetSurface(drawing, &surfaceRef))
        return err;
    const DRAWBOT_SupplierSuite1* supplier = suites.supplier.get();
    const DRAWBOT_SurfaceSuite2* surface = suites.surface.get();

    const PF_LRect& frame = extra->effect_win.current_frame;
    const float left = static_cast<float>(frame.left);
    const bool premiere = IsPremiere(in_data);
    PF_Err err = PF_Err_NONE;
    // Only in Premiere Pro is the whole frame painted with the panel colour before anything else
    // is drawn.
    if (premiere) {
        const DRAWBOT_RectF32 all{left, static_cast<float>(frame.top), static_cast<float>(frame.right - frame.left),
                                  static_cast<float>(frame.bottom - frame.top)};
        err = surface->PaintRect(surfaceRef, &kPremierePanel, &all);
    }

    const DRAWBOT_ColorRGBA text = HostColour(in_data, PF_App_Color_TEXT, 0.8f);
    const DRAWBOT_ColorRGBA dim = HostColour(in_data, PF_App_Color_TEXT_DISABLED, 0.45f);
    float fontSize = kFallbackFontSize;
    // A failed query may leave `fontSize` unset, so it is reset to the fallback.
    if (supplier->GetDefaultFontSize(supplierRef, &fontSize) != PF_Err_NONE)
        fontSize = kFallbackFontSize;
    DrawbotObject textBrush(supplier), dimBrush(supplier), signalBrush(supplier), font(supplier), path(supplier);
    // Each object is created only if everything before it succeeded. The first failure returns
    // before any drawing.
    if (!err)
        err = supplier->NewBrush(supplierRef, &text, textBrush.out());
    if (!err)
        err = supplier->NewBrush(supplierRef, &dim, dimBrush.out());
    if (!err)
        err = supplier->NewBrush(supplierRef, &kSignal, signalBrush.out());
    if (!err)
        err = supplier->NewDefaultFont(supplierRef, fontSize, font.out());
    if (!err)
        err = supplier->NewPath(supplierRef, path.out());
    if (err)
        return err;

    const float top = WordmarkTop(frame);
    err = DrawWordmark(suites.path.get(), path.get(), left, top);
    if (!err)
        err = surface->FillPath(surfaceRef, textBrush.get(), path.get(), kDRAWBOT_FillType_Winding);

    const Label label = RightLabel();
    const DRAWBOT_PointF32 version{left + kWordmarkWidth + kVersionGap, top + kBaselineBelowTop};
    // In Premiere Pro a non-empty label takes the version's place, so the version is drawn only
    // when there is no label. In After Effects the version is always drawn.
    if (!err && !(premiere && !label.text.empty())) {
        const std::vector<DRAWBOT_UTF16Char> s = Utf16(build::kVersionText);
        err = surface->DrawString(surfaceRef, dimBrush.get(), font.get(), s.data(), &version,
                                  kDRAWBOT_TextAlignment_Left, kDRAWBOT_TextTruncation_None, 0.0f);
    }
    if (!err && !label.text.empty()) {
        const std::vector<DRAWBOT_UTF16Char> s = Utf16(label.text);
        // Premiere Pro places the label left-aligned 10 px after the wordmark. After Effects
        // right-aligns it 8 px from the frame's right edge. With right = 400, the label ends at
        // 392.
        const DRAWBOT_PointF32 at = premiere ? DRAWBOT_PointF32{left + kWordmarkWidth + kPremiereLabelGap, version.y}
                                             : DRAWBOT_PointF32{static_cast<float>(frame.right) - kLabelMargin,
                                                                version.y};
        err = surface->DrawString(surfaceRef, signalBrush.get(), font.get(), s.data(), &at,
                                  premiere ? kDRAWBOT_TextAlignment_Left : kDRAWBOT_TextAlignment_Right,
                                  kDRAWBOT_TextTruncation_None, 0.0f);
    }
    // The event is marked handled only when every drawing step succeeded.
    if (!err)
        extra->evt_out_flags |= PF_EO_HANDLED_EVENT;
    return err;
}

// Must match where Draw places the label. In Premiere Pro a click counts from left + 181.6 + 10 −
// 4 = left + 187.6 rightwards.
bool InLabel(const PF_InData* in_data, const PF_LRect& frame, A_long x)
{
    if (IsPremiere(in_data))
        return static_cast<float>(x) >= static_cast<float>(frame.left) + kWordmarkWidth + kPremiereLabelGap -
                                            kPremiereHitSlack;
    // The right 45 % of the frame, in whole pixels.
    const A_long width = frame.right - frame.left;
    // For left 0 and right 400: 0.45 × 400 = 180, so x ≥ 220 is on the label.
    return x >= frame.right - static_cast<A_long>(0.45 * width);
}

// Reads the state again rather than using what was drawn. For JustUpdated it clears the notice
// before opening the changelog. Downloading and InstallerOpened have empty URLs, so clicking them
// does nothing.
void ActOnLabel()
{
    const updater::State state = updater::Current();
    const Label label = RightLabel();
    switch (state.status) {
    case updater::Status::JustUpdated:
        updater::DismissUpdatedNotice();
        platform::OpenUrl(label.url);
        break;
    case updater::Status::UpdateAvailable:
        updater::StartUpdate();
        break;
    default:
        if (!label.url.empty())
            platform::OpenUrl(label.url);
        break;
    }
}

// Rebuilt on every click from the current setting. Index 2 is a separator and is never acted on.
void UpdatesMenu()
{
    const std::vector<platform::MenuItem> items{
        {"Check for Updates Automatically", updater::AutoCheck()},
        {"Check for Updates Now", false},
        {"", false},
        {"Open " + updater::SiteHost(), false},
    };
    switch (platform::ShowMenu(items)) {
    case 0:
        // `items[0].checked` holds the current setting, so choosing the item flips it.
        updater::SetAutoCheck(!items[0].checked);
        break;
    case 1:
        updater::CheckNowInteractive();
        break;
    case 3:
        platform::OpenUrl(updater::SiteUrl("/prismatte"));
        break;
    default:
        break;
    }
}

// A click hits the label only when a label is showing. Every other click opens the updates menu.
PF_Err Click(PF_InData* in_data, PF_OutData* out_data, PF_EventExtra* extra)
{
    const Label label = RightLabel();
    if (!label.text.empty() && InLabel(in_data, extra->effect_win.current_frame, extra->u.do_click.screen_point.h))
        ActOnLabel();
    else
        UpdatesMenu();
    extra->evt_out_flags |= PF_EO_HANDLED_EVENT;
    // Asks the host to redraw so the header shows the state the click produced.
    out_data->out_flags |= PF_OutFlag_REFRESH_UI;
    return PF_Err_NONE;
}

} // namespace

// Builds the label fresh from the updater state. Status None gives empty text, meaning no label.
// Downloading and InstallerOpened carry no URL.
Label RightLabel()
{
    const updater::State s = updater::Current();
    switch (s.status) {
    case updater::Status::UpdateAvailable:
        return {"Update to " + s.version + "  \u203a", s.url};
    case updater::Status::JustUpdated:
        return {"Updated to " + s.version + "  \u00b7  What's new  \u203a", s.url};
    case updater::Status::Downloading:
        return {"Downloading " + s.version + "\u2026", ""};
    case updater::Status::InstallerOpened:
        return {"Restart to load " + s.version, ""};
    case updater::Status::Failed:
        return {"Update failed  \u00b7  Download page  \u203a", s.url};
    case updater::Status::None:
        break;
    }
    return {};
}

std::vector<DRAWBOT_UTF16Char> Utf16(const std::string& s)
{
    std::vector<DRAWBOT_UTF16Char> out;
    // At most one UTF-16 unit per input byte, plus the terminator.
    out.reserve(s.size() + 1);
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            out.push_back(static_cast<DRAWBOT_UTF16Char>(b0));
            i += 1;
        } else if (b0 >= 0xC0 && b0 <= 0xDF) {
            // A sequence cut off by the end of the string ends the conversion; what was decoded so
            // far is kept.
            if (i + 1 >= n)
                break;
            const unsigned b1 = static_cast<unsigned char>(s[i + 1]);
            out.push_back(static_cast<DRAWBOT_UTF16Char>(((b0 & 0x1F) << 6) | (b1 & 0x3F)));
            i += 2;
        } else {
            if (i + 2 >= n)
                break;
            const unsigned b1 = static_cast<unsigned char>(s[i + 1]);
            const unsigned b2 = static_cast<unsigned char>(s[i + 2]);
            out.push_back(static_cast<DRAWBOT_UTF16Char>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F)));
            i += 3;
        }
    }
    // DrawString reads up to this terminator, which is appended even for an empty string.
    out.push_back(0);
    return out;
}

bool GetDrawingRef(PF_InData* in_data, PF_ContextH context, DRAWBOT_DrawRef* ref)
{
    *ref = nullptr;
    SuiteScope<PF_EffectCustomUISuite2> v2(in_data, kPFEffectCustomUISuite, kPFEffectCustomUISuiteVersion2);
    // Version 1 is only asked for when version 2 is not available.
    SuiteScope<PF_EffectCustomUISuite1> v1(v2 ? nullptr : in_data, kPFEffectCustomUISuite,
                                           kPFEffectCustomUISuiteVersion1);
    const PF_EffectCustomUISuite1* suite = v2 ? v2.get() : v1.get();
    if (!suite || !suite->PF_GetDrawingReference)
        return false;
    // A successful call that still yields a null reference counts as no drawing.
    return suite->PF_GetDrawingReference(context, ref) == PF_Err_NONE && *ref != nullptr;
}

PF_Err HeaderEvent(PF_InData* in_data, PF_OutData* out_data, PF_EventExtra* extra)
{
    // Only events in the header parameter's title or control row are handled; all others return
    // with nothing done.
    if (!extra || (extra->effect_win.area != PF_EA_PARAM_TITLE && extra->effect_win.area != PF_EA_CONTROL))
        return PF_Err_NONE;
    switch (extra->e_type) {
    case PF_Event_DRAW:
        return Draw(in_data, extra);
    case PF_Event_DO_CLICK:
        return Click(in_data, out_data, extra);
    case PF_Event_ADJUST_CURSOR:
        // The pointing-finger cursor shows over the whole header, because any click there acts on
        // the label or opens the menu.
        extra->u.adjust_cursor.set_cursor = PF_Cursor_FINGER_POINTER;
        extra->evt_out_flags |= PF_EO_HANDLED_EVENT;
        return PF_Err_NONE;
    default:
        return PF_Err_NONE;
    }
}

} // namespace prismatte
