// Linux: the application around the module owns the user interface, so the
// menu, the message, opening URLs and the installer go through what it
// registered. Without it there is no menu or message, and no installer for
// these packages; a URL still opens in the desktop's browser.
#include <cerrno>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include "platform/app_services_internal.h"
#include "platform/services.h"

extern char** environ;

namespace platform {

void OpenUrl(const std::string& url)
{
    const MoruAppServices app = AppServices();
    if (app.open_url) {
        app.open_url(app.context, url.c_str());
        return;
    }
    if (url.empty() || app.offline)
        return;
    // The opener may run as long as the browser it starts, so a shell puts it
    // in the background and ends at once: the system adopts it, and nothing
    // of ours waits for it (which would outlive an unloaded module). The URL
    // is the shell's "$1", never parsed as a command.
    std::string shell = "/bin/sh";
    std::string flag = "-c";
    std::string script = "xdg-open \"$1\" &";
    std::string name = "sh";
    std::string arg = url;
    char* argv[] = {shell.data(), flag.data(), script.data(), name.data(), arg.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

bool RunInstaller(const std::string& path)
{
    const MoruAppServices app = AppServices();
    return app.run_installer && app.run_installer(app.context, path.c_str()) != 0;
}

int ShowMenu(const std::vector<MenuItem>& items)
{
    const MoruAppServices app = AppServices();
    if (!app.show_menu || items.empty())
        return -1;
    std::vector<const char*> titles;
    std::vector<int> checked;
    for (const MenuItem& item : items) {
        titles.push_back(item.title.c_str());
        checked.push_back(item.checked ? 1 : 0);
    }
    int chosen = app.show_menu(app.context, titles.data(), checked.data(), static_cast<int>(items.size()));
    return chosen >= 0 && chosen < static_cast<int>(items.size()) ? chosen : -1;
}

bool Message(const std::string& title, const std::string& text, bool cancel)
{
    const MoruAppServices app = AppServices();
    return app.message && app.message(app.context, title.c_str(), text.c_str(), cancel ? 1 : 0) != 0;
}

} // namespace platform
