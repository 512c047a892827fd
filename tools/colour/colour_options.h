// What colour management takes from the command line; empty names follow
// the files (see colour.h).
#pragma once

#include <string>

namespace prismatte::tool {

struct ColourOptions {
    std::string colorConfig; // OpenColorIO configuration; "" for $OCIO, else the built-in one
    std::string inColorSpace, workingColorSpace, outColorSpace;
    bool listColorSpaces = false;
};

} // namespace prismatte::tool
