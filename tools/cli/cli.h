// The command line of prismatte-render.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "hostapi/effect_api.h"
#include "tools/colour/colour_options.h"
#include "tools/farm/farm_options.h"
#include "tools/io/image_io.h"

namespace prismatte::tool {

enum class Host { AfterEffects, Premiere };

// Colour management's options are its own record, part of these.
struct Options : ColourOptions, FarmOptions {
    bool help = false;
    bool list = false;
    std::string sample;                 // "chart": draw the built-in chart instead of reading INPUT
    std::string preset;
    std::vector<std::pair<std::string, std::string>> sets; // NAME, VALUE in command-line order
    std::string map;
    bool hasTime = false;
    double time = 0;                    // seconds
    // --time N/D: the time exactly, value N on a scale of D (0: seconds only)
    int timeValue = 0;
    unsigned timeScale = 0;
    int depth = 0;                      // 8, 16, 32; 0 follows the input file
    Host host = Host::AfterEffects;
    bool gpu = false;                   // render through the host's GPU path on OpenCL
    int downsample = 1;
    PF_RationalScale par{1, 1};
    bool hasPar = false;                // else the input file's pixel aspect ratio, if it states one
    AlphaMode alpha = AlphaMode::Keep;  // --alpha keep|add|drop
    bool dropParts = false;             // a multi-part input: write the rendered part alone
    bool hasFrames = false;
    std::string frames;                 // a frame list "1-48", "1-48x2", "1,5,9-12"
    bool hasFps = false;
    PF_RationalScale fps{24, 1};        // frames per second, as the user wrote it
    int jobs = 0;                       // frames in flight; 0 chooses
    std::string header;                 // --header STATE: draw the header panel into OUTPUT
    int panelWidth = 520;               // After Effects' Effect Controls panel, for --header
    std::string overlay;                // --overlay FILE: the overlay's rings over the rendered frame
    std::string input;
    std::string output;

    // What the tool says
    bool quiet = false;                 // -q: errors only
    bool version = false;

    // Looks and display modes (look_options.cpp)
    std::vector<std::string> settingsFiles; // --settings FILE, applied in order before --preset
    std::string saveSettings;           // --save-settings FILE: the resolved controls as JSON
    std::string showPreset;             // --show-preset NAME: print what a preset sets
    bool json = false;                  // --list --json
    bool fringeOnly = false;            // write what the effect added, on black
    std::string compare;                // "split" or "side": before and after in one picture
    bool dryRun = false;                // check everything, print the controls, write nothing
    bool noClobber = false;             // never replace an existing file

    // Matching a plate (tools/match)
    std::string match;                  // --match PLATE: measure its colour fringes
    bool neutralise = false;            // save the look that cancels them instead

    bool skipExisting = false;          // keep output frames that exist and read back whole
    bool verify = false;                // only check that the frames of OUTPUT are complete
};

extern const char* const kUsage;

// Parses argv[1..]; false with error set on a malformed or missing argument.
bool ParseArgs(int argc, const char* const* argv, Options& options, std::string& error);

// A positive ratio "2", "0.9" or "10/11" as a reduced fraction, at most
// largest (a pixel aspect ratio, a frame rate).
bool ParseRatio(const std::string& text, PF_RationalScale& ratio, double largest = 100);

} // namespace prismatte::tool
