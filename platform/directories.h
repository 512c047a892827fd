// The per-user directories the plug-in writes to. Each call looks the
// directory up afresh and creates it when missing; an empty result means there
// is no usable directory, and callers then read and write nothing.
#pragma once

#include <string>

namespace platform {

// Settings file, diagnostics marker, flag files and debug log.
std::string SettingsDir();
// Installer packages on their way to the system installer.
std::string DownloadDir();

} // namespace platform
