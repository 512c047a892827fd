// Pre-render and render: the controls are read and the look derived once per
// frame in the pre-render; the render only picks the pipeline for the format.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "effect/render_worlds.h"
#include "diagnostics/diagnostics.h"
#include "effect/control_values.h"
#include "effect/effect.h"
#include "effect/params.h"
#include "hostapi/suite_scope.h"

namespace prismatte {
namespace {

// These ids link the pre-render's layer check-outs to the render's pixel check-outs, so each must
// be the same in both and the two must differ.
constexpr A_long kInputCheckoutId = 0;
constexpr A_long kMapCheckoutId = 1000;

// Turns a rational scale into a float: a downsample of 1/2 gives 0.5.
float Ratio(PF_RationalScale r) { return static_cast<float>(r.num) / static_cast<float>(r.den); }

// A rect with no width or height is empty: {0,0,0,5} is.
bool IsEmpty(const PF_LRect& r) { return !(r.right > r.left && r.bottom > r.top); }

// Grows every side by the same amount: {0,0,100,50} grown by 2 gives {-2,-2,102,52}.
PF_LRect Grow(PF_LRect r, A_long by) { return {r.left - by, r.top - by, r.right + by, r.bottom + by}; }

PF_LRect Intersect(const PF_LRect& a, const PF_LRect& b)
{
    PF_LRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
               std::min(a.bottom, b.bottom)};
    // An empty overlap is always returned as all zeros: {0,0,10,10} and {20,20,30,30} give
    // {0,0,0,0}.
    return IsEmpty(r) ? PF_LRect{0, 0, 0, 0} : r;
}

// The space, edge and map-selection fields common to both render set-ups.
void SetFrameSpace(KParams& p, const Controls& c, float dsx, float dsy, float par, const PF_LRect& layer)
{
    // sx scales by downsample over pixel aspect, and kx is its inverse: a dsx of 0.5 with par 2
    // gives sx 0.25 and kx 4. The y pair leaves out the aspect.
    p.sx = dsx / par;
    p.sy = dsy;
    p.kx = par / dsx;
    p.ky = 1.0f / dsy;
    p.repeat = c.repeatEdges ? 1 : 0;
    // The bounds are the layer's inclusive pixel edges: a right edge of 1920 gives maxX 1919.
    p.minX = static_cast<float>(layer.left);
    p.minY = static_cast<float>(layer.top);
    p.maxX = static_cast<float>(layer.right - 1);
    p.maxY = static_cast<float>(layer.bottom - 1);
    p.mapInvert = c.invertMap ? 1 : 0;
}

// How far the look can move a pixel, in downsampled px, plus a safety border.
A_long OutputPad(const KParams& p, float ds, float par)
{
    // An invRadius of 0 means no radius, so distortion adds nothing. With ds 1, par 1, a larger
    // anamorphic factor of 1.5, amount 10 and no distortion, reach is 15 and pad is 17, plus
    // glowTaps when glow is on. A par below 1 widens the pad.
    float radius = p.invRadius > 0.0f ? 1.0f / p.invRadius : 0.0f;
    float reach = ds * (std::max(p.anaX, p.anaY) * p.amount + std::fabs(p.distort) * radius) / std::min(1.0f, par);
    A_long pad = static_cast<A_long>(std::ceil(reach)) + 2;
    if (p.glow > 0.0f)
        pad += p.glowTaps;
    return pad;
}

// Straight BGRA between Premiere's two formats.
float Channel(A_u_char v) { return static_cast<float>(v) / 255.0f; }
// Channel maps 8-bit 0 to 255 onto 0 to 1 and passes float through.
float Channel(float v) { return v; }
// Converts a 0-to-1 channel into the target channel type.
template <typename To>
To Quantized(float v);
template <>
float Quantized<float>(float v)
{
    return v;
}
template <>
A_u_char Quantized<A_u_char>(float v)
{
    // Rounds to the nearest step and clamps: 0.5 gives 128, 1.2 gives 255 and -0.1 gives 0.
    float q = v * 255.0f + 0.5f;
    return static_cast<A_u_char>(q >= 255.0f ? 255.0f : (q > 0.0f ? q : 0.0f));
}

// The map in the render's pixel type, in pixels, described by to.
template <typename To>
PF_Err ConvertMap(const PF_LayerDef& from, std::vector<To>& pixels, PF_LayerDef& to)
{
    using From = std::conditional_t<std::is_same_v<To, PrPixelF>, PrPixel8, PrPixelF>;
    using Value = decltype(To::blue);
    // From is the other of Premiere's two pixel types: a float target reads an 8-bit map, and an
    // 8-bit target reads a float map. A failed allocation of the packed buffer becomes
    // OUT_OF_MEMORY.
    try {
        pixels.resize(static_cast<std::size_t>(from.width) * static_cast<std::size_t>(from.height));
    } catch (const std::bad_alloc&) {
        return PF_Err_OUT_OF_MEMORY;
    }
    for (A_long y = 0; y < from.height; ++y) {
        // Source rows are stepped by rowbytes, which may include padding; output rows are packed
        // at exactly width pixels.
        const auto* row = reinterpret_cast<const From*>(static_cast<const char*>(from.data) +
                                                        static_cast<std::ptrdiff_t>(y) * from.rowbytes);
        To* out = pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(from.width);
        for (A_long x = 0; x < from.width; ++x) {
            out[x].blue = Quantized<Value>(Channel(row[x].blue));
            out[x].green = Quantized<Value>(Channel(row[x].green));
            out[x].red = Quantized<Value>(Channel(row[x].red));
            out[x].alpha = Quantized<Value>(Channel(row[x].alpha));
        }
    }
    // to keeps from's size and other fields but points into pixels, so the vector must outlive
    // every use of to. Its rowbytes is width times sizeof(To).
    to = from;
    to.data = pixels.data();
    to.rowbytes = static_cast<A_long>(static_cast<std::size_t>(from.width) * sizeof(To));
    return PF_Err_NONE;
}

} // namespace

