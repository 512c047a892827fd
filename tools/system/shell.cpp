#include "tools/system/shell.h"

namespace prismatte::tool {

// Wraps the word in single quotes, and each quote inside it becomes '\'' so "it's" gives
// 'it'\''s'.
std::string ShellQuote(const std::string& word)
{
    std::string q = "'";
    for (char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string ShellCommand(const std::vector<std::string>& argv)
{
    std::string line;
    for (const std::string& word : argv)
        line += (line.empty() ? "" : " ") + ShellQuote(word);
    return line;
}

} // namespace prismatte::tool
