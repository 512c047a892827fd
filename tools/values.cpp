/*
 * Turns command-line text into values for the module's controls, and describes those controls for
 * --list. Names are matched loosely through Lower. Values are parsed per parameter type into the
 * union members of a PF_ParamDef, and ranges are checked before anything is stored, so a failed
 * parse leaves value as it was. Angles and points go through 16.16 fixed point, while sliders,
 * colours, checkboxes and popups store plain numbers. DescribeControls walks the list in order,
 * indenting the controls inside a group and lining up their descriptions at one column.
 */
#include "tools/values.h"

#include "tools/numbers.h"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace prismatte::tool {
namespace {

// Fixed-point 16.16 holds whole parts from -32768 to 32767.
constexpr double kFixedLimit = 32767.0;

// Only ASCII letters are folded, and '-' and '_' become spaces, so "Clean_Zone-On" becomes "clean
// zone on".
std::string Lower(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '-' || c == '_')
            c = ' ';
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return out;
}

// getline drops a trailing empty field, so one is added back: "320," splits into "320" and "", and
// the empty field then fails as a number. Empty text gives no parts.
std::vector<std::string> Split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep))
        parts.push_back(part);
    if (!text.empty() && text.back() == sep)
        parts.push_back("");
    return parts;
}

// %.6g keeps ranges short: 100 prints as 100 and 0.5 as 0.5.
std::string Num(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

double FromFixed(PF_Fixed v) { return v / 65536.0; }
PF_Fixed ToFixed(double v) { return static_cast<PF_Fixed>(std::lround(v * 65536.0)); }

bool IsPercent(const PF_FloatSliderDef& fs) { return (fs.display_flags & PF_ValueDisplayFlag_PERCENT) != 0; }

// Items come out quoted and comma separated, for error messages and the --list line.
std::string ItemList(const ControlDef& c)
{
    std::string s;
    for (size_t i = 0; i < c.popupItems.size(); ++i)
        s += (i ? ", " : "") + ("\"" + c.popupItems[i] + "\"");
    return s;
}

} // namespace

bool IsSettable(const ControlDef& c)
{
    switch (c.def.param_type) {
    case PF_Param_SLIDER:
    case PF_Param_FLOAT_SLIDER:
    case PF_Param_ANGLE:
    case PF_Param_CHECKBOX:
    case PF_Param_COLOR:
    case PF_Param_POINT:
    case PF_Param_POPUP:
        // A control of a settable type but with no name is still not settable, since no name could
        // find it.
        return c.def.name[0] != '\0';
    default:
        return false;
    }
}

int FindControl(const std::vector<ControlDef>& controls, const std::string& name)
{
    // The control's own name is lowered but not trimmed, and the first settable match wins.
    const std::string want = Lower(TrimSpaces(name));
    for (const ControlDef& c : controls)
        if (IsSettable(c) && Lower(c.def.name) == want)
            return c.index;
    return -1;
}

std::string ControlNames(const std::vector<ControlDef>& controls)
{
    std::string s;
    for (const ControlDef& c : controls)
        if (IsSettable(c))
            s += (s.empty() ? "" : ", ") + std::string(c.def.name);
    return s;
}

