// Placeholder bodies so code can build against the host's interface; the
// working host replaces them.
#include "host/host.h"

namespace prismatte::host {

std::size_t PixelBytes(PF_PixelFormat) { return 0; }
bool IsPremiereFormat(PF_PixelFormat format)
{
    return format == PrPixelFormat_BGRA_4444_8u || format == PrPixelFormat_BGRA_4444_32f;
}

Image::Image(PF_PixelFormat format, int, int, int) : format_(format) {}
Image::Image(const Image& other) = default;
Image& Image::operator=(const Image& other) = default;
Image::Image(Image&& other) noexcept = default;
Image& Image::operator=(Image&& other) noexcept = default;

Image ImageFromRgba(PF_PixelFormat format, int width, int height, const float*, bool)
{
    return Image(format, width, height);
}
std::vector<float> ImageToRgba(const Image&, bool) { return {}; }
Image ConvertImage(const Image& image, PF_PixelFormat) { return image; }
int DownsampledSize(int fullSize, PF_RationalScale) { return fullSize; }

std::unique_ptr<Module> Module::Load(const std::string&, std::string* error)
{
    if (error)
        *error = "not implemented";
    return nullptr;
}
Module::~Module() = default;
PF_Err Module::Register(Registration*, const char*, const char*) { return PF_Err_INVALID_CALLBACK; }
std::string DefaultModulePath(const std::string&) { return {}; }

struct Instance::Impl {
    HostApp app;
    HostFaults faults;
    HostLog log;
    PF_InData in{};
    PF_OutData out{};
    std::vector<ParamInfo> params;
    PF_ParamDef none{};
};

Instance::Instance(Module&, HostApp app) : impl_(new Impl) { impl_->app = app; }
Instance::~Instance() = default;
HostApp Instance::app() const { return impl_->app; }
void Instance::Withhold(HostSuite, bool) {}
HostFaults& Instance::Faults() { return impl_->faults; }
HostLog& Instance::Log() { return impl_->log; }
PF_Err Instance::GlobalSetup() { return PF_Err_INVALID_CALLBACK; }
PF_Err Instance::ParamsSetup() { return PF_Err_INVALID_CALLBACK; }
PF_Err Instance::Setup() { return PF_Err_INVALID_CALLBACK; }
PF_Err Instance::About(std::string*) { return PF_Err_INVALID_CALLBACK; }
PF_Err Instance::QueryDynamicFlags() { return PF_Err_INVALID_CALLBACK; }
PF_Err Instance::Command(PF_Cmd, void*, PF_LayerDef*) { return PF_Err_INVALID_CALLBACK; }
PF_InData& Instance::InData() { return impl_->in; }
PF_OutData& Instance::OutData() { return impl_->out; }
int Instance::ParamCount() const { return 0; }
const std::vector<ParamInfo>& Instance::Params() const { return impl_->params; }
int Instance::FindParam(const std::string&) const { return -1; }
const PF_ParamDef& Instance::Value(int) const { return impl_->none; }
void Instance::SetValue(int, const PF_ParamDef&) {}
PF_Err Instance::ChangeValue(int, const PF_ParamDef&) { return PF_Err_INVALID_CALLBACK; }
void Instance::Animate(int, ParamAnimation) {}
PF_ParamDef Instance::ValueAtTime(int) const { return impl_->none; }
void Instance::SetTime(A_long, A_long, A_u_long) {}
void Instance::SetTimeSeconds(double) {}
void Instance::SetDownsample(PF_RationalScale, PF_RationalScale) {}
void Instance::SetPixelAspect(PF_RationalScale) {}
void Instance::SetLayers(const Image*, const Image*) {}
void Instance::ReportOutputFormat(PF_PixelFormat) {}
PF_Err Instance::PreRender(const PF_LRect&, PreRenderResult*) { return PF_Err_INVALID_CALLBACK; }
PF_Err Instance::PreRender(PreRenderResult*) { return PF_Err_INVALID_CALLBACK; }
void* Instance::PreRenderData() const { return nullptr; }
void Instance::DisposePreRender() {}
PF_Err Instance::SmartRender(Image*, bool) { return PF_Err_INVALID_CALLBACK; }
PF_Err Instance::PremiereRender(Image*) { return PF_Err_INVALID_CALLBACK; }
PF_Err Instance::Render(Image*) { return PF_Err_INVALID_CALLBACK; }

} // namespace prismatte::host
