// The updater: the settings file, the update status the header panel shows,
// the feed check (automatic and on request) and the verified update. All
// state is process-wide and shared by every effect instance; every call is
// safe from any thread, and none waits for the network while holding the
// updater's lock.
#pragma once

#include <string>

namespace updater {

// The current version, as every comparison and label uses it.
extern const char kVersion[];

// What the header shows at the right; the numbers are those of the update
// steps an offline application may ask to preview.
enum class Status {
    None = 0,
    UpdateAvailable = 1,
    JustUpdated = 2,
    Downloading = 3,
    InstallerOpened = 4, // restart needed
    Failed = 5,
};

// What the header shows at the right and acts on when clicked.
struct State {
    Status status = Status::None;
    std::string version; // what the status is about; empty for None
    std::string url;     // the page or package it points to; empty for None
};

// At every header draw: loads the settings file once per process and, once
// per process, may start the background feed check (automatic checks on and
// the last check at least a day old). Never waits for the network.
void OnHeaderShown();

State Current();

bool AutoCheck();
void SetAutoCheck(bool on);

// The "Updated to" notice was clicked: it does not come back.
void DismissUpdatedNotice();

// The menu's "Check for Updates Now": fetches the feed on the calling (UI)
// thread, at most about 12 seconds, and answers with one message; may start
// an update.
void CheckNowInteractive();

// A click on "Update to": starts the download worker when the package can be
// installed directly, otherwise opens the download page. At most one update
// runs per process.
void StartUpdate();

// The vendor site's host name, as the menu's "Open " item shows it.
std::string SiteHost();
// A page on the vendor's site: SiteUrl("/prismatte").
std::string SiteUrl(const std::string& path);

} // namespace updater
