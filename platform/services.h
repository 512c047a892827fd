// The operating-system services the updater and the header panel use: HTTPS
// requests and downloads, file hashing, the installer package's signature,
// and the bits of user interface that belong to the application around us
// (opening a URL or a package, a pop-up menu, a modal message).
//
// Every operation blocks until it has its answer, hides all native objects and
// reports failure only by a false, empty or -1 result; nothing is thrown
// across these functions except for memory exhaustion.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/directories.h"

namespace platform {

// One entry of a pop-up menu; an empty title makes a separator line, which
// still takes up its index.
struct MenuItem {
    std::string title; // UTF-8
    bool checked = false;
};

// Set by another thread to stop a transfer under way: the transfer then ends,
// unsuccessfully, within about a second.
using StopFlag = std::atomic<bool>;

// Sets up the network library, once per process. Whoever starts threads that
// reach the network calls it first, so that the library's own exit handlers
// run only after those threads have been stopped.
void PrepareNetwork();

// GET over HTTPS only (also after redirects). True when the answer had status
// 200 and a body of 1 to 65536 bytes, which is then in `body`; otherwise
// `body` is left as it was. Returns within about 12 seconds.
bool HttpGet(const std::string& url, std::string& body, const StopFlag* stop = nullptr);

// Downloads over HTTPS only into `path`. True when status 200 came with a body
// of 1 to `maxBytes` bytes, which now lies complete at `path`. Whatever lay at
// `path` before is removed first, so a failure leaves nothing there. Returns
// within about 610 seconds.
bool Download(const std::string& url, const std::string& path, long long maxBytes, const StopFlag* stop = nullptr);

// SHA-256 of the file's bytes as 64 lower-case hexadecimal digits; "" when
// the file cannot be opened or read.
std::string Sha256File(const std::string& path);

// The same, of a file already open for reading (whatever its position).
std::string Sha256File(int fd);

// True only when the installer package at `path` is a well-formed flat
// package signed by the vendor's installer signing identity.
bool SignedByMoru(const std::string& path);

// What a package says it is, in its own description (which its signature
// covers).
struct PackageInfo {
    std::string identifier;
    std::string version;
};
// The same check on a package already open; with `info`, the package must
// also describe itself (a distribution with its product, or a package-info
// document), and its identifier and version are put there.
bool SignedByMoru(int fd, PackageInfo* info);

// Hands the package to the system installer (on the main thread); true when
// it was accepted. Safe from any thread.
bool RunInstaller(const std::string& path);

// Asks the system to open the URL (the default browser for web pages).
void OpenUrl(const std::string& url);

// Pops up a menu at the mouse; the index of the chosen entry, or -1 when it
// was dismissed. Main thread only.
int ShowMenu(const std::vector<MenuItem>& items);

// A modal alert with "OK" and, when `cancel`, "Cancel"; true when "OK" was
// pressed. Main thread only.
bool Message(const std::string& title, const std::string& text, bool cancel);

} // namespace platform