// The host calls this to free the FrameInfo that SmartPreRender attached.
void DisposeFrameInfo(void* frame) { delete static_cast<FrameInfo*>(frame); }

// Runs once per frame: it reads the controls, checks out the input with a margin, derives the look
// into a FrameInfo and checks out the map. It then sets the output rects that SmartRender works
// within.
PF_Err SmartPreRender(PF_InData* in_data, PF_OutData*, PF_PreRenderExtra* extra)
{
    ControlValues values;
    if (PF_Err err = ReadControls(in_data, values))
        return err;

    // The FrameInfo is attached to the output at once, so the host frees it even when a later step
    // returns an error. Zero-filling leaves mapMode at 0, meaning no map.
    auto* frame = new (std::nothrow) FrameInfo;
    if (!frame)
        return PF_Err_OUT_OF_MEMORY;
    std::memset(frame, 0, sizeof *frame);
    extra->output->pre_render_data = frame;
    extra->output->delete_pre_render_data_func = DisposeFrameInfo;

    float dsx = Ratio(in_data->downsample_x);
    float dsy = Ratio(in_data->downsample_y);
    float par = Ratio(in_data->pixel_aspect_ratio);
    float ds = std::max(dsx, dsy);
    float width = static_cast<float>(in_data->width);
    float height = static_cast<float>(in_data->height);
    // The diagonal is in square pixels, with the width scaled by the pixel aspect.
    float diagonal = std::sqrt((width * par) * (width * par) + height * height);
    // This is the input margin in pixels. With amount 10, no distortion, ds 1 and par 1, it is 60
    // rounded up plus 2, giving 62.
    A_long e = static_cast<A_long>(std::ceil(
                   (6.0f * values.amount + std::fabs(values.distortion) * 0.3f * diagonal * 1.2f) * ds /
                   std::min(1.0f, par))) +
               2;

    // A glowing frame shades its fringe around the request too, which needs
    // that much more input.
    PF_RenderRequest request = extra->input->output_request;
    request.rect = Grow(request.rect, e + GlowReach(values, ds));
    PF_CheckoutResult input;
    std::memset(&input, 0, sizeof input);
    if (PF_Err err = extra->cb->checkout_layer(in_data->effect_ref, kParamInput, kInputCheckoutId, &request,
                                               in_data->current_time, in_data->time_step, in_data->time_scale,
                                               &input))
        return err;

    float left, top, right, bottom;
    // Frame bounds in full-resolution pixels: the host's reference size when it gives one, else
    // the maximum result rect divided by the downsample, so 960 wide at 0.5 gives 1920.
    if (input.ref_width >= 1 && input.ref_height >= 1) {
        left = top = 0.0f;
        right = static_cast<float>(input.ref_width);
        bottom = static_cast<float>(input.ref_height);
    } else {
        left = static_cast<float>(input.max_result_rect.left) / dsx;
        right = static_cast<float>(input.max_result_rect.right) / dsx;
        top = static_cast<float>(input.max_result_rect.top) / dsy;
        bottom = static_cast<float>(input.max_result_rect.bottom) / dsy;
    }
    frame->layerRect = input.max_result_rect;
    // Time in seconds: 48 over a scale of 24 gives 2.0.
    float t = static_cast<float>(in_data->current_time) / static_cast<float>(in_data->time_scale);

    // ApplyWiggle changes a copy, and the look derived from it is stored in the frame's params.
    Controls controls = values;
    float frameDiagonal = std::sqrt((right - left) * (right - left) + (bottom - top) * (bottom - top));
    ApplyWiggle(controls, controls.wiggleAmount, controls.wiggleSpeed, controls.wiggleSeed, t, frameDiagonal);
    KParams& p = frame->params;
    SetLook(p, controls, left, top, right, bottom, par, ds);
    SetFrameSpace(p, controls, dsx, dsy, par, frame->layerRect);

    // A failed map check-out (out of memory, interrupted) fails the frame: a
    // frame rendered without its map would be cached as if it were right.
    // "None" is a successful check-out of nothing.
    PF_RenderRequest mapRequest = extra->input->output_request;
    // A rect this wide asks for the whole map layer, whatever part of the output was requested.
    mapRequest.rect = {-30000, -30000, 30000, 30000};
    PF_CheckoutResult map;
    std::memset(&map, 0, sizeof map);
    if (PF_Err err = extra->cb->checkout_layer(in_data->effect_ref, kParamMapLayer, kMapCheckoutId, &mapRequest,
                                               in_data->current_time, in_data->time_step, in_data->time_scale,
                                               &map))
        return err;
    // An empty maximum rect means no map layer, so mapMode stays 0 and SmartRender skips the map
    // check-out. Map Channel value 2, Alpha, gives mode 2; otherwise the mode is 1.
    if (!IsEmpty(map.max_result_rect)) {
        frame->mapMode = values.mapChannel == 2 ? 2 : 1;
        frame->mapRect = map.max_result_rect;
    }
    p.mapMode = frame->mapMode;

    A_long pad = OutputPad(p, ds, par);
    PF_LRect reach = Grow(input.result_rect, pad);
    PF_PreRenderOutput& out = *extra->output;
    // With repeat edges, the output may not pass the input's rect, so the reach is clipped to it.
    // Otherwise the output can spread by the pad.
    if (controls.repeatEdges) {
        reach = Intersect(reach, input.max_result_rect);
        out.max_result_rect = input.max_result_rect;
    } else {
        out.max_result_rect = Grow(input.max_result_rect, pad);
    }
    // The glow's bounds are recorded for the render.
    frame->glowRect = out.max_result_rect;
    // The result is the requested rect cut to what the look can reach from the input.
    out.result_rect = Intersect(extra->input->output_request.rect, reach);
    // This lets the host choose SMART_RENDER_GPU for this frame.
    out.flags |= PF_RenderOutputFlag_GPU_RENDER_POSSIBLE;
    return PF_Err_NONE;
}

