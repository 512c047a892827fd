// The filter's frei0r parameters: the Preset menu, then every control of the
// effect named as the panel names it, then a horizontal and a vertical number
// for each point (MLT, and so Kdenlive and Shotcut, cannot set a position).
// Numbers are 0-1 over the control's range, clamped; menus are their items'
// text. Pure: no frei0r host and no effect needed.
#pragma once

#include <string>
#include <vector>

#include "tools/frei0r/effect_link.h"

namespace prismatte::frei0r {

// frei0r's parameter types (frei0r.h's F0R_PARAM_*).
enum ParamType { kBool = 0, kDouble = 1, kColour = 2, kPosition = 3, kString = 4 };

struct Param {
    enum class Role { Preset, Control, PointAxis };
    std::string name;
    std::string explanation;
    ParamType type = kDouble;
    Role role = Role::Control;
    int control = -1; // index into the controls
    int axis = 0;     // PointAxis: 0 horizontal, 1 vertical
};

// A parameter's value as frei0r holds it.
struct Value {
    double d = 0;     // bool, double
    double x = 0;     // position
    double y = 0;
    float rgb[3] = {0, 0, 0};
    std::string s;    // string
};

std::vector<Param> MakeParams(const std::vector<Control>& controls, const std::vector<std::string>& presets);

Value DefaultValue(const Param& p, const std::vector<Control>& controls);

// Takes a value the host hands over (frei0r's own representation for the
// type; strings as char**), clamped into range. False, value unchanged and
// why in message, for what cannot be taken: not a number, no string, a name
// that is not an item.
bool TakeValue(const Param& p, const std::vector<Control>& controls, const std::vector<std::string>& presets,
               const void* in, Value& value, std::string& message);

// Writes value out in frei0r's representation (strings: the address of the
// held copy).
void GiveValue(const Param& p, const Value& value, void* out);

// The control's value as --set takes it. Numbers keep four decimals in the
// control's units: a host that writes 0-1 in six digits (Kdenlive) still
// hands a default over as the default.
std::string ControlText(const Param& p, const Control& c, const Value& value);

// The look the values ask for: the preset, then each control that is not at
// its default. A control at its default keeps what the preset gives it:
// GStreamer and Kdenlive hand every parameter its default, so a default cannot
// tell a choice. A point at its default takes its horizontal and vertical
// numbers.
LookRequest MakeLook(const std::vector<Param>& params, const std::vector<Value>& values,
                     const std::vector<Control>& controls);

// The shortest text of v to so many decimals.
std::string Number(double v, int decimals = 6);

} // namespace prismatte::frei0r
