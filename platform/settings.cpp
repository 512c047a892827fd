/*
 * Holds the platform's process-wide settings behind one mutex, so every getter returns a copy
 * taken under the lock and each testing setter replaces a value under the same lock. Signing pins
 * and identity come from the build's constants until a setter overrides them, and a separate flag
 * records each override. Transfer limits start at fixed constants and can be swapped or restored,
 * while the CA file starts as an empty string and changes only through its setter.
 */
#include "platform/settings.h"

#include <mutex>

#include "resources/build_settings.h"

namespace platform {
namespace {

constexpr TransferLimits kFeedLimits{5000, 10000};
constexpr TransferLimits kDownloadLimits{30000, 600000};

std::mutex gConfigLock;
std::string gCaFile;
// The flag separates "overridden with an empty list" from "never overridden", so once set, the
// build's pins are no longer consulted.
bool gPinsSet = false;
std::vector<std::string> gPins;
bool gIdentitySet = false;
std::string gIdentity;
TransferLimits gFeedLimits = kFeedLimits;
TransferLimits gDownloadLimits = kDownloadLimits;

// The build keeps its pins as one list separated by commas, semicolons or
// white space.
std::vector<std::string> BuildPins()
{
    std::vector<std::string> pins;
    std::string cur;
    // The loop stops only at the terminating NUL, which takes the separator branch first so the
    // last pin is pushed before the break.
    for (const char* p = prismatte::build::kSigningPins;; ++p) {
        char c = *p;
        if (c == '\0' || c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n') {
            // Runs of separators yield no empty pins, so "AB, cd" gives "ab" and "cd".
            if (!cur.empty())
                pins.push_back(cur);
            cur.clear();
            if (c == '\0')
                break;
        } else {
            // Only A to F are lowered, so upper-case hex from the build matches lower-case pins.
            cur += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return pins;
}

} // namespace

std::string CaFile()
{
    std::lock_guard<std::mutex> lock(gConfigLock);
    return gCaFile;
}

std::vector<std::string> SigningPins()
{
    std::lock_guard<std::mutex> lock(gConfigLock);
    // Without an override, the build's list is parsed again on every call.
    return gPinsSet ? gPins : BuildPins();
}

std::string SigningIdentity()
{
    std::lock_guard<std::mutex> lock(gConfigLock);
    return gIdentitySet ? gIdentity : std::string(prismatte::build::kSigningIdentity);
}

TransferLimits FeedLimits()
{
    std::lock_guard<std::mutex> lock(gConfigLock);
    return gFeedLimits;
}

TransferLimits DownloadLimits()
{
    std::lock_guard<std::mutex> lock(gConfigLock);
    return gDownloadLimits;
}

namespace testing {

void SetCaFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(gConfigLock);
    gCaFile = path;
}

void SetSigningPins(const std::vector<std::string>& pins)
{
    std::lock_guard<std::mutex> lock(gConfigLock);
    gPinsSet = true;
    gPins = pins;
}

void SetSigningIdentity(const std::string& identity)
{
    std::lock_guard<std::mutex> lock(gConfigLock);
    gIdentitySet = true;
    gIdentity = identity;
}

void SetTransferLimits(const TransferLimits* feed, const TransferLimits* download)
{
    std::lock_guard<std::mutex> lock(gConfigLock);
    // A null pointer puts that kind of transfer back on its constant.
    gFeedLimits = feed ? *feed : kFeedLimits;
    gDownloadLimits = download ? *download : kDownloadLimits;
}

} // namespace testing
} // namespace platform
