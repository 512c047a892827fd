// Reading image and movie files into Images.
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

#include <fcntl.h>
#include <unistd.h>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include "tools/io/channel_layout.h"
#include "tools/io/file_names.h"
#include "tools/io/image_read.h"
#include "tools/io/pixel_flow.h"

namespace prismatte::tool {

namespace {

using OIIO::TypeDesc;
using host::FrameVector;

// The frames of an input read as a movie.
int SubimageCount(OIIO::ImageInput& in)
{
    // A positive count stated by the reader is used as is; zero or an absent attribute means the
    // frames have to be found by seeking.
    int n = in.spec().get_int_attribute("oiio:subimages", 0);
    if (n > 0)
        return n;
    // Probing starts at 1 because subimage 0 is already open. Each successful seek counts one
    // frame, and the cap stops a reader that accepts any index from looping forever. For example,
    // in a three-frame movie the seeks to 1 and 2 succeed, the seek to 3 fails, and n ends at 3.
    n = 1;
    while (n < 1000000 && in.seek_subimage(n, 0))
        ++n;
    // Seeking back to 0 leaves the input where OpenInput expects it. The failed probe's error is
    // drained so that a later, unrelated call does not report it.
    in.seek_subimage(0, 0);
    (void)in.geterror();
    return n;
}

} // namespace

std::unique_ptr<OIIO::ImageInput> OpenInput(const std::string& path, std::string& error, int subimage, bool* movie,
                                            int* frames)
{
    // The path is checked with stat before any reader sees it, so a missing file, a directory and
    // a device or pipe each get their own message, and only regular files are opened.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = "cannot read " + Quoted(path) + ": " + std::strerror(errno);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        error = "cannot read " + Quoted(path) + ": it is a directory";
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "cannot read " + Quoted(path) + ": not a regular file";
        return nullptr;
    }
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1); // the file's own straight alpha, untouched
    std::string why;
    // OpenImageFile also handles names containing '?', and it fills why with the library's reason
    // when no reader opens the file.
    std::unique_ptr<OIIO::ImageInput> in = OpenImageFile(path, &config, why);
    if (!in) {
        error = "cannot read " + Quoted(path) + (why.empty() ? "" : ": " + why);
        return nullptr;
    }
    // Only a movie is counted; any other file reports one frame, whatever parts it holds.
    const bool isMovie = in->spec().get_int_attribute("oiio:Movie", 0) != 0;
    const int count = isMovie ? SubimageCount(*in) : 1;
    // SeekRenderedPart runs only for a still opened at subimage 0; a nonzero subimage on a still
    // is refused below.
    if (!isMovie && subimage == 0)
        SeekRenderedPart(*in);
    // Both outputs are set before the frame check, so a caller whose frame is refused still learns
    // whether the file is a movie and its frame count.
    if (movie)
        *movie = isMovie;
    if (frames)
        *frames = count;
    // Frame 0 needs no seek because the input opens there. Any other frame must lie in [0, count)
    // of a movie. Messages number frames from 1, so subimage 4 of a three-frame movie reads "frame
    // 5 … the movie has 3 frames".
    if (subimage != 0) {
        if (!isMovie || subimage < 0 || subimage >= count || !in->seek_subimage(subimage, 0)) {
            (void)in->geterror();
            error = "cannot read frame " + std::to_string(subimage + 1) + " of " + Quoted(path) + ": " +
                    (isMovie ? "the movie has " + std::to_string(count) + " frame" + (count == 1 ? "" : "s")
                             : std::string("it is not a movie"));
            return nullptr;
        }
    }
    // The spec is taken after the seek, so every check below applies to the chosen frame.
    const OIIO::ImageSpec& spec = in->spec();
    if (spec.deep) {
        error = "cannot read " + Quoted(path) + ": deep images are not supported";
        return nullptr;
    }
    if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0 || spec.depth > 1) {
        error = "cannot read " + Quoted(path) + ": not a 2D image with channels";
        return nullptr;
    }
    // Both the data window and the display window are checked, because either can exceed the limit
    // while the other stays small, such as a small data window inside a huge frame.
    const OIIO::ROI frame = DisplayWindow(spec);
    for (auto [w, h] : {std::pair<int, int>{spec.width, spec.height}, {frame.width(), frame.height()}})
        if (w > kMaxImageSide || h > kMaxImageSide) {
            error = "cannot read " + Quoted(path) + ": image too large (" + std::to_string(w) + "\u00d7" +
                    std::to_string(h) + "; the limit is " + std::to_string(kMaxImageSide) + "\u00d7" +
                    std::to_string(kMaxImageSide) + ")";
            return nullptr;
        }
    return in;
}

