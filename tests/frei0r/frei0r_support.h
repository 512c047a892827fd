// The frei0r filter as its hosts see it: the module opened with dlopen and
// driven through its exported functions only, and 8-bit RGBA frames on disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <frei0r.h>
}

namespace prismatte::test {

struct Frei0rModule {
    void* handle = nullptr;
    int (*init)() = nullptr;
    void (*deinit)() = nullptr;
    void (*pluginInfo)(f0r_plugin_info_t*) = nullptr;
    void (*paramInfo)(f0r_param_info_t*, int) = nullptr;
    f0r_instance_t (*construct)(unsigned, unsigned) = nullptr;
    void (*destruct)(f0r_instance_t) = nullptr;
    void (*setParam)(f0r_instance_t, f0r_param_t, int) = nullptr;
    void (*getParam)(f0r_instance_t, f0r_param_t, int) = nullptr;
    void (*update)(f0r_instance_t, double, const uint32_t*, uint32_t*) = nullptr;

    // Opens the module and calls f0r_init; error set when either fails.
    bool Open(const std::string& path, std::string& error);
    void Close();
    // The index of the parameter so named; -1 if none.
    int Find(const std::string& name) const;
    std::vector<f0r_param_info_t> Params() const;
};

// A value as a frei0r host hands it over, by parameter name.
struct Setting {
    enum Kind { Num, Bool, Text, Colour, Position } kind;
    std::string name;
    double a = 0, b = 0, c = 0;
    std::string text;
};
Setting Num(const std::string& name, double v);
Setting On(const std::string& name, bool v);
Setting Text(const std::string& name, const std::string& text);
Setting Rgb(const std::string& name, int r, int g, int b);
Setting At(const std::string& name, double x, double y);

// A number as text that reads back the same.
std::string G(double v);

// ffmpeg's frei0r filter takes the values by position, '|' between them:
// each parameter up to the last one set, those not set at the value a fresh
// instance holds.
std::string FfmpegParams(Frei0rModule& module, const std::vector<Setting>& settings);

// 8-bit RGBA with rows of exactly width * 4 bytes, straight colour as files
// store it.
struct Rgba8 {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes;
};

bool ReadRgba8(const std::string& path, Rgba8& image, std::string& error);
bool WriteRgba8(const std::string& path, const Rgba8& image, std::string& error);

// The largest difference of any sample, in 1/255ths; -1 when the sizes differ.
int MaxDifference(const Rgba8& a, const Rgba8& b);

} // namespace prismatte::test
