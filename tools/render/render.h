// The effect's pixel path as a library: the effect module loaded through our
// embedding host (After Effects or Premiere Pro, on the CPU or the GPU), a
// look set from a preset, controls and settings files, and frames rendered
// from memory to memory. prismatte-render, the frei0r filter and the plate
// matcher are front doors over it; it reads no image file and knows no
// command line.
//
// Frames are RGBA, four channels in that order, 8-bit, 16-bit (0..65535) or
// 32-bit float (0..1 nominal), with any row stride; a frame states whether its
// colour is premultiplied. The render's own depth is chosen apart from the
// buffers' type, as a host renders a project at its own depth.
//
// Threads: an Effect may be shared; a Renderer is used by one thread at a
// time, and several Renderers of one Effect may render at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace prismatte::render {

enum class HostApp { AfterEffects, Premiere };

struct EffectOptions {
    HostApp host = HostApp::AfterEffects;
    // After Effects' GPU smart render or Premiere's GPU filter, on OpenCL.
    bool gpu = false;
    // The module to load; empty: $PRISMATTE_MODULE, else beside the running
    // program or at ../lib/prismatte, else the one this build made.
    std::string modulePath;
};

// A control as --list shows it.
struct Control {
    enum class Kind { Slider, FloatSlider, Angle, Point, Colour, Checkbox, Popup };
    std::string name;
    Kind kind = Kind::FloatSlider;
    double min = 0, max = 0;        // the valid range (sliders, angles: none)
    std::string defaultText;        // as SetControl takes it; points in percent
    std::string unit;               // "%", "pixels", "degrees ..."; may be empty
    std::vector<std::string> items; // popup items, in menu order
};

// Where a look's controls come from, applied in this order, the way
// prismatte-render's --settings, --preset and --set are: each settings file,
// then the preset (built in, or one of the user's saved presets), then each
// control by name (case and '-', '_', ' ' do not matter) with its value as
// text in the panel's units ("40", "40%", "30" degrees, "50%,50%", "255,0,0",
// "on", a popup item's name or number).
struct Look {
    std::vector<std::string> settingsFiles;
    std::string preset;
    std::vector<std::pair<std::string, std::string>> controls;
};

enum class PixelType { UInt8, UInt16, Float32 };

// A frame in the caller's memory. Nothing is copied into it or kept.
struct Frame {
    void* pixels = nullptr;
    int width = 0;
    int height = 0;
    std::size_t rowBytes = 0; // 0: width * 4 * the sample's size
    PixelType type = PixelType::Float32;
    bool premultiplied = false;
};

// Time on the hosts' rational clock: value / scale seconds, step the length
// of one frame in the same units (frame n at num/den fps: value n * den,
// step den, scale num).
struct Time {
    std::int32_t value = 0;
    std::int32_t step = 1;
    std::uint32_t scale = 1000;
};
// Seconds to the millisecond, as a single image's time.
Time Seconds(double seconds);

struct Ratio {
    std::int32_t num = 1;
    std::uint32_t den = 1;
};

// How one frame renders.
struct FrameSettings {
    Time time;
    int depth = 32;          // bits per channel of the render: 8, 16 or 32
    int downsample = 1;      // the output is the input's size divided by this, rounded up
    Ratio pixelAspect;
};

class Renderer;

// A look read and checked against the effect: what its files said is held
// here, so every renderer given it renders the same look whatever happens to
// the files afterwards. Cheap to copy.
class CheckedLook {
public:
    bool empty() const { return steps_ == nullptr; }
    struct Steps;

private:
    friend class Effect;
    friend class Renderer;
    friend const Steps* StepsOf(const CheckedLook& look);
    std::shared_ptr<const Steps> steps_;
};

// The loaded effect module, registered and offline (no update check, no
// settings file of the user's).
class Effect {
public:
    // Null with error set when the module cannot be loaded or registered.
    static std::unique_ptr<Effect> Load(const EffectOptions& options, std::string& error);
    ~Effect();
    Effect(const Effect&) = delete;
    Effect& operator=(const Effect&) = delete;

    const EffectOptions& options() const;
    const std::string& modulePath() const;
    // The name the module registers ("MORU Prismatte").
    const std::string& name() const;
    // The controls a look can set, in panel order.
    const std::vector<Control>& Controls() const;
    // The built-in presets, then the user's.
    std::vector<std::string> Presets() const;

    // Reads and checks a look: every file readable and right, the preset
    // known, every control known and its value in range. False with error
    // set; code 1 when a file cannot be read, 2 when what was given is wrong.
    bool CheckLook(const Look& look, CheckedLook& checked, std::string& error, int* code = nullptr);

    // On the GPU: the device and, for Premiere, its GPU renderer, started now
    // rather than with the first frame. False with error set (no device).
    bool StartGpu(std::string& error);

    // A renderer with the look applied, ready for frames. Null with error set.
    std::unique_ptr<Renderer> NewRenderer(const Look& look, std::string& error);
    std::unique_ptr<Renderer> NewRenderer(const CheckedLook& look, std::string& error);

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    explicit Effect(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// One effect instance with its look, rendering one frame at a time.
class Renderer {
public:
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Replaces the look: a fresh instance, every control at its default,
    // then the look. False with error set; the old look then stays.
    bool SetLook(const Look& look, std::string& error);
    void SetLook(const CheckedLook& look);

    // Makes the effect instance for frames of this size now rather than
    // with the first frame (on the GPU, its device too). False with error.
    bool Prepare(int width, int height, std::string& error);

    // Renders input (and the amount map, which may be of any size and is
    // stretched over the input; null for none) into output, which must be
    // the input's size divided by the downsample (rounded up). Points given
    // in percent are measured on the input's size. Input and output may be
    // the same memory. False with error set; output is then undefined.
    bool Render(const Frame& input, const Frame* map, const FrameSettings& settings, const Frame& output,
                std::string& error);

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    friend class Effect;
    explicit Renderer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace prismatte::render