void FillHeader(const OIIO::ImageSpec& spec, const FileLayout& m, Image& image)
{
    const OIIO::ROI frame = DisplayWindow(spec);
    // The Image's size is the display window's size, because the layer covers the whole frame
    // rather than just the stored data.
    image.width = frame.width();
    image.height = frame.height();
    image.hasAlpha = m.alpha >= 0;
    // Colour counts as premultiplied only when there is alpha and the spec does not report it as
    // unassociated.
    image.premultiplied = image.hasAlpha && spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;
    image.sampleType = FromTypeDesc(spec.format);
    image.colorSpace = spec.get_string_attribute("oiio:ColorSpace");
    // These start cleared here and are filled while ReadOpen copies pixels; -1 means no non-finite
    // sample has been found.
    image.nonFinite = 0;
    image.nonFiniteX = image.nonFiniteY = -1;
    image.pixelAspect = spec.get_float_attribute("PixelAspectRatio", 0.0f);
    // Zero stands for an unknown aspect; a NaN fails the > 0 test, and infinity fails isfinite.
    if (!(image.pixelAspect > 0) || !std::isfinite(image.pixelAspect))
        image.pixelAspect = 0;
}

namespace {

// FramesPerSecond as a fraction in lowest terms, 0/0 when the file states
// none that is positive. Readers store it as a rational (GIF: 100 over its
// delay in centiseconds; movies: their stream's rate), some as a number.
void StatedFrameRate(const OIIO::ImageSpec& spec, int& num, int& den)
{
    // Both values are zeroed first, so every early return leaves 0/0.
    num = den = 0;
    const OIIO::ParamValue* p = spec.find_attribute("FramesPerSecond");
    if (!p)
        return;
    long n = 0, d = 0;
    if (p->type() == OIIO::TypeRational) {
        // A rational attribute holds two ints, numerator then denominator.
        const int* r = static_cast<const int*>(p->data());
        n = r[0];
        d = r[1];
    } else if (p->type().basetype == OIIO::TypeDesc::FLOAT || p->type().basetype == OIIO::TypeDesc::DOUBLE) {
        const double v = p->get_float();
        if (!(v > 0) || v > 1e6)
            return;
        // A numeric rate is scaled to thousandths: 29.97 becomes 29970/1000, which the gcd of 10
        // reduces to 2997/100. Attributes of any other type leave n and d at zero.
        d = 1000;
        n = std::lround(v * d);
    }
    // This also rejects a rational with a non-positive part, and a tiny float rate that rounds to
    // 0.
    if (n <= 0 || d <= 0)
        return;
    const long g = std::gcd(n, d);
    num = static_cast<int>(n / g);
    den = static_cast<int>(d / g);
}

} // namespace

