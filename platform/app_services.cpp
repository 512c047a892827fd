// The registration point every platform shares: what the embedding
// application supplied, copied under a lock so any thread may read it.
#include "platform/app_services.h"

#include <cstddef>
#include <cstring>
#include <mutex>

#include "platform/app_services_internal.h"

namespace platform {
namespace {

std::mutex gAppLock;
MoruAppServices gApp{};

} // namespace

void SetAppServices(const MoruAppServices* services)
{
    MoruAppServices copy{};
    if (services && services->size > 0) {
        // An application built against a shorter record leaves the rest null.
        std::size_t n = services->size < sizeof copy ? static_cast<std::size_t>(services->size) : sizeof copy;
        std::memcpy(&copy, services, n);
    }
    copy.size = sizeof copy;
    std::lock_guard<std::mutex> lock(gAppLock);
    gApp = copy;
}

MoruAppServices AppServices()
{
    std::lock_guard<std::mutex> lock(gAppLock);
    return gApp;
}

bool Offline()
{
    return AppServices().offline != 0;
}

bool PreviewStep(int* status, std::string* version)
{
    const MoruAppServices app = AppServices();
    if (!app.offline || (app.preview_status != 3 && app.preview_status != 4))
        return false;
    const void* end = std::memchr(app.preview_version, 0, sizeof app.preview_version);
    if (!end)
        return false;
    *status = app.preview_status;
    *version = std::string(app.preview_version, static_cast<const char*>(end));
    return true;
}

} // namespace platform
