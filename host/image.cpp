/*
 * Holds frames as byte buffers described by a PF_LayerDef whose data pointer always points into
 * the image's own storage, and converts them to and from premultiplied float RGBA or 8-bit RGBA.
 * Float conversions go pixel by pixel through ReadPixel and WritePixel; the 8-bit ones use lookup
 * tables built once from those same two functions, so both paths give the same bytes. Each
 * conversion packs its arguments into a small job struct and hands a per-row function with the row
 * count to IterateOnPool, which gets a count of zero when the image has no pixels. Padding
 * helpers, format conversion and a box-filter downsample are built on top of these.
 */
#include "host/image.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "host/iterate_pool.h"

namespace prismatte::host {

unsigned char ToByte(float v) { return static_cast<unsigned char>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); }

// Bytes per pixel of the formats the conversions understand; 0 marks any other format, which
// callers take as "store but don't convert".
std::size_t PixelBytes(PF_PixelFormat format)
{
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


// Unknown formats are still stored at 4 bytes per pixel, so rows and padding can be sized for any
// format.
std::size_t StorageBytes(PF_PixelFormat format)
{
    std::size_t n = PixelBytes(format);
    return n ? n : 4;
}

Image::Image(PF_PixelFormat format, int width, int height, int padPixels)
{
    Allocate(format, width, height, padPixels, true);
}

Image Image::Unfilled(PF_PixelFormat format, int width, int height, int padPixels)
{
    Image image;
    // Rows without pixels are never visited, so their padding is cleared here.
    image.Allocate(format, width, height, padPixels, width <= 0);
    return image;
}

// Negative sizes and padding are clamped to 0; each row holds width + padPixels pixels, e.g.
// ARGB128 at width 10 with 2 padding pixels gives 12 * 16 = 192 row bytes. An empty buffer leaves
// data null, and the extent hint covers the whole frame.
void Image::Allocate(PF_PixelFormat format, int width, int height, int padPixels, bool clear)
{
    format_ = format;
    width = std::max(width, 0);
    height = std::max(height, 0);
    padPixels = std::max(padPixels, 0);
    std::size_t rowbytes = static_cast<std::size_t>(width + padPixels) * StorageBytes(format);
    // Frame memory comes zeroed, or as it was for a caller that overwrites it:
    // clearing it here would only touch it twice.
    decltype(bytes_)(rowbytes * static_cast<std::size_t>(height), FrameAllocator<unsigned char>(clear)).swap(bytes_);
    def_.data = bytes_.empty() ? nullptr : bytes_.data();
    def_.rowbytes = static_cast<A_long>(rowbytes);
    def_.width = width;
    def_.height = height;
    def_.extent_hint = {0, 0, width, height};
    def_.pix_aspect_ratio = {1, 1};
}

// The copied def_ still points at the other image's buffer, so data is pointed back at this
// image's own copy.
Image::Image(const Image& other) : format_(other.format_), bytes_(other.bytes_), def_(other.def_)
{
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

// The source is left empty with a zeroed definition, so it no longer refers to the moved buffer.
Image::Image(Image&& other) noexcept
    : format_(other.format_), bytes_(std::move(other.bytes_)), def_(other.def_)
{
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

// Scales and rounds, clamping the result to [0, scale]: NaN and negative values give 0, and 1.0 on
// the 16-bit scale gives min(32768.5, 32768) = 32768.
template <typename T>
T Quantize(float v, float scale)
{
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

// Below an alpha of 1e-6 the factor is 0, so the colour of a fully transparent pixel comes out as
// 0 rather than dividing by zero.
float Unpremultiplier(float alpha) { return alpha > 0.000001f ? 1.0f / alpha : 0.0f; }

// The inverse of ReadPixel: After Effects formats store the premultiplied values as given, while
// Premiere formats are unpremultiplied first. Unknown formats leave the pixel untouched.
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
        return;
    }
}

} // namespace

namespace {

// One conversion between float RGBA and a host format, a row per call.
struct RgbaRows {
    const Image* image;
    Image* out;
    const float* in;
    float* rgba;
    bool premultiplied;
};

// Reads row y of a tightly packed float buffer (width * 4 floats per row), premultiplies it if it
// was straight, and zeroes the row's padding bytes after the pixels.
PF_Err FromRgbaRow(void* refcon, A_long, A_long y, A_long)
{
    const RgbaRows& c = *static_cast<const RgbaRows*>(refcon);
    const int width = c.out->width();
    unsigned char* row = c.out->Row(y);
    for (int x = 0; x < width; ++x) {
        const float* in = c.in + (static_cast<std::size_t>(y) * width + x) * 4;
        float v[4] = {in[0], in[1], in[2], in[3]};
        if (!c.premultiplied)
            v[0] *= v[3], v[1] *= v[3], v[2] *= v[3];
        WritePixel(c.out->format(), row, x, v);
    }
    const std::size_t used = static_cast<std::size_t>(width) * StorageBytes(c.out->format());
    std::memset(row + used, 0, static_cast<std::size_t>(c.out->def().rowbytes) - used);
    return PF_Err_NONE;
}

// Writes row y of the image into the packed float buffer, unpremultiplying when straight values
// were asked for; the image's padding is not read.
PF_Err ToRgbaRow(void* refcon, A_long, A_long y, A_long)
{
    const RgbaRows& c = *static_cast<const RgbaRows*>(refcon);
    const int width = c.image->width();
    const unsigned char* row = c.image->Row(y);
    for (int x = 0; x < width; ++x) {
        float* v = c.rgba + (static_cast<std::size_t>(y) * width + x) * 4;
        ReadPixel(c.image->format(), row, x, v);
        if (!c.premultiplied) {
            float k = Unpremultiplier(v[3]);
            v[0] *= k, v[1] *= k, v[2] *= k;
        }
    }
    return PF_Err_NONE;
}

} // namespace

namespace {

struct BlankRows {
    Image* image;
    unsigned char fill;
};

// Zeroes the pixel bytes and sets every padding byte of row y to fill.
PF_Err BlankRow(void* refcon, A_long, A_long y, A_long)
{
    const BlankRows& c = *static_cast<const BlankRows*>(refcon);
    const std::size_t used = static_cast<std::size_t>(c.image->width()) * StorageBytes(c.image->format());
    std::memset(c.image->Row(y), 0, used);
    std::memset(c.image->Row(y) + used, c.fill, static_cast<std::size_t>(c.image->def().rowbytes) - used);
    return PF_Err_NONE;
}

} // namespace

// A row size of 0 (no pixels and no padding) sends no rows to the pool.
Image BlankImage(PF_PixelFormat format, int width, int height, int padPixels, unsigned char fill)
{
    Image image = Image::Unfilled(format, width, height, padPixels);
    BlankRows job{&image, fill};
    IterateOnPool(image.def().rowbytes > 0 ? image.height() : 0, &job, BlankRow);
    return image;
}

// rgba must hold width * height * 4 floats, row after row without gaps.
Image ImageFromRgba(PF_PixelFormat format, int width, int height, const float* rgba, bool premultiplied,
                    int padPixels)
{
    // A format the effect does not render is stored but never written: cleared.
    Image image = PixelBytes(format) ? Image::Unfilled(format, width, height, padPixels)
                                     : Image(format, width, height, padPixels);
    RgbaRows job{nullptr, &image, rgba, nullptr, premultiplied};
    IterateOnPool(image.width() > 0 ? image.height() : 0, &job, FromRgbaRow);
    return image;
}

// rgba must have room for width * height * 4 floats.
void ImageToRgba(const Image& image, bool premultiplied, float* rgba)
{
    RgbaRows job{&image, nullptr, nullptr, rgba, premultiplied};
    IterateOnPool(image.width() > 0 ? image.height() : 0, &job, ToRgbaRow);
}

std::vector<float> ImageToRgba(const Image& image, bool premultiplied)
{
    std::vector<float> out(static_cast<std::size_t>(image.width()) * image.height() * 4);
    ImageToRgba(image, premultiplied, out.data());
    return out;
}

namespace {

// What the float conversions make of 8-bit values, by table: entry a * 256 + c
// for a colour channel c under alpha a, alpha[a] for alpha itself. The tables
// are filled by the same ReadPixel and WritePixel the float path uses, so the
// bytes are the same as through a float frame.
struct ByteTables {
    unsigned char colour[256 * 256];
    unsigned char alpha[256];
    // Opaque pixels keep their values: a row without transparency is only
    // reordered (true for the straight and premultiplied tables alike, but
    // taken from the tables rather than assumed).
    bool opaqueKeeps = false;
};

// Checks that alpha 255 maps to 255 and every colour under alpha 255 maps to itself; only then may
// opaque rows skip the tables.
void NoteOpaque(ByteTables& t)
{
    t.opaqueKeeps = t.alpha[255] == 255;
    for (int c = 0; c < 256; ++c)
        t.opaqueKeeps = t.opaqueKeeps && t.colour[255 * 256 + c] == c;
}

// 8-bit RGBA into the format, as ImageFromRgba makes of value / 255.
ByteTables MakeInTables(PF_PixelFormat format, bool premultiplied)
{
    ByteTables t;
    unsigned char pixel[4];
    for (int a = 0; a < 256; ++a)
        for (int c = 0; c < 256; ++c) {
            float v[4] = {c / 255.0f, c / 255.0f, c / 255.0f, a / 255.0f};
            if (!premultiplied)
                v[0] *= v[3], v[1] *= v[3], v[2] *= v[3];
            WritePixel(format, pixel, 0, v);
            const auto& p = *reinterpret_cast<const PF_Pixel*>(pixel);
            const auto& q = *reinterpret_cast<const PrPixel8*>(pixel);
            // Both pixel types are read from the same four bytes, and only the view that matches
            // the format is used; red stands for all three colour channels, which get the same
            // mapping.
            t.colour[a * 256 + c] = format == PF_PixelFormat_ARGB32 ? p.red : q.red;
            t.alpha[a] = format == PF_PixelFormat_ARGB32 ? p.alpha : q.alpha;
        }
    NoteOpaque(t);
    return t;
}

// The format back into 8-bit RGBA, as ImageToRgba's floats rounded to nearest.
ByteTables MakeOutTables(PF_PixelFormat format, bool premultiplied)
{
    ByteTables t;
    unsigned char pixel[4];
    for (int a = 0; a < 256; ++a)
        for (int c = 0; c < 256; ++c) {
            if (format == PF_PixelFormat_ARGB32)
                *reinterpret_cast<PF_Pixel*>(pixel) = PF_Pixel{static_cast<A_u_char>(a), static_cast<A_u_char>(c),
                                                               static_cast<A_u_char>(c), static_cast<A_u_char>(c)};
            else
                *reinterpret_cast<PrPixel8*>(pixel) = PrPixel8{static_cast<A_u_char>(c), static_cast<A_u_char>(c),
                                                               static_cast<A_u_char>(c), static_cast<A_u_char>(a)};
            float v[4];
            ReadPixel(format, pixel, 0, v);
            if (!premultiplied) {
                const float k = Unpremultiplier(v[3]);
                v[0] *= k, v[1] *= k, v[2] *= k;
            }
            t.colour[a * 256 + c] = ToByte(v[0]);
            t.alpha[a] = ToByte(v[3]);
        }
    NoteOpaque(t);
    return t;
}

// The eight tables sit in function-local statics, so they are all built during the first call from
// any thread and shared afterwards. Any format other than ARGB32 gets the BGRA tables.
const ByteTables& Tables(PF_PixelFormat format, bool premultiplied, bool in)
{
    // Built on first use, once per process.
    static const ByteTables argbIn[2] = {MakeInTables(PF_PixelFormat_ARGB32, false),
                                         MakeInTables(PF_PixelFormat_ARGB32, true)};
    static const ByteTables argbOut[2] = {MakeOutTables(PF_PixelFormat_ARGB32, false),
                                          MakeOutTables(PF_PixelFormat_ARGB32, true)};
    static const ByteTables bgraIn[2] = {MakeInTables(PrPixelFormat_BGRA_4444_8u, false),
                                         MakeInTables(PrPixelFormat_BGRA_4444_8u, true)};
    static const ByteTables bgraOut[2] = {MakeOutTables(PrPixelFormat_BGRA_4444_8u, false),
                                          MakeOutTables(PrPixelFormat_BGRA_4444_8u, true)};
    const bool argb = format == PF_PixelFormat_ARGB32;
    return (in ? (argb ? argbIn : bgraIn) : (argb ? argbOut : bgraOut))[premultiplied ? 1 : 0];
}

// One conversion between 8-bit RGBA and an 8-bit format: from rgba into
// image, or from source into out.
struct ByteRows {
    const ByteTables* tables;
    Image* image;
    const unsigned char* rgba;
    const Image* source;
    unsigned char* out;
    std::size_t rowBytes;
};

// RGBA bytes read as a little-endian word, R in the low byte, to the host's
// byte order and back: ARGB is the word turned by a byte, BGRA has red and
// blue swapped.
template <typename Pixel>
std::uint32_t ToHostOrder(std::uint32_t v)
{
    if constexpr (std::is_same_v<Pixel, PF_Pixel>)
        return (v << 8) | (v >> 24);
    else
        return (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
}

template <typename Pixel>
std::uint32_t FromHostOrder(std::uint32_t v)
{
    // Rotating right undoes the ARGB rotation; the BGRA red/blue swap is its own inverse.
    if constexpr (std::is_same_v<Pixel, PF_Pixel>)
        return (v >> 8) | (v << 24);
    else
        return ToHostOrder<Pixel>(v);
}

// A row of opaque pixels through one of the tables is only reordered.
template <typename Pixel, bool kToHost>
bool ReorderOpaqueRow(const ByteTables& t, const unsigned char* from, int alphaAt, unsigned char* to, int width)
{
    if (!t.opaqueKeeps)
        return false;
    // ANDing every alpha byte leaves 255 only if each one is 255, so one pass over the row decides
    // it.
    unsigned char all = 255;
    for (int x = 0; x < width; ++x)
        all &= from[4 * x + alphaAt];
    if (all != 255)
        return false;
    for (int x = 0; x < width; ++x) {
        std::uint32_t v;
        std::memcpy(&v, from + 4 * x, 4);
        v = kToHost ? ToHostOrder<Pixel>(v) : FromHostOrder<Pixel>(v);
        std::memcpy(to + 4 * x, &v, 4);
    }
    return true;
}

template <typename Pixel>
PF_Err FromRgba8Row(void* refcon, A_long, A_long y, A_long)
{
    const ByteRows& c = *static_cast<const ByteRows*>(refcon);
    const int width = c.image->width();
    // rowBytes is the caller's stride for the RGBA buffer, so its rows may be padded independently
    // of the image.
    const unsigned char* in = c.rgba + static_cast<std::size_t>(y) * c.rowBytes;
    unsigned char* row = c.image->Row(y);
    auto* px = reinterpret_cast<Pixel*>(row);
    const bool reordered = ReorderOpaqueRow<Pixel, true>(*c.tables, in, 3, row, width);
    for (int x = reordered ? width : 0; x < width; ++x, in += 4) {
        const unsigned char* colour = c.tables->colour + in[3] * 256;
        px[x].red = colour[in[0]], px[x].green = colour[in[1]], px[x].blue = colour[in[2]];
        px[x].alpha = c.tables->alpha[in[3]];
    }
    // The image's padding is zeroed whichever path wrote the pixels.
    const std::size_t used = static_cast<std::size_t>(width) * sizeof(Pixel);
    std::memset(row + used, 0, static_cast<std::size_t>(c.image->def().rowbytes) - used);
    return PF_Err_NONE;
}

template <typename Pixel>
PF_Err ToRgba8Row(void* refcon, A_long, A_long y, A_long)
{
    const ByteRows& c = *static_cast<const ByteRows*>(refcon);
    const int width = c.source->width();
    const auto* px = reinterpret_cast<const Pixel*>(c.source->Row(y));
    unsigned char* out = c.out + static_cast<std::size_t>(y) * c.rowBytes;
    // In host order the alpha byte sits first in an ARGB pixel and last in a BGRA pixel.
    const int alphaAt = std::is_same_v<Pixel, PF_Pixel> ? 0 : 3;
    const bool reordered =
        ReorderOpaqueRow<Pixel, false>(*c.tables, reinterpret_cast<const unsigned char*>(px), alphaAt, out, width);
    // Only width * 4 bytes of each output row are written; any bytes after them in the caller's
    // stride keep their contents.
    for (int x = reordered ? width : 0; x < width; ++x, out += 4) {
        const unsigned char* colour = c.tables->colour + px[x].alpha * 256;
        out[0] = colour[px[x].red], out[1] = colour[px[x].green], out[2] = colour[px[x].blue];
        out[3] = c.tables->alpha[px[x].alpha];
    }
    return PF_Err_NONE;
}

} // namespace

bool IsByteFormat(PF_PixelFormat format)
{
    return format == PF_PixelFormat_ARGB32 || format == PrPixelFormat_BGRA_4444_8u;
}

// Picks ARGB32's tables and pixel layout for ARGB32 and the BGRA ones for every other format.
Image ImageFromRgba8(PF_PixelFormat format, int width, int height, const unsigned char* rgba, std::size_t rowBytes,
                     bool premultiplied, int padPixels)
{
    Image image = Image::Unfilled(format, width, height, padPixels);
    ByteRows job{&Tables(format, premultiplied, true), &image, rgba, nullptr, nullptr, rowBytes};
    IterateOnPool(image.width() > 0 ? image.height() : 0, &job,
                  format == PF_PixelFormat_ARGB32 ? FromRgba8Row<PF_Pixel> : FromRgba8Row<PrPixel8>);
    return image;
}

void ImageToRgba8(const Image& image, bool premultiplied, unsigned char* rgba, std::size_t rowBytes)
{
    ByteRows job{&Tables(image.format(), premultiplied, false), nullptr, nullptr, &image, rgba, rowBytes};
    IterateOnPool(image.width() > 0 ? image.height() : 0, &job,
                  image.format() == PF_PixelFormat_ARGB32 ? ToRgba8Row<PF_Pixel> : ToRgba8Row<PrPixel8>);
}

// Returns a copy when the format already matches or the source is in a format the conversions
// don't read. Otherwise the pixels go through premultiplied floats, so a conversion to a Premiere
// format also unpremultiplies the colour.
Image ConvertImage(const Image& image, PF_PixelFormat format)
{
    if (image.format() == format || PixelBytes(image.format()) == 0)
        return image;
    return ImageFromRgba(format, image.width(), image.height(), ImageToRgba(image, true).data(), true);
}

// Copies only the pixel bytes of each row and puts fill into the new padding, keeping origin and
// pixel aspect; a zero stride skips the row loop.
Image Padded(const Image& image, int padPixels, unsigned char fill)
{
    Image out = Image::Unfilled(image.format(), image.width(), image.height(), padPixels);
    const std::size_t row = static_cast<std::size_t>(image.width()) * StorageBytes(image.format());
    const std::size_t stride = static_cast<std::size_t>(out.def().rowbytes);
    for (int y = 0; y < image.height() && stride > 0; ++y) {
        if (row > 0)
            std::memcpy(out.Row(y), image.Row(y), row);
        std::memset(out.Row(y) + row, fill, stride - row);
    }
    out.def().origin_x = image.def().origin_x;
    out.def().origin_y = image.def().origin_y;
    out.def().pix_aspect_ratio = image.def().pix_aspect_ratio;
    return out;
}

// Checks only the bytes after each row's pixels; an image without padding passes trivially.
bool PaddingHolds(const Image& image, unsigned char fill)
{
    const std::size_t row = static_cast<std::size_t>(image.width()) * StorageBytes(image.format());
    const std::size_t stride = static_cast<std::size_t>(image.def().rowbytes);
    for (int y = 0; y < image.height(); ++y)
        for (std::size_t i = row; i < stride; ++i)
            if (image.Row(y)[i] != fill)
                return false;
    return true;
}

// Already tight images are copied as they are; otherwise Padded with no padding copies the pixels
// into packed rows.
Image Unpadded(const Image& image)
{
    if (static_cast<std::size_t>(image.def().rowbytes) ==
        static_cast<std::size_t>(image.width()) * StorageBytes(image.format()))
        return image;
    return Padded(image, 0, 0);
}

// Packs the rows in place inside the image's own buffer rather than allocating a new one, then
// shrinks the buffer to height * row bytes.
Image Unpadded(Image&& image)
{
    const std::size_t row = static_cast<std::size_t>(image.width()) * StorageBytes(image.format());
    const std::size_t stride = static_cast<std::size_t>(image.def().rowbytes);
    if (stride == row)
        return std::move(image);
    // Each row moves toward the front, never over one not yet moved.
    for (int y = 1; y < image.height(); ++y)
        std::memmove(image.bytes_.data() + y * row, image.Row(y), row);
    image.bytes_.resize(row * static_cast<std::size_t>(image.height()));
    image.def_.data = image.bytes_.empty() ? nullptr : image.bytes_.data();
    image.def_.rowbytes = static_cast<A_long>(row);
    return std::move(image);
}

// Rounds the scaled size up, e.g. 1921 at 1/2 gives 961 and 4 at 2/3 gives ceil(8 / 3) = 3. A zero
// denominator or a non-positive numerator keeps the full size, and negative sizes give 0.
int DownsampledSize(int fullSize, PF_RationalScale ratio)
{
    if (ratio.den == 0 || ratio.num <= 0 || fullSize <= 0)
        return std::max(fullSize, 0);
    long long n = static_cast<long long>(fullSize) * ratio.num;
    return static_cast<int>((n + ratio.den - 1) / ratio.den);
}

namespace {

// The full-resolution pixel where downsampled pixel i starts.
int SourceStart(int i, PF_RationalScale r)
{
    // Rounds down: at a ratio of 1/2, pixel 3 starts at full-resolution pixel 6.
    return static_cast<int>(static_cast<long long>(i) * r.den / r.num);
}

} // namespace

Image Downsample(const Image& full, PF_RationalScale rx, PF_RationalScale ry, PF_PixelFormat format)
{
    // A unity or invalid scale only converts the format, so the result keeps the full size.
    bool unity = rx.num == static_cast<A_long>(rx.den) && ry.num == static_cast<A_long>(ry.den);
    if (unity || rx.num <= 0 || ry.num <= 0)
        return ConvertImage(full, format);
    int w = DownsampledSize(full.width(), rx);
    int h = DownsampledSize(full.height(), ry);
    // This path keeps the source's own format rather than the requested one, copying the source
    // pixel at each pixel's start and clamping it to the last row and column.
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
    // A box filter in premultiplied float: each output pixel averages the source pixels from its
    // own start up to the next pixel's start, taking at least one pixel and stopping at the image
    // edge.
    std::vector<float> src = ImageToRgba(full, true);
    std::vector<float> dst(static_cast<std::size_t>(w) * h * 4, 0.0f);
    for (int y = 0; y < h; ++y) {
        int y0 = SourceStart(y, ry);
        int y1 = std::min(full.height(), std::max(y0 + 1, SourceStart(y + 1, ry)));
        for (int x = 0; x < w; ++x) {
            // Example at 2/3 with a full width of 4: pixel 0 averages source column 0, pixel 1
            // averages columns 1 and 2, and pixel 2 averages column 3.
            int x0 = SourceStart(x, rx);
            int x1 = std::min(full.width(), std::max(x0 + 1, SourceStart(x + 1, rx)));
            float sum[4] = {0, 0, 0, 0};
            for (int sy = y0; sy < y1; ++sy)
                for (int sx = x0; sx < x1; ++sx)
                    for (int c = 0; c < 4; ++c)
                        sum[c] += src[(static_cast<std::size_t>(sy) * full.width() + sx) * 4 + c];
            // The count is at least 1, so a box cut short by the image edge still divides safely.
            float n = static_cast<float>(std::max(1, (y1 - y0) * (x1 - x0)));
            for (int c = 0; c < 4; ++c)
                dst[(static_cast<std::size_t>(y) * w + x) * 4 + c] = sum[c] / n;
        }
    }
    return ImageFromRgba(format, w, h, dst.data(), true);
}

} // namespace prismatte::host
