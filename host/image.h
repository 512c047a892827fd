// Images and pixel formats of our embedding host: the host-owned buffers it
// hands the effect as worlds and frames, and the one place where pixels enter
// and leave the host's formats.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "host/frame_memory.h"
#include "hostapi/effect_api.h"

namespace prismatte::host {

// Bytes per pixel of the five formats the effect renders; 0 for any other.
std::size_t PixelBytes(PF_PixelFormat format);
bool IsPremiereFormat(PF_PixelFormat format); // 'bgra' or 'BGra'

// A host-owned pixel buffer and the PF_LayerDef that describes it. Copies are
// deep. Any format code may be stored (an unlisted one is 4 bytes per pixel),
// so tests can hand the effect a world it does not support.
class Image {
public:
    Image() = default;
    Image(PF_PixelFormat format, int width, int height, int padPixels = 0);
    // The same for a caller that writes every byte of every row, padding
    // included: the memory may hold an earlier frame's bytes.
    static Image Unfilled(PF_PixelFormat format, int width, int height, int padPixels = 0);
    Image(const Image& other);
    Image& operator=(const Image& other);
    Image(Image&& other) noexcept;
    Image& operator=(Image&& other) noexcept;

    PF_PixelFormat format() const { return format_; }
    int width() const { return def_.width; }
    int height() const { return def_.height; }
    bool empty() const { return def_.width <= 0 || def_.height <= 0; }

    PF_LayerDef& def() { return def_; }
    const PF_LayerDef& def() const { return def_; }

    unsigned char* Row(int y) { return bytes_.data() + static_cast<std::ptrdiff_t>(y) * def_.rowbytes; }
    const unsigned char* Row(int y) const
    {
        return bytes_.data() + static_cast<std::ptrdiff_t>(y) * def_.rowbytes;
    }
    template <typename Pixel>
    Pixel& At(int x, int y) { return reinterpret_cast<Pixel*>(Row(y))[x]; }
    template <typename Pixel>
    const Pixel& At(int x, int y) const { return reinterpret_cast<const Pixel*>(Row(y))[x]; }

private:
    PF_PixelFormat format_ = PF_PixelFormat_INVALID;
    void Allocate(PF_PixelFormat format, int width, int height, int padPixels, bool clear);
    friend Image Unpadded(Image&& image);

    FrameVector<unsigned char> bytes_;
    PF_LayerDef def_{};
};

// Zero pixels in rows whose padding holds fill, cleared on the host's row
// pool: a frame cleared on one thread is a stretch of every render that the
// other cores sit out.
Image BlankImage(PF_PixelFormat format, int width, int height, int padPixels, unsigned char fill);

// The one place where pixels enter and leave the host's formats. rgba holds
// width * height pixels of four floats (red, green, blue, alpha, 0..1 for the
// integer formats). The After Effects formats store premultiplied colour and
// Premiere's store straight colour; `premultiplied` says which the floats are,
// and the conversion happens here exactly once. Rows are spread over the
// host's row pool.
// With padPixels, rows are that many pixels wider (the padding cleared).
Image ImageFromRgba(PF_PixelFormat format, int width, int height, const float* rgba, bool premultiplied,
                    int padPixels = 0);
std::vector<float> ImageToRgba(const Image& image, bool premultiplied);
// The same into rgba, which holds width * height * 4 floats.
void ImageToRgba(const Image& image, bool premultiplied, float* rgba);

// 8-bit RGBA (red, green, blue, alpha bytes; rows rowBytes apart) into one of
// the 8-bit formats and back, with exactly the bytes the float conversions give
// for value / 255 (rounded to nearest on the way out), by table and without a
// float frame between.
// A value of 0..1 as a byte: clamped, rounded to nearest.
unsigned char ToByte(float v);
bool IsByteFormat(PF_PixelFormat format);
Image ImageFromRgba8(PF_PixelFormat format, int width, int height, const unsigned char* rgba, std::size_t rowBytes,
                     bool premultiplied, int padPixels = 0);
void ImageToRgba8(const Image& image, bool premultiplied, unsigned char* rgba, std::size_t rowBytes);

// The same picture in another format (through float, colour preserved).
Image ConvertImage(const Image& image, PF_PixelFormat format);

// The size of a layer of fullSize pixels at a downsample ratio (rounded up).
int DownsampledSize(int fullSize, PF_RationalScale ratio);

// The same pixels in rows padPixels wider, the padding bytes set to fill, as
// the host hands worlds over; PaddingHolds tells whether they still are.
// Unpadded gives the pixels back in rows of exactly the width.
Image Padded(const Image& image, int padPixels, unsigned char fill);
bool PaddingHolds(const Image& image, unsigned char fill);
Image Unpadded(const Image& image);
// The same, moving the rows up where they lie instead of copying them.
Image Unpadded(Image&& image);

// Bytes per stored pixel: PixelBytes, or 4 for a format the effect does not render.
std::size_t StorageBytes(PF_PixelFormat format);

// The layer as the host hands it at a lower resolution, in format: each pixel
// the mean of the full-resolution pixels under it, in premultiplied colour.
Image Downsample(const Image& full, PF_RationalScale rx, PF_RationalScale ry, PF_PixelFormat format);

} // namespace prismatte::host
