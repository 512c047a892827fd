// How a file's channels and windows map to the layer the effect renders, and
// back to the channels of the file written; shared by reading and writing.
#pragma once

#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "tools/io/image_io.h"

namespace prismatte::tool {

SampleType FromTypeDesc(OIIO::TypeDesc t);

// The display window, or the data window where the file states none.
OIIO::ROI DisplayWindow(const OIIO::ImageSpec& spec);

// Which file channels become red, green, blue and alpha (-1: none).
FileLayout MapChannels(const OIIO::ImageSpec& spec);

// Whether a file channel goes through the effect (colour or alpha).
bool Rendered(const FileLayout& m, int c);

int FloorDiv(int a, int n);
int CeilDiv(int a, int n);

// One channel of the output and where its values come from.
struct OutChannel {
    std::string name;
    int render = -1; // 0..3: red, green, blue or alpha of the rendered layer
    int file = -1;   // the input's channel it copies, or renders from
};

// The output's channels for image; extrasFit: the format has room for
// channels other than colour and alpha.
std::vector<OutChannel> OutputChannels(const Image& image, bool alpha, bool extrasFit);

} // namespace prismatte::tool
