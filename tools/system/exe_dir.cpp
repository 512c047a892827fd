/*
 * Finds the running program's folder by reading the /proc/self/exe link and cutting the path at
 * its last slash.
 */
#include "tools/system/exe_dir.h"

#include <climits>

#include <unistd.h>

namespace prismatte::tool {

std::string ExeDir()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    // readlink does not end the text with a null, so n sets the length.
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

} // namespace prismatte::tool
