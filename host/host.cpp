/*
 * Emulates an After Effects or Premiere host for one effect module. It loads the module with
 * dlopen, registers it, and drives its entry point through an Instance that owns the parameter
 * values, the input and map layers and the render output. Images convert between pixel formats by
 * way of premultiplied float RGBA, and layers are box-filtered to the current downsample before
 * the commands that need them. Each command runs with its instance in a thread-local slot, so
 * suite callbacks, which receive no instance, can find it. The iteration suite spreads its work
 * over one process-wide thread pool. Callbacks log what the effect asked for and can return errors
 * preset in the instance's faults.
 */
#include "host/host.h"
#include "host/gpu_device.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace prismatte::host {

// ---------------------------------------------------------------------------
// Images

std::size_t PixelBytes(PF_PixelFormat format)
{
    // Bytes per pixel of the formats this host can convert; 0 marks any other format, which
    // callers treat as not convertible.
    switch (format) {
    case PF_PixelFormat_ARGB32:
    case PrPixelFormat_BGRA_4444_8u:
        return 4;
    case PF_PixelFormat_ARGB64:
        return 8;
    case PF_PixelFormat_ARGB128:
    case PrPixelFormat_BGRA_4444_32f:
        return 16;
    default:
        return 0;
    }
}

bool IsPremiereFormat(PF_PixelFormat format)
{
    return format == PrPixelFormat_BGRA_4444_8u || format == PrPixelFormat_BGRA_4444_32f;
}

namespace {

std::size_t StorageBytes(PF_PixelFormat format)
{
    // Unknown formats still get 4 bytes per pixel, so an image of one has storage.
    std::size_t n = PixelBytes(format);
    return n ? n : 4;
}

} // namespace

// Negative sizes clamp to 0. padPixels widens each row beyond the visible width: ARGB32 at width
// 10 with 2 pad pixels has rowbytes 48. An empty image has null data.
Image::Image(PF_PixelFormat format, int width, int height, int padPixels) : format_(format)
{
    width = std::max(width, 0);
    height = std::max(height, 0);
    padPixels = std::max(padPixels, 0);
    std::size_t rowbytes = static_cast<std::size_t>(width + padPixels) * StorageBytes(format);
    bytes_.assign(rowbytes * static_cast<std::size_t>(height), 0);
    def_.data = bytes_.empty() ? nullptr : bytes_.data();
    def_.rowbytes = static_cast<A_long>(rowbytes);
    def_.width = width;
    def_.height = height;
    def_.extent_hint = {0, 0, width, height};
    def_.pix_aspect_ratio = {1, 1};
}

Image::Image(const Image& other) : format_(other.format_), bytes_(other.bytes_), def_(other.def_)
{
    // The copied def would still point at the other image's bytes, so data is re-aimed at this
    // copy.
    def_.data = bytes_.empty() ? nullptr : bytes_.data();
}

Image& Image::operator=(const Image& other)
{
    if (this != &other) {
        format_ = other.format_;
        bytes_ = other.bytes_;
        def_ = other.def_;
        def_.data = bytes_.empty() ? nullptr : bytes_.data();
    }
    return *this;
}

Image::Image(Image&& other) noexcept
    : format_(other.format_), bytes_(std::move(other.bytes_)), def_(other.def_)
{
    // The moved-from image is left empty with a zeroed def, so it no longer claims the pixels.
    def_.data = bytes_.empty() ? nullptr : bytes_.data();
    other.bytes_.clear();
    other.def_ = PF_LayerDef{};
}

Image& Image::operator=(Image&& other) noexcept
{
    if (this != &other) {
        format_ = other.format_;
        bytes_ = std::move(other.bytes_);
        def_ = other.def_;
        def_.data = bytes_.empty() ? nullptr : bytes_.data();
        other.bytes_.clear();
        other.def_ = PF_LayerDef{};
    }
    return *this;
}

namespace {

template <typename T>
T Quantize(float v, float scale)
{
    // Adding 0.5 rounds to nearest. The negated comparison sends negatives and NaN to 0, and the
    // min clamps at scale: 0.5 at 255 gives 128, and 1.2 gives 255.
    float q = v * scale + 0.5f;
    if (!(q >= 0.0f))
        return 0;
    return static_cast<T>(std::min(q, scale));
}

// Pixel i of a row to and from premultiplied float RGBA.
void ReadPixel(PF_PixelFormat format, const unsigned char* row, int x, float* rgba)
{
    switch (format) {
    case PF_PixelFormat_ARGB32: {
        const auto& p = reinterpret_cast<const PF_Pixel*>(row)[x];
        rgba[0] = p.red / 255.0f, rgba[1] = p.green / 255.0f, rgba[2] = p.blue / 255.0f, rgba[3] = p.alpha / 255.0f;
        return;
    }
    case PF_PixelFormat_ARGB64: {
        const auto& p = reinterpret_cast<const PF_Pixel16*>(row)[x];
        // 16-bit channels run from 0 to 32768, so that value maps to 1.0.
        rgba[0] = p.red / 32768.0f, rgba[1] = p.green / 32768.0f, rgba[2] = p.blue / 32768.0f;
        rgba[3] = p.alpha / 32768.0f;
        return;
    }
    case PF_PixelFormat_ARGB128: {
        const auto& p = reinterpret_cast<const PF_PixelFloat*>(row)[x];
        rgba[0] = p.red, rgba[1] = p.green, rgba[2] = p.blue, rgba[3] = p.alpha;
        return;
    }
    case PrPixelFormat_BGRA_4444_8u: {
        const auto& p = reinterpret_cast<const PrPixel8*>(row)[x];
        // Premiere pixels are straight, so colour is multiplied by alpha here to reach
        // premultiplied form.
        float a = p.alpha / 255.0f;
        rgba[0] = p.red / 255.0f * a, rgba[1] = p.green / 255.0f * a, rgba[2] = p.blue / 255.0f * a, rgba[3] = a;
        return;
    }
    case PrPixelFormat_BGRA_4444_32f: {
        const auto& p = reinterpret_cast<const PrPixelF*>(row)[x];
        rgba[0] = p.red * p.alpha, rgba[1] = p.green * p.alpha, rgba[2] = p.blue * p.alpha, rgba[3] = p.alpha;
        return;
    }
    default:
        rgba[0] = rgba[1] = rgba[2] = rgba[3] = 0.0f;
        return;
    }
}

// Alphas at or below one millionth give factor 0, so fully transparent pixels come out black
// instead of overflowing.
float Unpremultiplier(float alpha) { return alpha > 0.000001f ? 1.0f / alpha : 0.0f; }

void WritePixel(PF_PixelFormat format, unsigned char* row, int x, const float* rgba)
{
    switch (format) {
    case PF_PixelFormat_ARGB32: {
        auto& p = reinterpret_cast<PF_Pixel*>(row)[x];
        p.red = Quantize<A_u_char>(rgba[0], 255.0f), p.green = Quantize<A_u_char>(rgba[1], 255.0f);
        p.blue = Quantize<A_u_char>(rgba[2], 255.0f), p.alpha = Quantize<A_u_char>(rgba[3], 255.0f);
        return;
    }
    case PF_PixelFormat_ARGB64: {
        auto& p = reinterpret_cast<PF_Pixel16*>(row)[x];
        p.red = Quantize<A_u_short>(rgba[0], 32768.0f), p.green = Quantize<A_u_short>(rgba[1], 32768.0f);
        p.blue = Quantize<A_u_short>(rgba[2], 32768.0f), p.alpha = Quantize<A_u_short>(rgba[3], 32768.0f);
        return;
    }
    case PF_PixelFormat_ARGB128: {
        auto& p = reinterpret_cast<PF_PixelFloat*>(row)[x];
        p.red = rgba[0], p.green = rgba[1], p.blue = rgba[2], p.alpha = rgba[3];
        return;
    }
    case PrPixelFormat_BGRA_4444_8u: {
        auto& p = reinterpret_cast<PrPixel8*>(row)[x];
        // Premiere formats store straight colour, so premultiplied input is divided by alpha
        // first.
        float k = Unpremultiplier(rgba[3]);
        p.red = Quantize<A_u_char>(rgba[0] * k, 255.0f), p.green = Quantize<A_u_char>(rgba[1] * k, 255.0f);
        p.blue = Quantize<A_u_char>(rgba[2] * k, 255.0f), p.alpha = Quantize<A_u_char>(rgba[3], 255.0f);
        return;
    }
    case PrPixelFormat_BGRA_4444_32f: {
        auto& p = reinterpret_cast<PrPixelF*>(row)[x];
        float k = Unpremultiplier(rgba[3]);
        p.red = rgba[0] * k, p.green = rgba[1] * k, p.blue = rgba[2] * k, p.alpha = rgba[3];
        return;
    }
    default:
        // Unknown formats are left as they were, which for a fresh Image is all zeros.
        return;
    }
}

} // namespace

