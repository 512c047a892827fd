// How strict the host is. Two things a kind host would let slip are made
// visible here: what the module leaves behind after a command (check-outs
// never checked in, suites never released, worlds never disposed, bytes
// written into a world's row padding) is reported as a violation; and how the
// host asks for a whole frame (one request, or random tiles) is an option.
//
// The test support installs a handler that fails the running test and turns
// the random requests on for every instance, so no test can forget either.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace prismatte::host {

// Whether a pre-render's layer check-out reports the layer's full-resolution
// size (ref_width, ref_height); without it the module falls back to the
// maximum result rectangle.
enum class RefSize { Always, Never, Random };

struct HostOptions {
    // Whole-frame After Effects renders are assembled from smart renders of
    // random sub-rectangles (else one request for the whole layer).
    bool randomTiles = false;
    RefSize refSize = RefSize::Always;
    // Seeds the tile layout and the reference-size choice, per instance.
    std::uint32_t seed = 1;
};

// The options new instances start with.
void SetDefaultOptions(const HostOptions& options);
HostOptions DefaultOptions();

// Called with a description of each violation, on the thread of the command
// that caused it; returns the previous handler. Without one, violations are
// only recorded in the instance's log.
using ViolationHandler = std::function<void(const std::string& what)>;
ViolationHandler SetViolationHandler(ViolationHandler handler);

} // namespace prismatte::host
