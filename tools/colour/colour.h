// Colour management for the command-line renderer, through OpenImageIO's
// OpenColorIO configuration. Without a colour option the effect sees the
// file's values, as in a host that manages no colour; conversions happen
// only where a colour space is asked for that differs from the one in hand.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <OpenImageIO/color.h>

#include "tools/colour/colour_options.h"
#include "tools/io/image_io.h"

namespace prismatte::tool {

class ColourConfig;

// The colour space a file is taken to be in when --in-colorspace is not
// given: what the file says, else by convention sRGB for 8 and 16-bit
// integer samples and linear for float ones.
std::string AssumedColourSpace(const std::string& fileSays, SampleType sampleType);

// The colour spaces of the configuration (--colorconfig, else $OCIO, else
// OpenImageIO's built-in one), with their aliases and roles, one a line.
bool ListColourSpaces(const ColourOptions& o, std::string& text, std::string& error);

// The conversions of one run, resolved and checked before any frame renders;
// the same for every frame of a sequence.
class ColourPipeline {
public:
    // input is the header of the first input (its colour space and sample
    // type); outputPath the first output file. Unknown colour spaces, a
    // configuration that cannot be read and a conversion the configuration
    // cannot make are refused here, with a one-line message.
    bool Set(const ColourOptions& o, const Image& input, const std::string& outputPath, std::string& error);
    // Set failed on reading the configuration rather than on a name.
    bool readFailed() const { return readFailed_; }

    // The input converts into a working space other than its own; the
    // render then runs in float so the conversion loses nothing.
    bool convertsInput() const { return toWorking_ != nullptr; }

    // A warning to print once before rendering, or "".
    const std::string& warning() const { return warning_; }

    // In place, on straight colour (premultiplied images are divided by
    // alpha first and multiplied again after, as oiiotool does).
    bool ToWorking(Image& image, std::string& error) const;
    // Converts a render result into the output colour space and tags it.
    bool ToOutput(Image& image, std::string& error) const;
    // The same for straight RGBA pixels that are not a file (a picture of
    // the frame).
    bool ToOutput(std::vector<float>& straight, int width, int height, std::string& error) const;

    const std::string& inputSpace() const { return in_; }
    const std::string& workingSpace() const { return working_; }
    const std::string& outputSpace() const { return out_; }

private:
    std::shared_ptr<ColourConfig> config_;
    std::string in_, working_, out_;
    OIIO::ColorProcessorHandle toWorking_, toOutput_;
    std::string warning_;
    bool readFailed_ = false;
};

} // namespace prismatte::tool
