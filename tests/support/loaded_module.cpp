#include "support/loaded_module.h"

#include <cstdlib>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace prismatte::test {

namespace {

// Every test that drives the module gets the strict host without asking: what
// a command leaves behind fails the running test, and After Effects renders
// whole frames from random tiles, sometimes without a reference size.
const bool kStrictHost = [] {
    host::HostOptions options;
    options.randomTiles = true;
    options.refSize = host::RefSize::Random;
    host::SetDefaultOptions(options);
    host::SetViolationHandler([](const std::string& what) { ADD_FAILURE() << "host: " << what; });
    return true;
}();

} // namespace

host::Module& LoadedModule()
{
    // Loaded once and kept to the end of the process, as a host keeps it:
    // unloaded before LeakSanitizer's exit scan, the module's thread-local
    // blocks are stale and the scan itself crashes.
    static host::Module* const module = [] {
        std::string error;
        // The module just built, whatever $PRISMATTE_MODULE names.
        auto m = host::Module::Load(PRISMATTE_MODULE_UNDER_TEST, &error);
        if (!m)
            throw std::runtime_error(error);
        return m.release();
    }();
    return *module;
}

std::unique_ptr<host::Instance> SetUpInstance(host::HostApp app)
{
    auto fx = std::make_unique<host::Instance>(LoadedModule(), app);
    if (fx->Setup() != PF_Err_NONE)
        throw std::runtime_error("set-up failed");
    return fx;
}

void SetFloat(host::Instance& fx, int index, double value)
{
    PF_ParamDef v = fx.Value(index);
    v.u.fs_d.value = value;
    fx.SetValue(index, v);
}

void SetPopup(host::Instance& fx, int index, int value)
{
    PF_ParamDef v = fx.Value(index);
    v.u.pd.value = value;
    fx.SetValue(index, v);
}

void SetCheckbox(host::Instance& fx, int index, bool on)
{
    PF_ParamDef v = fx.Value(index);
    v.u.bd.value = on ? 1 : 0;
    fx.SetValue(index, v);
}

bool InChild(const std::function<bool()>& body)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        bool ok = false;
        try {
            ok = body() && !::testing::Test::HasFailure();
        } catch (...) {
        }
        std::fflush(nullptr);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace prismatte::test
