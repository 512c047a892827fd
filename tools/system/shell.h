// Words for a POSIX shell, for the scripts the tool writes.
#pragma once

#include <string>
#include <vector>

namespace prismatte::tool {

// One word for a POSIX shell: single-quoted, so nothing in it is expanded.
std::string ShellQuote(const std::string& word);
// argv as one shell command line of quoted words.
std::string ShellCommand(const std::vector<std::string>& argv);

} // namespace prismatte::tool
