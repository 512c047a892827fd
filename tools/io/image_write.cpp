// Encoding Images into the bytes of image files, in the input's shape.
#include "tools/io/image_io.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include "tools/io/channel_layout.h"
#include "tools/io/file_names.h"
#include "tools/io/memory_file.h"
#include "tools/io/pixel_flow.h"
#include "tools/io/staged_file.h"

namespace prismatte::tool {

const char* const kSoftware = "prismatte-render 1.3.0";

namespace {

using OIIO::TypeDesc;
using host::FrameVector;

// The sample type written: the input's where the format holds it.
TypeDesc OutputType(const std::string& format, SampleType t)
{
    if (format == "png")
        return t == SampleType::UInt8 ? TypeDesc::UINT8 : TypeDesc::UINT16;
    if (format == "openexr")
        return t == SampleType::Half ? TypeDesc::HALF : TypeDesc::FLOAT;
    if (format == "tiff") {
        switch (t) {
        case SampleType::UInt8: return TypeDesc::UINT8;
        case SampleType::UInt16: return TypeDesc::UINT16;
        case SampleType::Half: return TypeDesc::HALF;
        case SampleType::Float: return TypeDesc::FLOAT;
        }
    }
    return TypeDesc::UINT8;
}

// Formats whose writers do not make a file of the image.
bool WritesNoFile(const std::string& format) { return format == "term" || format == "null"; }

// OpenImageIO 2.4's HEIF writer reads past the end of the scanlines it is
// given (AddressSanitizer shows it); a file from it cannot be trusted.
bool WriterReadsPastItsInput(const std::string& format) { return format == "heif"; }

// Largest side a format can store; the libraries behind some of them end
// the process rather than report a larger one.
int FormatSideLimit(const std::string& format)
{
    if (format == "jpeg")
        return 65500;
    if (format == "webp")
        return 16383;
    if (format == "targa" || format == "gif" || format == "sgi" || format == "iff")
        return 65535;
    if (format == "ico")
        return 256;
    return INT_MAX;
}

// A file of a format whose writer cannot write to memory is written into an
// anonymous memory file instead, read back whole (so a library that ignored
// a failed write is caught), and its bytes taken from there.
bool EncodeThroughMemoryFile(const std::string& path, const std::string& format, const OIIO::ImageSpec& spec,
                             const float* data, OIIO::stride_t xstride, std::vector<unsigned char>& bytes,
                             std::string& error)
{
    MemoryFile file(path);
    if (!file.ok()) {
        error = file.error();
        return false;
    }
    const std::string& name = file.name();
    std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path);
    bool ok = out && out->open(name, spec) && out->write_image(TypeDesc::FLOAT, data, xstride);
    if (out)
        ok = out->close() && ok;
    if (!ok) {
        std::string why = out ? out->geterror() : OIIO::geterror();
        error = "cannot write " + Quoted(path) + (why.empty() ? "" : ": " + why);
        return false;
    }
    std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::create(format);
    OIIO::ImageSpec back;
    std::vector<float> pixels;
    bool complete = in && in->open(name, back) && back.width == spec.width && back.height == spec.height;
    if (complete) {
        pixels.resize(static_cast<size_t>(back.width) * back.height * back.nchannels);
        complete = in->read_image(0, 0, 0, back.nchannels, TypeDesc::FLOAT, pixels.data());
    }
    if (in)
        in->close();
    (void)OIIO::geterror();
    if (!complete) {
        error = "cannot write " + Quoted(path) + ": the " + format + " writer made an incomplete file";
        return false;
    }
    return file.Bytes(bytes, error);
}

bool IsOpaque(const Image& image)
{
    for (size_t p = 3; p < image.rgba.size(); p += 4)
        if (image.rgba[p] != 1.0f)
            return false;
    return true;
}

// Attributes named "format:..." belong to that format's reader and writer.
bool IsFormatPrefix(const std::string& prefix)
{
    static const std::vector<std::string> formats =
        OIIO::Strutil::splits(OIIO::get_string_attribute("format_list"), ",");
    for (const std::string& f : formats)
        if (OIIO::Strutil::iequals(f, prefix))
            return true;
    return OIIO::Strutil::iequals(prefix, "exr") || OIIO::Strutil::iequals(prefix, "tif");
}

// Whether an input attribute is written into the output. Everything the
// file says about itself travels; what only its own format understands
// (compression, "openexr:..." and the like) travels only to that format, and
// the readers' own notes ("oiio:...") stay behind, except the colour space.
bool Carried(const std::string& name, bool sameFormat, bool sameType)
{
    using OIIO::Strutil::iequals;
    if (OIIO::Strutil::istarts_with(name, "oiio:"))
        return iequals(name, "oiio:ColorSpace") || iequals(name, "oiio:Gamma") ||
               (sameFormat && sameType && iequals(name, "oiio:BitsPerSample"));
    if (sameFormat)
        return true;
    if (iequals(name, "compression") || iequals(name, "CompressionQuality") || iequals(name, "planarconfig"))
        return false;
    size_t colon = name.find(':');
    return colon == std::string::npos || !IsFormatPrefix(name.substr(0, colon));
}

} // namespace

