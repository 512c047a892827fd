#include "effect/render_worlds.h"

#include "cpu/render_cpu.h"
#include "cpu/scratch_cache.h"
#include "cpu/shade_fast.h"
#include "cpu/source_rows.h"
#include "hostapi/suite_scope.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace prismatte {
namespace {

constexpr float kInv255 = 1.0f / 255.0f;
constexpr float kInv32768 = 1.0f / 32768.0f;

// v * scale + 0.5, truncated after limiting to the maximum; negative and NaN
// values store 0.
template <typename T>
T Quantize(float v, float scale, float maximum)
{
    float q = v * scale + 0.5f;
    if (!(q >= 0.0f))
        return 0;
    return static_cast<T>(std::min(q, maximum));
}

float StraightInverse(float alpha) { return alpha > 0.000001f ? 1.0f / alpha : 0.0f; }

float4 ToFloat(const PF_Pixel& p)
{
    return {p.blue * kInv255, p.green * kInv255, p.red * kInv255, p.alpha * kInv255};
}
float4 ToFloat(const PF_Pixel16& p)
{
    return {p.blue * kInv32768, p.green * kInv32768, p.red * kInv32768, p.alpha * kInv32768};
}
float4 ToFloat(const PF_PixelFloat& p) { return {p.blue, p.green, p.red, p.alpha}; }
float4 ToFloat(const PrPixel8& p)
{
    float a = p.alpha * kInv255;
    float k = a * kInv255;
    return {p.blue * k, p.green * k, p.red * k, a};
}
float4 ToFloat(const PrPixelF& p) { return {p.blue * p.alpha, p.green * p.alpha, p.red * p.alpha, p.alpha}; }

void FromFloat(const float4& v, PF_Pixel& p)
{
    p.alpha = Quantize<A_u_char>(v.w, 255.0f, 255.0f);
    p.red = Quantize<A_u_char>(v.z, 255.0f, 255.0f);
    p.green = Quantize<A_u_char>(v.y, 255.0f, 255.0f);
    p.blue = Quantize<A_u_char>(v.x, 255.0f, 255.0f);
}
void FromFloat(const float4& v, PF_Pixel16& p)
{
    p.alpha = Quantize<A_u_short>(v.w, 32768.0f, 32768.0f);
    p.red = Quantize<A_u_short>(v.z, 32768.0f, 32768.0f);
    p.green = Quantize<A_u_short>(v.y, 32768.0f, 32768.0f);
    p.blue = Quantize<A_u_short>(v.x, 32768.0f, 32768.0f);
}
void FromFloat(const float4& v, PF_PixelFloat& p)
{
    p.alpha = v.w;
    p.red = v.z;
    p.green = v.y;
    p.blue = v.x;
}
void FromFloat(const float4& v, PrPixel8& p)
{
    float inv = StraightInverse(v.w);
    p.blue = Quantize<A_u_char>(v.x * inv, 255.0f, 255.0f);
    p.green = Quantize<A_u_char>(v.y * inv, 255.0f, 255.0f);
    p.red = Quantize<A_u_char>(v.z * inv, 255.0f, 255.0f);
    p.alpha = Quantize<A_u_char>(v.w, 255.0f, 255.0f);
}
void FromFloat(const float4& v, PrPixelF& p)
{
    float inv = StraightInverse(v.w);
    p.blue = v.x * inv;
    p.green = v.y * inv;
    p.red = v.z * inv;
    p.alpha = v.w;
}

// A run of pixels to and from float. 8-bit ARGB, the format most frames come
// in, goes four pixels at a time through the same products and the same
// rounding as the pixel functions above.
template <typename Pixel>
void ToFloatPixels(const Pixel* in, float4* out, int count)
{
    for (int i = 0; i < count; ++i)
        out[i] = ToFloat(in[i]);
}

template <typename Pixel>
void FromFloatPixels(const float4* in, Pixel* out, int count)
{
    for (int i = 0; i < count; ++i)
        FromFloat(in[i], out[i]);
}

#if defined(__SSE2__)
template <>
void ToFloatPixels(const PF_Pixel* in, float4* out, int count)
{
    const __m128 scale = _mm_set1_ps(kInv255);
    const __m128i zero = _mm_setzero_si128();
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i lo = _mm_unpacklo_epi8(bytes, zero), hi = _mm_unpackhi_epi8(bytes, zero);
        const __m128i argb[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero),
                                 _mm_unpacklo_epi16(hi, zero), _mm_unpackhi_epi16(hi, zero)};
        for (int k = 0; k < 4; ++k) {
            const __m128 v = _mm_mul_ps(_mm_cvtepi32_ps(argb[k]), scale);
            _mm_storeu_ps(&out[i + k].x, _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)));
        }
    }
    for (; i < count; ++i)
        out[i] = ToFloat(in[i]);
}

