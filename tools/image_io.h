// Images for the command-line renderer: files in and out through
// OpenImageIO, held as float RGBA with a note of which alpha form the
// values are in.
#pragma once

#include <string>
#include <vector>

namespace prismatte::tool {

// How a file stores its samples; the output keeps the input's where the
// output format allows it.
enum class SampleType { UInt8, UInt16, Half, Float };

struct Image {
    int width = 0;
    int height = 0;
    std::vector<float> rgba;    // red, green, blue, alpha per pixel, rows top down
    bool premultiplied = false; // colour already multiplied by alpha
    bool hasAlpha = true;       // the file had an alpha channel
    SampleType sampleType = SampleType::UInt8;

    float* At(int x, int y) { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
    const float* At(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
};

// Whether the file format of path stores premultiplied colour (OpenEXR)
// rather than straight colour (PNG, TIFF and the rest).
bool FileWantsPremultiplied(const std::string& path);

// Reads the first subimage as float. PNG and TIFF come back with the
// straight alpha they store (no association by the reader); OpenEXR and
// other associated formats come back premultiplied. Grey images become RGB;
// images without alpha get alpha 1.
bool ReadImage(const std::string& path, Image& image, std::string& error);

// The file format OpenImageIO would pick for path ("png", "openexr", ...),
// or "" when no writer handles its extension.
std::string OutputFormat(const std::string& path);

// Writes the image to a temporary file in the target's directory and renames
// it over the target once complete, so the target is either the old file or
// the whole new one. The colour must already be in the format's own alpha
// form (FileWantsPremultiplied); a mismatch is refused rather than converted
// here, so conversions stay in the host's pixel functions. The alpha channel
// is written when the input had one or the result is not opaque.
bool WriteImageAtomic(const std::string& path, const Image& image, std::string& error);

// A temporary file beside a target, created empty with the mode a new file
// gets and the target's extension (so writers pick the same format). It is
// removed when the object ends unless Commit renamed it over the target, and
// also when the process is interrupted (see RemoveTemporariesOnInterrupt).
class TempFile {
public:
    explicit TempFile(const std::string& target);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }
    // Flushes the file to disk and renames it over the target.
    bool Commit();

private:
    std::string target_, path_, error_;
    int slot_ = -1;
};

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary files of writes in
// progress before the signal ends the process as it would have.
void RemoveTemporariesOnInterrupt();

// Checks, before any work, that path can be written: a known extension and a
// directory where a file can be created.
bool CheckWritable(const std::string& path, std::string& error);

} // namespace prismatte::tool