bool FileWantsPremultiplied(const std::string& path) { return OutputFormat(path) == "openexr"; }

std::string OutputFormat(const std::string& path)
{
    std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path);
    if (!out) {
        (void)OIIO::geterror(); // keep the thread's error queue clean
        return {};
    }
    return out->format_name();
}

bool CheckOutputFormat(const std::string& path, std::string& error)
{
    const std::string format = OutputFormat(path);
    const std::string ext = Extension(path);
    if (IsMovieOutput(path)) {
        error = "cannot write " + Quoted(path) + ": movie files are not written; write frames (--frames A-B "
                "with an OUTPUT such as out.%04d.exr) and join them with ffmpeg";
        return false;
    }
    if (format.empty() || WritesNoFile(format)) {
        error = "cannot write " + Quoted(path) + ": " +
                (ext.empty() ? std::string("no file extension to choose an image format")
                             : (format.empty() ? "unknown image format '" : "'") + ext +
                                   (format.empty() ? "'" : "' does not write an image file")) +
                " (use .png, .tif, .exr)";
        return false;
    }
    if (WriterReadsPastItsInput(format)) {
        error = "cannot write " + Quoted(path) + ": writing '" + ext +
                "' is not supported, as the image library's writer for it is unsafe (use .png, .tif, .exr)";
        return false;
    }
    return true;
}

Image OutputOf(const Image& input, AlphaMode alpha, int downsample, bool dropParts)
{
    Image out;
    out.hasAlpha = input.hasAlpha;
    out.sampleType = input.sampleType;
    out.layout = input.layout;
    out.alphaMode = alpha;
    out.downsample = downsample;
    out.dropParts = dropParts;
    return out;
}

bool WritesAlpha(const std::string& path, const Image& image)
{
    std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path);
    if (out && !out->supports("alpha"))
        return false; // JPEG: composited over black rather than dropped
    (void)OIIO::geterror();
    switch (image.alphaMode) {
    case AlphaMode::Add: return true;
    case AlphaMode::Drop: return false;
    case AlphaMode::Keep: break;
    }
    return image.hasAlpha || (!image.layout && !IsOpaque(image));
}

bool IsMovieOutput(const std::string& path)
{
    static const char* const kMovies[] = {".mp4", ".mov", ".m4v", ".avi", ".mkv", ".webm", ".mxf",
                                          ".mpg", ".mpeg", ".ogv", ".wmv", ".flv", ".mts", ".m2ts"};
    const std::string ext = Extension(path);
    for (const char* m : kMovies)
        if (OIIO::Strutil::iequals(ext, m))
            return true;
    return false;
}

