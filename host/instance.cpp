/*
 * Runs the host side of one effect instance. The public Instance methods fill PF_InData and the
 * Impl state. Every command reaches the module's entry point through Send, which marks this Impl
 * as the thread's current one and then audits what the command still holds. SendWithParams first
 * brings the layers up to date, hands the effect copies of the parameter values, and then takes
 * back what it changed. PrepareLayers downsamples and pads layers only when the ratios, pixel
 * aspect or format matching changed, or when SetLayers forces it.
 */
#include "host/instance_impl.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace prismatte::host {

// Per thread, so commands on different threads each see their own instance; Current puts back the
// previous value, so nested sends unwind correctly.
thread_local Instance::Impl* Instance::Impl::tCurrent = nullptr;

PF_LRect Intersect(const PF_LRect& a, const PF_LRect& b)
{
    PF_LRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
               std::min(a.bottom, b.bottom)};
    // A rectangle with no area becomes all zeros: {0,0,10,10} and {20,20,30,30} give
    // {20,20,10,10}, which fails the test.
    if (!(r.right > r.left && r.bottom > r.top))
        return PF_LRect{0, 0, 0, 0};
    return r;
}

A_short BitDepth(PF_PixelFormat format)
{
    switch (format) {
    case PF_PixelFormat_ARGB64:
        return 16;
    case PF_PixelFormat_ARGB128:
    case PrPixelFormat_BGRA_4444_32f:
        return 32;
    // Any other format, including every 8-bit one, reports 8.
    default:
        return 8;
    }
}

// A zero denominator counts as 1.0 instead of dividing by zero; {1,2} gives 0.5.
double Ratio(PF_RationalScale r) { return r.den ? static_cast<double>(r.num) / static_cast<double>(r.den) : 1.0; }


PF_Err Instance::Impl::Send(PF_Cmd cmd, PF_ParamList list, PF_LayerDef* outputWorld, void* extra)
{
    Current scope(this);
    // The full-resolution input's size, or 0 with no input set.
    in.width = inputFull ? inputFull->width() : 0;
    in.height = inputFull ? inputFull->height() : 0;
    PF_Err err = module.effectMain()(cmd, &in, &out, list, outputWorld, extra);
    // The audit runs whatever err the module returned.
    AuditCommand(cmd);
    return err;
}

PF_Err Instance::Impl::SendWithParams(PF_Cmd cmd, void* extra, PF_LayerDef* outputWorld)
{
    PrepareLayers();
    List l;
    MakeList(l);
    // An empty list goes as null, not as the data pointer of an empty vector.
    PF_Err err = Send(cmd, l.ptrs.empty() ? nullptr : l.ptrs.data(), outputWorld, extra);
    // Runs even when the command failed.
    TakeOver(l);
    return err;
}

PF_Err Instance::Impl::RegisterUi(PF_ProgPtr ref, PF_CustomUIInfo* info)
{
    Impl* self = From(ref);
    self->log.customUiRegistrations++;
    self->log.customUiEvents = info ? info->events : 0;
    // Counts are recorded even when the fault makes registration fail.
    return self->faults.registerUiError;
}

int Instance::Impl::Sprintf(A_char* buffer, const A_char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The return value is the length the whole text needed, which can exceed what fit in the
    // buffer.
    int n = std::vsnprintf(buffer, PF_MAX_EFFECT_MSG_LEN + 1, format, args);
    va_end(args);
    return n;
}