Image ImageFromRgba(PF_PixelFormat format, int width, int height, const float* rgba, bool premultiplied)
{
    // The input is packed at width * 4 floats per row; straight input is premultiplied before
    // writing.
    Image image(format, width, height);
    for (int y = 0; y < image.height(); ++y) {
        unsigned char* row = image.Row(y);
        for (int x = 0; x < image.width(); ++x) {
            const float* in = rgba + (static_cast<std::size_t>(y) * image.width() + x) * 4;
            float v[4] = {in[0], in[1], in[2], in[3]};
            if (!premultiplied)
                v[0] *= v[3], v[1] *= v[3], v[2] *= v[3];
            WritePixel(format, row, x, v);
        }
    }
    return image;
}

std::vector<float> ImageToRgba(const Image& image, bool premultiplied)
{
    // The output is packed at width * 4 floats per row, whatever padding the image's rows carry.
    std::vector<float> out(static_cast<std::size_t>(image.width()) * image.height() * 4);
    for (int y = 0; y < image.height(); ++y) {
        const unsigned char* row = image.Row(y);
        for (int x = 0; x < image.width(); ++x) {
            float* v = out.data() + (static_cast<std::size_t>(y) * image.width() + x) * 4;
            ReadPixel(image.format(), row, x, v);
            if (!premultiplied) {
                float k = Unpremultiplier(v[3]);
                v[0] *= k, v[1] *= k, v[2] *= k;
            }
        }
    }
    return out;
}

Image ConvertImage(const Image& image, PF_PixelFormat format)
{
    // A same-format or unconvertible image comes back as a copy in its own format, not the
    // requested one.
    if (image.format() == format || PixelBytes(image.format()) == 0)
        return image;
    return ImageFromRgba(format, image.width(), image.height(), ImageToRgba(image, true).data(), true);
}

int DownsampledSize(int fullSize, PF_RationalScale ratio)
{
    if (ratio.den == 0 || ratio.num <= 0 || fullSize <= 0)
        return std::max(fullSize, 0);
    // Rounds up: full * num / den, so 1921 at 1/3 gives 641. A zero den or a non-positive num or
    // size returns the size unchanged, clamped at 0. The product is widened to avoid overflow.
    long long n = static_cast<long long>(fullSize) * ratio.num;
    return static_cast<int>((n + ratio.den - 1) / ratio.den);
}

namespace {

// The full-resolution pixel where downsampled pixel i starts.
int SourceStart(int i, PF_RationalScale r)
{
    // Rounds down: at ratio 1/2, output pixel 3 starts at full pixel 6.
    return static_cast<int>(static_cast<long long>(i) * r.den / r.num);
}

// The layer as the host hands it at a lower resolution: each pixel the mean
// of the full-resolution pixels under it, in premultiplied colour.
Image Downsample(const Image& full, PF_RationalScale rx, PF_RationalScale ry, PF_PixelFormat format)
{
    // A ratio of 1 on both axes, or a non-positive numerator, only converts the format.
    bool unity = rx.num == static_cast<A_long>(rx.den) && ry.num == static_cast<A_long>(ry.den);
    if (unity || rx.num <= 0 || ry.num <= 0)
        return ConvertImage(full, format);
    int w = DownsampledSize(full.width(), rx);
    int h = DownsampledSize(full.height(), ry);
    // Raw bytes are copied from the pixel where each output pixel starts, clamped to the last row
    // and column.
    if (PixelBytes(full.format()) == 0) { // not a format we can filter: nearest pixel
        Image out(full.format(), w, h);
        std::size_t bytes = StorageBytes(full.format());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int sx = std::min(full.width() - 1, SourceStart(x, rx));
                int sy = std::min(full.height() - 1, SourceStart(y, ry));
                std::memcpy(out.Row(y) + x * bytes, full.Row(sy) + sx * bytes, bytes);
            }
        return out;
    }
    std::vector<float> src = ImageToRgba(full, true);
    std::vector<float> dst(static_cast<std::size_t>(w) * h * 4, 0.0f);
    for (int y = 0; y < h; ++y) {
        int y0 = SourceStart(y, ry);
        // Each output pixel covers at least one source pixel, which also turns upscaling into
        // nearest-pixel. At 2/3, output pixel 0 averages source pixel 0 and pixel 1 averages
        // pixels 1 and 2. The min keeps the span inside the layer.
        int y1 = std::min(full.height(), std::max(y0 + 1, SourceStart(y + 1, ry)));
        for (int x = 0; x < w; ++x) {
            int x0 = SourceStart(x, rx);
            int x1 = std::min(full.width(), std::max(x0 + 1, SourceStart(x + 1, rx)));
            float sum[4] = {0, 0, 0, 0};
            for (int sy = y0; sy < y1; ++sy)
                for (int sx = x0; sx < x1; ++sx)
                    for (int c = 0; c < 4; ++c)
                        sum[c] += src[(static_cast<std::size_t>(sy) * full.width() + sx) * 4 + c];
            float n = static_cast<float>(std::max(1, (y1 - y0) * (x1 - x0)));
            for (int c = 0; c < 4; ++c)
                dst[(static_cast<std::size_t>(y) * w + x) * 4 + c] = sum[c] / n;
        }
    }
    return ImageFromRgba(format, w, h, dst.data(), true);
}

// ---------------------------------------------------------------------------
// The iteration suite's workers: one pool for the process, shared by every
// instance; several iterations may run at once.

class Pool {
public:
    Pool()
    {
        // The hardware thread count is clamped to 2..32, and one is taken off because the calling
        // thread works as thread 0. An unknown count of 0 gives 1 worker; 8 gives 7.
        unsigned n = std::max(2u, std::min(32u, std::thread::hardware_concurrency())) - 1;
        for (unsigned i = 0; i < n; ++i)
            workers_.emplace_back([this, i] { Worker(static_cast<A_long>(i + 1)); });
    }

    ~Pool()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // stop_ is set under the lock, so a worker cannot miss it between its check and its
            // wait.
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : workers_)
            t.join();
    }

    // Queues the batch so idle workers join in, then works on it as thread 0. Once no iterations
    // are left it removes the batch, so no further worker can take it. It then waits for the
    // workers still inside. The batch lives on this stack frame, so that wait keeps workers from
    // touching it after return. Returns the first error any iteration reported.
    PF_Err Run(A_long iterations, void* refcon, PF_IterateGenericFn fn)
    {
        if (iterations <= 0)
            return PF_Err_NONE;
        Batch batch{iterations, refcon, fn};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(&batch);
        }
        wake_.notify_all();
        Work(batch, 0);
        std::unique_lock<std::mutex> lock(mutex_);
        Remove(&batch);
        // Any worker that took the batch raised active under this same mutex before unlocking, so
        // active == 0 means none is still running it.
        done_.wait(lock, [&batch] { return batch.active == 0; });
        return batch.err.load();
    }

private:
    struct Batch {
        A_long iterations;
        void* refcon;
        PF_IterateGenericFn fn;
        // next hands out iteration indices; err holds the first non-zero error, set by
        // compare-exchange from 0.
        std::atomic<A_long> next{0};
        std::atomic<PF_Err> err{0};
        int active = 0; // workers inside Work, guarded by mutex_
    };

    static void Work(Batch& b, A_long thread)
    {
        for (;;) {
            // Each fetch_add claims one iteration, so every index runs exactly once across all
            // threads. An error does not stop the remaining iterations.
            A_long i = b.next.fetch_add(1);
            if (i >= b.iterations)
                return;
            PF_Err e = b.fn(b.refcon, thread, i, b.iterations);
            PF_Err none = 0;
            if (e)
                b.err.compare_exchange_strong(none, e);
        }
    }

    void Remove(Batch* b)
    {
        auto it = std::find(queue_.begin(), queue_.end(), b);
        if (it != queue_.end())
            queue_.erase(it);
    }

    void Worker(A_long thread)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // Only the front batch is served, so workers help the oldest running iteration first.
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_)
                return;
            Batch* b = queue_.front();
            // An exhausted batch is dropped from the queue without joining it.
            if (b->next.load() >= b->iterations) {
                Remove(b);
                continue;
            }
            ++b->active;
            lock.unlock();
            Work(*b, thread);
            lock.lock();
            Remove(b);
            // The last worker out of a batch wakes the Run waiting on it.
            if (--b->active == 0)
                done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Batch*> queue_;
    std::vector<std::thread> workers_;
    bool stop_ = false;
};

Pool& ThePool()
{
    // Built on the first iteration call and shared by every instance, and by every thread, in the
    // process.
    static Pool pool;
    return pool;
}

