#pragma once

#include <string>

namespace prismatte::tool {

// The folder of the running program, where the module is looked for first;
// empty when it cannot be told.
std::string ExeDir();

} // namespace prismatte::tool