void Instance::Impl::PrepareLayers(bool force)
{
    auto same = [](PF_RationalScale a, PF_RationalScale b) { return a.num == b.num && a.den == b.den; };
    // Work is skipped when nothing changed; the prepared values start at {0,0}, so the first call
    // always runs.
    if (!force && same(preparedX, in.downsample_x) && same(preparedY, in.downsample_y) &&
        same(preparedPar, in.pixel_aspect_ratio) && preparedMatch == matchFormats)
        return;
    preparedX = in.downsample_x;
    preparedY = in.downsample_y;
    preparedPar = in.pixel_aspect_ratio;
    preparedMatch = matchFormats;
    const PF_PixelFormat format = RenderFormat();
    // A layer already at this resolution and format is padded straight from
    // the full one; a layer that went is let go.
    const bool unity = (in.downsample_x.num == static_cast<A_long>(in.downsample_x.den) &&
                        in.downsample_y.num == static_cast<A_long>(in.downsample_y.den)) ||
                       in.downsample_x.num <= 0 || in.downsample_y.num <= 0;
    auto prepare = [this, unity](const Image* full, PF_PixelFormat to) {
        if (!full)
            return Image();
        if (unity && full->format() == to)
            return HostWorld(*full);
        return HostWorld(Downsample(*full, in.downsample_x, in.downsample_y, to));
    };
    haveInputLayer = inputFull != nullptr;
    // A kept input is the layer itself while the render wants it as it is.
    if (inputFull == &inputLayer && !unity) {
        keptInput = std::move(inputLayer);
        inputFull = &keptInput;
    }
    // Back at full resolution, a kept input with padded rows becomes the layer itself: 100 wide
    // ARGB32 with rowbytes 416 exceeds 400. Without padding, it gets a padded copy instead.
    if (inputFull == &keptInput && unity && keptInput.def().rowbytes > 0 &&
        static_cast<std::size_t>(keptInput.def().rowbytes) >
            static_cast<std::size_t>(keptInput.width()) * StorageBytes(keptInput.format())) {
        inputLayer = std::move(keptInput);
        inputFull = &inputLayer;
    }
    if (inputFull == &inputLayer)
        RefillPadding(inputLayer);
    else
        inputLayer = prepare(inputFull, format);
    inputLayer.def().pix_aspect_ratio = in.pixel_aspect_ratio;
    haveMapLayer = mapFull != nullptr;
    // The map is rebuilt on every call, in MapFormat's format.
    mapLayer = prepare(mapFull, MapFormat());
}

bool Instance::Impl::WorldFormat(const PF_EffectWorld* world, PF_PixelFormat* format) const
{
    if (!world)
        return false;
    // The output is matched by its exact data pointer; a nonzero reportFormat overrides its real
    // format.
    if (world->data && world->data == outputData) {
        *format = reportFormat ? reportFormat : output.format();
        return true;
    }
    // A pointer anywhere inside the layer's rows counts, so a view of a sub-rectangle resolves to
    // its layer's format.
    auto inside = [world](const Image& image) {
        const auto* base = static_cast<const unsigned char*>(image.def().data);
        const auto* p = static_cast<const unsigned char*>(world->data);
        return base && p >= base && p < base + static_cast<std::size_t>(image.def().rowbytes) * image.height();
    };
    if (haveInputLayer && inside(inputLayer)) {
        *format = inputLayer.format();
        return true;
    }
    if (haveMapLayer && inside(mapLayer)) {
        *format = mapLayer.format();
        return true;
    }
    return false;
}


Instance::Instance(Module& module, HostApp app) : impl_(new Impl(module, app))
{
    Impl& s = *impl_;
    s.basic.AcquireSuite = Impl::AcquireSuite;
    s.basic.ReleaseSuite = Impl::ReleaseSuite;
    s.utils.ansi.sprintf = Impl::Sprintf;
    s.in.inter.checkout_param = Impl::CheckoutParam;
    s.in.inter.checkin_param = Impl::CheckinParam;
    s.in.inter.add_param = Impl::AddParam;
    s.in.inter.register_ui = Impl::RegisterUi;
    s.in.utils = &s.utils;
    // From casts this pointer back, so every callback finds its own Impl.
    s.in.effect_ref = &s;
    s.in.appl_id = app == HostApp::Premiere ? kAppIdPremiere : 0x46585443; // 'FXTC'
    s.in.version_major = 13;
    s.in.version_minor = 29;
    s.in.pica_basicP = &s.basic;
    s.in.current_time = 0;
    s.in.time_step = 1;
    s.in.time_scale = 24;
    s.in.downsample_x = s.in.downsample_y = s.in.pixel_aspect_ratio = PF_RationalScale{1, 1};
}

Instance::~Instance()
{
    // Pre-render state is released while the Impl still exists; the GPU device is set down only if
    // a render used it.
    impl_->DisposePreRender();
    if (impl_->gpuData)
        GpuDeviceSetdown();
}

