// Path pieces and messages the image files' readers and writers share.
#pragma once

#include <cstring>
#include <string>

namespace prismatte::tool {

inline std::string Quoted(const std::string& path) { return "'" + path + "'"; }

inline std::string Directory(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

inline std::string BaseName(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ".exr" of "a/b.exr"; "" for none or a name that only starts with a dot.
inline std::string Extension(const std::string& path)
{
    std::string base = BaseName(path);
    size_t dot = base.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot);
}

inline std::string CannotWrite(const std::string& path, int err)
{
    return "cannot write " + Quoted(path) + ": " + std::strerror(err);
}

} // namespace prismatte::tool
