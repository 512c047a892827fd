// Whether an output frame that exists is whole, for --skip-existing and
// --verify. Our own writes are atomic, so a frame can only be partial when
// something else left it (a copy cut short, a disk that failed); the check
// must catch that without costing a read of the whole sequence.
#pragma once

#include <string>

namespace prismatte::tool {

// True when path is there and reads back whole as an image. An OpenEXR file
// is opened and only its chunk table and chunk headers are read, plus the
// chunk stored last is decoded: every chunk must lie inside the file, apart
// from the others. Other formats are read whole.
bool FrameComplete(const std::string& path);

// What the OpenEXR check found: every chunk there, one missing or broken, or
// a file it cannot judge cheaply (deep data), which is read whole instead.
enum class ExrChunks { Whole, Broken, Unsure };
ExrChunks CheckExrChunks(const std::string& path);

} // namespace prismatte::tool
