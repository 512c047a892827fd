// Looks: the controls a render uses, gathered from saved settings files, a
// preset (built into the effect or the user's own) and --set, applied to an
// instance through its panel, and written back out as JSON.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "tools/looks/values.h"

namespace prismatte::tool {

// One control set to a value, in the form --set takes; origin names where it
// came from, for messages.
struct LookStep {
    int index = -1;
    std::string text;
    std::string origin;
};

// The steps in the order they apply: each --settings file, then the preset,
// then each --set.
struct Look {
    std::vector<LookStep> steps;
};

// The directory the user's presets are read from ("presets" in the effect's
// settings directory), found without creating anything; empty when the
// user has no home.
std::string UserPresetDir();

// The user's presets by name (file name without ".json"), sorted.
std::vector<std::string> UserPresetNames();

// The steps of a settings file or user preset: a JSON object whose "controls"
// member maps control names (as --list shows them) to values. False with
// error and code set (1: it cannot be read; 2: its content is wrong).
bool ReadSettingsFile(const std::string& path, const std::vector<ControlDef>& controls, std::vector<LookStep>& steps,
                      std::string& error, int& code);

// Where a look comes from, in the order the steps apply.
struct LookSources {
    std::vector<std::string> settingsFiles;
    std::string preset;
    std::vector<std::pair<std::string, std::string>> sets; // NAME, VALUE
};

// Gathers the steps of a look. False with error and code set.
bool BuildLook(const LookSources& o, const std::vector<ControlDef>& controls, Look& look, std::string& error,
               int& code);

// The built-in presets: the Preset menu's items but its prompt.
std::vector<std::string> BuiltInPresets(const std::vector<ControlDef>& controls);

// Applies the steps through the panel, as a user would. Points in percent
// are measured on layer (0: only checked).
bool ApplyLook(host::Instance& inst, const Look& look, const LayerSize& layer, std::string& error);

// Every control a look can set (the Preset menu aside), with its value as
// --set takes it, in panel order. Points keep the form they were given in;
// an untouched point is its default percentage of the layer.
std::vector<std::pair<const ControlDef*, std::string>> ResolvedControls(const host::Instance& inst, const Look& look);

// The resolved controls as a settings file.
std::string SettingsJson(const host::Instance& inst, const Look& look);

// The resolved controls as lines of "  Name  value", for --dry-run.
std::string DescribeResolved(const host::Instance& inst, const Look& look);

using InstanceMaker = std::function<std::unique_ptr<host::Instance>(std::string& error)>;

// What --show-preset prints: the controls the preset sets, with a mark on
// those the wiggle moves over time. False with error and code set.
bool ShowPreset(const InstanceMaker& make, const std::string& name, std::string& text, std::string& error,
                int& code);

// --list --json: the controls with ranges, units and defaults, and the
// presets, built-in and the user's.
bool ListJson(const InstanceMaker& make, const std::string& effectName, std::string& text, std::string& error);

// The presets --preset takes, for --list: built-in ones first, then the
// user's, each marked when it moves over time.
bool ListPresets(const InstanceMaker& make, std::string& text, std::string& error);

} // namespace prismatte::tool
