// The command line of prismatte-render.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "hostapi/effect_api.h"

namespace prismatte::tool {

enum class Host { AfterEffects, Premiere };

struct Options {
    bool help = false;
    bool list = false;
    std::string sample;                 // "chart": draw the built-in chart instead of reading INPUT
    std::string preset;
    std::vector<std::pair<std::string, std::string>> sets; // NAME, VALUE in command-line order
    std::string map;
    bool hasTime = false;
    double time = 0;                    // seconds
    int depth = 0;                      // 8, 16, 32; 0 follows the input file
    Host host = Host::AfterEffects;
    bool gpu = false;                   // render through the host's GPU path on OpenCL
    int downsample = 1;
    PF_RationalScale par{1, 1};
    bool hasFrames = false;
    std::string frames;                 // "A-B", checked with the patterns
    bool hasFps = false;
    PF_RationalScale fps{24, 1};        // frames per second, as the user wrote it
    int jobs = 0;                       // frames in flight; 0 chooses
    std::string input;
    std::string output;
};

extern const char* const kUsage;

// Parses argv[1..]; false with error set on a malformed or missing argument.
bool ParseArgs(int argc, const char* const* argv, Options& options, std::string& error);

// A positive ratio "2", "0.9" or "10/11" as a reduced fraction, at most
// largest (a pixel aspect ratio, a frame rate).
bool ParseRatio(const std::string& text, PF_RationalScale& ratio, double largest = 100);

} // namespace prismatte::tool
