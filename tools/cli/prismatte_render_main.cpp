/*
 * Starts the render command with the executable's own path, read from /proc/self/exe, or that
 * link's name when reading it fails.
 */
#include <climits>
#include <string>

#include <unistd.h>

#include "tools/cli/render_main.h"

int main(int argc, char** argv)
{
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return prismatte::tool::RenderMain(argc, argv,
                                       n > 0 ? std::string(buf, static_cast<size_t>(n)) : "/proc/self/exe");
}