template <>
void FromFloatPixels(const float4* in, PF_Pixel* out, int count)
{
    const __m128 scale = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f), zero = _mm_setzero_ps();
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        __m128i argb[4];
        for (int k = 0; k < 4; ++k) {
            __m128 q = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(&in[i + k].x), scale), half);
            // maxps gives its second operand for a NaN: NaN stores 0, as Quantize does.
            q = _mm_min_ps(_mm_max_ps(q, zero), scale);
            argb[k] = _mm_cvttps_epi32(_mm_shuffle_ps(q, q, _MM_SHUFFLE(0, 1, 2, 3)));
        }
        const __m128i bytes =
            _mm_packus_epi16(_mm_packs_epi32(argb[0], argb[1]), _mm_packs_epi32(argb[2], argb[3]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
    }
    for (; i < count; ++i)
        FromFloat(in[i], out[i]);
}
#endif

template <typename Pixel>
Pixel* HostRow(const PixelRows& rows, int row)
{
    return reinterpret_cast<Pixel*>(static_cast<char*>(rows.data) + static_cast<std::ptrdiff_t>(row) * rows.rowbytes);
}

std::size_t PixelCount(const PF_LayerDef& layer)
{
    if (layer.width <= 0 || layer.height <= 0)
        return 0;
    return static_cast<std::size_t>(layer.width) * static_cast<std::size_t>(layer.height);
}

bool HasPixels(const PF_LayerDef* layer) { return layer && PixelCount(*layer) > 0; }

std::size_t WindowPixels(const PF_LRect& r)
{
    if (r.right <= r.left || r.bottom <= r.top)
        return 0;
    return static_cast<std::size_t>(r.right - r.left) * static_cast<std::size_t>(r.bottom - r.top);
}

// Packs the width x height block at (x, y) of a buffer with the given pitch to
// its start, pitch = width. Each row moves toward the front and never over a
// row not yet moved, so one forward sweep is safe.
void CropInPlace(float4* pixels, int pitch, int x, int y, int width, int height)
{
    for (int row = 0; row < height; ++row)
        std::memmove(pixels + static_cast<std::ptrdiff_t>(row) * width,
                     pixels + static_cast<std::ptrdiff_t>(row + y) * pitch + x, sizeof(float4) * width);
}

