/*
 * Parses the three interface-picture options and then rejects combinations of them that cannot go
 * together. ParseUiOption returns true whenever it recognises the option, even when the value
 * fails, so the caller stops looking and reads error instead. CheckUiOptions runs once every
 * option has been parsed.
 */
#include "tools/cli/ui_options.h"

#include "tools/pictures/ui_pictures.h"

namespace prismatte::tool {

bool ParseUiOption(const std::string& arg, const std::function<bool(const char*)>& next,
                   const std::function<bool(int&, int, int)>& whole, const std::string& value, Options& o,
                   std::string& error)
{
    if (arg == "--header") {
        if (!next("an update state (none, available, updated, downloading, restart or failed)")) {
            // An error that next() already set is kept; this message is used only when next() left
            // none.
            error = error.empty() ? arg + " needs an update state" : error;
            return true;
        }
        if (!IsHeaderState(value)) {
            error = "--header must be one of none, available, updated, downloading, restart, failed; got '" + value +
                    "'";
            return true;
        }
        o.header = value;
        return true;
    }
    if (arg == "--panel-width") {
        // Accepts only 320 to 4000, through whole(), and keeps any error that whole() itself
        // reported.
        if (!whole(o.panelWidth, 320, 4000) && error.empty())
            error = "--panel-width needs a whole number";
        return true;
    }
    if (arg == "--overlay") {
        if (!next("a file") && error.empty())
            error = "--overlay needs a file";
        else
            o.overlay = value;
        return true;
    }
    // False: not one of these options, so the caller goes on to try others.
    return false;
}

bool CheckUiOptions(const Options& o, std::string& error)
{
    // The header picture is drawn alone, so any sample, overlay, frame list or GPU request is
    // refused.
    if (!o.header.empty() && (!o.sample.empty() || !o.overlay.empty() || !o.frames.empty() || o.gpu)) {
        error = "--header draws only the header; it takes no --sample, --overlay, --frames or --gpu";
        return false;
    }
    if (!o.overlay.empty() && !o.frames.empty()) {
        error = "--overlay draws over one frame; it takes no --frames";
        return false;
    }
    return true;
}

} // namespace prismatte::tool
