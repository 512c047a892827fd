// What colour management takes from the command line, and how its options are
// read; empty names follow the files (see colour.h).
#pragma once

#include <functional>
#include <string>

namespace prismatte::tool {

struct ColourOptions {
    std::string colorConfig; // OpenColorIO configuration; "" for $OCIO, else the built-in one
    std::string inColorSpace, workingColorSpace, outColorSpace;
    bool listColorSpaces = false;
};

// True when arg is a colour option (--colorconfig, --in-colorspace,
// --working-colorspace, --out-colorspace, --list-colorspaces); error is then
// set when its value is missing or empty. next(what) fetches the value into
// value.
bool ParseColourOption(const std::string& arg, const std::function<bool(const char*)>& next,
                       const std::string& value, ColourOptions& o, std::string& error);

} // namespace prismatte::tool
