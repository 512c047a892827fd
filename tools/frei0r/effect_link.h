// What the frei0r filter needs of the effect: its controls as the panel names
// them, its presets, and frames rendered with a look. The one file that knows
// how the effect is reached.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace prismatte::frei0r {

// A control in the panel's own units.
struct Control {
    enum class Kind { Number, Whole, Angle, Toggle, Colour, Point, Menu };
    std::string name;
    Kind kind = Kind::Number;
    double min = 0; // Number, Whole: the valid range
    double max = 1;
    double defaultValue = 0; // Number, Whole, Angle (degrees), Toggle (0 or 1)
    double defaultX = 50;    // Point: percent of the layer
    double defaultY = 50;
    int defaultRgb[3] = {0, 0, 0};
    std::vector<std::string> items; // Menu
    int defaultItem = 0;            // Menu, 0-based
    std::string unit;               // "pixels", "%", ... as --list says it
};

// A look as prismatte-render builds one: the preset (empty: none), then
// controls set by name to text in the form --set takes, in order.
struct LookRequest {
    std::string preset;
    std::vector<std::pair<std::string, std::string>> sets;
    bool operator==(const LookRequest& o) const { return preset == o.preset && sets == o.sets; }
    bool operator!=(const LookRequest& o) const { return !(*this == o); }
};

// Loads the effect once per process (later calls return at once); false
// with error set when it cannot be loaded. CloseEffect lets it go again.
bool OpenEffect(std::string& error);
void CloseEffect();

// Valid after OpenEffect: the controls a look can set (not the Preset menu),
// in panel order, and the presets' names.
const std::vector<Control>& EffectControls();
const std::vector<std::string>& EffectPresets();

// One filter instance's renders; one thread at a time, while separate ones
// may render at once.
class FrameRenderer {
public:
    virtual ~FrameRenderer() = default;
    // Renders straight 8-bit RGBA (rows of exactly width * 4 bytes) at a
    // time in seconds, with square pixels. False with error set.
    virtual bool Render(const LookRequest& look, double seconds, int width, int height, const std::uint8_t* in,
                        std::uint8_t* out, std::string& error) = 0;
};

std::unique_ptr<FrameRenderer> NewFrameRenderer(std::string& error);

} // namespace prismatte::frei0r
