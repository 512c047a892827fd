/*
 * Maps the effect's controls onto frei0r parameters and back. MakeParams builds the table (the
 * Preset string first, one parameter per control, then two numbers per Point control), with each
 * explanation worked out from that parameter's DefaultValue. A host's values come in through
 * TakeValue, which refuses NaN, null strings and unknown items and clamps everything else to 0-1,
 * and go back out through GiveValue. MakeLook turns the held values into a LookRequest:
 * ControlText writes each control as --set text, and only controls whose text differs from their
 * default's text are kept.
 */
#include "tools/frei0r/params.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace prismatte::frei0r {

namespace {

// Four decimals in the control's units let a host's rounding land on the same text: on a 0-100
// control, both 0.333333 and 0.3333333 give "33.3333".
constexpr int kDecimals = 4; // of a control's value in its units

// Colour3 and Position2 match frei0r's colour (three floats) and position (two doubles)
// parameters; TakeValue and GiveValue cast the host's pointer to them.
struct Colour3 {
    float r, g, b;
};
struct Position2 {
    double x, y;
};

// Characters are compared through tolower of their unsigned value, so bytes above 127 are never
// passed to it as negative numbers.
bool SameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char p, char q) {
               return std::tolower(static_cast<unsigned char>(p)) == std::tolower(static_cast<unsigned char>(q));
           });
}

std::string Trimmed(const std::string& s)
{
    // Only spaces and tabs are trimmed; text that is all blanks gives an empty string.
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string Joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

double Clamp01(double v) { return std::min(1.0, std::max(0.0, v)); }

// Where a number's 0-1 lands in the control's units.
double Lo(const Control& c) { return c.kind == Control::Kind::Angle ? 0.0 : c.min; }
double Hi(const Control& c) { return c.kind == Control::Kind::Angle ? 360.0 : c.max; }
// For a 0-200 Number, 0.25 gives 50; for an Angle, 0.25 gives 90 degrees.
double ToUnits(const Control& c, double d) { return Lo(c) + d * (Hi(c) - Lo(c)); }
// The inverse of ToUnits, clamped to 0-1: 50 on a 0-200 control gives 0.25. A control whose max is
// not above its min maps everything to 0.
double FromUnits(const Control& c, double v) { return Hi(c) > Lo(c) ? Clamp01((v - Lo(c)) / (Hi(c) - Lo(c))) : 0.0; }

std::string WithUnit(const std::string& number, const std::string& unit)
{
    if (unit.empty())
        return number;
    // "%" prints as " %"; any other unit adds only its text before the first comma.
    return number + (unit == "%" ? " %" : " " + unit.substr(0, unit.find(',')));
}

// The text a host shows for a parameter. c is null only for Preset, which returns before c is
// read. def puts the 0-1 default beside the default in units, e.g. "0 to 1 is 0 to 200 pixels;
// default 0.25 (50 pixels)".
std::string Explain(const Param& p, const Control* c, const Value& def, const std::vector<std::string>& presets)
{
    switch (p.role) {
    case Param::Role::Preset:
        return "One of " + Joined(presets) +
               ", applied first; a control at its default keeps the preset's value. Empty for none";
    case Param::Role::PointAxis:
        return std::string(p.axis == 0 ? "Across" : "Down") + " the frame, 0 to 1, for " + c->name +
               " while it is at its default; default " + Number(p.axis == 0 ? def.x : def.y);
    case Param::Role::Control:
        break;
    }
    switch (c->kind) {
    case Control::Kind::Number:
    case Control::Kind::Whole:
        return "0 to 1 is " + Number(c->min) + " to " + WithUnit(Number(c->max), c->unit) +
               (c->kind == Control::Kind::Whole ? ", rounded" : "") + "; default " + Number(def.d) + " (" +
               WithUnit(Number(c->defaultValue), c->unit) + ")";
    case Control::Kind::Angle:
        // For an Angle, whatever follows the unit's first comma is appended as it stands.
        return "0 to 1 is 0 to 360 degrees" +
               (c->unit.find(',') == std::string::npos ? std::string() : c->unit.substr(c->unit.find(','))) +
               "; default " + Number(def.d) + " (" + Number(c->defaultValue) + " degrees)";
    case Control::Kind::Toggle:
        return std::string("On from 0.5; default ") + (c->defaultValue >= 0.5 ? "on" : "off");
    case Control::Kind::Colour:
        return "Red, green and blue 0 to 1; default " + std::to_string(c->defaultRgb[0]) + "," +
               std::to_string(c->defaultRgb[1]) + "," + std::to_string(c->defaultRgb[2]) + " of 255";
    case Control::Kind::Point:
        return "Across and down the frame from its top left, 0 to 1; default " + Number(def.x) + ", " +
               Number(def.y);
    case Control::Kind::Menu:
        return "One of " + Joined(c->items) + "; default " + c->items[static_cast<size_t>(c->defaultItem)];
    }
    return {};
}

// Number, Whole and Angle all travel as doubles. PointAxis parameters never come here and keep
// Param's default kDouble.
ParamType TypeOf(const Control& c)
{
    switch (c.kind) {
    case Control::Kind::Toggle:
        return kBool;
    case Control::Kind::Colour:
        return kColour;
    case Control::Kind::Point:
        return kPosition;
    case Control::Kind::Menu:
        return kString;
    default:
        return kDouble;
    }
}

// A menu's item by its text (any case) or 1-based number; -1 if none.
int FindItem(const std::vector<std::string>& items, const std::string& text)
{
    // Item text is matched before numbers, so an item whose text is itself a number wins over the
    // index. For items {"Low","High"}: "high" gives 1, "2" gives 1, "3" gives -1.
    for (size_t i = 0; i < items.size(); ++i)
        if (SameText(items[i], text))
            return static_cast<int>(i);
    char* end = nullptr;
    long n = std::strtol(text.c_str(), &end, 10);
    // *end == '\0' requires the whole text to be the number; the empty check is needed because
    // strtol on "" also leaves end at the terminator.
    if (!text.empty() && *end == '\0' && n >= 1 && n <= static_cast<long>(items.size()))
        return static_cast<int>(n - 1);
    return -1;
}

} // namespace

