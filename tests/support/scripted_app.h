// The embedding application's user interface, scripted: records every call
// the platform layer hands it and gives prepared answers.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/app_services.h"

namespace prismatte::test {

struct MessageCall {
    std::string title, text;
    bool cancel = false;
};

class ScriptedApp {
public:
    // Registers itself with the platform layer linked into this process
    // (and unregisters at the end) unless `inProcess` is false; a loaded
    // module is handed services() through host::Module::SetAppServices.
    explicit ScriptedApp(bool inProcess = true);
    ~ScriptedApp();
    ScriptedApp(const ScriptedApp&) = delete;
    ScriptedApp& operator=(const ScriptedApp&) = delete;

    const MoruAppServices* services() const { return &services_; }

    // Answers.
    bool pressOk = true;
    bool acceptInstaller = true;
    int menuChoice = -1;

    // What was asked, in order.
    std::vector<MessageCall> Messages() const;
    std::vector<std::string> OpenedUrls() const;
    std::vector<std::string> Installers() const;
    std::vector<std::string> MenuTitles() const;
    std::vector<int> MenuChecks() const;

private:
    static void OpenUrl(void* self, const char* url);
    static int RunInstaller(void* self, const char* path);
    static int ShowMenu(void* self, const char* const* titles, const int* checked, int count);
    static int Message(void* self, const char* title, const char* text, int cancel);

    MoruAppServices services_{};
    bool inProcess_;
    mutable std::mutex lock_;
    std::vector<MessageCall> messages_;
    std::vector<std::string> urls_, installers_, menuTitles_;
    std::vector<int> menuChecks_;
};

} // namespace prismatte::test
