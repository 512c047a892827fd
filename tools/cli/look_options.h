// The command-line options for saved looks and the views of a render
// (--settings, --save-settings, --show-preset, --json, --fringe-only,
// --compare, --dry-run, --no-clobber).
#pragma once

#include <functional>
#include <string>

#include "tools/cli/cli.h"
#include "tools/looks/values.h"

namespace prismatte::tool {

// True when arg is one of these options; error is then set when its value is
// missing or malformed. next(what) fetches the value into value. forTasks
// says whether a farm task gets the option too, isPath whether its value is
// a file name to be made absolute for the task.
bool ParseLookOption(const std::string& arg, const std::function<bool(const char*)>& next, const std::string& value,
                     Options& o, bool& forTasks, bool& isPath, std::string& error);

// Whether the command needs no INPUT and OUTPUT: it only lists, shows a
// preset or saves the controls.
bool WithoutImages(const Options& o, size_t positionals);

// Combinations these options do not make sense with; false with error set.
bool CheckLookOptions(const Options& o, std::string& error);

// The option names the usage text mentions, for "did you mean".
std::vector<std::string> OptionNames(const char* usage);

} // namespace prismatte::tool
