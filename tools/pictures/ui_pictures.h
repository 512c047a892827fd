// Pictures of the effect's own interface: the header panel as either host
// shows it for a chosen update state, and the clean-zone overlay over a
// rendered frame in a composition view.
#pragma once

#include <string>

#include "host/host.h"

namespace prismatte::tool {

// The update states --header accepts.
inline bool IsHeaderState(const std::string& name)
{
    return name == "none" || name == "available" || name == "updated" || name == "downloading" ||
           name == "restart" || name == "failed";
}

// What --header draws: the update state, the host and the width of its
// panel, and the file the picture goes to.
struct HeaderPicture {
    std::string state;
    host::HostApp host = host::HostApp::AfterEffects;
    int panelWidth = 520;
    std::string output;
};

// --header: loads the module at modulePath and draws the header into
// o.output. The updater runs offline against a temporary settings directory
// that states the chosen update state with a fresh last check, so no check
// starts and the user's own settings are never read or written; the steps of
// a running update (downloading, restart) are shown at the application's
// request, since offline no update can run. Returns the
// process exit status; messages go to stderr.
int DrawHeaderPicture(const HeaderPicture& o, const std::string& modulePath);

// --overlay: the composition with the rendered layer (straight RGBA floats of
// the layer's size at any downsample) and the overlay's rings drawn by the
// effect, written to path. The layer must be set on inst, as for its render.
bool DrawOverlayPicture(host::Instance& inst, const float* rgba, int width, int height, const std::string& path,
                        std::string& error);

} // namespace prismatte::tool
