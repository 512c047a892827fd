#include "tools/frei0r/host_time.h"

#include <dlfcn.h>

namespace prismatte::frei0r {

bool IsLibavfilterName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return base.rfind("libavfilter.", 0) == 0 || base.rfind("libavfilter-", 0) == 0;
}

bool CalledFromLibavfilter(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return false;
    if (IsLibavfilterName(info.dli_fname))
        return true;
    // A program that links libavfilter into itself (a static ffmpeg) still
    // exports its symbols when built to load plug-ins.
    void* all = dlopen(nullptr, RTLD_LAZY);
    if (all == nullptr)
        return false;
    void* symbol = dlsym(all, "avfilter_version");
    dlclose(all);
    Dl_info where{};
    return symbol != nullptr && dladdr(symbol, &where) != 0 && where.dli_fbase == info.dli_fbase;
}

} // namespace prismatte::frei0r
