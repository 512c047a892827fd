/*
 * Reads one command-line argument into ColourOptions: --list-colorspaces only sets a flag, and the
 * four named options fetch their value through next and keep it unless it is empty.
 */
#include "tools/colour/colour_options.h"

namespace prismatte::tool {

bool ParseColourOption(const std::string& arg, const std::function<bool(const char*)>& next,
                       const std::string& value, ColourOptions& o, std::string& error)
{
    std::string* target = arg == "--colorconfig"           ? &o.colorConfig
                          : arg == "--in-colorspace"      ? &o.inColorSpace
                          : arg == "--working-colorspace" ? &o.workingColorSpace
                          : arg == "--out-colorspace"     ? &o.outColorSpace
                                                          : nullptr;
    if (arg == "--list-colorspaces") {
        o.listColorSpaces = true;
        return true;
    }
    if (!target)
        return false;
    // A false from next still returns true, since the argument was a colour option; error is left
    // as next leaves it.
    if (!next(target == &o.colorConfig ? "an OpenColorIO configuration file" : "a colour space name"))
        return true;
    // An empty value is refused rather than stored, because an empty name means "follow the file".
    if (value.empty()) {
        error = arg + " needs " + (target == &o.colorConfig ? "a file" : "a colour space name") + ", got an empty one";
        return true;
    }
    *target = value;
    return true;
}

} // namespace prismatte::tool