// A float buffer of one render, lent by the process's scratch cache so that
// a stream of frames touches no fresh page. It is not cleared: each pass
// writes every element before a later pass reads it.
class FloatBuffer {
public:
    // Throws std::bad_alloc.
    void resize(std::size_t count)
    {
        if (count == 0)
            return;
        if (count > SIZE_MAX / sizeof(float4))
            throw std::bad_alloc();
        block_ = ScratchCache::Shared().Acquire(count * sizeof(float4));
        size_ = count;
    }
    float4* data() const { return static_cast<float4*>(block_.data()); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    ScratchBlock block_;
    std::size_t size_ = 0;
};

// The job that turns layer's rows into floats in buffer, sized for them.
// Throws std::bad_alloc.
CpuJob ConversionInto(const PF_LayerDef& layer, FloatBuffer& buffer)
{
    buffer.resize(PixelCount(layer));
    CpuJob conversion{};
    conversion.rows = RowsOf(layer);
    conversion.pixels = buffer.data();
    return conversion;
}

template <typename Pixel>
PF_Err ConvertToFloat(const PF_InData* in_data, PF_OutData* out_data, PF_LayerDef* layer,
                      FloatBuffer& buffer)
{
    CpuJob conversion = ConversionInto(*layer, buffer);
    return ForEachRow(in_data, out_data, layer->height, &conversion, ToFloatRow<Pixel>);
}

const CpuJob& Job(void* job) { return *static_cast<const CpuJob*>(job); }

// Source rows a shaded row can read past its own: the split moves a sample
// up or down by at most amount * anamorphic squeeze (the clean zone and the
// map only shrink it), plus the bilinear neighbour and the rounding of
// positions. Lens distortion can move a sample anywhere: every row.
int SourceReach(const KParams& p, int rows)
{
    const float moved = std::fabs(p.amount) * std::fabs(p.anaY) * std::fabs(p.sy);
    const float reach = moved * 1.01f + 3.0f;
    if (p.distort != 0.0f || !(reach < static_cast<float>(rows)))
        return rows;
    return static_cast<int>(std::ceil(reach));
}

// With edges repeated, a position above the source reads its first rows.
int SourceFloor(const KParams& p)
{
    if (p.repeat == 0 || !(p.minY > -1e9f && p.minY < 1e9f))
        return INT_MIN;
    return static_cast<int>(std::clamp(static_cast<long long>(p.minY) - p.srcOy + 1, static_cast<long long>(INT_MIN),
                                       static_cast<long long>(INT_MAX)));
}

} // namespace

PF_Err HostError(RowStatus status)
{
    switch (status) {
    case kRowDone:
        return PF_Err_NONE;
    case kRowOutOfMemory:
        return PF_Err_OUT_OF_MEMORY;
    default:
        return PF_Err_INTERNAL_STRUCT_DAMAGED;
    }
}

PF_Err HostPassRow(void* pass, A_long, A_long row, A_long)
{
    const HostPass& p = *static_cast<const HostPass*>(pass);
    return HostError(p.fn(p.job, row));
}

PF_Err ForEachRow(const PF_InData* in_data, PF_OutData* out_data, int rows, void* job, RowFn fn)
{
    if (in_data->appl_id == kAppIdPremiere)
        return HostError(RunRowPool(rows, job, fn, std::thread::hardware_concurrency()));

    SuiteScope<PF_Iterate8Suite2> iterate(in_data, out_data, kPFIterate8Suite, kPFIterate8SuiteVersion2);
    if (rows <= 0)
        return PF_Err_NONE;
    HostPass pass{job, fn};
    return iterate->iterate_generic(rows, &pass, HostPassRow);
}

PixelRows RowsOf(const PF_LayerDef& world) { return {world.data, world.rowbytes, world.width}; }

template <typename Pixel>
RowStatus ToFloatRow(void* job, int row)
{
    const CpuJob& c = Job(job);
    const Pixel* in = HostRow<Pixel>(c.rows, row);
    ToFloatPixels(in, c.pixels + static_cast<std::ptrdiff_t>(row) * c.rows.width, c.rows.width);
    return kRowDone;
}

template <typename Pixel>
RowStatus FromFloatRow(void* job, int row)
{
    const CpuJob& c = Job(job);
    FromFloatPixels(c.pixels + static_cast<std::ptrdiff_t>(row) * c.rows.width, HostRow<Pixel>(c.rows, row),
                    c.rows.width);
    return kRowDone;
}

