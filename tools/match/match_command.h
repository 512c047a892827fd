// --match PLATE: the renderer's door to the fringe measurement.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "hostapi/effect_api.h"
#include "tools/io/image_io.h"

namespace prismatte::tool {

// What a measurement takes from the command line.
struct MatchRequest {
    std::string plate;       // --match PLATE
    bool neutralise = false; // the look that cancels the fringes instead
    bool saveLook = false;   // --save-settings: the look is wanted
    bool hasPar = false;     // else the plate's own pixel aspect ratio
    PF_RationalScale par{1, 1};
};

// Brings a plate as read into linear values; 0, or the exit status with
// error set.
using ToLinear = std::function<int(Image& plate, std::string& error)>;

// Reads the plate as the renderer reads an input, in linear values
// (toLinear), measures it and prints the measurement. With saveLook, the
// controls of the look that reproduces the fringes (or, with neutralise,
// cancels them) go before the user's own sets (NAME, VALUE), and what the
// look cannot reproduce is said. 0, or the exit status with error set.
int MatchPlate(const MatchRequest& o, const ToLinear& toLinear, std::vector<std::pair<std::string, std::string>>& sets,
               std::string& error);

} // namespace prismatte::tool