namespace {

// What EncodeImage writes: the windows, the channels and where their values
// come from, their sample types, and the header of the file.
struct OutputPlan {
    OIIO::ROI frameIn, frameOut, dataOut;
    int fx = 0, fy = 0, n = 1;
    std::vector<OutChannel> chans;
    std::vector<TypeDesc> types;
    OIIO::ImageSpec spec;
};

// The plan needs only the image's size and structure, not its pixels (apart
// from a picture read from no file, whose alpha is written when it is not
// opaque), so a file's form is known before anything renders.
bool PlanOutput(const std::string& path, const Image& image, OutputPlan& plan, std::string& error)
{
    if (!CheckOutputFormat(path, error))
        return false;
    const std::string format = OutputFormat(path);
    std::unique_ptr<OIIO::ImageOutput> probe = OIIO::ImageOutput::create(path);
    if (!probe) {
        error = "cannot write " + Quoted(path) + ": " + OIIO::geterror();
        return false;
    }
    const FileLayout* l = image.layout.get();
    const bool alpha = WritesAlpha(path, image);

    // The windows: the layer is the frame at the render's resolution; the
    // data window keeps its place in it, where the format has windows.
    const int n = plan.n = std::max(1, image.downsample);
    const OIIO::ROI frameIn = plan.frameIn = l ? DisplayWindow(l->spec) : OIIO::ROI(0, image.width, 0, image.height);
    const int fx = plan.fx = FloorDiv(frameIn.xbegin, n), fy = plan.fy = FloorDiv(frameIn.ybegin, n);
    const OIIO::ROI frameOut = plan.frameOut = OIIO::ROI(fx, fx + image.width, fy, fy + image.height);
    OIIO::ROI dataOut = frameOut;
    if (l && probe->supports("displaywindow")) {
        const int rx0 = l->spec.x - frameIn.xbegin, ry0 = l->spec.y - frameIn.ybegin;
        dataOut = OIIO::ROI(fx + FloorDiv(rx0, n), fx + CeilDiv(rx0 + l->spec.width, n), fy + FloorDiv(ry0, n),
                            fy + CeilDiv(ry0 + l->spec.height, n));
    }
    plan.dataOut = dataOut;
    const int limit = FormatSideLimit(format);
    if (std::max(dataOut.width(), frameOut.width()) > limit || std::max(dataOut.height(), frameOut.height()) > limit) {
        error = "cannot write " + Quoted(path) + ": " + std::to_string(dataOut.width()) + "\u00d7" +
                std::to_string(dataOut.height()) + " is larger than " + format + " can store (" +
                std::to_string(limit) + " pixels per side)";
        return false;
    }

    const std::vector<OutChannel>& chans = plan.chans = OutputChannels(image, alpha, probe->supports("nchannels"));
    const int nch = static_cast<int>(chans.size());
    const bool sameFormat = l && l->format == format;
    const bool sameType = l && FromTypeDesc(l->spec.format) == image.sampleType;
    const TypeDesc type = sameFormat && sameType ? l->spec.format : OutputType(format, image.sampleType);
    OIIO::ImageSpec& spec = plan.spec = OIIO::ImageSpec(dataOut.width(), dataOut.height(), nch, type);
    spec.x = dataOut.xbegin;
    spec.y = dataOut.ybegin;
    spec.full_x = frameOut.xbegin;
    spec.full_y = frameOut.ybegin;
    spec.full_width = frameOut.width();
    spec.full_height = frameOut.height();
    spec.channelnames.clear();
    std::vector<TypeDesc>& types = plan.types;
    for (const OutChannel& c : chans) {
        spec.channelnames.push_back(c.name);
        types.push_back(sameFormat && sameType && c.file >= 0 ? l->spec.channelformat(c.file) : type);
        if (c.render == 3)
            spec.alpha_channel = static_cast<int>(spec.channelnames.size()) - 1;
        if (c.name == "Z")
            spec.z_channel = static_cast<int>(spec.channelnames.size()) - 1;
    }
    if (std::any_of(types.begin(), types.end(), [&](TypeDesc t) { return t != types[0]; }))
        spec.channelformats = types;
    if (sameFormat && l->spec.tile_width > 0) {
        spec.tile_width = l->spec.tile_width;
        spec.tile_height = l->spec.tile_height;
        spec.tile_depth = l->spec.tile_depth;
    }
    if (l)
        for (const OIIO::ParamValue& p : l->spec.extra_attribs)
            if (Carried(p.name().string(), sameFormat, sameType))
                spec.attribute(p.name().string(), p.type(), p.data());
    if (!FileWantsPremultiplied(path))
        spec.attribute("oiio:UnassociatedAlpha", 1); // already straight: store as is
    if (format == "openexr" && spec.find_attribute("compression") == nullptr)
        spec.attribute("compression", "zip");
    if (!image.colorSpace.empty()) {
        spec.attribute("oiio:ColorSpace", image.colorSpace);
        // A gamma carried from the input says nothing of another space.
        if (!OIIO::Strutil::istarts_with(image.colorSpace, "gamma"))
            spec.erase_attribute("oiio:Gamma");
    }
    // OpenImageIO 2.4's TIFF writer, writing to memory, makes a file without
    // its image size from an "sRGB" tag; TIFF holds no colour space anyway.
    if (format == "tiff")
        spec.erase_attribute("oiio:ColorSpace");
    if (image.pixelAspect > 0)
        spec.attribute("PixelAspectRatio", static_cast<float>(image.pixelAspect));
    spec.attribute("Software", kSoftware);
    if (!image.commandLine.empty()) {
        // As oiiotool keeps it: one line per program that made the file.
        std::string history = spec.get_string_attribute("Exif:ImageHistory");
        if (!history.empty() && history.back() != '\n')
            history += '\n';
        spec.attribute("Exif:ImageHistory", history + image.commandLine);
    }

    return true;
}

} // namespace

