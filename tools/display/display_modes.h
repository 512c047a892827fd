// The pictures a look developer asks for instead of the plain result: what
// the effect added, or before and after in one file.
#pragma once

#include <string>

#include "host/image.h"
#include "tools/io/image_io.h"

namespace prismatte::tool {

enum class DisplayMode {
    Render,     // the render itself
    FringeOnly, // the output minus the source where the output is brighter,
                // premultiplied, over opaque black
    Split,      // the source on the left half, the output on the right
    SideBySide, // the source and the output side by side (twice as wide)
};

// Turns out (the rendered frame, in its file's alpha form, at the downsample
// it was rendered at) into the picture mode asks for. source is the input as
// the host handed it to the effect, at full resolution in the render's
// format; it is brought to the render's resolution here.
bool ShowDisplayMode(DisplayMode mode, int downsample, const host::Image& source, Image& out, std::string& error);

} // namespace prismatte::tool
