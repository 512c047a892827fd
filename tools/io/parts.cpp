/*
 * Keeps every part of a multi-part OpenEXR input when only one part is rendered. SeekRenderedPart
 * picks the first flat part with R, G and B channels, and DescribeParts records that choice and
 * the file's identity from stat. CheckPartsKept refuses, up front, outputs that cannot hold the
 * parts. EncodeParts later reopens the input, checks that it is the same file, and encodes the
 * rendered part alone through a callback. It then copies every part's stored chunks into one
 * in-memory multi-part file and reads that back to check it is complete.
 */
#include "tools/io/parts.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include <Iex.h>
#include <ImfDeepScanLineInputPart.h>
#include <ImfDeepScanLineOutputPart.h>
#include <ImfDeepTiledInputPart.h>
#include <ImfDeepTiledOutputPart.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputPart.h>
#include <ImfMultiPartInputFile.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfTiledInputPart.h>
#include <ImfTiledOutputPart.h>
#include <OpenImageIO/deepdata.h>

#include "tools/io/image_io.h"

namespace prismatte::tool {
namespace {

using OIIO::ImageSpec;
using OIIO::TypeDesc;

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

bool IsMultiPartCandidate(OIIO::ImageInput& in)
{
    // An OpenEXR input flagged as a movie is not counted in parts.
    return std::strcmp(in.format_name(), "openexr") == 0 && in.spec().get_int_attribute("oiio:Movie", 0) == 0;
}

// The parts of an OpenEXR file; the input stays at the part it was at.
int CountParts(OIIO::ImageInput& in)
{
    if (!IsMultiPartCandidate(in))
        return 1;
    // Uses the subimage count the reader states when there is one; otherwise it probes by seeking,
    // up to 100000, then returns to the part it was at and clears the error the failed seek left.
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
    // An unnamed part is shown by its position counted from 1, so index 1 gives #2.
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

// Display window as x,y,width,height from the OIIO spec; the Imf::Header overload builds the same
// text, so the two can be compared as strings.
std::string Display(const ImageSpec& s)
{
    return std::to_string(s.full_x) + "," + std::to_string(s.full_y) + "," + std::to_string(s.full_width) + "," +
           std::to_string(s.full_height);
}

bool SameFile(const PartSource& source, const struct stat& st)
{
    // Device, inode, size and modification time to the nanosecond must all match what
    // DescribeParts recorded.
    return st.st_dev == source.device && st.st_ino == source.inode && st.st_size == source.size &&
           st.st_mtim.tv_sec == source.modified.tv_sec && st.st_mtim.tv_nsec == source.modified.tv_nsec;
}


std::string Display(const Imf::Header& h)
{
    const Imath::Box2i& w = h.displayWindow();
    // The box is inclusive: min 0 and max 1919 give a width of 1920.
    return std::to_string(w.min.x) + "," + std::to_string(w.min.y) + "," + std::to_string(w.max.x - w.min.x + 1) +
           "," + std::to_string(w.max.y - w.min.y + 1);
}

// An open file read by position, so the file checked is the file read.
class FdIStream : public Imf::IStream {
public:
    explicit FdIStream(const std::string& path)
        : Imf::IStream(path.c_str()), fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
    }
    ~FdIStream() override
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool read(char c[], int n) override
    {
        size_t done = 0;
        while (done < static_cast<size_t>(n)) {
            // Reads by pread at the stream's own offset, so seekg only moves at_ and the
            // descriptor's position is never used; short reads loop, and EINTR retries.
            const ssize_t got = pread(fd_, c + done, static_cast<size_t>(n) - done, static_cast<off_t>(at_ + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                Iex::throwErrnoExc();
            // Getting zero bytes before n are read means the file is shorter than OpenEXR expects.
            if (got == 0)
                throw Iex::InputExc(std::string("Unexpected end of file ") + fileName() + ".");
            done += static_cast<size_t>(got);
        }
        at_ += done;
        return true;
    }
    uint64_t tellg() override { return at_; }
    void seekg(uint64_t pos) override { at_ = pos; }

private:
    int fd_;
    uint64_t at_ = 0;
};

// A file held in memory, read.
class BytesIStream : public Imf::IStream {
public:
    BytesIStream(const std::vector<unsigned char>& bytes, const std::string& name)
        : Imf::IStream(name.c_str()), bytes_(bytes)
    {
    }
    bool read(char c[], int n) override
    {
        // The remaining size is compared instead of at_ + n, and an at_ left past the end by seekg
        // also throws.
        if (n < 0 || at_ > bytes_.size() || bytes_.size() - at_ < static_cast<size_t>(n))
            throw Iex::InputExc(std::string("Unexpected end of file ") + fileName() + ".");
        std::memcpy(c, bytes_.data() + at_, static_cast<size_t>(n));
        at_ += static_cast<size_t>(n);
        return true;
    }
    uint64_t tellg() override { return at_; }
    void seekg(uint64_t pos) override { at_ = static_cast<size_t>(pos); }

private:
    const std::vector<unsigned char>& bytes_;
    size_t at_ = 0;
};

// A file made in memory: nothing reaches the disk until it is whole.
class BytesOStream : public Imf::OStream {
public:
    BytesOStream(std::vector<unsigned char>& bytes, const std::string& name)
        : Imf::OStream(name.c_str()), bytes_(bytes)
    {
        // Emptied so that bytes from an earlier encoding cannot survive past the new end.
        bytes_.clear();
    }
    // A write after seekp back overwrites in place, and one past the end grows the buffer; OpenEXR
    // goes back this way to fill its chunk offset tables.
    void write(const char c[], int n) override
    {
        const size_t end = at_ + static_cast<size_t>(n);
        if (end > bytes_.size())
            bytes_.resize(end);
        std::memcpy(bytes_.data() + at_, c, static_cast<size_t>(n));
        at_ = end;
    }
    uint64_t tellp() override { return at_; }
    void seekp(uint64_t pos) override { at_ = static_cast<size_t>(pos); }

private:
    std::vector<unsigned char>& bytes_;
    size_t at_ = 0;
};

// Copies a part's chunks as they are stored: never decoded, so a lossy
// part is not compressed a second time.
void CopyChunks(Imf::MultiPartInputFile& in, int from, Imf::MultiPartOutputFile& out, int to)
{
    // A header without a type attribute is taken as tiled when it describes tiles, and as scanline
    // otherwise.
    const std::string type = in.header(from).hasType() ? in.header(from).type()
                             : in.header(from).hasTileDescription() ? Imf::TILEDIMAGE
                                                                     : Imf::SCANLINEIMAGE;
    if (type == Imf::TILEDIMAGE) {
        Imf::TiledInputPart src(in, from);
        Imf::TiledOutputPart(out, to).copyPixels(src);
    } else if (type == Imf::DEEPSCANLINE) {
        Imf::DeepScanLineInputPart src(in, from);
        Imf::DeepScanLineOutputPart(out, to).copyPixels(src);
    } else if (type == Imf::DEEPTILE) {
        Imf::DeepTiledInputPart src(in, from);
        Imf::DeepTiledOutputPart(out, to).copyPixels(src);
    } else {
        Imf::InputPart src(in, from);
        Imf::OutputPart(out, to).copyPixels(src);
    }
}
} // namespace

int SeekRenderedPart(OIIO::ImageInput& in)
{
    const int count = CountParts(in);
    if (count <= 1)
        return 1;
    // Falls back to part 0 when no flat RGB part is found or a seek fails.
    int chosen = 0;
    for (int i = 0; i < count; ++i) {
        if (!in.seek_subimage(i, 0))
            break;
        if (!in.spec().deep && NamedRgb(in.spec())) {
            chosen = i;
            break;
        }
    }
    // Left at the chosen part; geterror clears the message of any failed seek.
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
    // The file's identity is recorded only for multi-part inputs; a single-part source keeps the
    // default fields.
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
    // Copied chunks keep the input's display window, so a render that changes the frame size
    // cannot be joined with them.
    if (!sameFrame) {
        error = cannot + kResized + hint;
        return false;
    }
    return true; // every part's chunks copy, deep, tiled or MIP-mapped
}

bool EncodeParts(const std::string& path, const PartSource& source, const ImageSpec& spec,
                 const EncodeRendered& encode, std::vector<unsigned char>& bytes, std::string& error)
{
    bytes.clear();
    const std::string cannot =
        "cannot keep every part of " + Quoted(source.path) + " (" + std::to_string(source.count) + " parts): ";
    const std::string hint = DropHint(source.name);
    if (OutputFormat(path) != "openexr") {
        error = cannot + Quoted(path) + " holds one image; write OpenEXR (.exr) to keep them, or" + hint;
        return false;
    }
    // The other parts come from the file the rendered one was read from:
    // the one still open is checked, not whatever holds its name next.
    const std::string changed = "cannot copy the other parts of " + Quoted(source.path) + " into " + Quoted(path) +
                                ": the file changed while rendering";
    FdIStream file(source.path);
    struct stat st {};
    // The identity is taken from the open descriptor and compared with the stat made when the
    // source was described, which catches a file replaced or rewritten since.
    if (!file.ok() || fstat(file.fd(), &st) != 0 || !SameFile(source, st)) {
        error = changed;
        return false;
    }
    try {
        Imf::MultiPartInputFile in(file);
        // A different part count also means this is not the file that was described.
        if (in.parts() != source.count) {
            error = changed;
            return false;
        }
        const Imf::Header& main = in.header(source.rendered);
        // Compared as text: spec 0,0,1920,1080 and a header box from 0,0 to 1919,1079 both give
        // 0,0,1920,1080.
        if (Display(spec) != Display(main)) {
            error = cannot + kResized + hint;
            return false;
        }

        // The rendered part is encoded as a file of its own, then its chunks
        // join the others'.
        std::vector<unsigned char> rendered;
        // encode fills rendered with a whole single-part OpenEXR file, or sets error and returns
        // false.
        if (!encode(rendered, error))
            return false;
        BytesIStream renderedStream(rendered, path);
        Imf::MultiPartInputFile one(renderedStream);

        std::vector<Imf::Header> headers;
        headers.reserve(static_cast<size_t>(source.count));
        for (int i = 0; i < source.count; ++i)
            headers.push_back(in.header(i));
        Imf::Header& made = headers[static_cast<size_t>(source.rendered)];
        // The rendered part's header replaces the input's at its position and keeps only the input
        // part's name; its type is set to tiled or scanline because a single-part file may omit
        // the type that a multi-part file needs.
        made = one.header(0);
        if (main.hasName())
            made.setName(main.name());
        made.setType(made.hasTileDescription() ? Imf::TILEDIMAGE : Imf::SCANLINEIMAGE);
        // The pixel aspect ratio belongs to the whole file: every part states
        // the one the render used.
        for (Imf::Header& h : headers)
            h.pixelAspectRatio() = made.pixelAspectRatio();

        BytesOStream stream(bytes, path);
        {
            // Every header is given at once, and the output closes at the end of this block,
            // before the read-back.
            Imf::MultiPartOutputFile out(stream, headers.data(), source.count);
            for (int i = 0; i < source.count; ++i) {
                const bool isRendered = i == source.rendered;
                // The rendered part comes from part 0 of the in-memory file, and every other part
                // from the same index of the input.
                CopyChunks(isRendered ? one : in, isRendered ? 0 : i, out, i);
            }
        } // the chunk tables are written as the file closes

        // Read back: every chunk of every part is where the tables say.
        BytesIStream back(bytes, path);
        Imf::MultiPartInputFile check(back);
        // partComplete checks that all of a part's chunks are present.
        bool whole = check.parts() == source.count;
        for (int i = 0; whole && i < source.count; ++i)
            whole = check.partComplete(i);
        if (!whole) {
            error = "cannot write " + Quoted(path) + ": the openexr writer made an incomplete file";
            // Cleared so that no partial file is left in bytes for the caller.
            bytes.clear();
            return false;
        }
    } catch (const std::exception& e) {
        // Made in memory, the output cannot fail to write: the input failed
        // to read, and OpenEXR's message names it.
        error = "cannot copy the other parts of " + Quoted(source.path) + " into " + Quoted(path) + ": " + e.what();
        bytes.clear();
        return false;
    }
    return true;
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
    // Reads each part except the one SeekRenderedPart picks, deep parts as deep data and flat ones
    // in their native type, and stops at the first failure; a single-part file has nothing to
    // check and gives true.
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
