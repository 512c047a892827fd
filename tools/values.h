// Control values as a person types them on the command line, checked against
// the parameter definitions the module added, and the same definitions
// described for --list.
#pragma once

#include <string>
#include <vector>

#include "host/host.h"

namespace prismatte::tool {

// A control as the module defined it: defaults and ranges in the union and,
// for popups, the items.
using ControlDef = host::ParamInfo;

// Whether --set can set it: no layers, groups, or the header.
bool IsSettable(const ControlDef& control);

// Finds a settable control by its panel name, ignoring case and treating
// '-', '_' and ' ' alike ("clean-zone-on" finds "Clean Zone On"); -1 if none.
int FindControl(const std::vector<ControlDef>& controls, const std::string& name);

// The settable names, comma separated, for messages.
std::string ControlNames(const std::vector<ControlDef>& controls);

// Parses text in the panel's units into the value members of value (a copy of
// the control's current value): sliders as numbers in their valid range
// (percent sliders in percent), angles in degrees, points as "x,y" in
// full-resolution layer pixels, colours as "r,g,b" 0-255, checkboxes on/off,
// popups by item text or 1-based number. False with a message naming the
// control and what it accepts.
bool ParseControlValue(const ControlDef& control, const std::string& text, PF_ParamDef& value,
                       std::string& error);

// One line per control for --list: name, type, valid range and default.
std::string DescribeControls(const std::vector<ControlDef>& controls);

} // namespace prismatte::tool
