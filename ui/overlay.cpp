// The clean zone over the composition and layer views: a ring where the
// aberration starts (Falloff) and a faint one where it reaches full strength
// (the end of the Softness band), with the zone's aspect and rotation. It only
// draws; the host's own handle moves the Falloff Centre.
#include <algorithm>
#include <cmath>

#include "diagnostics/diagnostics.h"
#include "effect/effect.h"
#include "effect/params.h"
#include "look/clean_zone.h"
#include "ui/drawbot_suites.h"
#include "ui/ui.h"

namespace prismatte {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kRingSegments = 96;
constexpr float kRingPenWidth = 2.0f;

// Rounded half away from zero; a ring reaching past what 16.16 can hold is
// held at its edge rather than wrapped to the other side.
PF_Fixed ToFixed(double v)
{
    const double f = std::clamp(v * 65536.0 + (v < 0 ? -0.5 : 0.5), -2147483647.0, 2147483647.0);
    return static_cast<PF_Fixed>(f);
}
double FromFixed(PF_Fixed v) { return v / 65536.0; }

// A layer point in the window's pixels: through the composition when the
// window shows one, then onto the view.
DRAWBOT_PointF32 ToWindow(const PF_InData* in_data, PF_EventExtra* extra, double x, double y)
{
    PF_FixedPoint pt{ToFixed(x), ToFixed(y)};
    const PF_EventCallbacks& cbs = extra->cbs;
    if ((*extra->contextH)->w_type == PF_Window_COMP && cbs.layer_to_comp)
        cbs.layer_to_comp(cbs.refcon, extra->contextH, in_data->current_time, static_cast<A_long>(in_data->time_scale),
                          &pt);
    if (cbs.source_to_frame)
        cbs.source_to_frame(cbs.refcon, extra->contextH, &pt);
    return {static_cast<float>(FromFixed(pt.x)), static_cast<float>(FromFixed(pt.y))};
}

PF_Err Ring(const PF_InData* in_data, PF_EventExtra* extra, const DrawbotSuites& suites,
            DRAWBOT_SupplierRef supplierRef, DRAWBOT_SurfaceRef surfaceRef, const CleanZone<double>& z, double par,
            double t, const DRAWBOT_ColorRGBA& colour)
{
    if (t <= 0)
        return PF_Err_NONE;
    const DRAWBOT_SupplierSuite1* supplier = suites.supplier.get();
    DrawbotObject path(supplier), pen(supplier);
    PF_Err err = supplier->NewPath(supplierRef, path.out());
    if (!err)
        err = supplier->NewPen(supplierRef, &colour, kRingPenWidth, pen.out());
    // The last point meets the first, so the ring closes without a close.
    for (int i = 0; i <= kRingSegments && !err; ++i) {
        double x = 0, y = 0;
        ZonePoint(z, t, i * 2.0 * kPi / kRingSegments, x, y);
        const DRAWBOT_PointF32 p = ToWindow(in_data, extra, x / par, y);
        err = i == 0 ? suites.path->MoveTo(path.get(), p.x, p.y) : suites.path->LineTo(path.get(), p.x, p.y);
    }
    if (!err)
        err = suites.surface->StrokePath(surfaceRef, pen.get(), path.get());
    return err;
}

} // namespace

PF_Err OverlayEvent(PF_InData* in_data, PF_OutData*, PF_ParamList params, PF_EventExtra* extra)
{
    if (!extra || extra->e_type != PF_Event_DRAW || !params)
        return PF_Err_NONE;
    if (!params[kParamCleanZoneOn]->u.bd.value)
        return PF_Err_NONE;
    const double f = params[kParamFalloff]->u.fs_d.value / 100.0;
    const double s = params[kParamSoftness]->u.fs_d.value / 100.0;
    if (f <= 0 && s <= 0)
        return PF_Err_NONE;

    const PF_RationalScale ratio = in_data->pixel_aspect_ratio;
    const double par = ratio.den && ratio.num ? static_cast<double>(ratio.num) / ratio.den : 1.0;
    const CleanZone<double> z =
        MakeCleanZone(FromFixed(params[kParamFalloffCentre]->u.td.x_value),
                      FromFixed(params[kParamFalloffCentre]->u.td.y_value), params[kParamShapeAspect]->u.fs_d.value / 100.0,
                      FromFixed(params[kParamShapeRotation]->u.ad.value), par, 0.0, 0.0,
                      static_cast<double>(in_data->width), static_cast<double>(in_data->height));

    DrawbotSuites suites(in_data);
    DRAWBOT_DrawRef drawing = nullptr;
    if (!suites.all() || !GetDrawingRef(in_data, extra->contextH, &drawing)) {
        DebugLog("overlay: no drawing (drawbot %d supplier %d surface %d path %d)", suites.draw ? 1 : 0,
                 suites.supplier ? 1 : 0, suites.surface ? 1 : 0, suites.path ? 1 : 0);
        return PF_Err_NONE;
    }
    DRAWBOT_SupplierRef supplierRef = nullptr;
    DRAWBOT_SurfaceRef surfaceRef = nullptr;
    if (PF_Err err = suites.draw->GetSupplier(drawing, &supplierRef))
        return err;
    if (PF_Err err = suites.draw->GetSurface(drawing, &surfaceRef))
        return err;

    PF_Err err = Ring(in_data, extra, suites, supplierRef, surfaceRef, z, par, f, kRing);
    const double t2 = f + s * (1.0 - f);
    // A band too thin to see, or one reaching the farthest corner, gets no ring.
    if (!err && t2 > f + 0.001 && t2 < 0.999)
        err = Ring(in_data, extra, suites, supplierRef, surfaceRef, z, par, t2, kRingFaint);
    if (!err)
        extra->evt_out_flags |= PF_EO_HANDLED_EVENT;
    return err;
}

} // namespace prismatte