// Splits on '|', keeping empty items: "a||b" gives "a", "", "b", and an empty string gives one
// empty item. Null gives none.
std::vector<std::string> SplitItems(const char* items)
{
    std::vector<std::string> out;
    if (!items)
        return out;
    std::string all(items);
    std::size_t start = 0;
    for (;;) {
        std::size_t bar = all.find('|', start);
        out.push_back(all.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos)
            return out;
        start = bar + 1;
    }
}

PF_LRect Intersect(const PF_LRect& a, const PF_LRect& b)
{
    PF_LRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
               std::min(a.bottom, b.bottom)};
    // No overlap gives the all-zero rectangle, which callers read as empty.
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
    default:
        // 8-bit formats and unknown ones report 8.
        return 8;
    }
}

// A zero denominator counts as a ratio of 1.
double Ratio(PF_RationalScale r) { return r.den ? static_cast<double>(r.num) / static_cast<double>(r.den) : 1.0; }

// The "name/version" form used in the suite logs.
std::string SuiteKey(const char* name, A_long version) { return std::string(name) + "/" + std::to_string(version); }

} // namespace

// ---------------------------------------------------------------------------
// The module

namespace {

PF_Err RegistrationCallback(PF_PluginDataPtr inPtr, const A_char* name, const A_char* matchName,
                            const A_char* category, const A_char* entryPointName, A_long kind, A_long apiVersion,
                            A_long apiSubVersion, A_long reservedInfo, const A_char* supportURL)
{
    // inPtr is the Registration passed to Register. Null strings become empty, and each call is
    // counted.
    auto* r = static_cast<Registration*>(inPtr);
    auto str = [](const char* s) { return s ? std::string(s) : std::string(); };
    r->name = str(name);
    r->matchName = str(matchName);
    r->category = str(category);
    r->entryPoint = str(entryPointName);
    r->kind = kind;
    r->apiVersion = apiVersion;
    r->apiSubVersion = apiSubVersion;
    r->reservedInfo = reservedInfo;
    r->supportUrl = str(supportURL);
    r->callbackCalls++;
    return PF_Err_NONE;
}

} // namespace

std::unique_ptr<Module> Module::Load(const std::string& path, std::string* error)
{
    // RTLD_NOW resolves every symbol at load time, so a module with unresolved symbols fails here.
    // RTLD_LOCAL keeps its symbols from serving later loads.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (error) {
            const char* why = dlerror();
            *error = "cannot load the effect module " + path + (why ? std::string(": ") + why : std::string());
        }
        return nullptr;
    }
    std::unique_ptr<Module> m(new Module);
    m->handle_ = handle;
    m->path_ = path;
    m->entry_ = reinterpret_cast<PluginDataEntryFunction2Fn>(dlsym(handle, "PluginDataEntryFunction2"));
    m->main_ = reinterpret_cast<EffectMainFn>(dlsym(handle, "EffectMain"));
    // Returning null destroys m, whose destructor closes the handle.
    if (!m->entry_ || !m->main_) {
        if (error)
            *error = path + " is not an effect module (PluginDataEntryFunction2 or EffectMain missing)";
        return nullptr;
    }
    return m;
}

Module::~Module()
{
    if (handle_)
        dlclose(handle_);
}

PF_Err Module::Register(Registration* out, const char* hostName, const char* hostVersion)
{
    // The entry point always gets a valid record, even when the caller does not want the result.
    Registration scratch;
    return entry_(out ? out : &scratch, RegistrationCallback, nullptr, hostName, hostVersion);
}

std::string DefaultModulePath(const std::string& exeDir)
{
    // The environment variable wins over everything, then a module next to the executable, then
    // one in the lib directory beside it. Last comes the build-time path or a bare name that
    // dlopen searches for.
    if (const char* env = std::getenv("PRISMATTE_MODULE"); env && *env)
        return env;
    struct stat st{};
    if (!exeDir.empty()) {
        for (const char* rel : {"/Prismatte.so", "/../lib/prismatte/Prismatte.so"}) {
            std::string candidate = exeDir + rel;
            if (stat(candidate.c_str(), &st) == 0)
                return candidate;
        }
    }
#ifdef PRISMATTE_MODULE_BUILT
    return PRISMATTE_MODULE_BUILT;
#else
    return "Prismatte.so";
#endif
}

// ---------------------------------------------------------------------------
// An instance

struct Instance::Impl {
    Module& module;
    HostApp app;
    // Indexed by HostSuite; a true entry makes AcquireSuite refuse that suite.
    bool withheld[8] = {};
    // Consulted only for suites not in AcquireSuite's table.
    std::function<const void*(const char*, A_long)> extraSuites;
    HostFaults faults;
    HostLog log;

    PF_InData in{};
    PF_OutData out{};
    SPBasicSuite basic{};
    PF_UtilCallbacks utils{};

    // These four vectors stay the same length, one entry per parameter, with entry 0 the host's
    // input layer.
    std::vector<ParamInfo> params;
    std::vector<PF_ParamDef> values;
    std::vector<ParamAnimation> animations;
    std::vector<bool> pointAtDefault;
    // Keyed by the address of the record the effect passed to checkout_param.
    std::map<const PF_ParamDef*, PF_ParamIndex> outstanding; // checked-out records
    int addCalls = 0;
    int uiUpdateCalls = 0;

    // Not owned: the caller keeps these alive while the instance uses them.
    const Image* inputFull = nullptr;
    const Image* mapFull = nullptr;
    Image inputLayer; // at the current downsample, in the render's format
    Image mapLayer;
    bool haveInputLayer = false;
    bool haveMapLayer = false;
    // {0, 0} never equals a real ratio, so the first PrepareLayers always builds the layers.
    PF_RationalScale preparedX{0, 0}, preparedY{0, 0}, preparedPar{0, 0};
    // 0 means the output is reported in its own format.
    PF_PixelFormat reportFormat = 0;

    // Smart render state
    bool havePreRender = false;
    PF_RenderRequest request{};
    PF_PreRenderOutput preOut{};
    struct Checkout {
        PF_ParamIndex index;
        PF_LRect rect;
    };
    // Keyed by the checkout id chosen at pre-render; kept until DisposePreRender.
    std::map<A_long, Checkout> checkouts;
    // A map, so the address handed out for one view survives later insertions.
    std::map<A_long, PF_EffectWorld> pixelViews;
    Image output;
    // The output's pixel address while a render runs, null otherwise; WorldFormat recognises the
    // output by it.
    const void* outputData = nullptr;

    // After Effects' GPU device and the GPU worlds of the running smart render.
    GpuDevice* gpuDevice = nullptr;
    PF_GPU_Framework gpuFramework = PF_GPU_Framework_OPENCL;
    const void* gpuData = nullptr;
    // True only inside SmartRender's GPU path, where checkouts hand out GPU worlds.
    bool gpuRender = false;
    struct GpuWorld {
        PF_EffectWorld def{};
        cl_mem mem = nullptr;
        std::size_t bytes = 0;
        bool effectOwned = false;
    };
    // unique_ptr keeps each def at a fixed address while the vector grows.
    std::vector<std::unique_ptr<GpuWorld>> gpuWorlds;
    GpuWorld* gpuOutput = nullptr;

    Impl(Module& m, HostApp a) : module(m), app(a) {}

    // Float BGRA, premultiplied, on the device. Rows carry a gap, as pitched
    // device allocations do, so a pitch taken for the width shows. A world not
    // cleared holds NaNs, like recycled memory no effect may read unwritten.
    GpuWorld* NewGpuWorld(int width, int height, PF_RationalScale par, bool clear, bool effectOwned)
    {
        if (!gpuDevice || width <= 0 || height <= 0)
            return nullptr;
        auto world = std::make_unique<GpuWorld>();
        // For width 100: (1600 + 64 + 255) / 256 * 256 = 1792 bytes per row.
        const std::size_t pitch = (static_cast<std::size_t>(width) * 16 + 64 + 255) / 256 * 256;
        world->bytes = pitch * static_cast<std::size_t>(height);
        world->mem = gpuDevice->Allocate(world->bytes);
        if (!world->mem)
            return nullptr;
        // 0xff bytes make every float a NaN; 0x00 makes them zero.
        if (!gpuDevice->Clear(world->mem, world->bytes, clear ? 0x00 : 0xff)) {
            gpuDevice->Free(world->mem);
            return nullptr;
        }
        world->effectOwned = effectOwned;
        PF_EffectWorld& d = world->def;
        d.rowbytes = static_cast<A_long>(pitch);
        d.width = width;
        d.height = height;
        d.extent_hint = {0, 0, width, height};
        d.pix_aspect_ratio = par;
        gpuWorlds.push_back(std::move(world));
        return gpuWorlds.back().get();
    }

