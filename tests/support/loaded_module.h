// The built effect module, loaded once per test process through our host, and
// instances of it set up as After Effects or Premiere Pro.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/host.h"
#include "support/files.h"

namespace prismatte::test {

host::Module& LoadedModule();

// An instance after global and parameter set-up (both must succeed).
std::unique_ptr<host::Instance> SetUpInstance(host::HostApp app = host::HostApp::AfterEffects);

// Convenience setters in the host's units.
void SetFloat(host::Instance& fx, int index, double value);
void SetPopup(host::Instance& fx, int index, int value);
void SetCheckbox(host::Instance& fx, int index, bool on);

// Runs body in a forked child (fresh once-per-process state in the module and
// the diagnostics) and returns what it returned; false when the child died.
bool InChild(const std::function<bool()>& body);

} // namespace prismatte::test