std::string Number(double v, int decimals)
{
    // Rounds to the given decimals, prints them fixed, then strips trailing zeros and a bare
    // point: Number(2.5, 3) prints "2.500" and returns "2.5".
    const double scale = std::pow(10.0, decimals);
    double r = std::round(v * scale) / scale;
    // A small negative such as -0.0001 at three decimals rounds to -0, which equals 0; assigning 0
    // drops the sign.
    if (r == 0)
        r = 0; // no "-0"
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, r);
    std::string s = buf;
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    return s;
}

// frei0r indexes are positions in this vector, and filter.cpp's values and MakeLook rely on the
// same order. Controls {Amount (Number), Centre (Point)} give Preset, Amount, Centre, Centre
// Horizontal, Centre Vertical.
std::vector<Param> MakeParams(const std::vector<Control>& controls, const std::vector<std::string>& presets)
{
    std::vector<Param> params;
    Param preset;
    preset.name = "Preset";
    preset.type = kString;
    preset.role = Param::Role::Preset;
    params.push_back(preset);
    for (size_t i = 0; i < controls.size(); ++i) {
        Param p;
        p.name = controls[i].name;
        p.type = TypeOf(controls[i]);
        p.control = static_cast<int>(i);
        params.push_back(p);
    }
    for (size_t i = 0; i < controls.size(); ++i) {
        if (controls[i].kind != Control::Kind::Point)
            continue;
        for (int axis = 0; axis < 2; ++axis) {
            Param p;
            p.name = controls[i].name + (axis == 0 ? " Horizontal" : " Vertical");
            p.role = Param::Role::PointAxis;
            p.control = static_cast<int>(i);
            p.axis = axis;
            params.push_back(p);
        }
    }
    // Explanations are built only after every parameter exists; control is -1 only for Preset.
    for (Param& p : params)
        p.explanation = Explain(p, p.control >= 0 ? &controls[static_cast<size_t>(p.control)] : nullptr,
                                DefaultValue(p, controls), presets);
    return params;
}

