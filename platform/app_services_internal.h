#pragma once

#include "platform/app_services.h"

namespace platform {

// A copy of what the application registered (all null when nothing was).
MoruAppServices AppServices();

} // namespace platform
