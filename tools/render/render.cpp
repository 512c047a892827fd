/*
 * Implements the library over the embedding host. Effect::Load loads the module, sets it offline,
 * registers it and reads its parameters through a throwaway instance. CheckLook builds the look's
 * steps and tries them on a fresh instance, and renderers share the result. A Renderer makes its
 * instance lazily for the input's size, adding the GPU device or the Premiere GPU filter.
 * RenderWith converts the caller's frame to the host format, renders, and converts the result back
 * into the caller's output frame.
 */
#include "tools/render/render.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>

#include <unistd.h>

#include "host/gpu_device.h"
#include "host/premiere_gpu_host.h"
#include "tools/looks/looks.h"
#include "tools/looks/values.h"
#include "tools/render/render_host.h"
#include "tools/system/exe_dir.h"

namespace prismatte::render {

using tool::LayerSize;
using tool::ExeDir;

namespace {

// Bytes in one channel sample: 1 for UInt8, 2 for UInt16, otherwise 4 for Float32.
size_t SampleBytes(PixelType type) { return type == PixelType::UInt8 ? 1 : type == PixelType::UInt16 ? 2 : 4; }

size_t RowBytes(const Frame& f)
{
    // A rowBytes of 0 means packed rows: a 100-pixel UInt16 row is 100 * 4 * 2 = 800 bytes.
    return f.rowBytes ? f.rowBytes : static_cast<size_t>(f.width) * 4 * SampleBytes(f.type);
}

// Float frames in rows of exactly their width pass to the host as they are.
bool IsDenseFloat(const Frame& f)
{
    // 16 bytes is four 4-byte floats, so the rows carry no padding.
    return f.type == PixelType::Float32 && RowBytes(f) == static_cast<size_t>(f.width) * 16;
}

bool CheckFrame(const Frame& f, const char* what, std::string& error)
{
    // A stride longer than a packed row is accepted as padding. Only a shorter one is refused.
    // what names the frame in the message.
    if (!f.pixels || f.width <= 0 || f.height <= 0) {
        error = std::string(what) + " has no pixels";
        return false;
    }
    if (RowBytes(f) < static_cast<size_t>(f.width) * 4 * SampleBytes(f.type)) {
        error = std::string(what) + ": " + std::to_string(RowBytes(f)) + " bytes a row cannot hold " +
                std::to_string(f.width) + " pixels";
        return false;
    }
    return true;
}

// A frame as four floats a pixel in rows of its width: integers scaled to 0..1.
host::FrameVector<float> ToFloat(const Frame& f)
{
    // The result is always packed, whatever the source stride. Each source row is found at its own
    // stride offset.
    host::FrameVector<float> rgba(static_cast<size_t>(f.width) * f.height * 4);
    const size_t n = static_cast<size_t>(f.width) * 4;
    for (int y = 0; y < f.height; ++y) {
        const unsigned char* row = static_cast<const unsigned char*>(f.pixels) + RowBytes(f) * y;
        float* to = rgba.data() + n * y;
        switch (f.type) {
        case PixelType::UInt8:
            for (size_t i = 0; i < n; ++i)
                to[i] = row[i] / 255.0f;
            break;
        case PixelType::UInt16:
            for (size_t i = 0; i < n; ++i)
                to[i] = reinterpret_cast<const std::uint16_t*>(row)[i] / 65535.0f;
            break;
        case PixelType::Float32:
            std::copy_n(reinterpret_cast<const float*>(row), n, to);
            break;
        }
    }
    return rgba;
}

// Floats back into the caller's frame, integers rounded to nearest and clamped.
void FromFloat(const float* rgba, const Frame& f)
{
    const size_t n = static_cast<size_t>(f.width) * 4;
    for (int y = 0; y < f.height; ++y) {
        unsigned char* row = static_cast<unsigned char*>(f.pixels) + RowBytes(f) * y;
        const float* from = rgba + n * y;
        switch (f.type) {
        case PixelType::UInt8:
            for (size_t i = 0; i < n; ++i)
                row[i] = host::ToByte(from[i]);
            break;
        case PixelType::UInt16:
            for (size_t i = 0; i < n; ++i)
                reinterpret_cast<std::uint16_t*>(row)[i] =
                    static_cast<std::uint16_t>(std::clamp(from[i], 0.0f, 1.0f) * 65535.0f + 0.5f);
            break;
        case PixelType::Float32:
            std::copy_n(from, n, reinterpret_cast<float*>(row));
            break;
        }
    }
}

// The frame in the host's format; float rows of the frame's width are read
// where they lie.
host::Image ToHost(const Frame& f, PF_PixelFormat format, int padPixels)
{
    // Byte frames go straight in when the host format is a byte format, and packed floats are read
    // where they lie. Every other frame goes through a packed float copy first.
    if (f.type == PixelType::UInt8 && host::IsByteFormat(format))
        return host::ImageFromRgba8(format, f.width, f.height, static_cast<const unsigned char*>(f.pixels),
                                    RowBytes(f), f.premultiplied, padPixels);
    if (IsDenseFloat(f))
        return host::ImageFromRgba(format, f.width, f.height, static_cast<const float*>(f.pixels), f.premultiplied,
                                   padPixels);
    const host::FrameVector<float> rgba = ToFloat(f);
    return host::ImageFromRgba(format, f.width, f.height, rgba.data(), f.premultiplied, padPixels);
}

Control::Kind KindOf(const tool::ControlDef& c)
{
    // Any parameter type not listed here, float sliders included, reports as FloatSlider.
    switch (c.def.param_type) {
    case PF_Param_SLIDER:
        return Control::Kind::Slider;
    case PF_Param_ANGLE:
        return Control::Kind::Angle;
    case PF_Param_POINT:
        return Control::Kind::Point;
    case PF_Param_COLOR:
        return Control::Kind::Colour;
    case PF_Param_CHECKBOX:
        return Control::Kind::Checkbox;
    case PF_Param_POPUP:
        return Control::Kind::Popup;
    default:
        return Control::Kind::FloatSlider;
    }
}

Control Describe(const tool::ControlDef& c)
{
    Control out;
    out.name = c.def.name;
    out.kind = KindOf(c);
    // Only sliders, float sliders and popups get a range; the rest keep 0..0. A popup counts its
    // items from 1, so three items give 1..3.
    if (c.def.param_type == PF_Param_FLOAT_SLIDER) {
        out.min = c.def.u.fs_d.valid_min;
        out.max = c.def.u.fs_d.valid_max;
    } else if (c.def.param_type == PF_Param_SLIDER) {
        out.min = c.def.u.sd.valid_min;
        out.max = c.def.u.sd.valid_max;
    } else if (c.def.param_type == PF_Param_POPUP) {
        out.min = 1;
        out.max = static_cast<double>(c.popupItems.size());
    }
    out.defaultText = tool::DefaultText(c);
    out.unit = tool::ControlUnit(c);
    out.items = c.popupItems;
    return out;
}

tool::LookSources SourcesOf(const Look& look) { return {look.settingsFiles, look.preset, look.controls}; }

} // namespace

// Millisecond clock: 2.5 seconds gives value 2500, step 1, scale 1000.
Time Seconds(double seconds) { return {static_cast<std::int32_t>(std::llround(seconds * 1000.0)), 1, 1000}; }

PF_PixelFormat RenderFormat(HostApp host, int depth)
{
    // Premiere has no 16-bit format here, so depth 16 takes the 32-bit float format. RenderWith
    // refuses depth 16 on Premiere's CPU path.
    if (host == HostApp::Premiere)
        return depth == 8 ? PrPixelFormat_BGRA_4444_8u : PrPixelFormat_BGRA_4444_32f;
    return depth == 8 ? PF_PixelFormat_ARGB32 : depth == 16 ? PF_PixelFormat_ARGB64 : PF_PixelFormat_ARGB128;
}

host::HostApp ToHostApp(HostApp host)
{
    return host == HostApp::Premiere ? host::HostApp::Premiere : host::HostApp::AfterEffects;
}

struct Effect::Impl {
    EffectOptions options;
    std::string modulePath;
    std::unique_ptr<host::Module> module;
    host::Registration registration;
    std::vector<tool::ControlDef> defs;
    std::vector<Control> controls;
    // Premiere's GPU renderer, started with the first renderer that needs it
    // and shut down before the module goes.
    std::mutex gpuLock;
    bool gpuTried = false;
    std::string gpuError;
    std::unique_ptr<host::PremiereGpu> premiere;

