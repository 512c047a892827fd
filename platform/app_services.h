// Where the application around the module plugs in the user interface it
// owns. On Linux there is no system installer, menu or alert the module could
// use on its own, so the embedding application registers these callbacks
// through the module's exported MoruPrismatteSetAppServices. Plain C, because
// the application and the module are built and loaded separately.
//
// Callbacks may be left null; the platform layer then uses its fallback
// (OpenUrl: the desktop's opener; RunInstaller: refused; ShowMenu: -1;
// Message: false). run_installer is called from the update worker thread.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MoruAppServices {
    // sizeof(MoruAppServices) as the application was built; fields beyond it
    // count as null.
    unsigned long size;
    void* context;
    void (*open_url)(void* context, const char* url);
    int (*run_installer)(void* context, const char* path);
    // Titles and check marks of `count` entries; the chosen index or -1.
    int (*show_menu)(void* context, const char* const* titles, const int* checked, int count);
    // Nonzero when "OK" was pressed.
    int (*message)(void* context, const char* title, const char* text, int cancel);
    // Nonzero: the application renders only and must never reach the network
    // or write the user's settings (the command-line renderer).
    int offline;
    // Only while `offline` is set: the header shows this step of an update
    // in place of the real status, so that the renderer can picture states
    // that otherwise exist only during a real download. 3 downloading, 4
    // installer opened (restart needed); any other value shows the real
    // status. Display only: nothing is started, downloaded or stored, and a
    // click on the label does nothing.
    int preview_status;
    // The version the preview is about, "major.minor.patch", NUL-terminated
    // within the array.
    char preview_version[32];
} MoruAppServices;

// Copies *services (null: back to the fallbacks). Safe from any thread.
typedef void (*MoruPrismatteSetAppServicesFn)(const MoruAppServices* services);

#ifdef __cplusplus
}

#include <string>

namespace platform {

// The module's side of the registration; the exported function forwards here.
void SetAppServices(const MoruAppServices* services);
// True when the registered application asked for no network and no settings
// writes.
bool Offline();
// The update step the offline application asked the header to show (3 or 4)
// and its version as given; false when it asked for none, gave another step
// or an unterminated version, or is not offline.
bool PreviewStep(int* status, std::string* version);

} // namespace platform
#endif
