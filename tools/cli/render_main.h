// prismatte-render's whole run as a function: its main calls it, and so can
// a test that wants the renderer's logic without starting a process.
#pragma once

#include <string>

namespace prismatte::tool {

// Runs the command line argv (argv[0] the program's name), printing what the
// program prints, and returns its exit status. exePath is the renderer's own
// executable: the module is looked for beside it and farm tasks run it.
int RenderMain(int argc, char** argv, const std::string& exePath);

} // namespace prismatte::tool