    GpuWorld* FindGpuWorld(const PF_EffectWorld* def)
    {
        // Found by the address of the def handed to the effect.
        for (auto& w : gpuWorlds)
            if (&w->def == def)
                return w.get();
        return nullptr;
    }

    void FreeGpuWorld(const GpuWorld* world)
    {
        // Unknown worlds are ignored.
        for (auto it = gpuWorlds.begin(); it != gpuWorlds.end(); ++it)
            if (it->get() == world) {
                gpuDevice->Free((*it)->mem);
                gpuWorlds.erase(it);
                return;
            }
    }

    void FreeGpuWorlds()
    {
        // gpuOutput points into this list, so it is cleared with it.
        for (auto& w : gpuWorlds)
            gpuDevice->Free(w->mem);
        gpuWorlds.clear();
        gpuOutput = nullptr;
    }

    // The checked-out part of a layer as a GPU world at the same place.
    GpuWorld* UploadView(const Image& layer, const PF_EffectWorld& view)
    {
        GpuWorld* world = NewGpuWorld(view.width, view.height, view.pix_aspect_ratio, false, false);
        if (!world)
            return nullptr;
        // Converts the whole layer each time, even for a small view.
        const std::vector<float> rgba = ImageToRgba(layer, true);
        std::vector<float> bgra(static_cast<std::size_t>(view.width) * view.height * 4);
        for (int y = 0; y < view.height; ++y)
            for (int x = 0; x < view.width; ++x) {
                // origin_x and origin_y are in layer pixels; the view lies inside the layer
                // because its rect was intersected with the layer's bounds.
                const float* p = &rgba[(static_cast<std::size_t>(y + view.origin_y) * layer.width() + x +
                                        view.origin_x) * 4];
                float* q = &bgra[(static_cast<std::size_t>(y) * view.width + x) * 4];
                q[0] = p[2];
                q[1] = p[1];
                q[2] = p[0];
                q[3] = p[3];
            }
        if (!gpuDevice->WritePixels(world->mem, GpuFormat::Float32, static_cast<std::size_t>(world->def.rowbytes),
                                    bgra.data(), static_cast<std::size_t>(view.width) * 16, view.width,
                                    view.height)) {
            FreeGpuWorld(world);
            return nullptr;
        }
        world->def.origin_x = view.origin_x;
        world->def.origin_y = view.origin_y;
        return world;
    }

    // The output GPU world read back into an image of format.
    bool DownloadOutput(PF_PixelFormat format, Image* image)
    {
        // Requires gpuOutput to be set.
        const PF_EffectWorld& d = gpuOutput->def;
        std::vector<float> bgra(static_cast<std::size_t>(d.width) * d.height * 4);
        if (!gpuDevice->Finish() ||
            !gpuDevice->ReadPixels(gpuOutput->mem, GpuFormat::Float32, static_cast<std::size_t>(d.rowbytes),
                                   bgra.data(), static_cast<std::size_t>(d.width) * 16, d.width, d.height))
            return false;
        // Undoes the BGRA order before building the image.
        for (std::size_t i = 0; i < bgra.size(); i += 4)
            std::swap(bgra[i], bgra[i + 2]);
        *image = ImageFromRgba(format, d.width, d.height, bgra.data(), true);
        image->def().origin_x = d.origin_x;
        image->def().origin_y = d.origin_y;
        image->def().pix_aspect_ratio = d.pix_aspect_ratio;
        return true;
    }

    // -- the running command ------------------------------------------------
    static thread_local Impl* tCurrent;

    struct Current {
        Impl* previous;
        // Restores the previous instance on exit, so a command sent from inside another unwinds to
        // the right one.
        explicit Current(Impl* self) : previous(tCurrent) { tCurrent = self; }
        ~Current() { tCurrent = previous; }
        Current(const Current&) = delete;
        Current& operator=(const Current&) = delete;
    };

    // effect_ref is set to the Impl in the constructor, so the ref is the Impl itself.
    static Impl* From(PF_ProgPtr ref) { return static_cast<Impl*>(ref); }

    PF_Err Send(PF_Cmd cmd, PF_ParamList list, PF_LayerDef* outputWorld, void* extra)
    {
        Current scope(this);
        // The input's full-resolution size is refreshed before every command.
        in.width = inputFull ? inputFull->width() : 0;
        in.height = inputFull ? inputFull->height() : 0;
        return module.effectMain()(cmd, &in, &out, list, outputWorld, extra);
    }

    // -- parameter values ---------------------------------------------------
    PF_ParamDef ValueAt(int index) const
    {
        std::size_t i = static_cast<std::size_t>(index);
        PF_ParamDef v = values[i];
        if (v.param_type == PF_Param_POINT && pointAtDefault[i]) {
            // A point at its default is the percentage of the layer's size.
            double w = inputFull ? inputFull->width() : 0, h = inputFull ? inputFull->height() : 0;
            // The default is read as a percentage: 50 on a 1920-pixel layer gives 960.
            v.u.td.x_value = static_cast<PF_Fixed>(std::lround(v.u.td.x_dephault * w / 100.0));
            v.u.td.y_value = static_cast<PF_Fixed>(std::lround(v.u.td.y_dephault * h / 100.0));
        }
        // The animation receives seconds: time 48 at scale 24 gives 2.0; scale 0 counts as 1.
        if (animations[i])
            animations[i](static_cast<double>(in.current_time) / static_cast<double>(in.time_scale ? in.time_scale : 1),
                          v);
        if (v.param_type == PF_Param_POINT) {
            // Stored in full-resolution layer px; handed at the current resolution.
            v.u.td.x_value = static_cast<PF_Fixed>(std::lround(v.u.td.x_value * Ratio(in.downsample_x)));
            v.u.td.y_value = static_cast<PF_Fixed>(std::lround(v.u.td.y_value * Ratio(in.downsample_y)));
        }
        if (v.param_type == PF_Param_LAYER) {
            bool isInput = index == 0;
            const Image& layer = isInput ? inputLayer : mapLayer;
            bool have = isInput ? haveInputLayer : haveMapLayer;
            A_long dephault = v.u.ld.dephault;
            // The layer union is rebuilt with only the default kept, so an absent layer reaches
            // the effect with null data.
            std::memset(&v.u.ld, 0, sizeof v.u.ld);
            v.u.ld.dephault = dephault;
            if (have)
                v.u.ld.ld = layer.def();
        }
        // Cleared so TakeOver sees only changes the effect makes during this command.
        v.uu.change_flags = 0;
        return v;
    }

    // The parameter list of a command: copies of the current values.
    struct List {
        // ptrs point into defs, so defs must not change size once ptrs is built.
        std::vector<PF_ParamDef> defs;
        std::vector<PF_ParamDef*> ptrs;
    };

    // Called on a fresh List.
    void MakeList(List& l) const
    {
        l.defs.clear();
        for (std::size_t i = 0; i < values.size(); ++i)
            l.defs.push_back(ValueAt(static_cast<int>(i)));
        // Addresses are taken only after every def is in place, because each push_back could move
        // the earlier ones.
        for (PF_ParamDef& d : l.defs)
            l.ptrs.push_back(&d);
    }

    // Values the effect changed during a command become the stored values.
    void TakeOver(const List& l)
    {
        for (std::size_t i = 0; i < l.defs.size() && i < values.size(); ++i) {
            if (!(l.defs[i].uu.change_flags & PF_ChangeFlag_CHANGED_VALUE))
                continue;
            values[i].u = l.defs[i].u;
            if (values[i].param_type == PF_Param_POINT) {
                // Points go back to full-resolution pixels: 480 at 1/2 is stored as 960.
                values[i].u.td.x_value =
                    static_cast<PF_Fixed>(std::lround(values[i].u.td.x_value / Ratio(in.downsample_x)));
                values[i].u.td.y_value =
                    static_cast<PF_Fixed>(std::lround(values[i].u.td.y_value / Ratio(in.downsample_y)));
                // An effect-set point no longer follows the percentage default.
                pointAtDefault[i] = false;
            }
        }
    }

    PF_Err SendWithParams(PF_Cmd cmd, void* extra, PF_LayerDef* outputWorld)
    {
        PrepareLayers();
        List l;
        MakeList(l);
        // An instance with no parameters gets a null list.
        PF_Err err = Send(cmd, l.ptrs.empty() ? nullptr : l.ptrs.data(), outputWorld, extra);
        TakeOver(l);
        return err;
    }

