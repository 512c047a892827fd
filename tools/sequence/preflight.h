// Checks made before anything is written: --no-clobber's refusal of files
// that exist, and --dry-run's look at every input frame.
#pragma once

#include <string>
#include <vector>

#include "tools/sequence/frames.h"
#include "tools/io/image_io.h"

namespace prismatte::tool {

// The files of a render, as the user named them (frame patterns unexpanded).
struct RenderFiles {
    std::string input;        // unused with sample
    bool sample = false;      // the built-in chart instead of INPUT
    std::string map;          // "" without a map
    std::string output;
    std::string overlay;      // "" without one
    std::string saveSettings; // "" without one
    bool skipExisting = false;
};

// The files a render of these frames writes: each frame's output (but those
// --skip-existing will keep), the overlay and the saved settings.
std::vector<std::string> OutputFiles(const RenderFiles& o, const FramePattern& out, const std::vector<long>& frames);

// False with error naming the files that already exist (the first few).
bool CheckNoneExists(const std::vector<std::string>& paths, std::string& error);

// Opens every input and map frame and checks it against the first input:
// size, sample type and alpha; a movie's frames are decoded, in order, as
// the render reads them. False with every problem in error, one a line.
bool CheckEveryInput(const RenderFiles& o, const FramePattern& in, const FramePattern& map,
                     const std::vector<long>& frames, bool inputMovie, bool mapMovie, std::string& error);

} // namespace prismatte::tool
