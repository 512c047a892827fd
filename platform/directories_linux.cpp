// Linux: the settings under the XDG configuration directory, downloads under
// the XDG cache directory.
#include "platform/directories.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string HomeDir()
{
    std::string home = Env("HOME");
    if (!home.empty())
        return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return {};
}

// mkdir -p: an existing directory counts as success, anything else in the way
// as failure.
bool MakeDirs(const std::string& path)
{
    if (path.empty())
        return false;
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Installer packages wait here before they are verified and opened, so only
// a real directory of our own (not a link someone planted), closed to
// others, is accepted.
bool PrivateDir(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return false;
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0)
        return false;
    return true;
}

// $name when it is absolute (the XDG rules ignore a relative value), else
// the home directory plus `fallback`, without a trailing slash; "" when
// there is neither.
std::string XdgBase(const char* name, const char* fallback)
{
    std::string base = Env(name);
    if (base.empty() || base[0] != '/') {
        const std::string home = HomeDir();
        if (home.empty())
            return {};
        base = home + fallback;
    }
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base;
}

} // namespace

std::string SettingsDir()
{
    const std::string base = XdgBase("XDG_CONFIG_HOME", "/.config");
    if (base.empty())
        return {};
    std::string dir = (base == "/" ? "" : base) + "/Moru/Prismatte";
    return MakeDirs(dir) ? dir : std::string();
}

std::string DownloadDir()
{
    // The per-user cache: a fixed name in a shared temporary directory could
    // be taken by another user first.
    const std::string base = XdgBase("XDG_CACHE_HOME", "/.cache");
    if (base.empty())
        return {};
    std::string moru = (base == "/" ? "" : base) + "/Moru";
    if (!MakeDirs(base) || !PrivateDir(moru))
        return {};
    std::string dir = moru + "/Prismatte";
    return PrivateDir(dir) ? dir : std::string();
}

} // namespace platform
