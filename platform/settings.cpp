#include "platform/settings.h"

#include <mutex>

#include "resources/build_settings.h"

namespace platform {
namespace {

std::mutex gConfigLock;
std::string gCaFile;
bool gPinsSet = false;
std::vector<std::string> gPins;

// The build keeps its pins as one list separated by commas, semicolons or
// white space.
std::vector<std::string> BuildPins()
{
    std::vector<std::string> pins;
    std::string cur;
    for (const char* p = prismatte::build::kSigningPins;; ++p) {
        char c = *p;
        if (c == '\0' || c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n') {
            if (!cur.empty())
                pins.push_back(cur);
            cur.clear();
            if (c == '\0')
                break;
        } else {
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
    return gPinsSet ? gPins : BuildPins();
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

} // namespace testing
} // namespace platform