    // -- layers -------------------------------------------------------------
    // Downsampling is redone only when the layers or the resolution changed.
    void PrepareLayers(bool force = false)
    {
        auto same = [](PF_RationalScale a, PF_RationalScale b) { return a.num == b.num && a.den == b.den; };
        if (!force && same(preparedX, in.downsample_x) && same(preparedY, in.downsample_y) &&
            same(preparedPar, in.pixel_aspect_ratio))
            return;
        preparedX = in.downsample_x;
        preparedY = in.downsample_y;
        preparedPar = in.pixel_aspect_ratio;
        // The map layer is converted to the input's format, so both layers share one format.
        PF_PixelFormat format = inputFull ? inputFull->format() : PF_PixelFormat_ARGB32;
        haveInputLayer = inputFull != nullptr;
        if (inputFull)
            inputLayer = Downsample(*inputFull, in.downsample_x, in.downsample_y, format);
        // The aspect ratio is set even when there is no input layer.
        inputLayer.def().pix_aspect_ratio = in.pixel_aspect_ratio;
        haveMapLayer = mapFull != nullptr;
        if (mapFull)
            mapLayer = Downsample(*mapFull, in.downsample_x, in.downsample_y, format);
    }

    // ARGB32 when no input layer is set.
    PF_PixelFormat RenderFormat() const { return inputFull ? inputFull->format() : PF_PixelFormat_ARGB32; }

    bool WorldFormat(const PF_EffectWorld* world, PF_PixelFormat* format) const
    {
        if (!world)
            return false;
        // The output is recognised by its data address; reportFormat, when set, overrides its real
        // format.
        if (world->data && world->data == outputData) {
            *format = reportFormat ? reportFormat : output.format();
            return true;
        }
        auto inside = [world](const Image& image) {
            const auto* base = static_cast<const unsigned char*>(image.def().data);
            const auto* p = static_cast<const unsigned char*>(world->data);
            // Any address inside a layer's bytes matches, so checked-out views pointing into the
            // middle of a layer are recognised too.
            return base && p >= base && p < base + static_cast<std::size_t>(image.def().rowbytes) * image.height();
        };
        if ((haveInputLayer && inside(inputLayer)) || (haveMapLayer && inside(mapLayer))) {
            *format = RenderFormat();
            return true;
        }
        // Worlds with null data, such as GPU worlds, match nothing and are rejected.
        return false;
    }

    void DisposePreRender()
    {
        // The effect's delete function runs at most once per pre-render, since havePreRender is
        // cleared right after.
        if (havePreRender && preOut.pre_render_data && preOut.delete_pre_render_data_func)
            preOut.delete_pre_render_data_func(preOut.pre_render_data);
        havePreRender = false;
        preOut = PF_PreRenderOutput{};
        // Checkouts and views belonged to that pre-render and go with it.
        checkouts.clear();
        pixelViews.clear();
    }

