#include "tools/image_io.h"

#include <cerrno>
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

// A fresh temporary file beside path that keeps its extension, so the writer
// picks the same format. Returns "" with error set when none can be made.
std::string MakeTemp(const std::string& path, std::string& error)
{
    std::string ext = Extension(path);
    std::string dir = Directory(path);
    std::string name = (dir == "/" ? "" : dir) + "/." + BaseName(path) + ".tmp-XXXXXX" + ext;
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    int fd = mkstemps(buf.data(), static_cast<int>(ext.size()));
    if (fd < 0) {
        error = "cannot write " + Quoted(path) + ": " + std::strerror(errno);
        return {};
    }
    fchmod(fd, NewFileMode());
    close(fd);
    return std::string(buf.data());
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
    std::string tmp = MakeTemp(path, error);
    if (tmp.empty())
        return false;
    unlink(tmp.c_str());
    return true;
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

    std::string tmp = MakeTemp(path, error);
    if (tmp.empty())
        return false;
    std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(tmp);
    bool ok = out && out->open(tmp, spec) && out->write_image(TypeDesc::FLOAT, data.data());
    if (out)
        ok = out->close() && ok;
    if (!ok) {
        std::string why = out ? out->geterror() : OIIO::geterror();
        error = "cannot write " + Quoted(path) + (why.empty() ? "" : ": " + why);
        unlink(tmp.c_str());
        return false;
    }
    if (!SyncFile(tmp) || rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + Quoted(path) + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace prismatte::tool
