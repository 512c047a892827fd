#include "tools/image_io.h"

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
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include "tools/pixel_flow.h"

namespace prismatte::tool {

const char* const kTempPrefix = ".prismatte-render-";

namespace {

using OIIO::TypeDesc;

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

void RemoveTempsAndReraiseNow(int sig)
{
    for (TempSlot& slot : gTemps)
        if (slot.state.load() == 2)
            unlink(slot.path);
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

// OpenImageIO's opener for a file it reads: regular files only, so a device
// or a pipe never feeds a reader forever.
std::unique_ptr<OIIO::ImageInput> OpenInput(const std::string& path, std::string& error)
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
    std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::open(path, &config);
    if (!in) {
        std::string why = OIIO::geterror();
        error = "cannot read " + Quoted(path) + (why.empty() ? "" : ": " + why);
        return nullptr;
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
    if (spec.width > kMaxImageSide || spec.height > kMaxImageSide) {
        error = "cannot read " + Quoted(path) + ": image too large (" + std::to_string(spec.width) + "\u00d7" +
                std::to_string(spec.height) + "; the limit is " + std::to_string(kMaxImageSide) + "\u00d7" +
                std::to_string(kMaxImageSide) + ")";
        return nullptr;
    }
    return in;
}

// Which file channels become red, green, blue and alpha (-1: none).
struct ChannelMap {
    int colour[3];
    int alpha;
};

ChannelMap MapChannels(const OIIO::ImageSpec& spec)
{
    const int nch = spec.nchannels;
    int alpha = spec.alpha_channel >= 0 && spec.alpha_channel < nch ? spec.alpha_channel : -1;
    for (int c = 0; c < nch && alpha < 0; ++c)
        if (c < static_cast<int>(spec.channelnames.size()) &&
            (spec.channelnames[c] == "A" || spec.channelnames[c] == "a"))
            alpha = c;
    if (alpha < 0 && (nch == 2 || nch == 4))
        alpha = nch - 1; // unnamed extra channel of grey+alpha or RGBA
    std::vector<int> others;
    for (int c = 0; c < nch; ++c)
        if (c != alpha)
            others.push_back(c);
    ChannelMap m{};
    m.alpha = alpha;
    if (others.size() >= 3) {
        for (int k = 0; k < 3; ++k)
            m.colour[k] = others[static_cast<size_t>(k)];
    } else {
        // Grey; a lone alpha channel is a grey of that alpha.
        int grey = others.empty() ? alpha : others[0];
        m.colour[0] = m.colour[1] = m.colour[2] = grey;
    }
    return m;
}

void FillHeader(const OIIO::ImageSpec& spec, const ChannelMap& m, Image& image)
{
    image.width = spec.width;
    image.height = spec.height;
    image.hasAlpha = m.alpha >= 0;
    image.premultiplied = image.hasAlpha && spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;
    image.sampleType = FromTypeDesc(spec.format);
    image.nonFinite = 0;
    image.nonFiniteX = image.nonFiniteY = -1;
}

// A file of a format whose writer cannot write to memory is written into an
// anonymous memory file instead, read back whole (so a library that ignored
// a failed write is caught), and its bytes taken from there.
bool EncodeThroughMemoryFile(const std::string& path, const std::string& format, const OIIO::ImageSpec& spec,
                             const float* data, OIIO::stride_t xstride, std::vector<unsigned char>& bytes,
                             std::string& error)
{
    int fd = memfd_create("prismatte-render", MFD_CLOEXEC);
    if (fd < 0) {
        error = CannotWrite(path, errno);
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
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
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        error = CannotWrite(path, errno);
        return false;
    }
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            error = CannotWrite(path, n < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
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
    std::unique_ptr<OIIO::ImageInput> in = OpenInput(path, error);
    if (!in)
        return false;
    FillHeader(in->spec(), MapChannels(in->spec()), header);
    header.rgba.clear();
    return true;
}

bool ReadImage(const std::string& path, Image& image, std::string& error)
{
    std::unique_ptr<OIIO::ImageInput> in = OpenInput(path, error);
    if (!in)
        return false;
    const OIIO::ImageSpec& spec = in->spec();
    const ChannelMap m = MapChannels(spec);
    // Only the channels used are read.
    int chend = std::max(std::max(m.colour[0], m.colour[1]), std::max(m.colour[2], m.alpha)) + 1;
    const size_t pixels = static_cast<size_t>(spec.width) * spec.height;
    try {
        // Colour in the first three channels and alpha, if any, in the fourth:
        // decoded straight into the frame.
        if (m.colour[0] == 0 && m.colour[1] == 1 && m.colour[2] == 2 && (m.alpha == 3 || m.alpha < 0)) {
            FillHeader(spec, m, image);
            std::string why;
            if (!ReadRgbaInPlace(*in, m.alpha == 3 ? 4 : 3, image, why)) {
                image.rgba.clear();
                error = "cannot read " + Quoted(path) + (why.empty() ? "" : ": " + why);
                return false;
            }
            return true;
        }
        std::vector<float> src(pixels * static_cast<size_t>(chend));
        if (!in->read_image(0, 0, 0, chend, TypeDesc::FLOAT, src.data())) {
            std::string why = in->geterror();
            error = "cannot read " + Quoted(path) + (why.empty() ? "" : ": " + why);
            return false;
        }
        FillHeader(spec, m, image);
        image.rgba.assign(pixels * 4, 0.0f);
        for (size_t p = 0; p < pixels; ++p) {
            const float* s = &src[p * static_cast<size_t>(chend)];
            float* d = &image.rgba[p * 4];
            d[0] = s[m.colour[0]];
            d[1] = s[m.colour[1]];
            d[2] = s[m.colour[2]];
            d[3] = m.alpha >= 0 ? s[m.alpha] : 1.0f;
            for (int c = 0; c < 4; ++c)
                if (!std::isfinite(d[c]) && image.nonFinite++ == 0) {
                    image.nonFiniteX = static_cast<int>(p % static_cast<size_t>(spec.width));
                    image.nonFiniteY = static_cast<int>(p / static_cast<size_t>(spec.width));
                }
        }
    } catch (const std::bad_alloc&) {
        image.rgba.clear();
        error = "cannot read " + Quoted(path) + ": not enough memory for " + std::to_string(spec.width) + "\u00d7" +
                std::to_string(spec.height) + " pixels";
        return false;
    }
    return true;
}

bool EncodeImage(const std::string& path, const Image& image, std::vector<unsigned char>& bytes, std::string& error)
{
    bytes.clear();
    if (!CheckOutputFormat(path, error))
        return false;
    const std::string format = OutputFormat(path);
    const int limit = FormatSideLimit(format);
    if (image.width > limit || image.height > limit) {
        error = "cannot write " + Quoted(path) + ": " + std::to_string(image.width) + "\u00d7" +
                std::to_string(image.height) + " is larger than " + format + " can store (" +
                std::to_string(limit) + " pixels per side)";
        return false;
    }
    const FrameFacts facts = ScanFrame(image);
    const bool opaque = facts.opaque;
    if (image.premultiplied != FileWantsPremultiplied(path) && !opaque) {
        error = "internal: " + Quoted(path) + " needs " +
                (FileWantsPremultiplied(path) ? "premultiplied" : "straight") + " colour";
        return false;
    }
    const int nch = image.hasAlpha || !opaque ? 4 : 3;
    TypeDesc type = OutputType(format, image.sampleType);
    OIIO::ImageSpec spec(image.width, image.height, nch, type);
    spec.alpha_channel = nch == 4 ? 3 : -1;
    if (!FileWantsPremultiplied(path))
        spec.attribute("oiio:UnassociatedAlpha", 1); // already straight: store as is

    // The library reads the first nch floats of each pixel of the frame. Only
    // integer files with a NaN need a copy: NaN has no value there; it goes
    // out as 0.
    const float* data = image.rgba.data();
    std::vector<float> cleared;
    const bool integer = type == TypeDesc::UINT8 || type == TypeDesc::UINT16;
    if (integer && facts.hasNaN) {
        cleared = image.rgba;
        for (float& v : cleared)
            v = std::isnan(v) ? 0.0f : v;
        data = cleared.data();
    }
    const OIIO::stride_t xstride = 4 * sizeof(float);
    if (format == "openexr")
        spec.attribute("compression", "zip");
    // Room for a file as large as its samples: only the pages written count.
    bytes.reserve(spec.image_bytes(true) + (size_t{1} << 16));

    std::unique_ptr<OIIO::ImageOutput> probe = OIIO::ImageOutput::create(path);
    if (probe && !probe->supports("ioproxy")) {
        (void)OIIO::geterror();
        return EncodeThroughMemoryFile(path, format, spec, data, xstride, bytes, error);
    }
    // Encoded into memory: the library never sees the disk, so no write of
    // its can fail unnoticed.
    OIIO::Filesystem::IOVecOutput proxy(bytes);
    std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path, &proxy);
    bool ok = out && out->open(path, spec) && out->write_image(TypeDesc::FLOAT, data, xstride);
    if (out)
        ok = out->close() && ok;
    if (!ok || bytes.empty()) {
        std::string why = out ? out->geterror() : OIIO::geterror();
        error = "cannot write " + Quoted(path) + (why.empty() ? "" : ": " + why);
        return false;
    }
    return true;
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
    if (rename(path_.c_str(), target_.c_str()) != 0)
        return Fail(errno);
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

void RemoveTemporariesOnInterrupt()
{
    NewFileMode(); // read the umask now, while only one thread runs
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        signal(sig, RemoveTempsAndReraise);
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
