// Strict number parsing for command-line text: the whole text (spaces around
// it aside) must be the number, and it must be finite.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace prismatte::tool {

inline std::string TrimSpaces(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

inline bool ParseFinite(const std::string& text, double& value)
{
    std::string t = TrimSpaces(text);
    if (t.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (errno == ERANGE || *end != '\0' || !std::isfinite(v))
        return false;
    value = v;
    return true;
}

inline bool ParseWhole(const std::string& text, long& value)
{
    std::string t = TrimSpaces(text);
    if (t.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(t.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0')
        return false;
    value = v;
    return true;
}

} // namespace prismatte::tool
