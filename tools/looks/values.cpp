/*
 * Turns control values between the text --set takes and the effect's parameter records, and
 * describes the controls for listings. Names are matched loosely (case, hyphens, underscores and
 * US spellings ignored) through FindControl, with ClosestNames and DidYouMean offering near misses
 * when a name or popup item is not found. ParseControlValue checks text against a control's type
 * and range and writes the matching union member. FormatControlValue and DefaultText turn values
 * back into that text form, and DescribeControls builds the aligned --list text from the units
 * ControlUnit gives.
 */
#include "tools/looks/values.h"

#include "tools/system/numbers.h"

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <sstream>

namespace prismatte::tool {
namespace {

// Fixed-point 16.16 holds whole parts from -32768 to 32767.
constexpr double kFixedLimit = 32767.0;

// Lowercases ASCII letters only and turns '-' and '_' into spaces, so "glow-size" and "Glow_Size"
// both become "glow size"; other bytes pass through unchanged.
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

// Lower, with the US spellings of the panel's British words taken as theirs.
std::string Loose(const std::string& s)
{
    // Trimmed before the spelling pass; each search restarts one past the match, so "colorcolor"
    // becomes "colourcolour".
    std::string out = Lower(TrimSpaces(s));
    for (const auto& [us, uk] : {std::pair<const char*, const char*>{"center", "centre"}, {"color", "colour"}})
        for (size_t at = out.find(us); at != std::string::npos; at = out.find(us, at + 1))
            out.replace(at, std::string(us).size(), uk);
    return out;
}

// A trailing percent sign, with or without a space before it, is taken off.
bool StripPercent(std::string& text)
{
    // Returns false and leaves text as given when no '%' ends it; on true, text becomes the
    // trimmed form without the sign, so "50%" becomes "50".
    std::string t = TrimSpaces(text);
    if (t.empty() || t.back() != '%')
        return false;
    t.pop_back();
    text = t;
    return true;
}

// std::getline drops an empty last field, so it is added back: "1,2," gives three parts, and the
// colour and point checks see the trailing empty field. Empty text gives no parts.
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

std::string Num(double v) { return ShortNumber(v); }

// 16.16 fixed point: 1.5 becomes 98304 by rounding, and 98304 reads back as 1.5.
double FromFixed(PF_Fixed v) { return v / 65536.0; }
PF_Fixed ToFixed(double v) { return static_cast<PF_Fixed>(std::lround(v * 65536.0)); }

bool IsPercent(const PF_FloatSliderDef& fs) { return (fs.display_flags & PF_ValueDisplayFlag_PERCENT) != 0; }

// Quotes each popup item and joins them with commas, in the form --list shows and the popup parser
// accepts.
std::string ItemList(const ControlDef& c)
{
    std::string s;
    for (size_t i = 0; i < c.popupItems.size(); ++i)
        s += (i ? ", " : "") + ("\"" + c.popupItems[i] + "\"");
    return s;
}

} // namespace

// Levenshtein distance kept in one row: row[j] holds the cost of a's first i characters against
// b's first j, and diagonal carries the previous row's row[j-1] before it is overwritten. "glwo"
// against "glow" is 2.
size_t EditDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            // Deletion, insertion, or substitution, which is free when the characters match.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// Only these seven kinds can be set from text, and only when they carry a name; groups, layers and
// unnamed entries are left out of name matching and name lists.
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
        return c.def.name[0] != '\0';
    default:
        return false;
    }
}

// Shortest %g text that reads back to exactly v: 0.1 stops at six digits, while 1.0/3 needs more;
// if no precision from 6 to 17 round-trips, the 17-digit form is kept.
std::string ShortNumber(double v)
{
    char buf[64];
    for (int precision = 6; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, v);
        if (std::strtod(buf, nullptr) == v)
            break;
    }
    return buf;
}

// Returns the control's own index field, not its position in the vector, or -1 when no settable
// control matches; the first match wins.
int FindControl(const std::vector<ControlDef>& controls, const std::string& name)
{
    const std::string want = Loose(name);
    for (const ControlDef& c : controls)
        if (IsSettable(c) && Loose(c.def.name) == want)
            return c.index;
    return -1;
}

