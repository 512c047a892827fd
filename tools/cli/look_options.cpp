/*
 * Parses and checks the options for saved looks and for the views of a render. ParseLookOption
 * handles one argument at a time: it fills Options and tells the caller whether a farm task
 * repeats the option and whether its value is a path. CheckLookOptions then refuses combinations
 * that conflict, and WithoutImages decides whether INPUT and OUTPUT may be left out. OptionNames
 * gathers option names from the usage text.
 */
#include "tools/cli/look_options.h"

#include <cctype>
#include <set>
#include <vector>

#include "tools/looks/looks.h"

namespace prismatte::tool {

bool ParseLookOption(const std::string& arg, const std::function<bool(const char*)>& next, const std::string& value,
                     Options& o, bool& forTasks, bool& isPath, std::string& error)
{
    // When next fails nothing is set here. An empty value sets error and leaves target as it was.
    auto file = [&](std::string& target) {
        if (!next("a file"))
            return;
        if (value.empty())
            error = arg + " needs a file, got an empty name";
        else
            target = value;
    };
    // Each branch starts from these defaults: an option goes to farm tasks unless its branch says
    // otherwise, and only --settings takes a path.
    forTasks = true;
    isPath = false;
    if (arg == "--settings") {
        std::string path;
        file(path);
        if (!path.empty())
            o.settingsFiles.push_back(path);
        isPath = true;
    } else if (arg == "--save-settings") {
        // A repeat is refused only while no earlier error is pending, so that earlier error is the
        // one kept.
        if (!o.saveSettings.empty() && error.empty()) {
            error = "--save-settings is given twice";
            return true;
        }
        file(o.saveSettings);
        forTasks = false; // written once, here
    } else if (arg == "--show-preset") {
        if (next("a preset name"))
            o.showPreset = value;
        forTasks = false;
    } else if (arg == "--json") {
        o.json = true;
        forTasks = false;
    } else if (arg == "--fringe-only") {
        o.fringeOnly = true;
    } else if (arg == "--compare") {
        // The option still counts as handled when its value is missing.
        if (!next("split or side"))
            return true;
        if (value != "split" && value != "side")
            error = "--compare must be split (before on the left half, after on the right) or side (before "
                    "and after side by side), got '" + value + "'";
        else
            o.compare = value;
    } else if (arg == "--dry-run") {
        o.dryRun = true;
        forTasks = false;
    } else if (arg == "--no-clobber") {
        o.noClobber = true;
    } else {
        // Returning false tells the caller that arg is none of these options.
        return false;
    }
    return true;
}

bool WithoutImages(const Options& o, size_t positionals)
{
    // --save-settings needs no images only when no positional arguments are given; with them it
    // saves beside a render.
    return o.list || !o.showPreset.empty() || (!o.saveSettings.empty() && positionals == 0);
}

bool CheckLookOptions(const Options& o, std::string& error)
{
    if (o.json && !o.list) {
        error = "--json goes with --list";
        return false;
    }
    if (o.fringeOnly && !o.compare.empty()) {
        error = "--fringe-only and --compare are two different pictures; choose one";
        return false;
    }
    // --verify takes a render's options, views included: they shape its frames.
    if ((o.fringeOnly || !o.compare.empty() || o.dryRun || o.noClobber) && !o.header.empty()) {
        error = "--fringe-only, --compare, --dry-run and --no-clobber go with a render, not with --header";
        return false;
    }
    if (o.dryRun && o.verify) {
        error = "--dry-run goes with a render, not with --verify (which writes nothing)";
        return false;
    }
    return true;
}

std::vector<std::string> OptionNames(const char* usage)
{
    std::set<std::string> seen;
    std::vector<std::string> names;
    const std::string text = usage;
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
        size_t end = at + 2;
        // The cast keeps isalnum defined for chars with the high bit set.
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-'))
            ++end;
        std::string name = text.substr(at, end - at);
        // A bare "--" is skipped, and a repeated name is kept once, at its first place.
        if (name.size() > 2 && seen.insert(name).second)
            names.push_back(name);
        // The next search then starts at end, so the hyphens inside "--dry-run" are not taken as
        // the start of another name.
        at = end - 2;
    }
    return names;
}

} // namespace prismatte::tool