bool OutputForm(const std::string& path, const Image& image, OIIO::ImageSpec& form, std::string& error)
{
    OutputPlan plan;
    if (!PlanOutput(path, image, plan, error))
        return false;
    form = plan.spec;
    return true;
}

bool EncodeImage(const std::string& path, const Image& image, std::vector<unsigned char>& bytes, std::string& error)
{
    bytes.clear();
    OutputPlan plan;
    if (!PlanOutput(path, image, plan, error))
        return false;
    const FileLayout* l = image.layout.get();
    const bool alpha = WritesAlpha(path, image);
    const bool opaque = IsOpaque(image);
    const bool wantPremultiplied = !alpha || FileWantsPremultiplied(path);
    if (image.premultiplied != wantPremultiplied && !opaque) {
        error = "internal: " + Quoted(path) + " needs " + (wantPremultiplied ? "premultiplied" : "straight") +
                " colour";
        return false;
    }
    const std::string format = OutputFormat(path);
    const OIIO::ROI& frameIn = plan.frameIn;
    const OIIO::ROI& dataOut = plan.dataOut;
    const int n = plan.n, fx = plan.fx, fy = plan.fy;
    const std::vector<OutChannel>& chans = plan.chans;
    const std::vector<TypeDesc>& types = plan.types;
    const OIIO::ImageSpec& spec = plan.spec;
    const int nch = static_cast<int>(chans.size());
    std::unique_ptr<OIIO::ImageOutput> probe = OIIO::ImageOutput::create(path);
    if (!probe) {
        error = "cannot write " + Quoted(path) + ": " + OIIO::geterror();
        return false;
    }

    // Rendered pixels inside the frame; outside it (overscan) and in the
    // other channels, the input's own values, nearest at a downsample.
    // Rows [begin, end) of the data window go to d, nch floats a pixel.
    const FrameVector<float>* src = l && !l->pixels.empty() ? &l->pixels : nullptr;
    const size_t rowFloats = static_cast<size_t>(dataOut.width()) * static_cast<size_t>(nch);
    auto fill = [&](int begin, int end, float* d) {
        for (int y = dataOut.ybegin + begin; y < dataOut.ybegin + end; ++y) {
            const int ly = y - fy;
            const int sy = l ? ly * n + frameIn.ybegin - l->spec.y : -1;
            for (int x = dataOut.xbegin; x < dataOut.xend; ++x) {
                const int lx = x - fx;
                const bool inLayer = lx >= 0 && lx < image.width && ly >= 0 && ly < image.height;
                const int sx = l ? lx * n + frameIn.xbegin - l->spec.x : -1;
                const bool inData = src && sx >= 0 && sx < l->spec.width && sy >= 0 && sy < l->spec.height;
                const float* s = inData ? &(*src)[(static_cast<size_t>(sy) * l->spec.width + sx) *
                                                  static_cast<size_t>(l->spec.nchannels)]
                                        : nullptr;
                for (int c = 0; c < nch; ++c, ++d) {
                    const OutChannel& ch = chans[static_cast<size_t>(c)];
                    float v = 0.0f;
                    if (ch.render >= 0 && inLayer)
                        v = image.At(lx, ly)[ch.render];
                    else if (s)
                        v = ch.file >= 0 ? s[ch.file] : (ch.render == 3 ? 1.0f : 0.0f);
                    // Integer files: NaN has no value; it goes out as 0.
                    const TypeDesc t = types[static_cast<size_t>(c)];
                    *d = std::isnan(v) && (t == TypeDesc::UINT8 || t == TypeDesc::UINT16) ? 0.0f : v;
                }
            }
        }
    };
    auto fillOnPool = [&](int begin, int end, float* d) {
        ForRowBands(end - begin,
                    [&](int b, int e) { fill(begin + b, begin + e, d + static_cast<size_t>(b) * rowFloats); });
    };
    // For writers that take the file's samples whole.
    auto wholeFrame = [&] {
        FrameVector<float> data(static_cast<size_t>(dataOut.height()) * rowFloats);
        fillOnPool(0, dataOut.height(), data.data());
        return data;
    };
    // Encodes the image as a file of one part into dst.
    auto encodeOne = [&](std::vector<unsigned char>& dst, std::string& why) {
        // Room for a file as large as its samples: only the pages written count.
        dst.reserve(spec.image_bytes(true) + (size_t{1} << 16));
        if (!probe->supports("ioproxy")) {
            (void)OIIO::geterror();
            return EncodeThroughMemoryFile(path, format, spec, wholeFrame().data(), OIIO::AutoStride, dst, why);
        }
        // Encoded into memory: the library never sees the disk, so no write of
        // its can fail unnoticed. The file's samples are made and handed over a
        // band of rows at a time, whole tile rows for a tiled file.
        OIIO::Filesystem::IOVecOutput proxy(dst);
        std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path, &proxy);
        bool ok = out && out->open(path, spec);
        // Some writers store tiles whatever they are given (IFF).
        const int tileHeight = ok && out->spec().tile_width > 0 ? std::max(1, out->spec().tile_height) : 0;
        const int height = dataOut.height();
        int band = BandRows(rowFloats * sizeof(float), 64);
        if (tileHeight > 0)
            band = (band + tileHeight - 1) / tileHeight * tileHeight;
        band = std::min(band, std::max(height, 1));
        FrameVector<float> rows;
        if (ok)
            rows.resize(static_cast<size_t>(band) * rowFloats);
        for (int y = 0; ok && y < height; y += band) {
            const int end = std::min(height, y + band);
            fillOnPool(y, end, rows.data());
            const int y0 = dataOut.ybegin + y, y1 = dataOut.ybegin + end;
            ok = tileHeight > 0
                     ? out->write_tiles(dataOut.xbegin, dataOut.xend, y0, y1, 0, 1, TypeDesc::FLOAT, rows.data())
                     : out->write_scanlines(y0, y1, 0, TypeDesc::FLOAT, rows.data());
        }
        if (out)
            ok = out->close() && ok;
        if (!ok || dst.empty()) {
            std::string what = out ? out->geterror() : OIIO::geterror();
            why = "cannot write " + Quoted(path) + (what.empty() ? "" : ": " + what);
            return false;
        }
        return true;
    };
    // A multi-part file: the rendered part made alone, then the other parts
    // join it as they are stored.
    if (l && l->parts.count > 1 && !image.dropParts)
        return EncodeParts(path, l->parts, spec, encodeOne, bytes, error);
    return encodeOne(bytes, error);
}

bool WriteImageAtomic(const std::string& path, const Image& image, std::string& error)
{
    std::vector<unsigned char> bytes;
    StagedFile file;
    return EncodeImage(path, image, bytes, error) && file.Stage(path, bytes, error) && file.Commit(error);
}

} // namespace prismatte::tool
