// --match PLATE: the renderer's door to the fringe measurement.
#pragma once

#include <functional>
#include <string>

#include "tools/cli/cli.h"

namespace prismatte::tool {

// True when arg is one of the matcher's options (--match PLATE,
// --neutralise); error is set when its value is missing.
bool ParseMatchOption(const std::string& arg, const std::function<bool(const char*)>& next,
                      const std::string& value, Options& o, std::string& error);

// Whether the command line is a measurement, and a sound one: --match takes
// no INPUT or OUTPUT, --neutralise only says which look --save-settings
// writes. False with error set when it is not sound.
bool IsMatchCommand(const Options& o, size_t positionals, std::string& error);

// Reads the plate as the renderer reads an input, in linear values,
// measures it and prints the measurement. With --save-settings, the controls
// of the look that reproduces the fringes (or, with --neutralise, cancels
// them) go before the user's own --set, and what the look cannot reproduce
// is said. 0, or the exit status with error set.
int MatchPlate(Options& o, std::string& error);

} // namespace prismatte::tool
