#include "diagnostics/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/directories.h"

namespace {

bool CanOpen(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::fclose(f);
    return true;
}

std::string ComputeDebugLogPath()
{
    std::string dir = platform::SettingsDir();
    if (dir.empty() || !CanOpen(dir + "/debug"))
        return {};
    return dir + "/debug.log";
}

} // namespace

const std::string& DebugLogPath()
{
    static const std::string path = ComputeDebugLogPath();
    return path;
}

void DebugLog(const char* fmt, ...)
{
    const std::string& path = DebugLogPath();
    if (path.empty())
        return;
    // Opened and closed per line: a crash loses nothing already logged.
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (!f)
        return;
    va_list args;
    va_start(args, fmt);
    std::vfprintf(f, fmt, args);
    va_end(args);
    std::fputc('\n', f);
    std::fclose(f);
}

bool DebugFlag(const char* name)
{
    if (DebugLogPath().empty())
        return false;
    std::string dir = platform::SettingsDir();
    return !dir.empty() && CanOpen(dir + "/" + name);
}

void LogRender(const char* tag, int detail, int err)
{
    // Copied: a later change of the environment could free the original. Into
    // static storage: a render that runs out of memory here must not throw, and
    // a copy on the heap would outlive the module when the host unloads it.
    static char path[4096];
    static const bool have = [] {
        const char* env = std::getenv("MORU_PRISMATTE_LOG");
        if (!env || std::strlen(env) >= sizeof path)
            return false;
        std::memcpy(path, env, std::strlen(env) + 1);
        return true;
    }();
    if (!have)
        return;
    std::FILE* f = std::fopen(path, "a");
    if (!f)
        return;
    std::fprintf(f, "%s %d err=%d\n", tag, detail, err);
    std::fclose(f);
}
