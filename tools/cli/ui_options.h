// The command-line options for pictures of the effect's own interface
// (--header, --panel-width, --overlay).
#pragma once

#include <functional>
#include <string>

#include "tools/cli/cli.h"

namespace prismatte::tool {

// True when arg is one of these options; error is then set when its value is
// missing or malformed. next(what) fetches the value into value; whole(target,
// lo, hi) fetches and range-checks a whole number.
bool ParseUiOption(const std::string& arg, const std::function<bool(const char*)>& next,
                   const std::function<bool(int&, int, int)>& whole, const std::string& value, Options& o,
                   std::string& error);

// Combinations these options do not make sense with; false with error set.
bool CheckUiOptions(const Options& o, std::string& error);

} // namespace prismatte::tool
