// The module's door for the embedding application's user interface.
#include "platform/app_services.h"

extern "C" __attribute__((visibility("default"))) void MoruPrismatteSetAppServices(const MoruAppServices* services)
{
    platform::SetAppServices(services);
}