std::unique_ptr<OIIO::ImageInput> OpenImageFile(const std::string& path, const OIIO::ImageSpec* config,
                                                std::string& why)
{
    // why is cleared so that it only ever holds a reason from this call.
    why.clear();
    if (path.find('?') == std::string::npos) {
        std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::open(path, config);
        if (!in)
            why = OIIO::geterror();
        return in;
    }
    // OpenImageIO takes what follows a '?' for reader options and refuses
    // the name, so the reader is chosen here (by the extension, else the
    // first that recognises the file) and handed the name as it is.
    std::vector<std::string> formats;
    const std::string ext = Extension(path);
    // The extension's format is tried first, then every reader the library lists, so that format
    // may be tried twice.
    if (ext.size() > 1)
        formats.push_back(OIIO::Strutil::lower(ext.substr(1)));
    for (const std::string& f : OIIO::Strutil::splits(OIIO::get_string_attribute("input_format_list"), ","))
        formats.push_back(f);
    const OIIO::ImageSpec none;
    for (size_t i = 0; i < formats.size(); ++i) {
        std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::create(formats[i]);
        (void)OIIO::geterror();
        // The reader named by the extension opens the file without a content check; every other
        // reader must first recognise the file through valid_file.
        const bool byExtension = i == 0 && ext.size() > 1;
        if (!in || (!byExtension && !in->valid_file(path)))
            continue;
        OIIO::ImageSpec spec;
        if (in->open(path, spec, config ? *config : none))
            return in;
        const std::string message = in->geterror();
        // Only the first failure's message is kept; when there is an extension, it comes from that
        // format's reader.
        if (why.empty())
            why = message;
    }
    if (why.empty())
        why = "no image reader recognises the file";
    return nullptr;
}

bool ReadImageHeader(const std::string& path, Image& header, std::string& error)
{
    // Only the header is read, with no pixels decoded. Clearing rgba and the layout keeps a reused
    // Image from carrying stale pixels or a stale layout.
    std::unique_ptr<OIIO::ImageInput> in = OpenInput(path, error, 0, &header.movie, &header.frames);
    if (!in)
        return false;
    FillHeader(in->spec(), MapChannels(in->spec()), header);
    StatedFrameRate(in->spec(), header.rateNum, header.rateDen);
    header.rgba.clear();
    header.layout.reset();
    return true;
}

bool ReadImageLayout(const std::string& path, Image& header, std::string& error)
{
    std::unique_ptr<OIIO::ImageInput> in = OpenInput(path, error, 0, &header.movie, &header.frames);
    if (!in)
        return false;
    // Unlike ReadImageHeader, this keeps the file's spec, format name and parts in a shared
    // layout, the details a later write needs.
    auto layout = std::make_shared<FileLayout>(MapChannels(in->spec()));
    layout->spec = in->spec();
    layout->format = in->format_name();
    layout->parts = DescribeParts(path, *in);
    FillHeader(in->spec(), *layout, header);
    StatedFrameRate(in->spec(), header.rateNum, header.rateDen);
    header.rgba.clear();
    header.layout = std::move(layout);
    return true;
}

