/*
 * Creates unique scratch directories for tests, removes them afterwards unless a test failed, and
 * reads, lists and writes whole files. A directory made by one call is the one later handed to
 * removal, and nothing is shared between calls.
 */
#include "support/files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <dirent.h>
#include <unistd.h>

namespace prismatte::test {

std::string MakeTempDir(const std::string& prefix)
{
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the trailing six X characters in place, so
    // pattern itself becomes the returned path.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a directory " + pattern);
    return pattern;
}

void RemoveTempDir(const std::string& dir, bool failed)
{
    if (dir.empty())
        return;
    if (failed) {
        std::fprintf(stderr, "files kept in %s\n", dir.c_str());
        return;
    }
    // Errors from remove_all are kept in ec, so clean-up never throws from a destructor or
    // TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened streams nothing, so the result is an empty string, not an
    // exception.
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Entries(const std::string& dir)
{
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list, the same as an empty directory.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream state after write catches both a failed open and a short write.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

} // namespace prismatte::test
