// Plates with a known lateral colour fringe, made from real photographs
// turned grey (red = green = blue, so they carry no fringe of their own).
#pragma once

#include <string>

#include "tools/match/fringes.h"

namespace prismatte::test {

// The photographs hugin-data installs (a dependency of hugin-tools).
std::string PhotoPath(const std::string& name);

// The photo resized to cover width x height and cropped to it, grey and
// linear. An empty plate when it cannot be read.
match::Plate GreyPhoto(const std::string& path, int width, int height);

struct KnownFringe {
    double centreX, centreY;   // frame px
    double redScale, redCubic, blueScale, blueCubic;
};

// Red and blue moved radially as the fringe says (cubic terms counted at
// half the frame's diagonal), resampled with a Lanczos-3 filter; green as
// it was.
match::Plate WithFringe(const match::Plate& grey, const KnownFringe& f);

// Writes the plate: a float OpenEXR, or with an 8 or 16-bit extension
// (.png, .jpg, .tif) as sRGB integers; noise adds that much Gaussian noise
// in 8-bit steps first. A JPEG keeps its colour at full resolution unless
// subsampling says otherwise ("4:2:0"). False when it cannot be written.
bool WritePlate(const match::Plate& p, const std::string& path, double noise = 0, int jpegQuality = 95,
                const std::string& subsampling = "4:4:4");

// Reads a plate written by WritePlate back into linear values.
match::Plate ReadPlate(const std::string& path);

} // namespace prismatte::test