Value DefaultValue(const Param& p, const std::vector<Control>& controls)
{
    Value v;
    // Preset's default is the empty string: no preset.
    if (p.role == Param::Role::Preset)
        return v;
    const Control& c = controls[static_cast<size_t>(p.control)];
    if (p.role == Param::Role::PointAxis) {
        // An axis parameter holds its own axis in d and also the whole point in x and y, percent
        // to 0-1: a default of 50 gives 0.5.
        v.d = (p.axis == 0 ? c.defaultX : c.defaultY) / 100.0;
        v.x = c.defaultX / 100.0;
        v.y = c.defaultY / 100.0;
        return v;
    }
    switch (c.kind) {
    case Control::Kind::Number:
    case Control::Kind::Whole:
    case Control::Kind::Angle:
        // Angle defaults are wrapped by fmod before mapping: 450 becomes 90, then 0.25.
        v.d = FromUnits(c, c.kind == Control::Kind::Angle ? std::fmod(c.defaultValue, 360.0) : c.defaultValue);
        break;
    case Control::Kind::Toggle:
        v.d = c.defaultValue >= 0.5 ? 1.0 : 0.0;
        break;
    case Control::Kind::Colour:
        for (int k = 0; k < 3; ++k)
            v.rgb[k] = static_cast<float>(c.defaultRgb[k]) / 255.0f;
        break;
    case Control::Kind::Point:
        v.x = c.defaultX / 100.0;
        v.y = c.defaultY / 100.0;
        break;
    case Control::Kind::Menu:
        v.s = c.items[static_cast<size_t>(c.defaultItem)];
        break;
    }
    return v;
}

bool TakeValue(const Param& p, const std::vector<Control>& controls, const std::vector<std::string>& presets,
               const void* in, Value& value, std::string& message)
{
    switch (p.type) {
    case kBool:
    case kDouble: {
        // kBool shares this path; the host hands a double for both types.
        double d = *static_cast<const double*>(in);
        if (std::isnan(d)) {
            message = p.name + " was given no number; it stays " + Number(value.d);
            return false;
        }
        value.d = Clamp01(d); // an infinity clamps like any other number
        return true;
    }
    case kColour: {
        Colour3 c = *static_cast<const Colour3*>(in);
        const float k[3] = {c.r, c.g, c.b};
        for (float f : k)
            if (std::isnan(f)) {
                message = p.name + " was given a colour that is not a number; it stays as it was";
                return false;
            }
        for (int i = 0; i < 3; ++i)
            value.rgb[i] = std::min(1.0f, std::max(0.0f, k[i]));
        return true;
    }
    case kPosition: {
        Position2 pos = *static_cast<const Position2*>(in);
        if (std::isnan(pos.x) || std::isnan(pos.y)) {
            message = p.name + " was given a position that is not a number; it stays as it was";
            return false;
        }
        value.x = Clamp01(pos.x);
        value.y = Clamp01(pos.y);
        return true;
    }
    case kString: {
        // For strings the host's pointer points at a char pointer, which may be null.
        const char* s = *static_cast<const char* const*>(in);
        if (!s) {
            message = p.name + " was given no text; it stays " + (value.s.empty() ? "empty" : "'" + value.s + "'");
            return false;
        }
        // Surrounding blanks are dropped, so " Low " still matches the item Low.
        const std::string text = Trimmed(s);
        if (p.role == Param::Role::Preset) {
            // Kdenlive's menu of presets offers 0 for none.
            if (text.empty() || text == "0" || SameText(text, "Choose a Preset")) {
                value.s.clear();
                return true;
            }
            int i = FindItem(presets, text);
            if (i < 0) {
                message = "'" + text + "' is not a preset (" + Joined(presets) + "); Preset stays " +
                          (value.s.empty() ? "none" : "'" + value.s + "'");
                return false;
            }
            // The list's own spelling is stored, so "warm" or "2" become the preset's exact name.
            value.s = presets[static_cast<size_t>(i)];
            return true;
        }
        const Control& c = controls[static_cast<size_t>(p.control)];
        // Empty text resets a menu to its default item instead of failing.
        int i = text.empty() ? c.defaultItem : FindItem(c.items, text);
        if (i < 0) {
            message = "'" + text + "' is not a " + c.name + " (" + Joined(c.items) + "); it stays '" + value.s + "'";
            return false;
        }
        value.s = c.items[static_cast<size_t>(i)];
        return true;
    }
    }
    return false;
}

