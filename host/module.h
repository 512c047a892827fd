// The effect module as the host loads it: dlopen, the two exported entry
// points, and the registration the module reports.
#pragma once

#include <memory>
#include <string>

#include "hostapi/effect_api.h"
#include "platform/app_services.h"

namespace prismatte::host {

// The values the module passed to the host's registration callback.
struct Registration {
    std::string name;
    std::string matchName;
    std::string category;
    std::string entryPoint;
    A_long kind = 0;
    A_long apiVersion = 0;
    A_long apiSubVersion = 0;
    A_long reservedInfo = 0;
    std::string supportUrl;
    int callbackCalls = 0;
};

class Module {
public:
    // Loads the module and resolves its two entry points; null with *error set
    // when either step fails.
    static std::unique_ptr<Module> Load(const std::string& path, std::string* error);
    // A module made of two functions of this process, for testing the host.
    static std::unique_ptr<Module> FromEntryPoints(PluginDataEntryFunction2Fn entry, EffectMainFn main);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Calls PluginDataEntryFunction2 with the host's registration callback.
    PF_Err Register(Registration* out, const char* hostName = "AfterFX", const char* hostVersion = "24.0");

    EffectMainFn effectMain() const { return main_; }
    const std::string& path() const { return path_; }

    // Hands the module the user interface this host owns (open a URL, run
    // the installer, menu, message), or with `offline` set forbids it the
    // network and the user's settings. Null: back to the module's fallbacks.
    // False when the module has no such door.
    bool SetAppServices(const MoruAppServices* services);

private:
    Module() = default;
    void* handle_ = nullptr;
    PluginDataEntryFunction2Fn entry_ = nullptr;
    EffectMainFn main_ = nullptr;
    std::string path_;
};

// Where the built module is: $PRISMATTE_MODULE when set, else the module
// beside the running executable (exeDir), else the path of the build tree.
std::string DefaultModulePath(const std::string& exeDir = "");

} // namespace prismatte::host