bool ParseControlValue(const ControlDef& c, const std::string& text, PF_ParamDef& value, std::string& error)
{
    const std::string name = c.def.name;
    const std::string shown = "'" + text + "'";
    switch (c.def.param_type) {
    case PF_Param_FLOAT_SLIDER: {
        const PF_FloatSliderDef& fs = c.def.u.fs_d;
        const std::string unit = IsPercent(fs) ? " %" : "";
        double v = 0;
        if (!ParseFinite(text, v)) {
            error = name + ": " + shown + " is not a number (valid range " + Num(fs.valid_min) + " to " +
                    Num(fs.valid_max) + unit + ")";
            return false;
        }
        // Both bounds are inclusive and in the panel's units, so a percent slider is given in
        // percent.
        if (v < fs.valid_min || v > fs.valid_max) {
            error = name + ": " + TrimSpaces(text) + " is outside the valid range " + Num(fs.valid_min) + " to " +
                    Num(fs.valid_max) + unit;
            return false;
        }
        value.u.fs_d.value = v;
        return true;
    }
    case PF_Param_SLIDER: {
        const PF_SliderDef& sd = c.def.u.sd;
        long v = 0;
        if (!ParseWhole(text, v)) {
            error = name + ": " + shown + " is not a whole number (valid range " + std::to_string(sd.valid_min) +
                    " to " + std::to_string(sd.valid_max) + ")";
            return false;
        }
        if (v < sd.valid_min || v > sd.valid_max) {
            error = name + ": " + TrimSpaces(text) + " is outside the valid range " +
                    std::to_string(sd.valid_min) + " to " + std::to_string(sd.valid_max);
            return false;
        }
        // v lies between two A_long bounds, so the cast keeps its value.
        value.u.sd.value = static_cast<A_long>(v);
        return true;
    }
    case PF_Param_ANGLE: {
        double v = 0;
        if (!ParseFinite(text, v)) {
            error = name + ": " + shown + " is not an angle in degrees";
            return false;
        }
        // The limit comes from 16.16 fixed point; 32767.9 is rejected even though its whole part
        // would fit.
        if (std::fabs(v) > kFixedLimit) {
            error = name + ": " + TrimSpaces(text) + " is outside the valid range -32767 to 32767 degrees";
            return false;
        }
        value.u.ad.value = ToFixed(v);
        return true;
    }
    case PF_Param_POINT: {
        std::vector<std::string> parts = Split(text, ',');
        double x = 0, y = 0;
        // The text needs exactly two finite fields, each trimmed: " 320 , 180 " passes, but
        // "320,180," fails with three fields.
        if (parts.size() != 2 || !ParseFinite(parts[0], x) || !ParseFinite(parts[1], y)) {
            error = name + ": " + shown + " is not a point; use x,y in layer pixels, for example 320,180";
            return false;
        }
        if (std::fabs(x) > kFixedLimit || std::fabs(y) > kFixedLimit) {
            error = name + ": " + shown + " is outside the valid range -32767 to 32767 pixels on each axis";
            return false;
        }
        value.u.td.x_value = ToFixed(x);
        value.u.td.y_value = ToFixed(y);
        return true;
    }
    case PF_Param_COLOR: {
        std::vector<std::string> parts = Split(text, ',');
        long rgb[3] = {0, 0, 0};
        bool ok = parts.size() == 3;
        for (size_t i = 0; ok && i < 3; ++i)
            ok = ParseWhole(parts[i], rgb[i]);
        if (!ok) {
            error = name + ": " + shown + " is not a colour; use r,g,b with each 0 to 255, for example 255,128,0";
            return false;
        }
        for (long v : rgb)
            if (v < 0 || v > 255) {
                error = name + ": " + shown + " is outside the valid range 0 to 255 for each of r,g,b";
                return false;
            }
        value.u.cd.value.red = static_cast<A_u_char>(rgb[0]);
        value.u.cd.value.green = static_cast<A_u_char>(rgb[1]);
        value.u.cd.value.blue = static_cast<A_u_char>(rgb[2]);
        return true;
    }
    case PF_Param_CHECKBOX: {
        // Case and surrounding spaces are ignored: " ON " and "True" both set 1.
        const std::string t = Lower(TrimSpaces(text));
        if (t == "on" || t == "true" || t == "yes" || t == "1") {
            value.u.bd.value = 1;
            return true;
        }
        if (t == "off" || t == "false" || t == "no" || t == "0") {
            value.u.bd.value = 0;
            return true;
        }
        error = name + ": " + shown + " is not on or off";
        return false;
    }
    case PF_Param_POPUP: {
        const int n = static_cast<int>(c.popupItems.size());
        // Item text is tried before numbers, so an item literally named "2" wins over item number
        // 2.
        for (int i = 0; i < n; ++i)
            if (Lower(c.popupItems[i]) == Lower(TrimSpaces(text))) {
                // Popup values are 1-based: the first item stores 1.
                value.u.pd.value = i + 1;
                return true;
            }
        long v = 0;
        // A number must lie in 1 to n, so a popup with no items accepts nothing.
        if (ParseWhole(text, v) && v >= 1 && v <= n) {
            value.u.pd.value = static_cast<A_long>(v);
            return true;
        }
        error = name + ": no item " + shown + "; the items are " + ItemList(c) + ", or their numbers 1 to " +
                std::to_string(n);
        return false;
    }
    default:
        error = name + " cannot be set with --set" +
                (c.def.param_type == PF_Param_LAYER ? std::string(" (use --map for the amount map)") : "");
        return false;
    }
}