// Checks out the pixels that the pre-render requested under the shared ids and renders them on the
// GPU or the CPU. Whatever was checked out is checked in on every path.
PF_Err SmartRender(PF_InData* in_data, PF_OutData* out_data, PF_SmartRenderExtra* extra, bool gpu)
{
    const auto* frame = static_cast<const FrameInfo*>(extra->input->pre_render_data);
    // Without the pre-render's FrameInfo there is nothing to render from.
    if (!frame)
        return PF_Err_INTERNAL_STRUCT_DAMAGED;

    PF_EffectWorld* input = nullptr;
    PF_EffectWorld* map = nullptr;
    PF_EffectWorld* output = nullptr;
    bool inputOut = false;
    bool mapOut = false;
    // Each check-out runs only if the one before it succeeded, and the map only if the pre-render
    // found one. inputOut and mapOut record what must be checked in.
    PF_Err err = extra->cb->checkout_layer_pixels(in_data->effect_ref, kInputCheckoutId, &input);
    inputOut = !err && input;
    if (!err && frame->mapMode != 0) {
        err = extra->cb->checkout_layer_pixels(in_data->effect_ref, kMapCheckoutId, &map);
        mapOut = !err && map;
    }
    if (!err)
        err = extra->cb->checkout_output(in_data->effect_ref, &output);

    // Check-ins happen on every path, also when a suite is missing.
    struct CheckIns {
        PF_InData* in_data;
        PF_SmartRenderExtra* extra;
        bool map, input;
        // Checks in the map, then the input, and keeps the first error. It clears each flag, so a
        // second run, such as the destructor's, checks in nothing twice.
        PF_Err Run()
        {
            PF_Err first = PF_Err_NONE;
            if (map) {
                first = extra->cb->checkin_layer_pixels(in_data->effect_ref, kMapCheckoutId);
                map = false;
            }
            if (input) {
                PF_Err e = extra->cb->checkin_layer_pixels(in_data->effect_ref, kInputCheckoutId);
                if (!first)
                    first = e;
                input = false;
            }
            return first;
        }
        // The destructor covers every exit that skips the explicit run below.
        ~CheckIns() { Run(); }
    } checkIns{in_data, extra, mapOut, inputOut};

    if (!err && output) {
        if (gpu) {
            KParams params = frame->params;
            // Places the map in layer coordinates. Scale is the map rect's size over the layer
            // rect's, with the layer size kept at least 1. The offset is chosen so that, with x
            // times scale plus offset, layer column lr.left lands on buffer column mr.left minus
            // origin_x. With a layer of 0 to 1920, a map of 0 to 960 and origin 0, the scale is
            // 0.5 and the offset 0.
            if (map) {
                params.mapW = map->width;
                params.mapH = map->height;
                const PF_LRect& mr = frame->mapRect;
                const PF_LRect& lr = frame->layerRect;
                params.mapScaleX = static_cast<float>(mr.right - mr.left) /
                                   static_cast<float>(std::max(lr.right - lr.left, 1));
                params.mapScaleY = static_cast<float>(mr.bottom - mr.top) /
                                   static_cast<float>(std::max(lr.bottom - lr.top, 1));
                params.mapOffX =
                    static_cast<float>(mr.left - map->origin_x) - static_cast<float>(lr.left) * params.mapScaleX;
                params.mapOffY =
                    static_cast<float>(mr.top - map->origin_y) - static_cast<float>(lr.top) * params.mapScaleY;
            }
            err = GpuRender(in_data, out_data, extra, input, map, output, params, frame->glowRect);
            LogRender("gpu", extra->input->what_gpu, err);
        } else {
            // On the CPU, the pixel type comes from the output world's format: 8, 16 or 32 bits
            // per channel.
            SuiteScope<PF_WorldSuite2> worlds(in_data, out_data, kPFWorldSuite, kPFWorldSuiteVersion2);
            PF_PixelFormat format = PF_PixelFormat_INVALID;
            err = worlds->PF_GetPixelFormat(output, &format);
            if (!err) {
                switch (format) {
                case PF_PixelFormat_ARGB32:
                    err = RenderCpu<PF_Pixel>(in_data, out_data, *frame, input, map, output);
                    break;
                case PF_PixelFormat_ARGB64:
                    err = RenderCpu<PF_Pixel16>(in_data, out_data, *frame, input, map, output);
                    break;
                case PF_PixelFormat_ARGB128:
                    err = RenderCpu<PF_PixelFloat>(in_data, out_data, *frame, input, map, output);
                    break;
                default:
                    // Any other format is reported as an error and nothing is drawn.
                    err = PF_Err_BAD_CALLBACK_PARAM;
                    break;
                }
            }
            // A failed format query is a failed render: it gets its line too.
            LogRender("cpu", 0, err);
        }
    }

    // The explicit check-in lets its error be returned, but a render error takes precedence.
    PF_Err checkin = checkIns.Run();
    return err ? err : checkin;
}