    ~Impl() { premiere.reset(); }

    // Only the first call tries to start the GPU, and its outcome is cached under the lock. Later
    // calls return the same error or success without retrying. For After Effects only the shared
    // device is checked; for Premiere its GPU renderer is also started.
    bool StartGpu(std::string& error)
    {
        std::lock_guard<std::mutex> hold(gpuLock);
        if (!gpuTried) {
            gpuTried = true;
            if (!host::GpuDevice::Shared())
                gpuError = "no OpenCL device (install an OpenCL implementation such as PoCL)";
            else if (options.host == HostApp::Premiere)
                premiere = host::PremiereGpu::Start(*module, {{host::GpuDevice::Shared()}}, &gpuError);
        }
        error = gpuError;
        return gpuError.empty();
    }
};

Effect::Effect(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Effect::~Effect() = default;

std::unique_ptr<Effect> Effect::Load(const EffectOptions& options, std::string& error)
{
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    // An empty path falls back to the default beside the running program's directory.
    impl->modulePath = options.modulePath.empty() ? host::DefaultModulePath(ExeDir()) : options.modulePath;
    impl->module = host::Module::Load(impl->modulePath, &error);
    if (!impl->module) {
        error = "cannot load the effect module '" + impl->modulePath + "': " + error;
        return nullptr;
    }
    // A renderer has no business with updates: no network, no settings file.
    MoruAppServices offline{};
    offline.size = sizeof offline;
    offline.offline = 1;
    // If the module will not take the offline services, loading fails rather than going on with
    // the module online.
    if (!impl->module->SetAppServices(&offline)) {
        error = "the effect module '" + impl->modulePath + "' cannot be told to stay offline";
        return nullptr;
    }
    if (PF_Err err = impl->module->Register(&impl->registration); err != 0) {
        error = "the effect module did not register (error " + std::to_string(err) + ")";
        return nullptr;
    }
    std::unique_ptr<Effect> effect(new Effect(std::move(impl)));
    // The probe instance only supplies the parameter definitions and is destroyed on return. defs
    // keeps every parameter, so looks can be built from them, while Controls lists only the
    // settable ones.
    std::unique_ptr<host::Instance> probe = NewInstance(*effect, error);
    if (!probe)
        return nullptr;
    effect->impl_->defs = probe->Params();
    for (const tool::ControlDef& c : effect->impl_->defs)
        if (tool::IsSettable(c))
            effect->impl_->controls.push_back(Describe(c));
    return effect;
}

const EffectOptions& Effect::options() const { return impl_->options; }
const std::string& Effect::modulePath() const { return impl_->modulePath; }
const std::string& Effect::name() const { return impl_->registration.name; }
const std::vector<Control>& Effect::Controls() const { return impl_->controls; }

std::vector<std::string> Effect::Presets() const
{
    // Built-in names come first, then the user's. Duplicates are not removed.
    std::vector<std::string> names = tool::BuiltInPresets(impl_->defs);
    for (const std::string& user : tool::UserPresetNames())
        names.push_back(user);
    return names;
}

bool Effect::CheckLook(const Look& look, CheckedLook& checked, std::string& error, int* code)
{
    auto steps = std::make_shared<CheckedLook::Steps>();
    // BuildLook may lower failure to 1 when a file cannot be read. It is reset to 2 afterwards
    // because a failure to apply the look means the values were wrong.
    int failure = 2;
    bool ok = tool::BuildLook(SourcesOf(look), impl_->defs, steps->look, error, failure);
    // Values are checked through the panel of an instance of their own.
    if (ok) {
        failure = 2;
        std::unique_ptr<host::Instance> check = NewInstance(*this, error);
        ok = check && tool::ApplyLook(*check, steps->look, {}, error);
    }
    if (code)
        *code = ok ? 0 : failure;
    // checked is changed only on success, so a renderer's earlier look survives a failed check.
    if (ok)
        checked.steps_ = std::move(steps);
    return ok;
}

bool Effect::StartGpu(std::string& error) { return impl_->StartGpu(error); }

const CheckedLook::Steps* StepsOf(const CheckedLook& look) { return look.steps_.get(); }

host::Module& ModuleOf(Effect& effect) { return *effect.impl().module; }

std::unique_ptr<host::Instance> NewInstance(Effect& effect, std::string& error)
{
    // Each call makes a fresh instance for the effect's host app and runs its Setup. A Setup error
    // yields null.
    auto inst = std::make_unique<host::Instance>(*effect.impl().module, ToHostApp(effect.options().host));
    if (PF_Err err = inst->Setup(); err != 0) {
        error = "the effect failed to set up (error " + std::to_string(err) + ")";
        return nullptr;
    }
    return inst;
}

struct Renderer::Impl {
    Effect& effect;
    CheckedLook look;
    // The instance frames render through, made for the layer size points in
    // percent were measured on; remade when the size changes.
    std::unique_ptr<host::Instance> inst;
    std::unique_ptr<host::PremiereGpuFilter> filter;
    // Zero while no instance has been made.
    int layerWidth = 0, layerHeight = 0;

    explicit Impl(Effect& e) : effect(e) {}

    // Drops what renders, the filter before the instance it is bound to.
    void Drop()
    {
        // The filter is bound to the instance, so it must go first.
        filter.reset();
        inst.reset();
    }

    bool Prepare(int width, int height, std::string& error)
    {
        // The instance is reused only for the same layer size. Another size remakes it and applies
        // the look again, because points given in percent depend on the size.
        if (inst && width == layerWidth && height == layerHeight)
            return true;
        Drop();
        const EffectOptions& o = effect.options();
        // On the GPU the device starts before any instance, so a missing device fails early.
        if (o.gpu && !effect.StartGpu(error))
            return false;
        std::unique_ptr<host::Instance> made = NewInstance(effect, error);
        // Set up through the panel, so a control left alone keeps its default
        // exactly as the host holds it.
        const LayerSize layer{static_cast<double>(width), static_cast<double>(height)};
        // The layer size lets ApplyLook turn percent points into pixels of this layer.
        if (!made || !tool::ApplyLook(*made, StepsOf(look)->look, layer, error))
            return false;
        if (o.gpu && o.host == HostApp::AfterEffects) {
            made->SetGpuDevice(host::GpuDevice::Shared());
            if (PF_Err err = made->GpuDeviceSetup(); err != 0) {
                error = "the effect failed to set up the GPU device (error " + std::to_string(err) + ")";
                return false;
            }
        }
        if (o.gpu && o.host == HostApp::Premiere) {
            // The filter is bound to the Premiere GPU renderer started by StartGpu and to the new
            // instance.
            auto madeFilter = std::make_unique<host::PremiereGpuFilter>(*effect.impl().premiere, *made, 0);
            if (prSuiteError err = madeFilter->Create(); err != suiteError_NoError) {
                error = "the GPU filter refused the device (error " + std::to_string(err) + ")";
                return false;
            }
            filter = std::move(madeFilter);
        }
        // The instance and size are stored only after every step succeeds. A failure leaves no
        // instance, so the next call tries again.
        inst = std::move(made);
        layerWidth = width;
        layerHeight = height;
        return true;
    }
};

Renderer::Renderer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Renderer::~Renderer()
{
    // impl_ can be null in a Renderer that has been moved from. Drop keeps the
    // filter-before-instance order.
    if (impl_)
        impl_->Drop();
}

std::unique_ptr<Renderer> Effect::NewRenderer(const Look& look, std::string& error)
{
    CheckedLook checked;
    if (!CheckLook(look, checked, error))
        return nullptr;
    return NewRenderer(checked, error);
}

std::unique_ptr<Renderer> Effect::NewRenderer(const CheckedLook& look, std::string& error)
{
    if (look.empty()) {
        error = "the look was not checked";
        return nullptr;
    }
    std::unique_ptr<Renderer> renderer(new Renderer(std::make_unique<Renderer::Impl>(*this)));
    // The look is only stored here. The instance is made by the first Prepare or Render.
    renderer->SetLook(look);
    return renderer;
}

bool Renderer::SetLook(const Look& look, std::string& error)
{
    CheckedLook checked;
    if (!impl_->effect.CheckLook(look, checked, error))
        return false;
    SetLook(checked);
    return true;
}

// The instance that renders is made with the first frame, when the layer
// that points in percent are measured on is known.
void Renderer::SetLook(const CheckedLook& look)
{
    // An empty look is ignored and the current one stays.
    if (look.empty())
        return;
    // Dropping the instance forces the next Prepare to remake it with the new look, even at the
    // same size.
    impl_->Drop();
    impl_->look = look;
}

bool Renderer::Prepare(int width, int height, std::string& error)
{
    if (width <= 0 || height <= 0) {
        error = "a frame of " + std::to_string(width) + "x" + std::to_string(height) + " pixels has no pixels";
        return false;
    }
    return impl_->Prepare(width, height, error);
}

bool Renderer::Render(const Frame& input, const Frame* map, const FrameSettings& settings, const Frame& output,
                      std::string& error)
{
    if (!CheckFrame(output, "the output", error))
        return false;
    // The size is checked again after the render; a wrong one is refused
    // here, before the work.
    if (settings.downsample >= 1) {
        // With output rounded up, a 1921-pixel-wide input at downsample 2 needs a 961-pixel
        // output.
        const PF_RationalScale ds{1, static_cast<A_u_long>(settings.downsample)};
        const int w = host::DownsampledSize(input.width, ds), h = host::DownsampledSize(input.height, ds);
        if (output.width != w || output.height != h) {
            error = "the output must be " + std::to_string(w) + "x" + std::to_string(h) + ", not " +
                    std::to_string(output.width) + "x" + std::to_string(output.height);
            return false;
        }
    }
    RenderSteps steps;
    // The output frame is fixed in advance. RenderWith still checks it against the result's size.
    steps.output = [&output](int, int) { return output; };
    return RenderWith(*this, input, map, settings, steps, error);
}

bool RenderWith(Renderer& renderer, const Frame& input, const Frame* map, const FrameSettings& s,
                const RenderSteps& steps, std::string& error)
{
    Renderer::Impl& r = renderer.impl();
    const EffectOptions& o = r.effect.options();
    // The checks run in order: frames, depth, the Premiere CPU depth limit, then scales. All of
    // them run before any instance is made.
    if (!CheckFrame(input, "the input", error) || (map && !CheckFrame(*map, "the map", error)))
        return false;
    if (s.depth != 8 && s.depth != 16 && s.depth != 32) {
        error = "a render is 8, 16 or 32 bits deep, not " + std::to_string(s.depth);
        return false;
    }
    if (o.host == HostApp::Premiere && s.depth == 16 && !o.gpu) {
        error = "Premiere Pro renders on the CPU in 8 or 32 bits, not 16";
        return false;
    }
    // The pixel aspect numerator must be positive. Its unsigned denominator and the time scale
    // must be nonzero.
    if (s.downsample < 1 || s.pixelAspect.num <= 0 || s.pixelAspect.den == 0 || s.time.scale == 0) {
        error = "the downsample, pixel aspect and time scale must be positive";
        return false;
    }
    // The instance is sized by the input, not the downsampled output.
    if (!r.Prepare(input.width, input.height, error))
        return false;
    host::Instance& inst = *r.inst;
    host::PremiereGpuFilter* filter = r.filter.get();
    // The time is set before the prepared hook runs, so the hook sees this frame's time.
    inst.SetTime(s.time.value, s.time.step, s.time.scale);
    if (steps.prepared)
        steps.prepared(inst);

    const PF_PixelFormat format = RenderFormat(o.host, s.depth);
    // A row of padding lets the host hand the input over where it lies.
    host::Image hostInput = ToHost(input, format, filter ? 0 : 1);
    host::Image hostMap;
    if (map)
        hostMap = ToHost(*map, format, 0);
    if (steps.inputTaken)
        steps.inputTaken();
    // Premiere's GPU filter takes the frame itself; every other render the host.
    if (filter)
        inst.SetLayers(&hostInput, map ? &hostMap : nullptr);
    else
        inst.SetLayers(std::move(hostInput), map ? &hostMap : nullptr);
    const PF_RationalScale ds{1, static_cast<A_u_long>(s.downsample)};
    inst.SetDownsample(ds, ds);
    inst.SetPixelAspect({s.pixelAspect.num, s.pixelAspect.den});

    host::Image result;
    PF_Err err = 0;
    if (filter) {
        host::PremiereFrameSetup setup;
        setup.format = s.depth == 16 ? host::GpuFormat::Half16 : host::GpuFormat::Float32;
        err = filter->Render(hostInput, map ? &hostMap : nullptr, setup, &result);
    } else {
        // Every reader below goes by rows: the world's padding can stay.
        err = inst.Render(&result, true);
    }
    // The rendered hook runs only when the render returned no error. A hook failure keeps the
    // hook's own error text, while a render error replaces it.
    const bool ok = err == 0 && (!steps.rendered || steps.rendered(inst, result, error));
    // On every outcome the layers are cleared and the images released before the output is
    // touched. The instance then keeps no pointer into them.
    inst.SetLayers(nullptr, nullptr);
    hostInput = host::Image();
    hostMap = host::Image();
    if (!ok) {
        if (err != 0)
            error = "effect error " + std::to_string(err);
        return false;
    }

    // The output is asked for only now, so a caller's steps can size their buffer from the result.
    const Frame output = steps.output(result.width(), result.height());
    if (!CheckFrame(output, "the output", error))
        return false;
    if (output.width != result.width() || output.height != result.height()) {
        error = "the output must be " + std::to_string(result.width()) + "x" + std::to_string(result.height()) +
                ", not " + std::to_string(output.width) + "x" + std::to_string(output.height);
        return false;
    }
    // Packed float outputs are written directly, and byte outputs take bytes at their own stride.
    // Everything else goes through a float copy, and the result is released before that copy is
    // written out.
    if (IsDenseFloat(output)) {
        host::ImageToRgba(result, output.premultiplied, static_cast<float*>(output.pixels));
    } else if (output.type == PixelType::UInt8 && host::IsByteFormat(result.format())) {
        host::ImageToRgba8(result, output.premultiplied, static_cast<unsigned char*>(output.pixels), RowBytes(output));
    } else {
        host::FrameVector<float> rgba(static_cast<size_t>(result.width()) * result.height() * 4);
        host::ImageToRgba(result, output.premultiplied, rgba.data());
        result = host::Image();
        FromFloat(rgba.data(), output);
    }
    return true;
}

} // namespace prismatte::render
