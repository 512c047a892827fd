// Multi-part OpenEXR files (a beauty part beside parts for other passes, as
// renderers and compositors write them): the effect renders one part, and
// the output holds every part of the input, in its order, the others copied
// through untouched.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <OpenImageIO/imageio.h>

namespace prismatte::tool {

// Where the parts of an output come from. The other parts' chunks are
// copied from the input file only when the output is encoded, so they take
// no memory while the effect renders.
struct PartSource {
    std::string path;  // the input file
    int rendered = 0;  // the part the effect renders
    int count = 1;     // the file's parts; 1: nothing to copy through
    std::string name;  // the rendered part's name
    // The file as it was when its rendered part was read: one replaced or
    // rewritten since cannot lend its other parts to this frame.
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
};

// Leaves an open input at the part the effect renders, when it is a
// multi-part OpenEXR file: the first part with channels named R, G and B
// (the beauty, whatever else comes before it), else the first part. Other
// files stay at their first subimage. Returns the number of parts (1 for
// any file that is not a multi-part OpenEXR file).
int SeekRenderedPart(OIIO::ImageInput& in);

// The source of an output's other parts: the open input, at the part it
// renders (after SeekRenderedPart), and its file.
PartSource DescribeParts(const std::string& path, OIIO::ImageInput& in);

// Checks, before anything renders, that an output can hold every part of a
// multi-part input as it is: an OpenEXR output and the frame's size kept
// (no downsample, no side-by-side view).
// A single-part input always passes, and so does any input when the other
// parts are to be dropped.
bool CheckPartsKept(const std::string& input, const std::string& output, bool sameFrame, std::string& error);

// Makes the rendered part alone: the bytes of a single-part OpenEXR file.
using EncodeRendered = std::function<bool(std::vector<unsigned char>& bytes, std::string& error)>;

// Encodes a multi-part OpenEXR file: the rendered part as encode makes it
// (spec describes it), at its place, and every other part's chunks copied
// from the input as they are stored, never decoded, so each comes back
// byte for byte whatever its compression. The file is made in memory;
// bytes is the whole file.
bool EncodeParts(const std::string& path, const PartSource& source, const OIIO::ImageSpec& spec,
                 const EncodeRendered& encode, std::vector<unsigned char>& bytes, std::string& error);

// Whether every part of a file other than the one ReadImage reads can be
// read whole (a single-part file has none, and passes).
bool OtherPartsComplete(const std::string& path);

} // namespace prismatte::tool
