// The pictures a look developer asks for instead of the plain result: what
// the effect added, or before and after in one file.
#pragma once

#include <string>

#include "host/image.h"
#include "tools/cli/cli.h"
#include "tools/io/image_io.h"

namespace prismatte::tool {

// Whether the options ask for a picture other than the render itself.
bool WantsView(const Options& o);

// Turns out (the rendered frame, in its file's alpha form) into the picture
// the options ask for. source is the input as the host handed it to the
// effect, at full resolution in the render's format; it is brought to the
// render's resolution here.
//   --fringe-only: the output minus the source where the output is brighter,
//                  premultiplied, over opaque black;
//   --compare split: the source on the left half, the output on the right;
//   --compare side:  the source and the output side by side (twice as wide).
bool MakeView(const Options& o, const host::Image& source, Image& out, std::string& error);

} // namespace prismatte::tool