    // -- callbacks ----------------------------------------------------------
    static PF_Err CheckoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long what_time, A_long time_step,
                                A_u_long time_scale, PF_ParamDef* param)
    {
        Impl* self = From(ref);
        // Every call is logged before any fault or check.
        self->log.paramCheckouts.push_back(index);
        if (index == self->faults.throwAtCheckoutParam) {
            // An injected throw uses throwInt when non-zero, otherwise a runtime_error.
            if (self->faults.throwInt)
                throw self->faults.throwInt;
            throw std::runtime_error("host failure");
        }
        if (index == self->faults.checkoutParamIndex && self->faults.checkoutParamError)
            return self->faults.checkoutParamError;
        if (index < 0 || static_cast<std::size_t>(index) >= self->values.size())
            return PF_Err_INVALID_INDEX;
        // The requested time replaces the current one only while ValueAt runs, so animations are
        // evaluated at it, and is then restored.
        A_long savedTime = self->in.current_time, savedStep = self->in.time_step;
        A_u_long savedScale = self->in.time_scale;
        self->in.current_time = what_time;
        self->in.time_step = time_step;
        self->in.time_scale = time_scale;
        *param = self->ValueAt(index);
        // Checking out into the same record again replaces its index.
        self->outstanding[param] = index;
        self->in.current_time = savedTime;
        self->in.time_step = savedStep;
        self->in.time_scale = savedScale;
        return PF_Err_NONE;
    }

    static PF_Err CheckinParam(PF_ProgPtr ref, PF_ParamDef* param)
    {
        Impl* self = From(ref);
        // A record that was never checked out (the effect checks in also
        // after skipping a check-out) has no index.
        PF_ParamIndex index = -1;
        auto it = self->outstanding.find(param);
        if (it != self->outstanding.end()) {
            index = it->second;
            self->outstanding.erase(it);
        }
        self->log.paramCheckins.push_back(index);
        // A negative checkinParamIndex applies the injected error to every check-in.
        if (self->faults.checkinParamError &&
            (self->faults.checkinParamIndex < 0 || self->faults.checkinParamIndex == index))
            return self->faults.checkinParamError;
        return PF_Err_NONE;
    }

    static PF_Err AddParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDef* def)
    {
        Impl* self = From(ref);
        // Every call is counted, failing ones too, so addParamFailAt names a call number.
        int n = self->addCalls++;
        if (n == self->faults.addParamFailAt)
            return self->faults.addParamError;
        // Index -1 appends; any other index must be the next free one.
        if (!def || (index != -1 && static_cast<std::size_t>(index) != self->params.size()))
            return PF_Err_BAD_CALLBACK_PARAM;
        ParamInfo info;
        info.index = static_cast<int>(self->params.size());
        info.def = *def;
        if (def->param_type == PF_Param_POPUP)
            info.popupItems = SplitItems(def->u.pd.namesptr);
        self->params.push_back(info);
        PF_ParamDef value = *def;
        value.uu.change_flags = 0;
        self->values.push_back(value);
        self->animations.emplace_back();
        // Every point starts at its default, so ValueAt hands it as a percentage of the layer.
        self->pointAtDefault.push_back(def->param_type == PF_Param_POINT);
        return PF_Err_NONE;
    }

    static PF_Err RegisterUi(PF_ProgPtr ref, PF_CustomUIInfo* info)
    {
        Impl* self = From(ref);
        self->log.customUiRegistrations++;
        self->log.customUiEvents = info ? info->events : 0;
        // Returns the injected error, normally none.
        return self->faults.registerUiError;
    }

    static int Sprintf(A_char* buffer, const A_char* format, ...)
    {
        va_list args;
        va_start(args, format);
        // Output is bounded to PF_MAX_EFFECT_MSG_LEN characters plus the terminator; the returned
        // length can exceed that when the text was cut.
        int n = std::vsnprintf(buffer, PF_MAX_EFFECT_MSG_LEN + 1, format, args);
        va_end(args);
        return n;
    }

    static PF_Err CheckoutLayer(PF_ProgPtr ref, PF_ParamIndex index, A_long checkout_id,
                                const PF_RenderRequest* request, A_long, A_long, A_u_long, PF_CheckoutResult* result)
    {
        Impl* self = From(ref);
        HostLog::LayerCheckout entry{};
        entry.index = index;
        entry.id = checkout_id;
        if (request)
            entry.request = *request;
        PF_Err fault = index == 0 ? self->faults.inputLayerCheckoutError : self->faults.mapLayerCheckoutError;
        PF_CheckoutResult r{};
        // An index past the parameters, or one that is not a layer, is invalid unless a fault
        // already applies.
        if (!fault && (index < 0 || static_cast<std::size_t>(index) >= self->values.size() ||
                       self->values[static_cast<std::size_t>(index)].param_type != PF_Param_LAYER))
            fault = PF_Err_INVALID_INDEX;
        if (!fault) {
            bool isInput = index == 0;
            bool have = isInput ? self->haveInputLayer : self->haveMapLayer;
            // An absent layer or a null request still records the checkout, with an all-zero
            // result.
            if (have && request) {
                const Image& layer = isInput ? self->inputLayer : self->mapLayer;
                const Image* full = isInput ? self->inputFull : self->mapFull;
                r.max_result_rect = {0, 0, layer.width(), layer.height()};
                // The result is the requested rect clipped to the layer at the current downsample;
                // ref_width and ref_height are the full-resolution size.
                r.result_rect = Intersect(request->rect, r.max_result_rect);
                r.par = self->in.pixel_aspect_ratio;
                r.ref_width = full->width();
                r.ref_height = full->height();
            }
            // A repeated checkout id replaces the earlier entry.
            self->checkouts[checkout_id] = Checkout{index, r.result_rect};
            if (result)
                *result = r;
        }
        entry.result = r;
        entry.err = fault;
        self->log.layerCheckouts.push_back(entry);
        return fault;
    }

    static PF_Err CheckoutLayerPixels(PF_ProgPtr ref, A_long checkout_id, PF_EffectWorld** pixels)
    {
        Impl* self = From(ref);
        self->log.pixelCheckouts.push_back(checkout_id);
        *pixels = nullptr;
        // Pixel faults are chosen by checkout id, 0 against any other, not by parameter index.
        PF_Err fault = checkout_id == 0 ? self->faults.inputPixelsError : self->faults.mapPixelsError;
        if (fault)
            return fault;
        if (checkout_id == 0 ? self->faults.inputPixelsNull : self->faults.mapPixelsNull)
            return PF_Err_NONE;
        auto it = self->checkouts.find(checkout_id);
        if (it == self->checkouts.end())
            return PF_Err_BAD_CALLBACK_PARAM;
        const PF_LRect& rect = it->second.rect;
        // An empty checked-out rect succeeds with null pixels.
        if (!(rect.right > rect.left && rect.bottom > rect.top))
            return PF_Err_NONE;
        Image& layer = it->second.index == 0 ? self->inputLayer : self->mapLayer;
        // A view of the checked-out part, as the host hands it out.
        PF_EffectWorld view = layer.def();
        // The view keeps the layer's rowbytes and starts at the rect's top-left. In ARGB128 a rect
        // at left 10, top 5 starts 160 bytes into row 5.
        view.data = layer.Row(rect.top) + static_cast<std::size_t>(rect.left) * StorageBytes(layer.format());
        view.width = rect.right - rect.left;
        view.height = rect.bottom - rect.top;
        view.origin_x = rect.left;
        view.origin_y = rect.top;
        view.extent_hint = {0, 0, view.width, view.height};
        self->pixelViews[checkout_id] = view;
        *pixels = &self->pixelViews[checkout_id];
        if (self->gpuRender) {
            // On the GPU path the view is uploaded into a host-owned world, freed when the render
            // ends; the CPU view is still stored.
            GpuWorld* world = self->UploadView(layer, view);
            *pixels = world ? &world->def : nullptr;
            return world ? PF_Err_NONE : PF_Err_OUT_OF_MEMORY;
        }
        return PF_Err_NONE;
    }

    static PF_Err CheckinLayerPixels(PF_ProgPtr ref, A_long checkout_id)
    {
        // Only logged: pixel views and GPU uploads stay until the render or pre-render is
        // disposed.
        From(ref)->log.pixelCheckins.push_back(checkout_id);
        return PF_Err_NONE;
    }

    static PF_Err CheckoutOutput(PF_ProgPtr ref, PF_EffectWorld** world)
    {
        Impl* self = From(ref);
        self->log.outputCheckouts++;
        *world = nullptr;
        if (self->faults.outputCheckoutError)
            return self->faults.outputCheckoutError;
        if (!self->faults.outputWorldNull)
            *world = self->gpuRender ? &self->gpuOutput->def : &self->output.def();
        return PF_Err_NONE;
    }

    // -- suites -------------------------------------------------------------
    static PF_Err IterateGeneric(A_long iterations, void* refcon, PF_IterateGenericFn fn)
    {
        // Logging and the injected error apply only when an instance is running a command on this
        // thread.
        if (Impl* self = tCurrent) {
            self->log.iterateCalls++;
            if (self->faults.iterateError)
                return self->faults.iterateError;
        }
        return ThePool().Run(iterations, refcon, fn);
    }

    static PF_Err UpdateParamUI(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef* def)
    {
        Impl* self = From(ref);
        int n = self->uiUpdateCalls++;
        if (n == self->faults.updateParamUiFailAt)
            return self->faults.updateParamUiError;
        if (!def || index < 0 || static_cast<std::size_t>(index) >= self->values.size())
            return PF_Err_INVALID_INDEX;
        self->log.uiUpdates.push_back({index, def->ui_flags});
        // Only the UI flags are taken from the effect's record.
        self->values[static_cast<std::size_t>(index)].ui_flags = def->ui_flags;
        return PF_Err_NONE;
    }

    static PF_Err ClearFormats(PF_ProgPtr ref)
    {
        From(ref)->log.supportedFormats.clear();
        return PF_Err_NONE;
    }

    static PF_Err AddFormat(PF_ProgPtr ref, PF_PixelFormat format)
    {
        From(ref)->log.supportedFormats.push_back(format);
        return PF_Err_NONE;
    }

    static PF_Err GetPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format)
    {
        // Serves both the pixel format suite and the world suite; the instance comes from the
        // thread slot.
        Impl* self = tCurrent;
        if (!self || !format)
            return PF_Err_BAD_CALLBACK_PARAM;
        if (self->faults.pixelFormatError)
            return self->faults.pixelFormatError;
        return self->WorldFormat(world, format) ? PF_Err_NONE : PF_Err_BAD_CALLBACK_PARAM;
    }

    static PF_Err WantsMatchingFormats(PF_ProgPtr ref)
    {
        From(ref)->log.wantsMatchingFormats++;
        return PF_Err_NONE;
    }

    static PF_Err GetDeviceCount(PF_ProgPtr ref, A_u_long* count)
    {
        *count = From(ref)->gpuDevice ? 1 : 0;
        return PF_Err_NONE;
    }

    static PF_Err GetDeviceInfo(PF_ProgPtr ref, A_u_long index, PF_GPUDeviceInfo* info)
    {
        Impl* self = From(ref);
        if (self->faults.gpuDeviceInfoError)
            return self->faults.gpuDeviceInfoError;
        if (!self->gpuDevice || index != 0 || !info)
            return PF_Err_BAD_CALLBACK_PARAM;
        info->device_framework = self->gpuFramework;
        info->compatibleB = true;
        info->platformPV = self->gpuDevice->platform();
        info->devicePV = self->gpuDevice->device();
        info->contextPV = self->gpuDevice->context();
        info->command_queuePV = self->gpuDevice->queue();
        return PF_Err_NONE;
    }

    static PF_Err CreateGpuWorld(PF_ProgPtr ref, A_u_long index, A_long width, A_long height,
                                 PF_RationalScale par, PF_Field field, PF_PixelFormat format, A_Boolean clear,
                                 PF_EffectWorld** world)
    {
        Impl* self = From(ref);
        *world = nullptr;
        // Logged before any check, so refused requests are visible too.
        self->log.gpuWorldsCreated.push_back({width, height, par, field, format, clear != 0});
        if (self->faults.createGpuWorldError)
            return self->faults.createGpuWorldError;
        if (self->faults.createGpuWorldNull)
            return PF_Err_NONE;
        if (!self->gpuDevice || index != 0 || format != PF_PixelFormat_GPU_BGRA128 || width <= 0 || height <= 0)
            return PF_Err_BAD_CALLBACK_PARAM;
        GpuWorld* made = self->NewGpuWorld(width, height, par, clear != 0, true);
        if (!made)
            return PF_Err_OUT_OF_MEMORY;
        *world = &made->def;
        return PF_Err_NONE;
    }

    static PF_Err DisposeGpuWorld(PF_ProgPtr ref, PF_EffectWorld* world)
    {
        Impl* self = From(ref);
        GpuWorld* found = self->FindGpuWorld(world);
        // Only effect-owned worlds may be disposed of by the effect.
        if (!found || !found->effectOwned)
            return PF_Err_BAD_CALLBACK_PARAM;
        self->log.gpuWorldsDisposed++;
        self->FreeGpuWorld(found);
        return PF_Err_NONE;
    }

    static PF_Err GetGpuWorldData(PF_ProgPtr ref, PF_EffectWorld* world, void** data)
    {
        GpuWorld* found = From(ref)->FindGpuWorld(world);
        *data = found ? found->mem : nullptr;
        return found ? PF_Err_NONE : PF_Err_BAD_CALLBACK_PARAM;
    }

    static PF_Err GetGpuWorldSize(PF_ProgPtr ref, PF_EffectWorld* world, size_t* bytes)
    {
        GpuWorld* found = From(ref)->FindGpuWorld(world);
        *bytes = found ? found->bytes : 0;
        return found ? PF_Err_NONE : PF_Err_BAD_CALLBACK_PARAM;
    }

    // Handle memory: the handle points at the pointer to a zeroed block.
    static PF_Handle NewHandle(A_u_longlong size)
    {
        Impl* self = tCurrent;
        if (self && self->faults.newHandleFails)
            return nullptr;
        // A request for 0 bytes still gets a distinct 1-byte block.
        void* block = std::calloc(1, size ? static_cast<std::size_t>(size) : 1);
        if (!block)
            return nullptr;
        // Handles are counted only under a running command.
        if (self)
            self->log.handlesCreated++;
        return new void*(block);
    }

    static void DisposeHandle(PF_Handle handle)
    {
        if (!handle)
            return;
        if (Impl* self = tCurrent)
            self->log.handlesDisposed++;
        // Frees the block and then the cell pointing at it.
        std::free(*handle);
        delete handle;
    }

    static const PF_GPUDeviceSuite1 kGpuDevice;
    static const PF_HandleSuite2 kHandle;
    static const PF_Iterate8Suite2 kIterate;
    static const PF_ParamUtilsSuite3 kParamUtils;
    static const PF_PixelFormatSuite1 kPixelFormat;
    static const PF_UtilitySuite4 kUtility;
    static const PF_WorldSuite2 kWorld;

    // Returns 0 on success and 1 on failure. It needs a running command, matches the name and
    // exact version, and refuses a withheld suite before extraSuites is consulted.
    static SPErr AcquireSuite(const char* name, A_long version, const void** suite)
    {
        *suite = nullptr;
        Impl* self = tCurrent;
        if (!self || !name)
            return 1;
        struct Entry {
            const char* name;
            A_long version;
            HostSuite which;
            const void* suite;
        };
        // ParamUtils versions 2 and 3 both map to the same suite struct; each entry carries its
        // own HostSuite for withholding.
        const Entry table[] = {
            {kPFIterate8Suite, kPFIterate8SuiteVersion2, HostSuite::Iterate8, &kIterate},
            {kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3, HostSuite::ParamUtils3, &kParamUtils},
            {kPFParamUtilsSuite, kPFParamUtilsSuiteVersion2, HostSuite::ParamUtils2, &kParamUtils},
            {kPFPixelFormatSuite, kPFPixelFormatSuiteVersion1, HostSuite::PixelFormat, &kPixelFormat},
            {kPFUtilitySuite, kPFUtilitySuiteVersion4, HostSuite::Utility, &kUtility},
            {kPFWorldSuite, kPFWorldSuiteVersion2, HostSuite::World, &kWorld},
            {kPFGPUDeviceSuite, kPFGPUDeviceSuiteVersion1, HostSuite::GpuDevice, &kGpuDevice},
            {kPFHandleSuite, kPFHandleSuiteVersion2, HostSuite::Handle, &kHandle},
        };
        for (const Entry& e : table) {
            if (std::strcmp(e.name, name) != 0 || e.version != version)
                continue;
            if (self->withheld[static_cast<int>(e.which)])
                return 1;
            *suite = e.suite;
            self->log.suitesAcquired.push_back(SuiteKey(name, version));
            return 0;
        }
        // A suite found by the provider is logged like a built-in one.
        if (self->extraSuites && (*suite = self->extraSuites(name, version)) != nullptr) {
            self->log.suitesAcquired.push_back(SuiteKey(name, version));
            return 0;
        }
        return 1;
    }

    static SPErr ReleaseSuite(const char* name, A_long version)
    {
        // Only logs; suites are static and never released.
        if (Impl* self = tCurrent)
            self->log.suitesReleased.push_back(SuiteKey(name, version));
        return 0;
    }
};

