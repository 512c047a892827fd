/*
 * A fake of the embedding application's service table. The constructor fills a MoruAppServices
 * with static callbacks whose context is this object. Each callback records its arguments under
 * one mutex and returns the answer fields the test set beforehand, and the getters hand back
 * copies of what was recorded. When inProcess is set, registration with the platform layer lasts
 * as long as the object.
 */
#include "support/scripted_app.h"

namespace prismatte::test {

ScriptedApp::ScriptedApp(bool inProcess) : inProcess_(inProcess)
{
    services_.size = sizeof services_;
    // The platform passes context back as each callback's first argument; the static functions
    // cast it to ScriptedApp to reach the recordings and answers.
    services_.context = this;
    services_.open_url = &ScriptedApp::OpenUrl;
    services_.run_installer = &ScriptedApp::RunInstaller;
    services_.show_menu = &ScriptedApp::ShowMenu;
    services_.message = &ScriptedApp::Message;
    // Registering here and clearing in the destructor ties the platform's use of the table to this
    // object's lifetime; with inProcess false the table is only reachable through services().
    if (inProcess_)
        platform::SetAppServices(&services_);
}

ScriptedApp::~ScriptedApp()
{
    if (inProcess_)
        platform::SetAppServices(nullptr);
}

// Each getter copies under the lock, so a test reads a consistent snapshot even while callbacks on
// other threads may still append.
#define PRISMATTE_LOCKED_COPY(type, name, member)                                                                      \
    type ScriptedApp::name() const                                                                                     \
    {                                                                                                                  \
        std::lock_guard<std::mutex> g(lock_);                                                                          \
        return member;                                                                                                 \
    }
PRISMATTE_LOCKED_COPY(std::vector<MessageCall>, Messages, messages_)
PRISMATTE_LOCKED_COPY(std::vector<std::string>, OpenedUrls, urls_)
PRISMATTE_LOCKED_COPY(std::vector<std::string>, Installers, installers_)
PRISMATTE_LOCKED_COPY(std::vector<std::string>, MenuTitles, menuTitles_)
PRISMATTE_LOCKED_COPY(std::vector<int>, MenuChecks, menuChecks_)
#undef PRISMATTE_LOCKED_COPY

void ScriptedApp::OpenUrl(void* self, const char* url)
{
    auto* app = static_cast<ScriptedApp*>(self);
    std::lock_guard<std::mutex> g(app->lock_);
    app->urls_.push_back(url);
}

int ScriptedApp::RunInstaller(void* self, const char* path)
{
    auto* app = static_cast<ScriptedApp*>(self);
    std::lock_guard<std::mutex> g(app->lock_);
    app->installers_.push_back(path);
    // Nonzero tells the caller the installer was accepted; the path is recorded either way.
    return app->acceptInstaller ? 1 : 0;
}

int ScriptedApp::ShowMenu(void* self, const char* const* titles, const int* checked, int count)
{
    auto* app = static_cast<ScriptedApp*>(self);
    std::lock_guard<std::mutex> g(app->lock_);
    // Every menu shown appends to the same two parallel lists, so after two menus their items run
    // on in one sequence.
    for (int i = 0; i < count; ++i) {
        app->menuTitles_.push_back(titles[i]);
        app->menuChecks_.push_back(checked[i]);
    }
    // Returned as set, -1 unless the test chose an item.
    return app->menuChoice;
}

int ScriptedApp::Message(void* self, const char* title, const char* text, int cancel)
{
    auto* app = static_cast<ScriptedApp*>(self);
    std::lock_guard<std::mutex> g(app->lock_);
    app->messages_.push_back({title, text, cancel != 0});
    return app->pressOk ? 1 : 0;
}

} // namespace prismatte::test