std::string DescribeControls(const std::vector<ControlDef>& controls)
{
    std::string out;
    std::string group;
    // Group start and end entries only set the indent; a group's header is printed even when none
    // of its controls are listed.
    for (const ControlDef& c : controls) {
        const PF_ParamDef& d = c.def;
        std::string line;
        switch (d.param_type) {
        case PF_Param_GROUP_START:
            group = d.name;
            out += std::string(d.name) + ":\n";
            continue;
        case PF_Param_GROUP_END:
            group.clear();
            continue;
        case PF_Param_FLOAT_SLIDER: {
            const PF_FloatSliderDef& fs = d.u.fs_d;
            const std::string unit = IsPercent(fs) ? " %" : "";
            line = "number " + Num(fs.valid_min) + " to " + Num(fs.valid_max) + unit + ", default " +
                   Num(fs.dephault) + unit;
            break;
        }
        case PF_Param_SLIDER:
            line = "whole number " + std::to_string(d.u.sd.valid_min) + " to " + std::to_string(d.u.sd.valid_max) +
                   ", default " + std::to_string(d.u.sd.dephault);
            break;
        case PF_Param_ANGLE:
            // Angle defaults are held in fixed point, so FromFixed turns them back into degrees.
            line = "angle in degrees, default " + Num(FromFixed(d.u.ad.dephault));
            break;
        case PF_Param_POINT:
            line = "point x,y in layer pixels, default " + Num(FromFixed(d.u.td.x_dephault)) + " %," +
                   Num(FromFixed(d.u.td.y_dephault)) + " % of the layer";
            break;
        case PF_Param_COLOR:
            line = "colour r,g,b 0 to 255, default " + std::to_string(d.u.cd.dephault.red) + "," +
                   std::to_string(d.u.cd.dephault.green) + "," + std::to_string(d.u.cd.dephault.blue);
            break;
        case PF_Param_CHECKBOX:
            line = std::string("on/off, default ") + (d.u.bd.dephault ? "on" : "off");
            break;
        case PF_Param_POPUP: {
            line = "one of " + ItemList(c);
            // A default outside 1 to the number of items is left out.
            int def = d.u.pd.dephault;
            if (def >= 1 && def <= static_cast<int>(c.popupItems.size()))
                line += ", default \"" + c.popupItems[def - 1] + "\"";
            break;
        }
        case PF_Param_LAYER:
            // The layer at index 0 and unnamed layers are not listed.
            if (c.index == 0 || d.name[0] == '\0')
                continue;
            line = "layer, set with --map FILE";
            break;
        default:
            continue;
        }
        // "Softness" inside a group takes 4 + 8 = 12 columns, so 14 spaces bring its description
        // to column 26; a name that reaches column 26 gets a single space.
        out += (group.empty() ? "" : "  ") + std::string("  ") + d.name;
        const size_t col = 26;
        size_t used = (group.empty() ? 2 : 4) + std::string(d.name).size();
        out += used < col ? std::string(col - used, ' ') : std::string(" ");
        out += line + "\n";
    }
    return out;
}

} // namespace prismatte::tool