HostApp Instance::app() const { return impl_->app; }
void Instance::Withhold(HostSuite suite, bool withhold) { impl_->withheld[static_cast<int>(suite)] = withhold; }
void Instance::ProvideSuites(std::function<const void*(const char*, A_long)> provider)
{
    impl_->extraSuites = std::move(provider);
}
HostFaults& Instance::Faults() { return impl_->faults; }
HostOptions& Instance::Options() { return impl_->options; }

void Instance::SetSeed(std::uint32_t seed)
{
    impl_->options.seed = seed;
    // Reseeding makes the random tiles and faults repeat for the same seed.
    impl_->rng.seed(seed);
}
HostLog& Instance::Log() { return impl_->log; }
PF_InData& Instance::InData() { return impl_->in; }
PF_OutData& Instance::OutData() { return impl_->out; }

PF_Err Instance::GlobalSetup() { return impl_->Send(PF_Cmd_GLOBAL_SETUP, nullptr, nullptr, nullptr); }

PF_Err Instance::ParamsSetup()
{
    Impl& s = *impl_;
    // The four vectors stay parallel, one entry per parameter.
    s.params.clear();
    s.values.clear();
    s.animations.clear();
    s.pointAtDefault.clear();
    s.addCalls = 0;
    // Parameter 0, the input layer, is the host's own.
    PF_ParamDef input;
    std::memset(&input, 0, sizeof input);
    input.param_type = PF_Param_LAYER;
    input.u.ld.dephault = PF_LayerDefault_MYSELF;
    ParamInfo info;
    info.def = input;
    s.params.push_back(info);
    s.values.push_back(input);
    s.animations.emplace_back();
    s.pointAtDefault.push_back(false);
    return s.Send(PF_Cmd_PARAMS_SETUP, nullptr, nullptr, nullptr);
}

PF_Err Instance::Setup()
{
    // A failed global setup skips the parameter setup.
    if (PF_Err err = GlobalSetup())
        return err;
    return ParamsSetup();
}

PF_Err Instance::About(std::string* text)
{
    // Cleared so that text from an earlier command is never returned.
    impl_->out.return_msg[0] = '\0';
    PF_Err err = impl_->Send(PF_Cmd_ABOUT, nullptr, nullptr, nullptr);
    if (text)
        *text = impl_->out.return_msg;
    return err;
}

PF_Err Instance::QueryDynamicFlags() { return impl_->SendWithParams(PF_Cmd_QUERY_DYNAMIC_FLAGS, nullptr, nullptr); }

PF_Err Instance::Command(PF_Cmd cmd, void* extra, PF_LayerDef* output)
{
    return impl_->SendWithParams(cmd, extra, output);
}


void Instance::SetTime(A_long time, A_long timeStep, A_u_long timeScale)
{
    impl_->in.current_time = time;
    impl_->in.time_step = timeStep;
    // A zero time scale becomes 1.
    impl_->in.time_scale = timeScale ? timeScale : 1;
}

void Instance::SetTimeSeconds(double seconds)
{
    // Milliseconds: 1.2345 seconds gives 1235 at a scale of 1000.
    SetTime(static_cast<A_long>(std::llround(seconds * 1000.0)), 1, 1000);
}

void Instance::SetDownsample(PF_RationalScale x, PF_RationalScale y)
{
    // No preparation happens here; the next SendWithParams notices the changed ratios.
    impl_->in.downsample_x = x;
    impl_->in.downsample_y = y;
}

void Instance::SetPixelAspect(PF_RationalScale par) { impl_->in.pixel_aspect_ratio = par; }

void Instance::SetLayers(Image&& input, const Image* map)
{
    impl_->keptInput = std::move(input);
    impl_->inputFull = &impl_->keptInput;
    impl_->mapFull = map;
    // Forced, since the new layer may have the same ratios as the old one.
    impl_->PrepareLayers(true);
}

void Instance::SetLayers(const Image* input, const Image* map)
{
    impl_->keptInput = Image();
    // If inputLayer was the kept input itself, it is dropped too, so the old pixels are not
    // reused.
    if (impl_->inputFull == &impl_->inputLayer)
        impl_->inputLayer = Image();
    impl_->inputFull = input;
    impl_->mapFull = map;
    impl_->PrepareLayers(true);
}

// Zero means the output image's own format is reported.
void Instance::ReportOutputFormat(PF_PixelFormat format) { impl_->reportFormat = format; }

} // namespace prismatte::host
