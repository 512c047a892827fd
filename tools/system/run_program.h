// Running another program without a shell, and finding it on PATH.
#pragma once

#include <string>
#include <vector>

namespace prismatte::tool {

// A program's result, run without a shell.
struct ProgramResult {
    int status = -1; // exit status, or -1 when it did not exit normally
    std::string out, err;
};

// Runs argv[0] found on PATH with argv, standard input from /dev/null;
// false with error set when it could not be started.
bool RunProgram(const std::vector<std::string>& argv, ProgramResult& result, std::string& error);

// The full name of a program on PATH, or "".
std::string FindProgram(const std::string& name);

} // namespace prismatte::tool
