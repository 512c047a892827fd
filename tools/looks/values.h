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
// '-', '_' and ' ' alike ("clean-zone-on" finds "Clean Zone On"), with the US
// spellings "Center" and "Color" as aliases; -1 if none.
int FindControl(const std::vector<ControlDef>& controls, const std::string& name);

// The settable names, comma separated, for messages.
std::string ControlNames(const std::vector<ControlDef>& controls);

// Letters inserted, deleted or changed to turn a into b (Levenshtein).
size_t EditDistance(const std::string& a, const std::string& b);

// The candidates closest to what was typed, best first and at most three
// (loosely compared, as FindControl does): close in spelling, or starting
// with it. Empty when none is close.
std::vector<std::string> ClosestNames(const std::vector<std::string>& candidates, const std::string& typed);

// "did you mean 'A' or 'B'?" for the closest names; empty when none is close.
std::string DidYouMean(const std::vector<std::string>& candidates, const std::string& typed);

// The layer a point in percent is measured on, in full-resolution pixels;
// 0 when not known yet (the value is then only checked).
struct LayerSize {
    double width = 0;
    double height = 0;
};

// Parses text in the panel's units into the value members of value (a copy of
// the control's current value): sliders as numbers in their valid range
// (percent sliders in percent, "40", "40%" or "40 %"), angles in degrees,
// points as "x,y" in full-resolution layer pixels or "x%,y%" of the layer,
// colours as "r,g,b" 0-255, checkboxes on/off, popups by item text or 1-based
// number. False with a message naming the control and what it accepts.
bool ParseControlValue(const ControlDef& control, const std::string& text, PF_ParamDef& value,
                       std::string& error, const LayerSize& layer = {});

// Whether a point's text is in percent of the layer (on either axis).
bool IsPercentPoint(const std::string& text);

// A value in the form ParseControlValue takes back exactly: numbers as short
// as they can be and still read back the same. Points come out in pixels.
std::string FormatControlValue(const ControlDef& control, const PF_ParamDef& value);

// A point in percent of the layer, as --set takes it: "50%,50%".
std::string FormatPercentPoint(double x, double y);

// The control's default as --set takes it (points in percent of the layer).
std::string DefaultText(const ControlDef& control);

// What the value means beyond its kind: "pixels", "%", "degrees" and where
// 0 points, "per second"; empty when the number is just a number.
std::string ControlUnit(const ControlDef& control);

// One line per control for --list: name, type, valid range, unit and default.
std::string DescribeControls(const std::vector<ControlDef>& controls);

// Shortest decimal text that reads back as the same double.
std::string ShortNumber(double v);

} // namespace prismatte::tool