bool ReadOpen(OIIO::ImageInput& input, const std::string& path, const std::string& what, bool movie, int frames,
              Image& image, std::string& error)
{
    OIIO::ImageInput* in = &input;
    const OIIO::ImageSpec& spec = in->spec();
    auto layout = std::make_shared<FileLayout>(MapChannels(spec));
    layout->spec = spec;
    layout->format = in->format_name();
    layout->parts = DescribeParts(path, *in);
    const OIIO::ROI frame = DisplayWindow(spec);
    const OIIO::ROI data(spec.x, spec.x + spec.width, spec.y, spec.y + spec.height);
    // Pass-through applies when the data window reaches outside the frame, or does not meet it at
    // all, or when any channel is not rendered. In that case every channel is read and kept in
    // layout->pixels for the writer.
    bool passThrough = !OIIO::roi_intersection(data, frame).defined() ||
                       OIIO::roi_intersection(data, frame) != data; // pixels outside the frame
    for (int c = 0; c < spec.nchannels && !passThrough; ++c)
        passThrough = !Rendered(*layout, c);
    // Only the channels used are read, unless some travel past the effect.
    int chend = passThrough ? spec.nchannels
                            : std::max(std::max(layout->colour[0], layout->colour[1]),
                                       std::max(layout->colour[2], layout->alpha)) + 1;
    // chend is one past the highest channel used, and an absent alpha of -1 drops out of the max.
    // For example, colour in 0, 1 and 2 with alpha in 5 reads channels 0 through 5.
    const size_t pixels = static_cast<size_t>(spec.width) * spec.height;
    try {
        // A file that is its frame, with colour in the first three channels
        // and alpha, if any, in the fourth: decoded straight into the frame.
        const int* lc = layout->colour;
        // The fast path needs frame 0, a data window equal to the frame, no pass-through, and
        // channels already in RGB(A) order, so that ReadRgbaInPlace can decode without remapping.
        if (in->current_subimage() == 0 && !passThrough && data == frame && lc[0] == 0 && lc[1] == 1 && lc[2] == 2 &&
            (layout->alpha == 3 || layout->alpha < 0)) {
            FillHeader(spec, *layout, image);
            image.movie = movie;
            image.frames = frames;
            std::string why;
            if (!ReadRgbaInPlace(*in, layout->alpha == 3 ? 4 : 3, image, why)) {
                // On failure the pixels are cleared, so no partly decoded image is left behind.
                image.rgba.clear();
                error = "cannot read " + what + (why.empty() ? "" : ": " + why);
                return false;
            }
            image.layout = std::move(layout);
            return true;
        }
        // An allocation failure here or in the assign below is caught by the bad_alloc handler at
        // the end.
        FrameVector<float> src(pixels * static_cast<size_t>(chend));
        if (!in->read_image(in->current_subimage(), 0, 0, chend, TypeDesc::FLOAT, src.data())) {
            std::string why = in->geterror();
            error = "cannot read " + what + (why.empty() ? "" : ": " + why);
            return false;
        }
        FillHeader(spec, *layout, image);
        image.movie = movie;
        image.frames = frames;
        // The layer is the frame: the data window fills its place in it, the
        // rest is transparent, as the file defines it.
        image.rgba.assign(static_cast<size_t>(image.width) * image.height * 4, 0.0f);
        const int* col = layout->colour;
        const int alpha = layout->alpha;
        for (int y = 0; y < spec.height; ++y) {
            // Data rows are shifted into frame rows: with spec.y of 10 and a frame starting at 0,
            // row 0 lands at ly 10. Rows outside the frame are skipped here but stay in src when
            // passing through.
            const int ly = spec.y + y - frame.ybegin;
            if (ly < 0 || ly >= image.height)
                continue;
            for (int x = 0; x < spec.width; ++x) {
                const int lx = spec.x + x - frame.xbegin;
                if (lx < 0 || lx >= image.width)
                    continue;
                const float* s = &src[(static_cast<size_t>(y) * spec.width + x) * static_cast<size_t>(chend)];
                float* d = image.At(lx, ly);
                d[0] = s[col[0]];
                d[1] = s[col[1]];
                d[2] = s[col[2]];
                // Without an alpha channel, each pixel is opaque.
                d[3] = alpha >= 0 ? s[alpha] : 1.0f;
                for (int c = 0; c < 4; ++c)
                    if (!std::isfinite(d[c]) && image.nonFinite++ == 0) {
                        image.nonFiniteX = lx;
                        image.nonFiniteY = ly;
                    }
            }
        }
        // src moves into the layout only for pass-through; otherwise it is freed when this scope
        // ends.
        if (passThrough)
            layout->pixels = std::move(src);
    } catch (const std::bad_alloc&) {
        image.rgba.clear();
        error = "cannot read " + what + ": not enough memory for " + std::to_string(spec.width) + "\u00d7" +
                std::to_string(spec.height) + " pixels";
        return false;
    }
    image.layout = std::move(layout);
    return true;
}

bool ReadImage(const std::string& path, Image& image, std::string& error, int subimage)
{
    bool movie = false;
    int frames = 1;
    std::unique_ptr<OIIO::ImageInput> in = OpenInput(path, error, subimage, &movie, &frames);
    // When opening fails, error is already set and ReadOpen is skipped. Movie frames are named
    // from 1 in messages.
    return in && ReadOpen(*in, path, movie ? "frame " + std::to_string(in->current_subimage() + 1) + " of " + Quoted(path)
                                           : Quoted(path),
                          movie, frames, image, error);
}

} // namespace prismatte::tool