// Offers up to three candidates for a mistyped name or item, best first. Scores compare Loose
// forms, so case, separators and US spellings cost nothing.
std::vector<std::string> ClosestNames(const std::vector<std::string>& candidates, const std::string& typed)
{
    const std::string want = Loose(typed);
    // A name that is empty after trimming gets no suggestions.
    if (want.empty())
        return {};
    std::vector<std::pair<size_t, std::string>> close;
    for (const std::string& name : candidates) {
        const std::string have = Loose(name);
        size_t d = EditDistance(want, have);
        // A slip of a letter or two, or more in a long name; or the start of
        // a name ("glow" for the Glow controls).
        const bool nearby = d <= std::max<size_t>(2, want.size() / 3);
        const bool start = want.size() >= 3 && have.rfind(want, 0) == 0;
        if (nearby || start)
            close.emplace_back(nearby ? d : want.size() + d, name);
    }
    // Stable, so ties keep the order the candidates were given in.
    std::stable_sort(close.begin(), close.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names;
    for (size_t i = 0; i < close.size() && i < 3; ++i)
        names.push_back(close[i].second);
    return names;
}

// Joins the suggestions as "did you mean 'a', 'b' or 'c'?"; empty when there are none, so callers
// can test for that.
std::string DidYouMean(const std::vector<std::string>& candidates, const std::string& typed)
{
    std::vector<std::string> names = ClosestNames(candidates, typed);
    if (names.empty())
        return {};
    std::string s = "did you mean ";
    for (size_t i = 0; i < names.size(); ++i)
        s += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + ("'" + names[i] + "'");
    return s + "?";
}

std::string ControlNames(const std::vector<ControlDef>& controls)
{
    std::string s;
    for (const ControlDef& c : controls)
        if (IsSettable(c))
            s += (s.empty() ? "" : ", ") + std::string(c.def.name);
    return s;
}

// Writes only the union member for c's type into value, and only after every check passes, so on
// failure value is untouched and error names the control and the accepted form. layer sizes
// percent points.
bool ParseControlValue(const ControlDef& c, const std::string& text, PF_ParamDef& value, std::string& error,
                       const LayerSize& layer)
{
    const std::string name = c.def.name;
    const std::string shown = "'" + text + "'";
    switch (c.def.param_type) {
    case PF_Param_FLOAT_SLIDER: {
        const PF_FloatSliderDef& fs = c.def.u.fs_d;
        const std::string unit = IsPercent(fs) ? " %" : "";
        double v = 0;
        std::string number = text;
        // The sign is taken off only for percent sliders; there "50 %" and "50%" both read as 50.
        if (IsPercent(fs))
            StripPercent(number);
        if (!ParseFinite(number, v)) {
            error = name + ": " + shown + " is not a number (valid range " + Num(fs.valid_min) + " to " +
                    Num(fs.valid_max) + unit + ")";
            return false;
        }
        // The slider's valid range, inclusive at both ends.
        if (v < fs.valid_min || v > fs.valid_max) {
            error = name + ": " + TrimSpaces(number) + unit + " is outside the valid range " + Num(fs.valid_min) + " to " +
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
        value.u.sd.value = static_cast<A_long>(v);
        return true;
    }
    case PF_Param_ANGLE: {
        double v = 0;
        if (!ParseFinite(text, v)) {
            error = name + ": " + shown + " is not an angle in degrees";
            return false;
        }
        // Beyond ±32767 degrees the 16.16 whole part cannot hold the value.
        if (std::fabs(v) > kFixedLimit) {
            error = name + ": " + TrimSpaces(text) + " is outside the valid range -32767 to 32767 degrees";
            return false;
        }
        value.u.ad.value = ToFixed(v);
        return true;
    }
    case PF_Param_POINT: {
        // Exactly two parts; each may carry its own percent sign, so "50%,180" mixes percent and
        // pixels.
        std::vector<std::string> parts = Split(text, ',');
        double xy[2] = {0, 0};
        bool ok = parts.size() == 2;
        for (size_t i = 0; ok && i < 2; ++i) {
            // Percent of the layer's width or height, as the panel's defaults are.
            const bool percent = StripPercent(parts[i]);
            ok = ParseFinite(parts[i], xy[i]) && (!percent || std::fabs(xy[i]) <= 100000);
            if (ok && percent)
                xy[i] = xy[i] * (i == 0 ? layer.width : layer.height) / 100.0;
        }
        const double x = xy[0], y = xy[1];
        if (!ok) {
            error = name + ": " + shown +
                    " is not a point; use x,y in layer pixels (320,180) or x%,y% of the layer (50%,50%)";
            return false;
        }
        // Checked after percent scaling, so the limit is in pixels.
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
        // Exactly three whole-number parts; the 0 to 255 range is checked afterwards so the two
        // mistakes give different messages.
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
        // Any letter case is taken; words outside the two sets are refused.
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
        std::string item = TrimSpaces(text);
        if (item.size() >= 2 && item.front() == '"' && item.back() == '"') // as --list quotes it
            item = item.substr(1, item.size() - 2);
        // Items are matched by name first, ignoring case and treating - or _ as spaces; popup
        // values are 1-based, so the first item stores 1.
        for (int i = 0; i < n; ++i)
            if (Lower(c.popupItems[i]) == Lower(item)) {
                value.u.pd.value = i + 1;
                return true;
            }
        long v = 0;
        // Then by number: with three items, "2" picks the second, while "0" or "4" fall through to
        // the error.
        if (ParseWhole(text, v) && v >= 1 && v <= n) {
            value.u.pd.value = static_cast<A_long>(v);
            return true;
        }
        error = name + ": no item " + shown;
        if (std::string guess = DidYouMean(c.popupItems, item); !guess.empty())
            error += "; " + guess;
        else
            error += "; the items are " + ItemList(c) + ", or their numbers 1 to " + std::to_string(n);
        return false;
    }
    // Layers and the remaining types have no text form here.
    default:
        error = name + " cannot be set with --set" +
                (c.def.param_type == PF_Param_LAYER ? std::string(" (use --map for the amount map)") : "");
        return false;
    }
}

// Any '%' marks a point given in percent of the layer.
bool IsPercentPoint(const std::string& text) { return text.find('%') != std::string::npos; }

std::string FormatPercentPoint(double x, double y) { return Num(x) + "%," + Num(y) + "%"; }

// Gives text in the same forms ParseControlValue reads: percent sliders carry " %", angles and
// points come back from 16.16, colours print as r,g,b and checkboxes as on/off.
std::string FormatControlValue(const ControlDef& c, const PF_ParamDef& v)
{
    switch (c.def.param_type) {
    case PF_Param_FLOAT_SLIDER:
        return Num(v.u.fs_d.value) + (IsPercent(c.def.u.fs_d) ? " %" : "");
    case PF_Param_SLIDER:
        return std::to_string(v.u.sd.value);
    case PF_Param_ANGLE:
        return Num(FromFixed(v.u.ad.value));
    case PF_Param_POINT:
        return Num(FromFixed(v.u.td.x_value)) + "," + Num(FromFixed(v.u.td.y_value));
    case PF_Param_COLOR:
        return std::to_string(v.u.cd.value.red) + "," + std::to_string(v.u.cd.value.green) + "," +
               std::to_string(v.u.cd.value.blue);
    case PF_Param_CHECKBOX:
        return v.u.bd.value ? "on" : "off";
    case PF_Param_POPUP:
        // Popup values outside the items print as their bare number instead of indexing past the
        // list.
        if (v.u.pd.value >= 1 && v.u.pd.value <= static_cast<int>(c.popupItems.size()))
            return c.popupItems[static_cast<size_t>(v.u.pd.value - 1)];
        return std::to_string(v.u.pd.value);
    default:
        return {};
    }
}

std::string DefaultText(const ControlDef& c)
{
    // Starts from a copy of the definition so FormatControlValue sees the same type and flags,
    // then moves the default into the value field.
    PF_ParamDef v = c.def;
    const PF_ParamDef& d = c.def;
    switch (d.param_type) {
    case PF_Param_FLOAT_SLIDER:
        v.u.fs_d.value = d.u.fs_d.dephault;
        break;
    case PF_Param_SLIDER:
        v.u.sd.value = d.u.sd.dephault;
        break;
    case PF_Param_ANGLE:
        v.u.ad.value = d.u.ad.dephault;
        break;
    case PF_Param_POINT: // the panel's point defaults are percentages of the layer
        return FormatPercentPoint(FromFixed(d.u.td.x_dephault), FromFixed(d.u.td.y_dephault));
    case PF_Param_COLOR:
        v.u.cd.value = d.u.cd.dephault;
        break;
    case PF_Param_CHECKBOX:
        v.u.bd.value = d.u.bd.dephault;
        break;
    case PF_Param_POPUP:
        v.u.pd.value = d.u.pd.dephault;
        break;
    default:
        return {};
    }
    return FormatControlValue(c, v);
}

// Empty when a control has no unit to show.
std::string ControlUnit(const ControlDef& c)
{
    const std::string name = c.def.name;
    switch (c.def.param_type) {
    case PF_Param_FLOAT_SLIDER:
        if (IsPercent(c.def.u.fs_d))
            return "%";
        // The panel shows no unit for these; the look reads them so.
        if (name == "Amount" || name == "Glow Size")
            return "pixels";
        if (name == "Wiggle Speed")
            return "cycles per second";
        return {};
    case PF_Param_ANGLE:
        // A direction: 0 points up and angles turn clockwise, as in the hosts.
        if (name == "Angle")
            return "degrees, 0 points up, 90 right";
        return "degrees";
    case PF_Param_POINT:
        return "pixels from the layer's top left, or % of the layer";
    case PF_Param_COLOR:
        return "0 to 255 each";
    default:
        return {};
    }
}

// Group starts print a heading, and controls under them are indented two more spaces until the
// group ends; types with no text form are skipped.
std::string DescribeControls(const std::vector<ControlDef>& controls)
{
    std::string out;
    std::string group;
    for (const ControlDef& c : controls) {
        const PF_ParamDef& d = c.def;
        std::string line;
        const std::string unit = ControlUnit(c);
        // The percent sign is part of the value; other units are said once.
        const std::string in = unit.empty() || unit == "%" ? "" : " in " + unit;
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
            const std::string pc = IsPercent(fs) ? " %" : "";
            line = "number " + Num(fs.valid_min) + " to " + Num(fs.valid_max) + pc + in + ", default " +
                   DefaultText(c);
            break;
        }
        case PF_Param_SLIDER:
            line = "whole number " + std::to_string(d.u.sd.valid_min) + " to " + std::to_string(d.u.sd.valid_max) +
                   ", default " + DefaultText(c);
            break;
        case PF_Param_ANGLE:
            line = "angle in " + unit + ", default " + DefaultText(c);
            break;
        case PF_Param_POINT:
            line = "point x,y in " + unit + ", default " + DefaultText(c);
            break;
        case PF_Param_COLOR:
            line = "colour r,g,b 0 to 255, default " + DefaultText(c);
            break;
        case PF_Param_CHECKBOX:
            line = "on/off, default " + DefaultText(c);
            break;
        case PF_Param_POPUP: {
            line = "one of " + ItemList(c);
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
        out += (group.empty() ? "" : "  ") + std::string("  ") + d.name;
        // Names are padded to column 26: "Amount" outside a group uses 2+6=8 columns and gets 18
        // spaces; a name that reaches the column gets one space.
        const size_t col = 26;
        size_t used = (group.empty() ? 2 : 4) + std::string(d.name).size();
        out += used < col ? std::string(col - used, ' ') : std::string(" ");
        out += line + "\n";
    }
    return out;
}

} // namespace prismatte::tool
