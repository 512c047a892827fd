// The effect's look that reproduces a measured fringe, or cancels it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/match/fringes.h"

namespace prismatte::match {

struct MatchedLook {
    // Control name and value, as --set takes them, in the order to apply.
    std::vector<std::pair<std::string, std::string>> controls;
    // What the look cannot reproduce, one sentence each.
    std::vector<std::string> notes;
    // The fringe the look makes at the farthest corner, px (+ outward).
    double redCornerPx = 0, blueCornerPx = 0;
};

// The Radial look about the measured centre whose red and blue move as the
// plate's do (neutralise: move them back, so the fringes cancel).
MatchedLook LookFor(const Plate& plate, const Measurement& m, bool neutralise);

} // namespace prismatte::match
