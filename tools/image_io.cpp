#include "tools/image_io.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>

namespace prismatte::tool {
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

bool SyncFile(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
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

extern "C" void RemoveTempsAndReraise(int sig)
{
    for (TempSlot& slot : gTemps)
        if (slot.state.load() == 2)
            unlink(slot.path);
    signal(sig, SIG_DFL);
    raise(sig);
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

bool ReadImage(const std::string& path, Image& image, std::string& error)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = "cannot read " + Quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        error = "cannot read " + Quoted(path) + ": it is a directory";
        return false;
    }
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1); // the file's own straight alpha, untouched
    std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::open(path, &config);
    if (!in) {
        std::string why = OIIO::geterror();
        error = "cannot read " + Quoted(path) + (why.empty() ? "" : ": " + why);
        return false;
    }
    const OIIO::ImageSpec& spec = in->spec();
    const int nch = spec.nchannels;
    if (spec.width <= 0 || spec.height <= 0 || nch <= 0 || spec.depth > 1) {
        error = "cannot read " + Quoted(path) + ": not a 2D image with channels";
        return false;
    }
    std::vector<float> src(static_cast<size_t>(spec.width) * spec.height * nch);
    if (!in->read_image(0, 0, 0, nch, TypeDesc::FLOAT, src.data())) {
        std::string why = in->geterror();
        error = "cannot read " + Quoted(path) + (why.empty() ? "" : ": " + why);
        return false;
    }
    int alpha = spec.alpha_channel;
    if (alpha < 0 && (nch == 2 || nch == 4))
        alpha = nch - 1; // unnamed extra channel of grey+alpha or RGBA
    int colour[3];
    if (nch - (alpha >= 0 ? 1 : 0) >= 3) {
        int k = 0;
        for (int c = 0; c < nch && k < 3; ++c)
            if (c != alpha)
                colour[k++] = c;
    } else {
        int grey = alpha == 0 ? 1 : 0;
        colour[0] = colour[1] = colour[2] = grey;
    }
    image.width = spec.width;
    image.height = spec.height;
    image.hasAlpha = alpha >= 0;
    image.premultiplied = image.hasAlpha && spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;
    image.sampleType = FromTypeDesc(spec.format);
    image.rgba.assign(static_cast<size_t>(spec.width) * spec.height * 4, 0.0f);
    for (size_t p = 0, n = static_cast<size_t>(spec.width) * spec.height; p < n; ++p) {
        const float* s = &src[p * nch];
        float* d = &image.rgba[p * 4];
        d[0] = s[colour[0]];
        d[1] = s[colour[1]];
        d[2] = s[colour[2]];
        d[3] = alpha >= 0 ? s[alpha] : 1.0f;
    }
    return true;
}

TempFile::TempFile(const std::string& target) : target_(target)
{
    std::string ext = Extension(target);
    std::string dir = Directory(target);
    std::string name = (dir == "/" ? "" : dir) + "/." + BaseName(target) + ".tmp-XXXXXX" + ext;
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    int fd = mkstemps(buf.data(), static_cast<int>(ext.size()));
    if (fd < 0) {
        error_ = "cannot write " + Quoted(target) + ": " + std::strerror(errno);
        return;
    }
    fchmod(fd, NewFileMode());
    close(fd);
    path_ = buf.data();
    slot_ = PublishTemp(path_);
}

TempFile::~TempFile()
{
    if (!path_.empty())
        unlink(path_.c_str());
    if (slot_ >= 0)
        gTemps[slot_].state.store(0);
}

bool TempFile::Commit()
{
    if (path_.empty())
        return false;
    if (!SyncFile(path_) || rename(path_.c_str(), target_.c_str()) != 0) {
        error_ = "cannot write " + Quoted(target_) + ": " + std::strerror(errno);
        return false;
    }
    path_.clear();
    return true;
}

void RemoveTemporariesOnInterrupt()
{
    NewFileMode(); // read the umask now, while only one thread runs
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        signal(sig, RemoveTempsAndReraise);
}

bool CheckWritable(const std::string& path, std::string& error)
{
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = "cannot write " + Quoted(path) + ": it is a directory";
        return false;
    }
    if (OutputFormat(path).empty()) {
        error = "cannot write " + Quoted(path) + ": unknown image format '" + Extension(path) +
                "' (use .png, .tif, .exr)";
        return false;
    }
    TempFile probe(path);
    error = probe.error();
    return probe.ok();
}

bool WriteImageAtomic(const std::string& path, const Image& image, std::string& error)
{
    const std::string format = OutputFormat(path);
    if (format.empty()) {
        error = "cannot write " + Quoted(path) + ": unknown image format '" + Extension(path) + "'";
        return false;
    }
    bool opaque = true;
    for (size_t p = 3; p < image.rgba.size() && opaque; p += 4)
        opaque = image.rgba[p] == 1.0f;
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
    if (format == "openexr")
        spec.attribute("compression", "zip");

    // Integer files: NaN has no value; it goes out as 0.
    std::vector<float> data(static_cast<size_t>(image.width) * image.height * nch);
    const bool integer = type == TypeDesc::UINT8 || type == TypeDesc::UINT16;
    for (size_t p = 0, n = static_cast<size_t>(image.width) * image.height; p < n; ++p)
        for (int c = 0; c < nch; ++c) {
            float v = image.rgba[p * 4 + c];
            data[p * nch + c] = integer && std::isnan(v) ? 0.0f : v;
        }

    TempFile tmp(path);
    if (!tmp.ok()) {
        error = tmp.error();
        return false;
    }
    std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(tmp.path());
    bool ok = out && out->open(tmp.path(), spec) && out->write_image(TypeDesc::FLOAT, data.data());
    if (out)
        ok = out->close() && ok;
    if (!ok) {
        std::string why = out ? out->geterror() : OIIO::geterror();
        error = "cannot write " + Quoted(path) + (why.empty() ? "" : ": " + why);
        return false;
    }
    if (!tmp.Commit()) {
        error = tmp.error();
        return false;
    }
    return true;
}

} // namespace prismatte::tool
