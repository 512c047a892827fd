#include "tools/io/parts.h"

#include <cstring>
#include <memory>

#include <OpenImageIO/deepdata.h>

#include "tools/io/image_io.h"
#include "tools/io/memory_file.h"

namespace prismatte::tool {
namespace {

using OIIO::ImageSpec;
using OIIO::TypeDesc;

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

bool IsMultiPartCandidate(OIIO::ImageInput& in)
{
    return std::strcmp(in.format_name(), "openexr") == 0 && in.spec().get_int_attribute("oiio:Movie", 0) == 0;
}

// The parts of an OpenEXR file; the input stays at the part it was at.
int CountParts(OIIO::ImageInput& in)
{
    if (!IsMultiPartCandidate(in))
        return 1;
    int n = in.spec().get_int_attribute("oiio:subimages", 0);
    if (n > 0)
        return n;
    const int at = in.current_subimage();
    n = 1;
    while (n < 100000 && in.seek_subimage(n, 0))
        ++n;
    in.seek_subimage(at, 0);
    (void)in.geterror();
    return n;
}

bool NamedRgb(const ImageSpec& spec)
{
    bool found[3] = {false, false, false};
    const char* const rgb[3] = {"R", "G", "B"};
    for (const std::string& name : spec.channelnames)
        for (int k = 0; k < 3; ++k)
            found[k] = found[k] || OIIO::Strutil::iequals(name, rgb[k]);
    return found[0] && found[1] && found[2];
}

std::string PartName(const ImageSpec& spec, int index)
{
    std::string name = spec.get_string_attribute("oiio:subimagename");
    return name.empty() ? "#" + std::to_string(index + 1) : name;
}

// "beauty, depth, diffuse"
std::string PartNames(OIIO::ImageInput& in, int count)
{
    std::string names;
    for (int i = 0; i < count; ++i)
        names += (i ? ", " : "") + PartName(in.spec(i, 0), i);
    return names;
}

std::string DropHint(const std::string& rendered)
{
    return " add --drop-parts to write the rendered part " + Quoted(rendered) + " alone";
}

const char* const kResized = "--downsample and --compare side change the size of the frame, which the other "
                             "parts keep;";

int MipLevels(OIIO::ImageInput& in, int part)
{
    int levels = 1;
    while (levels < 64 && in.seek_subimage(part, levels))
        ++levels;
    (void)in.geterror();
    return levels;
}

// Whether every other part can be written again as it is: flat, one level,
// and tiled or not as the rendered part is (the library writes a multi-part
// file of one kind only). Leaves the input at the rendered part.
bool PartsCopyable(OIIO::ImageInput& in, const std::string& input, int count, int rendered,
                   std::string& error)
{
    const ImageSpec main = in.spec(rendered, 0);
    const std::string hint = DropHint(PartName(main, rendered));
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        if (i == rendered)
            continue; // rendered at its first level, as a file of one part is
        const ImageSpec spec = in.spec(i, 0);
        const std::string what = "part " + Quoted(PartName(spec, i)) + " of " + Quoted(input);
        if (spec.deep) {
            error = "cannot copy " + what + " through: it is deep;" + hint;
            ok = false;
        } else if (MipLevels(in, i) > 1) {
            error = "cannot copy " + what + " through: it has MIP levels;" + hint;
            ok = false;
        } else if ((spec.tile_width > 0) != (main.tile_width > 0)) {
            error = "cannot copy " + what + " through: " + Quoted(input) +
                    " mixes tiled and scanline parts, which the image library cannot write;" + hint;
            ok = false;
        }
    }
    in.seek_subimage(rendered, 0);
    (void)in.geterror();
    return ok;
}

std::string Display(const ImageSpec& s)
{
    return std::to_string(s.full_x) + "," + std::to_string(s.full_y) + "," + std::to_string(s.full_width) + "," +
           std::to_string(s.full_height);
}

bool SameFile(const PartSource& source, const struct stat& st)
{
    return st.st_dev == source.device && st.st_ino == source.inode && st.st_size == source.size &&
           st.st_mtim.tv_sec == source.modified.tv_sec && st.st_mtim.tv_nsec == source.modified.tv_nsec;
}

} // namespace

int SeekRenderedPart(OIIO::ImageInput& in)
{
    const int count = CountParts(in);
    if (count <= 1)
        return 1;
    int chosen = 0;
    for (int i = 0; i < count; ++i) {
        if (!in.seek_subimage(i, 0))
            break;
        if (!in.spec().deep && NamedRgb(in.spec())) {
            chosen = i;
            break;
        }
    }
    in.seek_subimage(chosen, 0);
    (void)in.geterror();
    return count;
}

PartSource DescribeParts(const std::string& path, OIIO::ImageInput& in)
{
    PartSource source;
    source.path = path;
    source.count = CountParts(in);
    source.rendered = in.current_subimage();
    source.name = PartName(in.spec(), source.rendered);
    struct stat st {};
    if (source.count > 1 && stat(path.c_str(), &st) == 0) {
        source.device = st.st_dev;
        source.inode = st.st_ino;
        source.size = st.st_size;
        source.modified = st.st_mtim;
    }
    return source;
}

