#include "tools/io/image_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <numeric>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include "tools/io/memory_file.h"
#include "tools/io/movie_decoder.h"
#include "tools/io/pixel_flow.h"

namespace prismatte::tool {

const char* const kTempPrefix = ".prismatte-render-";
const char* const kSoftware = "prismatte-render 1.3.0";

namespace {

using OIIO::TypeDesc;
using host::FrameVector;

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

std::string Directory(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Extension(const std::string& path)
{
    std::string base = BaseName(path);
    size_t dot = base.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot);
}

std::string CannotWrite(const std::string& path, int err)
{
    return "cannot write " + Quoted(path) + ": " + std::strerror(err);
}

SampleType FromTypeDesc(TypeDesc t)
{
    switch (t.basetype) {
    case TypeDesc::UINT8:
    case TypeDesc::INT8:
        return SampleType::UInt8;
    case TypeDesc::UINT16:
    case TypeDesc::INT16:
        return SampleType::UInt16;
    case TypeDesc::HALF:
        return SampleType::Half;
    default:
        return SampleType::Float;
    }
}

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

// The mode new files get: what the process's umask leaves of 0666. Read once,
// before any worker thread runs, because reading the umask changes it briefly.
mode_t NewFileMode()
{
    static const mode_t mode = [] {
        mode_t mask = umask(0);
        umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

// Writes all of size bytes at offset (or at the file position when offset
// is negative); errno is set when it fails.
bool WriteAll(int fd, const void* data, size_t size, off_t offset = -1)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = offset < 0 ? write(fd, p, size) : pwrite(fd, p, size, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        if (offset >= 0)
            offset += n;
    }
    return true;
}

// A rename is on disk once its directory is.
void SyncDirectory(const std::string& dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// The temporary files that exist now, for the interrupt handler: a slot is
// claimed (1), filled, then published (2); the handler reads published slots
// only, with nothing but async-signal-safe calls.
constexpr int kTempSlots = 128;
struct TempSlot {
    std::atomic<int> state{0};
    char path[PATH_MAX];
};
TempSlot gTemps[kTempSlots];

// Rewrites in place in progress: a signal then waits for them to end.
std::atomic<int> gInPlace{0};
// Set once, before any write, by --no-clobber.
std::atomic<bool> gNoClobber{false};
std::atomic<int> gPendingSignal{0};

int PublishTemp(const std::string& path)
{
    if (path.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < kTempSlots; ++i) {
        int expected = 0;
        if (gTemps[i].state.compare_exchange_strong(expected, 1)) {
            std::memcpy(gTemps[i].path, path.c_str(), path.size() + 1);
            gTemps[i].state.store(2);
            return i;
        }
    }
    return -1; // more writes at once than slots: that one is not cleaned on interrupt
}

// The interrupt note in two buffers: a new one is written into the buffer
// the handler is not pointed at, then published.
char gNotes[2][4096];
std::atomic<int> gNoteLength[2];
std::atomic<int> gNote{-1};

void RemoveTempsAndReraiseNow(int sig)
{
    for (TempSlot& slot : gTemps)
        if (slot.state.load() == 2)
            unlink(slot.path);
    if (const int note = gNote.load(); note >= 0 && gNoteLength[note].load() > 0)
        WriteAll(STDERR_FILENO, gNotes[note], static_cast<size_t>(gNoteLength[note].load()));
    signal(sig, SIG_DFL);
    raise(sig);
}

extern "C" void RemoveTempsAndReraise(int sig)
{
    if (gInPlace.load() > 0) {
        gPendingSignal.store(sig);
        return;
    }
    RemoveTempsAndReraiseNow(sig);
}

// The file a write to path replaces, following symbolic links; st is filled
// when it exists. A dangling link, a directory or another special file, or
// a file the user could not open for writing is refused.
bool ResolveTarget(const std::string& path, std::string& resolved, bool& exists, struct stat& st,
                   std::string& error)
{
    resolved = path;
    exists = false;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        error = CannotWrite(path, errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        char buf[PATH_MAX];
        if (!realpath(path.c_str(), buf)) {
            error = errno == ENOENT ? "cannot write " + Quoted(path) + ": it is a symbolic link to a file that "
                                                                        "does not exist (not writing through it)"
                                    : CannotWrite(path, errno);
            return false;
        }
        resolved = buf;
        if (stat(resolved.c_str(), &st) != 0) {
            error = CannotWrite(path, errno);
            return false;
        }
    }
    if (S_ISDIR(st.st_mode)) {
        error = "cannot write " + Quoted(path) + ": it is a directory";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "cannot write " + Quoted(path) + ": not a regular file";
        return false;
    }
    // As cp would: only a file the user may open for writing is replaced.
    int fd = open(resolved.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = CannotWrite(path, errno);
        return false;
    }
    close(fd);
    exists = true;
    return true;
}

// The frames of an input read as a movie.
int SubimageCount(OIIO::ImageInput& in)
{
    int n = in.spec().get_int_attribute("oiio:subimages", 0);
    if (n > 0)
        return n;
    n = 1;
    while (n < 1000000 && in.seek_subimage(n, 0))
        ++n;
    in.seek_subimage(0, 0);
    (void)in.geterror();
    return n;
}

// The display window, or the data window where the file states none.
OIIO::ROI DisplayWindow(const OIIO::ImageSpec& spec)
{
    if (spec.full_width > 0 && spec.full_height > 0)
        return OIIO::ROI(spec.full_x, spec.full_x + spec.full_width, spec.full_y, spec.full_y + spec.full_height);
    return OIIO::ROI(spec.x, spec.x + spec.width, spec.y, spec.y + spec.height);
}

// OpenImageIO's opener for a file it reads: regular files only, so a device
// or a pipe never feeds a reader forever. A movie is left at its frame
// subimage (counted from 0); frames is set to its number of frames.
std::unique_ptr<OIIO::ImageInput> OpenInput(const std::string& path, std::string& error, int subimage = 0,
                                            bool* movie = nullptr, int* frames = nullptr)
{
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
    std::unique_ptr<OIIO::ImageInput> in = OpenImageFile(path, &config, why);
    if (!in) {
        error = "cannot read " + Quoted(path) + (why.empty() ? "" : ": " + why);
        return nullptr;
    }
    const bool isMovie = in->spec().get_int_attribute("oiio:Movie", 0) != 0;
    const int count = isMovie ? SubimageCount(*in) : 1;
    if (!isMovie && subimage == 0)
        SeekRenderedPart(*in);
    if (movie)
        *movie = isMovie;
    if (frames)
        *frames = count;
    if (subimage != 0) {
        if (!isMovie || subimage < 0 || subimage >= count || !in->seek_subimage(subimage, 0)) {
            (void)in->geterror();
            error = "cannot read frame " + std::to_string(subimage + 1) + " of " + Quoted(path) + ": " +
                    (isMovie ? "the movie has " + std::to_string(count) + " frame" + (count == 1 ? "" : "s")
                             : std::string("it is not a movie"));
            return nullptr;
        }
    }
    const OIIO::ImageSpec& spec = in->spec();
    if (spec.deep) {
        error = "cannot read " + Quoted(path) + ": deep images are not supported";
        return nullptr;
    }
    if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0 || spec.depth > 1) {
        error = "cannot read " + Quoted(path) + ": not a 2D image with channels";
        return nullptr;
    }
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

bool NamedOneOf(const OIIO::ImageSpec& spec, int c, std::initializer_list<const char*> names)
{
    if (c < 0 || c >= static_cast<int>(spec.channelnames.size()))
        return false;
    for (const char* name : names)
        if (OIIO::Strutil::iequals(spec.channelnames[static_cast<size_t>(c)], name))
            return true;
    return false;
}

// Which file channels become red, green, blue and alpha (-1: none). Names
// decide: an OpenEXR file's Z or any other pass is never alpha or colour.
FileLayout MapChannels(const OIIO::ImageSpec& spec)
{
    const int nch = spec.nchannels;
    FileLayout m;
    int alpha = spec.alpha_channel >= 0 && spec.alpha_channel < nch ? spec.alpha_channel : -1;
    for (int c = 0; c < nch && alpha < 0; ++c)
        if (NamedOneOf(spec, c, {"A", "alpha"}))
            alpha = c;
    // Two channels are grey and alpha in any format that has no names for them.
    if (alpha < 0 && nch == 2 && !NamedOneOf(spec, 1, {"Z", "depth", "Y", "R", "G", "B"}))
        alpha = 1;
    m.alpha = alpha;
    int named[3] = {-1, -1, -1};
    const char* const rgb[3] = {"R", "G", "B"};
    for (int c = 0; c < nch; ++c)
        for (int k = 0; k < 3; ++k)
            if (named[k] < 0 && c != alpha && NamedOneOf(spec, c, {rgb[k]}))
                named[k] = c;
    if (named[0] >= 0 && named[1] >= 0 && named[2] >= 0) {
        for (int k = 0; k < 3; ++k)
            m.colour[k] = named[k];
        return m;
    }
    for (int c = 0; c < nch; ++c)
        if (c != alpha && NamedOneOf(spec, c, {"Y"})) {
            m.colour[0] = m.colour[1] = m.colour[2] = c;
            return m;
        }
    // Unnamed channels: the first three that are not alpha, or the first as grey.
    std::vector<int> others;
    for (int c = 0; c < nch; ++c)
        if (c != alpha && !NamedOneOf(spec, c, {"Z", "depth"}))
            others.push_back(c);
    if (others.size() >= 3) {
        for (int k = 0; k < 3; ++k)
            m.colour[k] = others[static_cast<size_t>(k)];
    } else {
        // Grey; a lone alpha channel is a grey of that alpha.
        int grey = others.empty() ? (alpha >= 0 ? alpha : 0) : others[0];
        m.colour[0] = m.colour[1] = m.colour[2] = grey;
    }
    return m;
}

// Whether a file channel goes through the effect (colour or alpha).
bool Rendered(const FileLayout& m, int c)
{
    return c == m.alpha || c == m.colour[0] || c == m.colour[1] || c == m.colour[2];
}

void FillHeader(const OIIO::ImageSpec& spec, const FileLayout& m, Image& image)
{
    const OIIO::ROI frame = DisplayWindow(spec);
    image.width = frame.width();
    image.height = frame.height();
    image.hasAlpha = m.alpha >= 0;
    image.premultiplied = image.hasAlpha && spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;
    image.sampleType = FromTypeDesc(spec.format);
    image.colorSpace = spec.get_string_attribute("oiio:ColorSpace");
    image.nonFinite = 0;
    image.nonFiniteX = image.nonFiniteY = -1;
    image.pixelAspect = spec.get_float_attribute("PixelAspectRatio", 0.0f);
    if (!(image.pixelAspect > 0) || !std::isfinite(image.pixelAspect))
        image.pixelAspect = 0;
}

// FramesPerSecond as a fraction in lowest terms, 0/0 when the file states
// none that is positive. Readers store it as a rational (GIF: 100 over its
// delay in centiseconds; movies: their stream's rate), some as a number.
void StatedFrameRate(const OIIO::ImageSpec& spec, int& num, int& den)
{
    num = den = 0;
    const OIIO::ParamValue* p = spec.find_attribute("FramesPerSecond");
    if (!p)
        return;
    long n = 0, d = 0;
    if (p->type() == OIIO::TypeRational) {
        const int* r = static_cast<const int*>(p->data());
        n = r[0];
        d = r[1];
    } else if (p->type().basetype == OIIO::TypeDesc::FLOAT || p->type().basetype == OIIO::TypeDesc::DOUBLE) {
        const double v = p->get_float();
        if (!(v > 0) || v > 1e6)
            return;
        d = 1000;
        n = std::lround(v * d);
    }
    if (n <= 0 || d <= 0)
        return;
    const long g = std::gcd(n, d);
    num = static_cast<int>(n / g);
    den = static_cast<int>(d / g);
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

std::mutex gCleanedLock;
std::set<std::string> gCleaned; // directories already rid of stale temporaries

void CleanOnce(const std::string& dir)
{
    {
        std::lock_guard<std::mutex> hold(gCleanedLock);
        if (!gCleaned.insert(dir).second)
            return;
    }
    RemoveStaleTemporaries(dir);
}

} // namespace

std::unique_ptr<OIIO::ImageInput> OpenImageFile(const std::string& path, const OIIO::ImageSpec* config,
                                                std::string& why)
{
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
    if (ext.size() > 1)
        formats.push_back(OIIO::Strutil::lower(ext.substr(1)));
    for (const std::string& f : OIIO::Strutil::splits(OIIO::get_string_attribute("input_format_list"), ","))
        formats.push_back(f);
    const OIIO::ImageSpec none;
    for (size_t i = 0; i < formats.size(); ++i) {
        std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::create(formats[i]);
        (void)OIIO::geterror();
        const bool byExtension = i == 0 && ext.size() > 1;
        if (!in || (!byExtension && !in->valid_file(path)))
            continue;
        OIIO::ImageSpec spec;
        if (in->open(path, spec, config ? *config : none))
            return in;
        const std::string message = in->geterror();
        if (why.empty())
            why = message;
    }
    if (why.empty())
        why = "no image reader recognises the file";
    return nullptr;
}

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

bool ReadImageHeader(const std::string& path, Image& header, std::string& error)
{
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

namespace {

// Reads the subimage an open input is at; what names it in messages.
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
    bool passThrough = !OIIO::roi_intersection(data, frame).defined() ||
                       OIIO::roi_intersection(data, frame) != data; // pixels outside the frame
    for (int c = 0; c < spec.nchannels && !passThrough; ++c)
        passThrough = !Rendered(*layout, c);
    // Only the channels used are read, unless some travel past the effect.
    int chend = passThrough ? spec.nchannels
                            : std::max(std::max(layout->colour[0], layout->colour[1]),
                                       std::max(layout->colour[2], layout->alpha)) + 1;
    const size_t pixels = static_cast<size_t>(spec.width) * spec.height;
    try {
        // A file that is its frame, with colour in the first three channels
        // and alpha, if any, in the fourth: decoded straight into the frame.
        const int* lc = layout->colour;
        if (in->current_subimage() == 0 && !passThrough && data == frame && lc[0] == 0 && lc[1] == 1 && lc[2] == 2 &&
            (layout->alpha == 3 || layout->alpha < 0)) {
            FillHeader(spec, *layout, image);
            image.movie = movie;
            image.frames = frames;
            std::string why;
            if (!ReadRgbaInPlace(*in, layout->alpha == 3 ? 4 : 3, image, why)) {
                image.rgba.clear();
                error = "cannot read " + what + (why.empty() ? "" : ": " + why);
                return false;
            }
            image.layout = std::move(layout);
            return true;
        }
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
                d[3] = alpha >= 0 ? s[alpha] : 1.0f;
                for (int c = 0; c < 4; ++c)
                    if (!std::isfinite(d[c]) && image.nonFinite++ == 0) {
                        image.nonFiniteX = lx;
                        image.nonFiniteY = ly;
                    }
            }
        }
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

} // namespace

bool ReadImage(const std::string& path, Image& image, std::string& error, int subimage)
{
    bool movie = false;
    int frames = 1;
    std::unique_ptr<OIIO::ImageInput> in = OpenInput(path, error, subimage, &movie, &frames);
    return in && ReadOpen(*in, path, movie ? "frame " + std::to_string(in->current_subimage() + 1) + " of " + Quoted(path)
                                           : Quoted(path),
                          movie, frames, image, error);
}

MovieReader::MovieReader(std::string path) : path_(std::move(path)) {}
MovieReader::~MovieReader() = default;

bool MovieReader::Open(int index, std::string& error)
{
    bool movie = false;
    video_.reset();
    layout_.reset();
    in_ = OpenInput(path_, error, 0, &movie, &frames_);
    next_ = 0;
    if (in_ && !movie) {
        error = "cannot read frame " + std::to_string(index + 1) + " of " + Quoted(path_) + ": it is not a movie";
        in_.reset();
    }
    if (!in_)
        return false;
    if (OIIO::Strutil::istarts_with(in_->format_name(), "FFmpeg")) {
        std::string why;
        video_ = MovieDecoder::Open(path_, why);
        if (!video_ || video_->width() != in_->spec().width || video_->height() != in_->spec().height) {
            error = "cannot read " + Quoted(path_) + ": " + (video_ ? "its video is not the size it states" : why);
            in_.reset();
            video_.reset();
            return false;
        }
        layout_ = std::make_shared<FileLayout>(MapChannels(in_->spec()));
        layout_->spec = in_->spec();
        layout_->format = in_->format_name();
    }
    return true;
}

bool MovieReader::Read(int index, Image& image, std::string& error)
{
    if ((!in_ || index < next_) && !Open(index, error))
        return false;
    const std::string what = "frame " + std::to_string(index + 1) + " of " + Quoted(path_);
    if (index < 0 || index >= frames_) {
        error = "cannot read " + what + ": the movie has " + std::to_string(frames_) + " frame" +
                (frames_ == 1 ? "" : "s");
        return false;
    }
    if (video_) {
        const OIIO::ImageSpec& spec = layout_->spec;
        FillHeader(spec, *layout_, image);
        image.movie = true;
        image.frames = frames_;
        image.layout = layout_;
        image.rgba.resize(static_cast<size_t>(spec.width) * spec.height * 4);
        const bool alpha = layout_->alpha >= 0, sixteen = image.sampleType != SampleType::UInt8;
        std::string why;
        for (; next_ <= index; ++next_)
            if (!video_->Next(alpha, sixteen, image.rgba.data(), why)) {
                error = "cannot read frame " + std::to_string(next_ + 1) + " of " + Quoted(path_) + ": " + why;
                in_.reset();
                video_.reset();
                return false;
            }
        return true;
    }
    // Other movies (an animated GIF) through their reader, in order too:
    // the frames before the one asked for are decoded and dropped.
    std::vector<unsigned char> row;
    for (; next_ < index; ++next_) {
        row.resize(in_->spec(next_, 0).scanline_bytes(true));
        if (!in_->read_native_scanline(next_, 0, in_->spec(next_, 0).y, 0, row.data())) {
            error = "cannot read frame " + std::to_string(next_ + 1) + " of " + Quoted(path_) + ": " + in_->geterror();
            in_.reset();
            return false;
        }
    }
    if (!in_->seek_subimage(index, 0)) {
        error = "cannot read " + what + ": " + in_->geterror();
        in_.reset();
        return false;
    }
    if (!ReadOpen(*in_, path_, what, true, frames_, image, error)) {
        in_.reset();
        return false;
    }
    next_ = index + 1;
    return true;
}

namespace {

int FloorDiv(int a, int n) { return a >= 0 ? a / n : -((-a + n - 1) / n); }
int CeilDiv(int a, int n) { return -FloorDiv(-a, n); }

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

// One channel of the output and where its values come from.
struct OutChannel {
    std::string name;
    int render = -1; // 0..3: red, green, blue or alpha of the rendered layer
    int file = -1;   // the input's channel it copies, or renders from
};

// The output's channels: the input's, in its order, with colour and alpha
// from the render, a grey channel widened to R, G, B, alpha added or dropped
// as asked, and the others copied. A format without room for other channels
// gets colour and alpha alone.
std::vector<OutChannel> OutputChannels(const Image& image, bool alpha, bool extrasFit)
{
    std::vector<OutChannel> out;
    const FileLayout* l = image.layout.get();
    const char* const rgb[3] = {"R", "G", "B"};
    if (!l || !extrasFit) {
        for (int k = 0; k < 3; ++k)
            out.push_back({rgb[k], k, l ? l->colour[k] : -1});
        if (alpha)
            out.push_back({"A", 3, l ? l->alpha : -1});
        return out;
    }
    const OIIO::ImageSpec& spec = l->spec;
    const bool grey = l->colour[0] == l->colour[1] && l->colour[1] == l->colour[2];
    size_t afterColour = 0;
    for (int c = 0; c < spec.nchannels; ++c) {
        const std::string name = c < static_cast<int>(spec.channelnames.size()) ? spec.channelnames[c] : "";
        const bool isColour = c == l->colour[0] || c == l->colour[1] || c == l->colour[2];
        if (grey && isColour) {
            for (int k = 0; k < 3; ++k)
                out.push_back({rgb[k], k, c});
            afterColour = out.size();
        } else if (isColour) {
            for (int k = 0; k < 3; ++k)
                if (c == l->colour[k])
                    out.push_back({name, k, c});
            afterColour = out.size();
        }
        if (c == l->alpha) {
            if (alpha)
                out.push_back({name, 3, c});
        } else if (!isColour) {
            out.push_back({name, -1, c});
        }
    }
    if (alpha && l->alpha < 0)
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(afterColour), OutChannel{"A", 3, -1});
    return out;
}

} // namespace

bool DataWindowInFrame(const Image& image, int n, OIIO::ROI& window)
{
    if (!image.layout || n < 1)
        return false;
    const OIIO::ImageSpec& spec = image.layout->spec;
    const OIIO::ROI frame = DisplayWindow(spec);
    const int x0 = std::max(spec.x - frame.xbegin, 0), y0 = std::max(spec.y - frame.ybegin, 0);
    const int x1 = std::min(spec.x + spec.width - frame.xbegin, frame.width());
    const int y1 = std::min(spec.y + spec.height - frame.ybegin, frame.height());
    if (x1 <= x0 || y1 <= y0 || (x0 == 0 && y0 == 0 && x1 == frame.width() && y1 == frame.height()))
        return false;
    window = OIIO::ROI(FloorDiv(x0, n), std::min(CeilDiv(x1, n), image.width), FloorDiv(y0, n),
                       std::min(CeilDiv(y1, n), image.height));
    return window.width() > 0 && window.height() > 0;
}

void RepeatWindowEdges(Image& image, const OIIO::ROI& window)
{
    for (int y = 0; y < image.height; ++y) {
        const int sy = std::clamp(y, window.ybegin, window.yend - 1);
        for (int x = 0; x < image.width; ++x) {
            if (y == sy && x >= window.xbegin && x < window.xend) {
                x = window.xend - 1; // inside: as it is
                continue;
            }
            const float* from = image.At(std::clamp(x, window.xbegin, window.xend - 1), sy);
            std::copy(from, from + 4, image.At(x, y));
        }
    }
}

void ClearOutsideWindow(Image& image, const OIIO::ROI& window)
{
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            if (y < window.ybegin || y >= window.yend || x < window.xbegin || x >= window.xend)
                std::fill(image.At(x, y), image.At(x, y) + 4, 0.0f);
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

TempFile::TempFile(const std::string& target, const struct stat* like) : target_(target)
{
    std::string dir = Directory(target);
    std::string name = (dir == "/" ? "" : dir) + "/" + kTempPrefix + "XXXXXX";
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) {
        error_ = CannotWrite(target, errno);
        return;
    }
    path_ = buf.data();
    slot_ = PublishTemp(path_);
    fd_ = fd;
    if (like) {
        // The replacement keeps the file's owner where the user may give it
        // (root replacing another's file), else at least its group; then its
        // permission bits, which a change of owner would have cleared.
        if (fchown(fd, like->st_uid, like->st_gid) != 0)
            (void)!fchown(fd, static_cast<uid_t>(-1), like->st_gid);
        fchmod(fd, like->st_mode & 0777);
    } else {
        fchmod(fd, NewFileMode());
    }
}

TempFile::~TempFile()
{
    if (fd_ >= 0)
        close(fd_);
    if (!path_.empty())
        unlink(path_.c_str());
    if (slot_ >= 0)
        gTemps[slot_].state.store(0);
}

bool TempFile::Fail(int err)
{
    error_ = CannotWrite(target_, err);
    return false;
}

bool TempFile::Write(const void* data, size_t size)
{
    if (fd_ < 0)
        return false;
    return WriteAll(fd_, data, size) || Fail(errno);
}

bool TempFile::Commit()
{
    if (path_.empty() || fd_ < 0)
        return false;
    if (fsync(fd_) != 0)
        return Fail(errno);
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0)
        return Fail(errno);
    if (gNoClobber.load()) {
        // A file that appeared since the check stays: the new name is made
        // only where there is none, in one step.
        int err = renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
        if (err == EINVAL || err == ENOSYS) { // a filesystem without it: a hard link is made as atomically
            err = link(path_.c_str(), target_.c_str()) == 0 ? 0 : errno;
            if (err == 0)
                unlink(path_.c_str());
        }
        if (err == EEXIST) {
            error_ = Quoted(target_) + " appeared while rendering and is left as it is (--no-clobber)";
            return false;
        }
        if (err != 0)
            return Fail(err);
    } else if (rename(path_.c_str(), target_.c_str()) != 0) {
        return Fail(errno);
    }
    path_.clear();
    SyncDirectory(Directory(target_));
    return true;
}

StagedFile::~StagedFile() = default;

bool StagedFile::Stage(const std::string& target, const std::vector<unsigned char>& bytes, std::string& error)
{
    target_ = target;
    staged_ = false;
    temp_.reset();
    inPlace_.clear();
    bool exists = false;
    struct stat st {};
    if (!ResolveTarget(target, resolved_, exists, st, error))
        return false;
    if (exists && gNoClobber.load()) {
        error = Quoted(target) + " exists and is left as it is (--no-clobber)";
        return false;
    }
    CleanOnce(Directory(resolved_));
    if (exists && st.st_nlink > 1) {
        inPlace_ = bytes; // written at Commit, where the old file stops counting
        staged_ = true;
        return true;
    }
    temp_ = std::make_unique<TempFile>(resolved_, exists ? &st : nullptr);
    if (!temp_->ok() || !temp_->Write(bytes.data(), bytes.size())) {
        error = temp_->error();
        temp_.reset();
        return false;
    }
    staged_ = true;
    return true;
}

bool StagedFile::Commit(std::string& error)
{
    if (!staged_)
        return false;
    staged_ = false;
    if (temp_) {
        bool ok = temp_->Commit();
        if (!ok)
            error = temp_->error();
        temp_.reset();
        return ok;
    }
    // A file with other hard links is rewritten where it is, so all its names
    // see the new image; the space is reserved first, and signals wait.
    int fd = open(resolved_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        error = CannotWrite(target_, errno);
        return false;
    }
    const off_t size = static_cast<off_t>(inPlace_.size());
    if (size > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP) {
        error = CannotWrite(target_, errno);
        close(fd);
        return false;
    }
    gInPlace.fetch_add(1);
    bool ok = WriteAll(fd, inPlace_.data(), inPlace_.size(), 0) && ftruncate(fd, size) == 0 && fsync(fd) == 0;
    int err = errno;
    ok = close(fd) == 0 && ok;
    if (gInPlace.fetch_sub(1) == 1 && gPendingSignal.load() != 0)
        RemoveTempsAndReraiseNow(gPendingSignal.load());
    if (!ok) {
        error = CannotWrite(target_, err) + " (the file is incomplete)";
        return false;
    }
    inPlace_.clear();
    return true;
}

bool WriteImageAtomic(const std::string& path, const Image& image, std::string& error)
{
    std::vector<unsigned char> bytes;
    StagedFile file;
    return EncodeImage(path, image, bytes, error) && file.Stage(path, bytes, error) && file.Commit(error);
}

void SetNoClobber(bool on) { gNoClobber.store(on); }

void RemoveTemporariesOnInterrupt()
{
    NewFileMode(); // read the umask now, while only one thread runs
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        signal(sig, RemoveTempsAndReraise);
}

void SetInterruptNote(const std::string& line)
{
    const int next = gNote.load() == 0 ? 1 : 0;
    const size_t length = std::min(line.size(), sizeof gNotes[next] - 1);
    std::memcpy(gNotes[next], line.data(), length);
    gNoteLength[next].store(static_cast<int>(length));
    gNote.store(next);
}

void RemoveStaleTemporaries(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    const size_t prefix = std::strlen(kTempPrefix);
    const time_t dayAgo = std::time(nullptr) - 24 * 60 * 60;
    while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (std::strncmp(name, kTempPrefix, prefix) != 0 || std::strlen(name) != prefix + 6)
            continue;
        struct stat st {};
        if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid() && st.st_mtime < dayAgo)
            unlinkat(dirfd(d), name, 0);
    }
    closedir(d);
}

bool CheckWritable(const std::string& path, std::string& error)
{
    std::string resolved;
    bool exists = false;
    struct stat st {};
    if (!ResolveTarget(path, resolved, exists, st, error))
        return false;
    TempFile probe(resolved);
    error = probe.error();
    return probe.ok();
}

} // namespace prismatte::tool
