// The header panel and the overlay driven in-process: an updater and platform
// layer whose state the test sets and whose calls it records, and in-data
// whose basic suite hands out a DRAWBOT host's suites.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host/drawbot.h"
#include "platform/services.h"
#include "updater/updater.h"

namespace prismatte::test {

struct FakeUpdater {
    updater::State state;
    bool autoCheck = true;
    int menuChoice = -1;                     // what ShowMenu answers
    std::vector<std::string> calls;          // e.g. "StartUpdate", "OpenUrl https://..."
    std::vector<platform::MenuItem> menu;    // the last menu shown
    int menusShown = 0;
};

// Reset at every UiHost construction.
FakeUpdater& Updater();

class UiHost {
public:
    explicit UiHost(bool premiere = false, host::Canvas* canvas = nullptr);
    ~UiHost();
    UiHost(const UiHost&) = delete;
    UiHost& operator=(const UiHost&) = delete;

    PF_InData in{};
    PF_OutData out{};
    host::DrawbotHost drawbot;
    std::map<std::string, int> held; // "name/version" -> acquisitions not yet released

    bool Balanced() const;
    PF_EventExtra Event(PF_EventType type, const PF_LRect& frame, int x = 0,
                        PF_EffectArea area = PF_EA_CONTROL, PF_WindowType window = PF_Window_EFFECT);
    // HeaderEvent with the DRAWBOT host active.
    PF_Err Header(PF_EventExtra& extra);
    PF_Err Overlay(PF_ParamList params, PF_EventExtra& extra);

private:
    SPBasicSuite basic_{};
};

} // namespace prismatte::test