// The row is shaded into a buffer of its own and goes back to the host
// while it is still in cache: the frame takes one pass fewer and needs no
// frame-sized result.
template <typename Pixel>
RowStatus ShadeAndStoreRow(void* job, int row)
{
    const CpuJob& c = Job(job);
    if (c.sourceRows)
        if (RowStatus made = c.sourceRows->ForRow(row))
            return made;
    // 8-bit ARGB comes out of the fast path as it is stored.
    if constexpr (std::is_same_v<Pixel, PF_Pixel>)
        if (c.tables && ShadeRowFastArgb8(c, row, reinterpret_cast<unsigned char*>(HostRow<PF_Pixel>(c.rows, row))))
            return kRowDone;
    const int width = c.params.dstW;
    std::unique_ptr<float4[]> shaded(new (std::nothrow) float4[static_cast<std::size_t>(std::max(width, 1))]);
    if (!shaded)
        return kRowOutOfMemory;
    CpuJob one = c;
    one.dst = shaded.get();
    one.params.dstPitch = 0; // every row lands in the one buffer
    RowStatus status = ShadeRow(&one, row);
    if (status == kRowDone)
        FromFloatPixels(shaded.get(), HostRow<Pixel>(c.rows, row), width);
    return status;
}

PF_LRect GlowWindow(const KParams& p, const PF_LRect& g, const PF_LRect& output)
{
    const bool outputEmpty = !(output.right > output.left && output.bottom > output.top);
    if (outputEmpty || !(p.glow > 0.0f) || p.glowTaps <= 0 || !(g.right > g.left && g.bottom > g.top))
        return output;
    auto reach = [&](A_long room) { return std::clamp<A_long>(room, 0, p.glowTaps); };
    return {output.left - reach(output.left - g.left), output.top - reach(output.top - g.top),
            output.right + reach(g.right - output.right), output.bottom + reach(g.bottom - output.bottom)};
}

// Without a glow and a crop, each result row is final once shaded.
bool RowsGoStraightBack(const KParams& p, const PF_LRect& window, const PF_LRect& outRect, const PF_LayerDef& output)
{
    const bool glow = p.glow > 0.0f;
    return !glow && window.left == outRect.left && window.top == outRect.top &&
           window.right - window.left == output.width && window.bottom - window.top == output.height;
}

