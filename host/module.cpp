/*
 * Loads the effect shared object with dlopen, resolves PluginDataEntryFunction2 and EffectMain,
 * and holds the handle until destruction. Register calls the entry point with a callback that
 * copies each registration field into a Registration. FromEntryPoints builds a module with no
 * handle, so SetAppServices returns false for it and its destructor closes nothing.
 * DefaultModulePath picks the module file from the environment, from beside the executable, or
 * from a fixed fallback.
 */
#include "host/module.h"

#include <cstdlib>
#include <dlfcn.h>
#include <sys/stat.h>

namespace prismatte::host {

namespace {

PF_Err RegistrationCallback(PF_PluginDataPtr inPtr, const A_char* name, const A_char* matchName,
                            const A_char* category, const A_char* entryPointName, A_long kind, A_long apiVersion,
                            A_long apiSubVersion, A_long reservedInfo, const A_char* supportURL)
{
    auto* r = static_cast<Registration*>(inPtr);
    // Null strings become empty ones, because building a std::string from a null pointer is
    // undefined.
    auto str = [](const char* s) { return s ? std::string(s) : std::string(); };
    r->name = str(name);
    r->matchName = str(matchName);
    r->category = str(category);
    r->entryPoint = str(entryPointName);
    r->kind = kind;
    r->apiVersion = apiVersion;
    r->apiSubVersion = apiSubVersion;
    r->reservedInfo = reservedInfo;
    r->supportUrl = str(supportURL);
    // Counting the calls lets a caller tell whether the module registered at all, or registered
    // more than once.
    r->callbackCalls++;
    return PF_Err_NONE;
}

} // namespace

std::unique_ptr<Module> Module::Load(const std::string& path, std::string* error)
{
    // RTLD_NOW resolves every symbol at load, so missing dependencies fail here and not at a later
    // call. RTLD_LOCAL keeps the module's symbols out of the global namespace.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (error) {
            // dlerror returns and clears the last error and may return null, so the reason is only
            // appended when it exists.
            const char* why = dlerror();
            *error = "cannot load the effect module " + path + (why ? std::string(": ") + why : std::string());
        }
        return nullptr;
    }
    std::unique_ptr<Module> m(new Module);
    m->handle_ = handle;
    m->path_ = path;
    m->entry_ = reinterpret_cast<PluginDataEntryFunction2Fn>(dlsym(handle, "PluginDataEntryFunction2"));
    m->main_ = reinterpret_cast<EffectMainFn>(dlsym(handle, "EffectMain"));
    if (!m->entry_ || !m->main_) {
        if (error)
            *error = path + " is not an effect module (PluginDataEntryFunction2 or EffectMain missing)";
        // Returning here destroys m, and since handle_ is already set, its destructor dlcloses the
        // library.
        return nullptr;
    }
    return m;
}

bool Module::SetAppServices(const MoruAppServices* services)
{
    if (!handle_)
        return false;
    // The export is optional: without it the module just keeps its own fallbacks, and false is
    // returned.
    auto set = reinterpret_cast<MoruPrismatteSetAppServicesFn>(dlsym(handle_, "MoruPrismatteSetAppServices"));
    if (!set)
        return false;
    set(services);
    return true;
}

std::unique_ptr<Module> Module::FromEntryPoints(PluginDataEntryFunction2Fn entry, EffectMainFn main)
{
    std::unique_ptr<Module> m(new Module);
    m->entry_ = entry;
    m->main_ = main;
    m->path_ = "(in process)";
    return m;
}

Module::~Module()
{
    if (handle_)
        dlclose(handle_);
}

PF_Err Module::Register(Registration* out, const char* hostName, const char* hostVersion)
{
    Registration scratch;
    // When out is null, a local Registration still gives the callback somewhere to write.
    return entry_(out ? out : &scratch, RegistrationCallback, nullptr, hostName, hostVersion);
}

std::string DefaultModulePath(const std::string& exeDir)
{
    // A variable that is set but empty is ignored.
    if (const char* env = std::getenv("PRISMATTE_MODULE"); env && *env)
        return env;
    struct stat st{};
    if (!exeDir.empty()) {
        // Existence is tested with stat, and the first match wins: the file beside the executable
        // comes before the one under lib/prismatte.
        for (const char* rel : {"/Prismatte.so", "/../lib/prismatte/Prismatte.so"}) {
            std::string candidate = exeDir + rel;
            if (stat(candidate.c_str(), &st) == 0)
                return candidate;
        }
    }
#ifdef PRISMATTE_MODULE_BUILT
    return PRISMATTE_MODULE_BUILT;
#else
    // A bare file name, which dlopen searches for along the library search path.
    return "Prismatte.so";
#endif
}

} // namespace prismatte::host
