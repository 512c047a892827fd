// Images for the command-line renderer: files in and out through
// OpenImageIO, held as float RGBA with a note of which alpha form the
// values are in.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "host/frame_memory.h"
#include "tools/io/parts.h"

namespace prismatte::tool {

// The hosts' largest layer, per side; larger images are refused on reading.
constexpr int kMaxImageSide = 30000;

// How a file stores its samples; the output keeps the input's where the
// output format allows it.
enum class SampleType { UInt8, UInt16, Half, Float };

// Whether the output has an alpha channel: as the input (Keep), always
// (Add), or never (Drop: colour composited over black).
enum class AlphaMode { Keep, Add, Drop };

// Written into every output file as its "Software".
extern const char* const kSoftware;

// What an input file holds beyond the picture the effect renders, so the
// output can be written with the same structure.
struct FileLayout {
    OIIO::ImageSpec spec; // the input's, the template of the output's
    std::string format;   // the reader's format name ("openexr", "png", ...)
    int colour[3] = {0, 0, 0}; // file channels of red, green, blue (one for grey)
    int alpha = -1;
    // The data window with every file channel as float, kept only when part
    // of it does not go through the effect: channels other than colour and
    // alpha (Z, other passes), or pixels outside the display window.
    host::FrameVector<float> pixels;
    // The file's parts, when it has several (a multi-part OpenEXR file).
    PartSource parts;
};

// A picture as the host gets it: the layer is the file's display window
// (its frame); a data window inside it fills its place and leaves the rest
// transparent.
struct Image {
    int width = 0;
    int height = 0;
    host::FrameVector<float> rgba; // red, green, blue, alpha per pixel, rows top down
    bool premultiplied = false; // colour already multiplied by alpha
    bool hasAlpha = true;       // the file had an alpha channel
    SampleType sampleType = SampleType::UInt8;
    // The colour space the file says it is in ("" when it says none); on
    // writing, the one the output is tagged with.
    std::string colorSpace;
    // NaN and infinite samples found on reading, and where the first is.
    size_t nonFinite = 0;
    int nonFiniteX = -1, nonFiniteY = -1;
    // The file's pixel aspect ratio (0: it states none); written into the
    // output when not 0.
    double pixelAspect = 0;
    // A file read as a movie, and its number of frames.
    bool movie = false;
    int frames = 1;
    // The frame rate the file states (FramesPerSecond), as a fraction in
    // lowest terms; 0/0 when it states none. Only ReadImageHeader fills it.
    int rateNum = 0, rateDen = 0;

    // The input file's structure; the output is written in its shape.
    std::shared_ptr<const FileLayout> layout;
    // For writing: the alpha channel, the downsample the layer was rendered
    // at (the file's windows shrink by it), and the command line recorded
    // in the file's history ("" records none).
    AlphaMode alphaMode = AlphaMode::Keep;
    int downsample = 1;
    std::string commandLine;
    // Write the rendered part of a multi-part input alone.
    bool dropParts = false;

    float* At(int x, int y) { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
    const float* At(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
};

// Whether the file format of path stores premultiplied colour (OpenEXR)
// rather than straight colour (PNG, TIFF and the rest).
bool FileWantsPremultiplied(const std::string& path);

// Reads a subimage (a movie's frame; of a multi-part OpenEXR file the part
// SeekRenderedPart chooses) as float. PNG and TIFF come back with
// the straight alpha they store (no association by the reader); OpenEXR and
// other associated formats come back premultiplied. Grey images become RGB;
// images without alpha get alpha 1; a lone alpha channel becomes a grey of
// that alpha. Channels are taken by name: only one called A (or the one the
// file marks) is alpha, so Z and other passes never are; they travel in the
// layout. Only regular files are read, and only up to kMaxImageSide.
bool ReadImage(const std::string& path, Image& image, std::string& error, int subimage = 0);

// OpenImageIO's ImageInput::open for any name the filesystem allows, '?'
// included; why says what failed.
std::unique_ptr<OIIO::ImageInput> OpenImageFile(const std::string& path, const OIIO::ImageSpec* config,
                                                std::string& why);

// The part of the frame the file's data window covers, in layer pixels at
// downsample n (0-based, from the display window's corner); false when it
// covers the whole frame, or none of it, or the image has no file.
bool DataWindowInFrame(const Image& image, int n, OIIO::ROI& window);

// Every pixel outside window takes the value of the nearest one inside it,
// so samples beyond the data window repeat its own edge.
void RepeatWindowEdges(Image& image, const OIIO::ROI& window);

// Every pixel outside window becomes transparent black.
void ClearOutsideWindow(Image& image, const OIIO::ROI& window);

// The size, sample type and alpha of an image file, without its pixels;
// for a movie also its frames and frame rate.
bool ReadImageHeader(const std::string& path, Image& header, std::string& error);

// As ReadImageHeader, with the file's structure (its layout, without
// pixels): what an output written from it is shaped by.
bool ReadImageLayout(const std::string& path, Image& header, std::string& error);

// The file format OpenImageIO would pick for path ("png", "openexr", ...),
// or "" when no writer handles its extension.
std::string OutputFormat(const std::string& path);

// Checks that path names a format that writes an image file; the message
// says which extensions do.
bool CheckOutputFormat(const std::string& path, std::string& error);

// The image a render of input writes, without size or pixels: the input's
// structure (alpha, sample type, file layout) and how alpha, the downsample
// and other parts of the file are treated. The render and the check of
// frames already on disk both start from it, so they cannot disagree.
Image OutputOf(const Image& input, AlphaMode alpha, int downsample, bool dropParts);

// Whether EncodeImage writes an alpha channel for the image into path: by
// its alphaMode; under Keep, when the input file had one (an image read from
// no file also when it is not opaque); never into a format without alpha.
bool WritesAlpha(const std::string& path, const Image& image);

// Whether path names a movie file, which is not written.
bool IsMovieOutput(const std::string& path);

// Encodes the image into the bytes of a file in path's format. The colour
// must already be in the format's own alpha form (FileWantsPremultiplied),
// and premultiplied when no alpha is written (composited over black); a
// mismatch is refused rather than converted here, so conversions stay in the
// host's pixel functions. With a layout, the output has the input's channels
// (extra ones copied through), windows, tiles, metadata, and, in the same
// format, its compression and per-channel sample types; a multi-part input
// gives a multi-part output (EncodeParts) unless dropParts.
bool EncodeImage(const std::string& path, const Image& image, std::vector<unsigned char>& bytes,
                 std::string& error);

// The header EncodeImage gives the file it writes for image into path: its
// size, windows, channels and their sample types. Only the image's size and
// structure are looked at, so it is known before anything renders; false
// with error set when the format cannot hold the image (a side too large).
bool OutputForm(const std::string& path, const Image& image, OIIO::ImageSpec& form, std::string& error);

// Encodes and writes in one step: EncodeImage, then a StagedFile.
bool WriteImageAtomic(const std::string& path, const Image& image, std::string& error);

} // namespace prismatte::tool