// The non-smart render, for Premiere's two formats from GlobalSetup. With no pre-render here, the
// controls are read and the look derived for each call.
PF_Err Render(PF_InData* in_data, PF_OutData* out_data, PF_ParamList params, PF_LayerDef* output)
{
    ControlValues values;
    if (PF_Err err = ReadControls(in_data, values))
        return err;

    float dsx = Ratio(in_data->downsample_x);
    float dsy = Ratio(in_data->downsample_y);
    float par = Ratio(in_data->pixel_aspect_ratio);
    float t = static_cast<float>(in_data->current_time) / static_cast<float>(in_data->time_scale);
    PF_LayerDef* input = &params[kParamInput]->u.ld.ld;
    A_long w = input->width;
    A_long h = input->height;
    // Full-resolution size: 960 wide at a dsx of 0.5 gives 1920.
    float fw = static_cast<float>(w) / dsx;
    float fh = static_cast<float>(h) / dsy;

    // A local FrameInfo, zero-filled so that mapMode stays 0 until a map is found.
    FrameInfo frame;
    std::memset(&frame, 0, sizeof frame);
    frame.layerRect = {0, 0, w, h};
    Controls controls = values;
    ApplyWiggle(controls, controls.wiggleAmount, controls.wiggleSpeed, controls.wiggleSeed, t,
                std::sqrt(fw * fw + fh * fh));
    KParams& p = frame.params;
    SetLook(p, controls, 0.0f, 0.0f, fw, fh, par, std::max(dsx, dsy));
    SetFrameSpace(p, controls, dsx, dsy, par, frame.layerRect);

    PF_ParamDef mapParam;
    std::memset(&mapParam, 0, sizeof mapParam);
    // The map layer is checked out as a parameter. The guard below checks it in on every later
    // exit.
    if (PF_Err err = in_data->inter.checkout_param(in_data->effect_ref, kParamMapLayer, in_data->current_time,
                                                   in_data->time_step, in_data->time_scale, &mapParam))
        return err;
    // Run marks the check-in as done, so the destructor only checks in when an exit skipped Run.
    struct CheckIn {
        PF_InData* in_data;
        PF_ParamDef* def;
        bool pending = true;
        PF_Err Run()
        {
            pending = false;
            return in_data->inter.checkin_param(in_data->effect_ref, def);
        }
        ~CheckIn()
        {
            if (pending)
                Run();
        }
    } checkIn{in_data, &mapParam};

    PF_LayerDef* map = nullptr;
    // The map is used only when it has pixels and a positive size; with no layer chosen there is
    // none.
    if (mapParam.u.ld.ld.data && mapParam.u.ld.ld.width > 0 && mapParam.u.ld.ld.height > 0)
        map = &mapParam.u.ld.ld;

    SuiteScope<PF_PixelFormatSuite1> formats(in_data, out_data, kPFPixelFormatSuite, kPFPixelFormatSuiteVersion1);
    PF_PixelFormat format = PF_PixelFormat_INVALID;
    // If the output's format cannot be read, mapping and rendering are both skipped and the error
    // is returned.
    PF_Err err = formats->GetPixelFormat(output, &format);
    // The map comes in its own format unless the host honoured the request for
    // frames in the render's format: read it as what it is.
    PF_Err mapErr = PF_Err_NONE;
    std::vector<PrPixel8> map8;
    std::vector<PrPixelF> mapF;
    PF_LayerDef converted;
    // Conversion happens only between 8u and 32f; any other mismatch is BAD_CALLBACK_PARAM.
    // converted points into map8 or mapF, which live until the function returns.
    if (!err && map) {
        PF_PixelFormat mapFormat = PF_PixelFormat_INVALID;
        mapErr = formats->GetPixelFormat(map, &mapFormat);
        if (!mapErr && mapFormat != format) {
            if (format == PrPixelFormat_BGRA_4444_32f && mapFormat == PrPixelFormat_BGRA_4444_8u)
                mapErr = ConvertMap(*map, mapF, converted);
            else if (format == PrPixelFormat_BGRA_4444_8u && mapFormat == PrPixelFormat_BGRA_4444_32f)
                mapErr = ConvertMap(*map, map8, converted);
            else
                mapErr = PF_Err_BAD_CALLBACK_PARAM;
            map = &converted;
        }
        // Any map error drops the map, and the render goes on without it.
        if (mapErr)
            map = nullptr;
    }
    if (map) {
        frame.mapMode = values.mapChannel == 2 ? 2 : 1;
        // The map rect covers the whole map buffer.
        frame.mapRect = {0, 0, map->width, map->height};
    }
    p.mapMode = frame.mapMode;

    if (!err) {
        // Only the two formats that GlobalSetup offers Premiere are rendered.
        switch (format) {
        case PrPixelFormat_BGRA_4444_8u:
            err = RenderCpu<PrPixel8>(in_data, out_data, frame, input, map, output);
            break;
        case PrPixelFormat_BGRA_4444_32f:
            err = RenderCpu<PrPixelF>(in_data, out_data, frame, input, map, output);
            break;
        default:
            err = PF_Err_BAD_CALLBACK_PARAM;
            break;
        }
    }
    // A map that could not be read leaves a frame without it: not a success.
    if (!err)
        err = mapErr;
    // The format is logged as its integer value.
    LogRender("premiere cpu", static_cast<int>(format), err);

    // Checks in the map parameter explicitly so its error can be returned; a render error takes
    // precedence.
    PF_Err checkin = checkIn.Run();
    return err ? err : checkin;
}

} // namespace prismatte