thread_local Instance::Impl* Instance::Impl::tCurrent = nullptr;
// Suites are filled by position, so each list follows the field order of its suite struct.
const PF_Iterate8Suite2 Instance::Impl::kIterate{Instance::Impl::IterateGeneric};
const PF_ParamUtilsSuite3 Instance::Impl::kParamUtils{Instance::Impl::UpdateParamUI};
const PF_PixelFormatSuite1 Instance::Impl::kPixelFormat{Instance::Impl::ClearFormats, Instance::Impl::AddFormat,
                                                         Instance::Impl::GetPixelFormat};
const PF_UtilitySuite4 Instance::Impl::kUtility{Instance::Impl::WantsMatchingFormats};
// The world suite serves only the pixel-format query, shared with the pixel format suite.
const PF_WorldSuite2 Instance::Impl::kWorld{Instance::Impl::GetPixelFormat};
const PF_GPUDeviceSuite1 Instance::Impl::kGpuDevice{
    Instance::Impl::GetDeviceCount,  Instance::Impl::GetDeviceInfo,   Instance::Impl::CreateGpuWorld,
    Instance::Impl::DisposeGpuWorld, Instance::Impl::GetGpuWorldData, Instance::Impl::GetGpuWorldSize};
const PF_HandleSuite2 Instance::Impl::kHandle{Instance::Impl::NewHandle, Instance::Impl::DisposeHandle};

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
    // The effect's ref is the Impl, which From relies on.
    s.in.effect_ref = &s;
    s.in.appl_id = app == HostApp::Premiere ? kAppIdPremiere : 0x46585443; // 'FXTC'
    s.in.version_major = 13;
    s.in.version_minor = 29;
    s.in.pica_basicP = &s.basic;
    s.in.current_time = 0;
    s.in.time_step = 1;
    // Time starts at 0 with step 1 at 24 per second, and every ratio at 1/1.
    s.in.time_scale = 24;
    s.in.downsample_x = s.in.downsample_y = s.in.pixel_aspect_ratio = PF_RationalScale{1, 1};
}