// For strings the address handed out lives in value.s, valid only while that Value is unchanged.
void GiveValue(const Param& p, const Value& value, void* out)
{
    switch (p.type) {
    case kBool:
    case kDouble:
        *static_cast<double*>(out) = value.d;
        break;
    case kColour:
        *static_cast<Colour3*>(out) = Colour3{value.rgb[0], value.rgb[1], value.rgb[2]};
        break;
    case kPosition:
        *static_cast<Position2*>(out) = Position2{value.x, value.y};
        break;
    case kString:
        *static_cast<const char**>(out) = value.s.c_str();
        break;
    }
}

// Renders a value as --set text in the control's units. p is not used. Colour 0.5 gives
// lround(127.5) = 128 per channel; a point at 0.25, 0.5 gives "25%,50%".
std::string ControlText(const Param& p, const Control& c, const Value& value)
{
    switch (c.kind) {
    case Control::Kind::Number:
    case Control::Kind::Angle:
        return Number(ToUnits(c, value.d), kDecimals);
    case Control::Kind::Whole:
        return Number(std::round(ToUnits(c, value.d)), 0);
    case Control::Kind::Toggle:
        // A Toggle counts as on from 0.5, matching the explanation given to the host.
        return value.d >= 0.5 ? "on" : "off";
    case Control::Kind::Colour: {
        std::string s;
        for (int k = 0; k < 3; ++k)
            s += (k ? "," : "") + std::to_string(static_cast<int>(std::lround(value.rgb[k] * 255.0f)));
        return s;
    }
    case Control::Kind::Point:
        return Number(value.x * 100.0, kDecimals) + "%," + Number(value.y * 100.0, kDecimals) + "%";
    case Control::Kind::Menu:
        return value.s;
    }
    (void)p;
    return {};
}

LookRequest MakeLook(const std::vector<Param>& params, const std::vector<Value>& values,
                     const std::vector<Control>& controls)
{
    LookRequest look;
    // The horizontal and vertical numbers of each point, by control.
    std::vector<Value> axes(controls.size());
    for (size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        if (p.role == Param::Role::Preset)
            look.preset = values[i].s;
        else if (p.role == Param::Role::PointAxis)
            (p.axis == 0 ? axes[static_cast<size_t>(p.control)].x : axes[static_cast<size_t>(p.control)].y) =
                values[i].d;
    }
    for (size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        if (p.role != Param::Role::Control)
            continue;
        const Control& c = controls[static_cast<size_t>(p.control)];
        // The comparison is on text, not on the raw value, so a value that rounds to the default's
        // text is left to the preset.
        const std::string def = ControlText(p, c, DefaultValue(p, controls));
        std::string text = ControlText(p, c, values[i]);
        // When the position parameter itself is at its default, the axis numbers stand in for it:
        // axes 0.3 and 0.5 give "30%,50%". If that text is also the default's, nothing is set.
        if (c.kind == Control::Kind::Point && text == def)
            text = ControlText(p, c, axes[static_cast<size_t>(p.control)]);
        if (text != def)
            look.sets.emplace_back(c.name, text);
    }
    return look;
}

} // namespace prismatte::frei0r