template <typename Pixel>
PF_Err RenderCpu(const PF_InData* in_data, PF_OutData* out_data, const FrameInfo& frame,
                 PF_LayerDef* input, PF_LayerDef* map, PF_LayerDef* output)
{
    CpuJob job{};
    job.params = frame.params;
    KParams& p = job.params;

    // An empty map world counts as none: there would be no texel to clamp to.
    if (!HasPixels(map))
        map = nullptr;

    // The passes run over the glow window; the output is the part of it
    // that was asked for.
    const PF_LRect outRect{output->origin_x, output->origin_y, output->origin_x + output->width,
                           output->origin_y + output->height};
    const PF_LRect window = GlowWindow(p, frame.glowRect, outRect);

    const bool straightBack = RowsGoStraightBack(p, window, outRect, *output);
    FloatBuffer source, mapPixels, result, scratch;
    CpuJob sourceConversion{};
    PF_Err err = PF_Err_NONE;
    try {
        // Shaded rows that go straight back make their source rows as they go.
        if (input && straightBack) {
            sourceConversion = ConversionInto(*input, source);
        } else if (input) {
            err = ConvertToFloat<Pixel>(in_data, out_data, input, source);
        }
        if (!err && map)
            err = ConvertToFloat<Pixel>(in_data, out_data, map, mapPixels);
        if (!straightBack)
            result.resize(WindowPixels(window));
        if (p.glow > 0.0f)
            scratch.resize(result.size());
    } catch (const std::bad_alloc&) {
        return PF_Err_OUT_OF_MEMORY;
    }
    if (err)
        return err;

    // Every sample of a missing input reads this transparent texel.
    static const float4 kTransparent{0.0f, 0.0f, 0.0f, 0.0f};
    if (input) {
        p.srcPitch = p.srcW = input->width;
        p.srcH = input->height;
        p.srcOx = input->origin_x;
        p.srcOy = input->origin_y;
    } else {
        p.srcPitch = p.srcW = p.srcH = p.srcOx = p.srcOy = 0;
    }
    const float4* src = source.empty() ? &kTransparent : source.data();

    p.dstPitch = p.dstW = window.right - window.left;
    p.dstH = window.bottom - window.top;
    p.dstOx = window.left;
    p.dstOy = window.top;
    p.tmpPitch = p.dstPitch;

    if (map) {
        p.mapPitch = p.mapW = map->width;
        p.mapH = map->height;
        const PF_LRect& mr = frame.mapRect;
        const PF_LRect& lr = frame.layerRect;
        p.mapScaleX = static_cast<float>(mr.right - mr.left) / static_cast<float>(std::max(lr.right - lr.left, 1));
        p.mapScaleY = static_cast<float>(mr.bottom - mr.top) / static_cast<float>(std::max(lr.bottom - lr.top, 1));
        p.mapOffX = static_cast<float>(mr.left - map->origin_x) - static_cast<float>(lr.left) * p.mapScaleX;
        p.mapOffY = static_cast<float>(mr.top - map->origin_y) - static_cast<float>(lr.top) * p.mapScaleY;
    } else {
        p.mapMode = 0;
    }

    job.src = src;
    job.map = map ? mapPixels.data() : src;
    job.dst = result.data();
    job.tmp = scratch.empty() ? nullptr : scratch.data();

    ShadeTables tables;
    try {
        tables = MakeShadeTables(p);
    } catch (const std::bad_alloc&) {
        return PF_Err_OUT_OF_MEMORY;
    }
    job.tables = &tables;

    if (straightBack) {
        std::unique_ptr<SourceRows> sourceRows;
        if (sourceConversion.pixels) {
            try {
                sourceRows = std::make_unique<SourceRows>(p.srcH, ToFloatRow<Pixel>, &sourceConversion,
                                                          p.dstOy - p.srcOy, SourceReach(p, p.srcH), SourceFloor(p));
            } catch (const std::bad_alloc&) {
                return PF_Err_OUT_OF_MEMORY;
            }
        }
        job.sourceRows = sourceRows.get();
        job.rows = RowsOf(*output);
        return ForEachRow(in_data, out_data, p.dstH, &job, ShadeAndStoreRow<Pixel>);
    }

    err = ForEachRow(in_data, out_data, p.dstH, &job, ShadeRow);
    if (!err && job.tmp) {
        err = ForEachRow(in_data, out_data, p.dstH, &job, GlowRowPass);
        if (!err && job.tmp)
            err = ForEachRow(in_data, out_data, p.dstH, &job, GlowColPass);
    }
    if (!err && (window.left != outRect.left || window.top != outRect.top || p.dstPitch != output->width))
        CropInPlace(result.data(), p.dstPitch, outRect.left - window.left, outRect.top - window.top, output->width,
                    output->height);
    if (!err) {
        job.rows = RowsOf(*output);
        job.pixels = result.data();
        err = ForEachRow(in_data, out_data, output->height, &job, FromFloatRow<Pixel>);
    }
    return err;
}

#define PRISMATTE_INSTANTIATE(Pixel)                                                              \
    template PF_Err RenderCpu<Pixel>(const PF_InData*, PF_OutData*, const FrameInfo&, PF_LayerDef*, \
                                     PF_LayerDef*, PF_LayerDef*);                                 \
    template RowStatus ToFloatRow<Pixel>(void*, int);                                             \
    template RowStatus FromFloatRow<Pixel>(void*, int);                                           \
    template RowStatus ShadeAndStoreRow<Pixel>(void*, int);

PRISMATTE_INSTANTIATE(PF_Pixel)
PRISMATTE_INSTANTIATE(PF_Pixel16)
PRISMATTE_INSTANTIATE(PF_PixelFloat)
PRISMATTE_INSTANTIATE(PrPixel8)
PRISMATTE_INSTANTIATE(PrPixelF)

} // namespace prismatte