Instance::~Instance()
{
    // Pre-render data is deleted, and the device set down if set up, before the Impl goes.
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
HostLog& Instance::Log() { return impl_->log; }
PF_InData& Instance::InData() { return impl_->in; }
PF_OutData& Instance::OutData() { return impl_->out; }

PF_Err Instance::GlobalSetup() { return impl_->Send(PF_Cmd_GLOBAL_SETUP, nullptr, nullptr, nullptr); }

PF_Err Instance::ParamsSetup()
{
    Impl& s = *impl_;
    s.params.clear();
    s.values.clear();
    s.animations.clear();
    s.pointAtDefault.clear();
    // Fail-at call numbers count from this setup.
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
    // Stops at the first error.
    if (PF_Err err = GlobalSetup())
        return err;
    return ParamsSetup();
}

PF_Err Instance::About(std::string* text)
{
    // Cleared, so an effect that writes nothing yields empty text.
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

int Instance::ParamCount() const { return static_cast<int>(impl_->params.size()); }
const std::vector<ParamInfo>& Instance::Params() const { return impl_->params; }

int Instance::FindParam(const std::string& name) const
{
    // An empty name never matches; the first parameter with the name wins.
    for (const ParamInfo& p : impl_->params)
        if (!name.empty() && name == p.def.name)
            return p.index;
    return -1;
}

const PF_ParamDef& Instance::Value(int index) const
{
    if (index < 0 || index >= ParamCount())
        throw std::out_of_range("no parameter " + std::to_string(index));
    // The stored value: full-resolution and not animated, unlike ValueAtTime.
    return impl_->values[static_cast<std::size_t>(index)];
}

void Instance::SetValue(int index, const PF_ParamDef& value)
{
    if (index < 0 || index >= ParamCount())
        throw std::out_of_range("no parameter " + std::to_string(index));
    // Only the value union is taken; type, flags and name stay. A point given here is in
    // full-resolution pixels.
    impl_->values[static_cast<std::size_t>(index)].u = value.u;
    impl_->pointAtDefault[static_cast<std::size_t>(index)] = false;
}

PF_Err Instance::ChangeValue(int index, const PF_ParamDef& value)
{
    SetValue(index, value);
    Impl& s = *impl_;
    // Only supervised parameters hear about the change.
    if (!(s.values[static_cast<std::size_t>(index)].flags & PF_ParamFlag_SUPERVISE))
        return PF_Err_NONE;
    PF_UserChangedParamExtra extra{index};
    PF_Err err = s.SendWithParams(PF_Cmd_USER_CHANGED_PARAM, &extra, nullptr);
    // UPDATE_PARAMS_UI follows only if the effect set the flag while handling the change.
    if (!err && (s.out.out_flags & PF_OutFlag_SEND_UPDATE_PARAMS_UI))
        err = s.SendWithParams(PF_Cmd_UPDATE_PARAMS_UI, nullptr, nullptr);
    return err;
}

void Instance::Animate(int index, ParamAnimation animation)
{
    if (index < 0 || index >= ParamCount())
        throw std::out_of_range("no parameter " + std::to_string(index));
    // An empty animation removes it, since ValueAt tests it before calling.
    impl_->animations[static_cast<std::size_t>(index)] = std::move(animation);
}

PF_ParamDef Instance::ValueAtTime(int index) const
{
    if (index < 0 || index >= ParamCount())
        throw std::out_of_range("no parameter " + std::to_string(index));
    // Layers are prepared first so a layer value reflects the current downsample.
    impl_->PrepareLayers();
    return impl_->ValueAt(index);
}

void Instance::SetTime(A_long time, A_long timeStep, A_u_long timeScale)
{
    impl_->in.current_time = time;
    impl_->in.time_step = timeStep;
    // A scale of 0 is stored as 1.
    impl_->in.time_scale = timeScale ? timeScale : 1;
}

void Instance::SetTimeSeconds(double seconds)
{
    // Milliseconds: 1.5 seconds is time 1500 at scale 1000.
    SetTime(static_cast<A_long>(std::llround(seconds * 1000.0)), 1, 1000);
}

void Instance::SetDownsample(PF_RationalScale x, PF_RationalScale y)
{
    // Takes effect at the next PrepareLayers, which sees the changed ratios.
    impl_->in.downsample_x = x;
    impl_->in.downsample_y = y;
}

void Instance::SetPixelAspect(PF_RationalScale par) { impl_->in.pixel_aspect_ratio = par; }

void Instance::SetLayers(const Image* input, const Image* map)
{
    impl_->inputFull = input;
    impl_->mapFull = map;
    // Forced, since the images changed even if the ratios did not.
    impl_->PrepareLayers(true);
}

void Instance::ReportOutputFormat(PF_PixelFormat format) { impl_->reportFormat = format; }

PF_Err Instance::PreRender(const PF_LRect& request, PreRenderResult* result)
{
    Impl& s = *impl_;
    // Any earlier pre-render and its checkouts are dropped first.
    s.DisposePreRender();
    s.PrepareLayers();
    PF_PreRenderCallbacks cb{Impl::CheckoutLayer};
    PF_PreRenderInput input{};
    input.output_request.rect = request;
    // Requests all four channels.
    input.output_request.channel_mask = 0xF;
    input.bitdepth = BitDepth(s.RenderFormat());
    PF_PreRenderOutput output{};
    PF_PreRenderExtra extra{&input, &output, &cb};
    PF_Err err = s.Send(PF_Cmd_SMART_PRE_RENDER, nullptr, nullptr, &extra);
    // The host owns the pre-render data whatever the result.
    s.havePreRender = true;
    s.preOut = output;
    // The request is read back from the input, so changes the effect made to it are kept.
    s.request = input.output_request;
    if (result) {
        result->err = err;
        result->request = input.output_request;
        result->output = output;
    }
    return err;
}

PF_Err Instance::PreRender(PreRenderResult* result)
{
    Impl& s = *impl_;
    s.PrepareLayers();
    // The whole layer at the current downsample.
    PF_LRect whole{0, 0, s.haveInputLayer ? s.inputLayer.width() : 0, s.haveInputLayer ? s.inputLayer.height() : 0};
    return PreRender(whole, result);
}

void* Instance::PreRenderData() const { return impl_->havePreRender ? impl_->preOut.pre_render_data : nullptr; }

void Instance::DisposePreRender() { impl_->DisposePreRender(); }

PF_Err Instance::SmartRender(Image* output, bool gpu)
{
    Impl& s = *impl_;
    // The output covers the pre-render's result rect and sits at its corner.
    const PF_LRect& r = s.preOut.result_rect;
    s.output = Image(s.RenderFormat(), std::max(0, r.right - r.left), std::max(0, r.bottom - r.top));
    s.output.def().origin_x = r.left;
    s.output.def().origin_y = r.top;
    s.output.def().pix_aspect_ratio = s.in.pixel_aspect_ratio;
    s.outputData = s.output.def().data;
    s.pixelViews.clear();

    // GPU worlds are used only when asked for, a device is set, and device setup succeeded.
    s.gpuRender = gpu && s.gpuDevice && s.gpuData;
    if (s.gpuRender) {
        // At least 1 by 1, since NewGpuWorld refuses zero sizes.
        s.gpuOutput = s.NewGpuWorld(std::max(1, s.output.width()), std::max(1, s.output.height()),
                                    s.in.pixel_aspect_ratio, false, false);
        if (!s.gpuOutput) {
            s.gpuRender = false;
            return PF_Err_OUT_OF_MEMORY;
        }
        s.gpuOutput->def.origin_x = r.left;
        s.gpuOutput->def.origin_y = r.top;
    }

    PF_SmartRenderCallbacks cb{Impl::CheckoutLayerPixels, Impl::CheckinLayerPixels, Impl::CheckoutOutput};
    PF_SmartRenderInput input{};
    input.output_request = s.request;
    input.bitdepth = BitDepth(s.RenderFormat());
    input.pre_render_data = s.havePreRender ? s.preOut.pre_render_data : nullptr;
    input.gpu_data = s.gpuData;
    input.what_gpu = s.gpuFramework;
    input.device_index = 0;
    PF_SmartRenderExtra extra{&input, &cb};
    PF_Err err = s.Send(gpu ? PF_Cmd_SMART_RENDER_GPU : PF_Cmd_SMART_RENDER, nullptr, nullptr, &extra);
    // The output's address is no longer reported once the effect has returned.
    s.outputData = nullptr;
    if (s.gpuRender) {
        // The host synchronises before it reads what the effect enqueued.
        if (!s.DownloadOutput(s.RenderFormat(), &s.output) && !err)
            err = PF_Err_INTERNAL_STRUCT_DAMAGED;
        // Every GPU world goes, including effect-owned ones the effect did not dispose of.
        s.FreeGpuWorlds();
        s.gpuRender = false;
    }
    if (output)
        *output = std::move(s.output);
    // The instance keeps no pixels after returning.
    s.output = Image();
    return err;
}

PF_Err Instance::PremiereRender(Image* output)
{
    Impl& s = *impl_;
    s.PrepareLayers();
    // The output matches the input layer at the current downsample.
    int w = s.haveInputLayer ? s.inputLayer.width() : 0;
    int h = s.haveInputLayer ? s.inputLayer.height() : 0;
    s.output = Image(s.RenderFormat(), w, h);
    s.output.def().pix_aspect_ratio = s.in.pixel_aspect_ratio;
    s.outputData = s.output.def().data;
    PF_Err err = s.SendWithParams(PF_Cmd_RENDER, nullptr, &s.output.def());
    s.outputData = nullptr;
    if (output)
        *output = std::move(s.output);
    s.output = Image();
    return err;
}

PF_Err Instance::Render(Image* output)
{
    Impl& s = *impl_;
    if (s.app == HostApp::Premiere)
        return PremiereRender(output);

    // Pre-render, smart render and disposal always run together; the GPU path is asked for when
    // device setup has succeeded.
    PreRenderResult pre;
    PF_Err err = PreRender(&pre);
    Image world;
    if (!err)
        err = SmartRender(&world, s.gpuData != nullptr);
    DisposePreRender();
    if (err || !output)
        return err;

    // The result rectangle may be smaller than the layer: the rest is empty.
    int w = s.haveInputLayer ? s.inputLayer.width() : 0;
    int h = s.haveInputLayer ? s.inputLayer.height() : 0;
    const PF_LayerDef& d = world.def();
    // A result covering the whole layer at origin 0 is returned as is.
    if (d.origin_x == 0 && d.origin_y == 0 && world.width() == w && world.height() == h) {
        *output = std::move(world);
        return PF_Err_NONE;
    }
    Image full(s.RenderFormat(), w, h);
    std::size_t bytes = StorageBytes(full.format());
    // Otherwise the result is pasted at its origin into a zeroed layer-sized image, and pixels
    // outside it are dropped. A rect from x 10 to 20 fills columns 10 to 19.
    for (int y = 0; y < world.height(); ++y) {
        int ty = y + d.origin_y;
        if (ty < 0 || ty >= h)
            continue;
        for (int x = 0; x < world.width(); ++x) {
            int tx = x + d.origin_x;
            if (tx >= 0 && tx < w)
                std::memcpy(full.Row(ty) + tx * bytes, world.Row(y) + x * bytes, bytes);
        }
    }
    *output = std::move(full);
    return PF_Err_NONE;
}

} // namespace prismatte::host

namespace prismatte::host {

void Instance::SetGpuDevice(GpuDevice* device, PF_GPU_Framework framework)
{
    // The device is not owned.
    impl_->gpuDevice = device;
    impl_->gpuFramework = framework;
}

PF_Err Instance::GpuDeviceSetup()
{
    Impl& s = *impl_;
    PF_GPUDeviceSetupInput input{s.gpuFramework, 0};
    PF_GPUDeviceSetupOutput output{};
    PF_GPUDeviceSetupExtra extra{&input, &output};
    PF_Err err = s.Send(PF_Cmd_GPU_DEVICE_SETUP, nullptr, nullptr, &extra);
    // The device data is kept only on success.
    if (!err)
        s.gpuData = output.gpu_data;
    return err;
}

PF_Err Instance::GpuDeviceSetdown()
{
    Impl& s = *impl_;
    PF_GPUDeviceSetdownInput input{const_cast<void*>(s.gpuData), s.gpuFramework, 0};
    PF_GPUDeviceSetdownExtra extra{&input};
    // Cleared before the send, whatever the send returns.
    s.gpuData = nullptr;
    return s.Send(PF_Cmd_GPU_DEVICE_SETDOWN, nullptr, nullptr, &extra);
}

const void* Instance::GpuData() const { return impl_->gpuData; }

} // namespace prismatte::host
