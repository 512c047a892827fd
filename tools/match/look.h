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
    // The fringe the look makes at the farthest corner, px (+ outward), and
    // its spread there (as Measurement's, px).
    double redCornerPx = 0, blueCornerPx = 0;
    double redSpreadPx = 0, blueSpreadPx = 0;
    double dispersion = 0; // the Dispersion control, %
};

// The Radial look about the measured centre whose red and blue move as the
// plate's do, spread by the effect's Dispersion where the plate shows a
// spread (neutralise: move them back, so the fringes cancel; a spread cannot
// be taken out).
MatchedLook LookFor(const Plate& plate, const Measurement& m, bool neutralise);

} // namespace prismatte::match