bool CheckPartsKept(const std::string& input, const std::string& output, bool sameFrame, std::string& error)
{
    struct stat st {};
    if (stat(input.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return true; // reported where the file is read
    std::string why;
    std::unique_ptr<OIIO::ImageInput> in = OpenImageFile(input, nullptr, why);
    if (!in)
        return true; // reported where the file is read
    const int count = SeekRenderedPart(*in);
    if (count <= 1)
        return true;
    const int rendered = in->current_subimage();
    const std::string hint = DropHint(PartName(in->spec(), rendered)); // before spec(i) moves the input
    const std::string cannot = "cannot keep every part of " + Quoted(input) + " (" + std::to_string(count) +
                               " parts: " + PartNames(*in, count) + "): ";
    if (OutputFormat(output) != "openexr") {
        error = cannot + Quoted(output) + " holds one image; write OpenEXR (.exr) to keep them, or" + hint;
        return false;
    }
    if (!sameFrame) {
        error = cannot + kResized + hint;
        return false;
    }
    return PartsCopyable(*in, input, count, rendered, error);
}

bool EncodeParts(const std::string& path, const PartSource& source, const ImageSpec& spec, const float* data,
                 std::vector<unsigned char>& bytes, std::string& error)
{
    bytes.clear();
    const std::string cannot =
        "cannot keep every part of " + Quoted(source.path) + " (" + std::to_string(source.count) + " parts): ";
    const std::string hint = DropHint(source.name);
    if (OutputFormat(path) != "openexr") {
        error = cannot + Quoted(path) + " holds one image; write OpenEXR (.exr) to keep them, or" + hint;
        return false;
    }
    // The other parts come from the file the rendered one was read from.
    struct stat st {};
    std::unique_ptr<OIIO::ImageInput> in;
    if (stat(source.path.c_str(), &st) == 0 && SameFile(source, st))
        in = OpenImageFile(source.path, nullptr, error);
    if (!in || CountParts(*in) != source.count || !in->seek_subimage(source.rendered, 0)) {
        (void)OIIO::geterror();
        error = "cannot copy the other parts of " + Quoted(source.path) + " into " + Quoted(path) +
                ": the file changed while rendering";
        return false;
    }
    if (!PartsCopyable(*in, source.path, source.count, source.rendered, error))
        return false;

    std::vector<ImageSpec> specs;
    specs.reserve(static_cast<size_t>(source.count));
    for (int i = 0; i < source.count; ++i) {
        ImageSpec s = in->spec(i, 0);
        s.erase_attribute("oiio:subimages");
        if (i == source.rendered) {
            if (Display(spec) != Display(s)) {
                error = cannot + kResized + hint;
                return false;
            }
            const std::string name = s.get_string_attribute("oiio:subimagename");
            s = spec;
            if (!name.empty())
                s.attribute("oiio:subimagename", name);
        }
        specs.push_back(std::move(s));
    }
    // The pixel aspect ratio belongs to the whole file: every part states
    // the one the render used.
    if (const OIIO::ParamValue* found = specs[static_cast<size_t>(source.rendered)].find_attribute("PixelAspectRatio")) {
        const OIIO::ParamValue par = *found;
        for (ImageSpec& s : specs)
            s.attribute("PixelAspectRatio", par.type(), par.data());
    }

    // OpenImageIO writes multi-part files only to a named file, never to
    // memory: a memory file keeps the target untouched until the bytes are
    // staged.
    MemoryFile file(path);
    if (!file.ok()) {
        error = file.error();
        return false;
    }
    std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path);
    bool ok = out && out->open(file.name(), source.count, specs.data());
    for (int i = 0; i < source.count && ok; ++i) {
        const ImageSpec& s = specs[static_cast<size_t>(i)];
        if (i > 0)
            ok = out->open(file.name(), s, OIIO::ImageOutput::AppendSubimage);
        if (!ok)
            break;
        if (i == source.rendered) {
            ok = out->write_image(TypeDesc::FLOAT, data);
            continue;
        }
        // One other part at a time, in its own sample types.
        std::vector<unsigned char> samples(s.image_bytes(true));
        ok = in->read_image(i, 0, 0, s.nchannels, TypeDesc::UNKNOWN, samples.data());
        if (!ok) {
            error = "cannot read part " + Quoted(PartName(s, i)) + " of " + Quoted(source.path) + ": " +
                    in->geterror();
            out->close();
            (void)out->geterror();
            return false;
        }
        ok = out->write_image(TypeDesc::UNKNOWN, samples.data());
    }
    if (out)
        ok = out->close() && ok;
    if (!ok) {
        const std::string why = out ? out->geterror() : OIIO::geterror();
        error = "cannot write " + Quoted(path) + (why.empty() ? "" : ": " + why);
        return false;
    }
    // The library reports some failed writes only as a short file.
    std::unique_ptr<OIIO::ImageInput> back = OIIO::ImageInput::open(file.name());
    const bool whole = back && CountParts(*back) == source.count;
    (void)OIIO::geterror();
    if (!whole) {
        error = "cannot write " + Quoted(path) + ": the openexr writer made an incomplete file";
        return false;
    }
    return file.Bytes(bytes, error);
}

bool OtherPartsComplete(const std::string& path)
{
    std::string why;
    std::unique_ptr<OIIO::ImageInput> in = OpenImageFile(path, nullptr, why);
    if (!in)
        return false;
    const int count = SeekRenderedPart(*in);
    const int rendered = in->current_subimage();
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        if (i == rendered)
            continue;
        const ImageSpec spec = in->spec(i, 0);
        if (spec.deep) {
            OIIO::DeepData deep;
            ok = in->read_native_deep_image(i, 0, deep);
        } else {
            std::vector<unsigned char> samples(spec.image_bytes(true));
            ok = in->read_image(i, 0, 0, spec.nchannels, TypeDesc::UNKNOWN, samples.data());
        }
    }
    (void)in->geterror();
    return ok;
}

} // namespace prismatte::tool
