/*
 * Drives a frei0r module the way a host does. Open loads it with dlopen, resolves each exported
 * entry point into the Frei0rModule's pointers and calls f0r_init; after that, Params, Find and
 * FfmpegParams query it, and Close undoes it. FfmpegParams turns Settings made by the small
 * constructors into ffmpeg's positional parameter string, taking the value of any parameter not
 * set from a fresh 8x8 instance. Frames go to and from disk as straight 8-bit RGBA through
 * OpenImageIO, and MaxDifference compares two of them sample by sample.
 */
#include "frei0r/frei0r_support.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <OpenImageIO/imageio.h>

namespace prismatte::test {

namespace {

// Looks up one exported symbol and casts it to the pointer type of fn. On a miss, fn is null and
// error names the symbol, so Open's chain of calls can stop at the first absent one.
template <typename Fn>
bool Resolve(void* handle, const char* name, Fn& fn, std::string& error)
{
    fn = reinterpret_cast<Fn>(dlsym(handle, name));
    if (!fn)
        error = std::string("no ") + name;
    return fn != nullptr;
}

} // namespace

// The lookups run in order and stop at the first missing symbol. Pointers resolved before it stay
// set and handle stays open, so the caller's Close still applies. Success needs f0r_init to return
// exactly 1.
bool Frei0rModule::Open(const std::string& path, std::string& error)
{
    // Never unloaded: what its globals hold stays reachable for LeakSanitizer.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        error = dlerror();
        return false;
    }
    if (!Resolve(handle, "f0r_init", init, error) || !Resolve(handle, "f0r_deinit", deinit, error) ||
        !Resolve(handle, "f0r_get_plugin_info", pluginInfo, error) ||
        !Resolve(handle, "f0r_get_param_info", paramInfo, error) ||
        !Resolve(handle, "f0r_construct", construct, error) || !Resolve(handle, "f0r_destruct", destruct, error) ||
        !Resolve(handle, "f0r_set_param_value", setParam, error) ||
        !Resolve(handle, "f0r_get_param_value", getParam, error) || !Resolve(handle, "f0r_update", update, error))
        return false;
    if (init() != 1) {
        error = "f0r_init failed";
        return false;
    }
    return true;
}

// Calls deinit only if Open resolved it. Then it resets every field to its default, so a second
// Close finds nothing to do. With RTLD_NODELETE, dlclose leaves the module mapped.
void Frei0rModule::Close()
{
    if (deinit)
        deinit();
    if (handle)
        dlclose(handle);
    *this = Frei0rModule();
}

// Queried afresh on each call, in the plugin's own index order. Find and FfmpegParams rely on
// position i in the result being the index that get and set take.
std::vector<f0r_param_info_t> Frei0rModule::Params() const
{
    f0r_plugin_info_t info{};
    pluginInfo(&info);
    std::vector<f0r_param_info_t> out(static_cast<size_t>(info.num_params));
    for (int i = 0; i < info.num_params; ++i)
        paramInfo(&out[static_cast<size_t>(i)], i);
    return out;
}

// Linear search by exact, case-sensitive name over a freshly queried list; the first match wins.
int Frei0rModule::Find(const std::string& name) const
{
    std::vector<f0r_param_info_t> params = Params();
    for (size_t i = 0; i < params.size(); ++i)
        if (name == params[i].name)
            return static_cast<int>(i);
    return -1;
}

// Each constructor fills only the fields its kind uses: a for a number or flag (1.0 on, 0.0 off);
// a to c for a colour in 0-1, so Rgb(name, 255, 0, 128) gives 1, 0 and 128/255; a and b for a
// position's x and y; text for a string.
Setting Num(const std::string& name, double v) { return {Setting::Num, name, v, 0, 0, {}}; }
Setting On(const std::string& name, bool v) { return {Setting::Bool, name, v ? 1.0 : 0.0, 0, 0, {}}; }
Setting Text(const std::string& name, const std::string& text) { return {Setting::Text, name, 0, 0, 0, text}; }
Setting Rgb(const std::string& name, int r, int g, int b)
{
    return {Setting::Colour, name, r / 255.0, g / 255.0, b / 255.0, {}};
}
Setting At(const std::string& name, double x, double y) { return {Setting::Position, name, x, y, 0, {}}; }

// %.17g prints enough significant digits for any double to parse back to the same value. 40 bytes
// hold the longest such form, sign and exponent included.
std::string G(double v)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Makes one value per parameter in index order. A setting of the same name (the last one, if
// repeated) supplies it; otherwise the fresh instance's value does. Booleans become y or n, split
// at 0.5. Colours and positions join their parts with '/'. Strings pass unchanged, and a null
// string becomes empty. Only values up to the last parameter set are joined, so a setting for
// index 2 alone gives v0|v1|v2. With no settings the first value alone is returned; with no
// parameters the result is empty.
std::string FfmpegParams(Frei0rModule& module, const std::vector<Setting>& settings)
{
    const std::vector<f0r_param_info_t> params = module.Params();
    // A throwaway instance that is only read for its starting values and is destroyed before
    // returning.
    f0r_instance_t fresh = module.construct(8, 8);
    std::vector<std::string> values;
    size_t last = 0;
    for (size_t i = 0; i < params.size(); ++i) {
        const int index = static_cast<int>(i);
        const Setting* s = nullptr;
        for (const Setting& k : settings)
            if (k.name == params[i].name)
                s = &k;
        std::string v;
        switch (params[i].type) {
        case F0R_PARAM_BOOL:
        case F0R_PARAM_DOUBLE: {
            double d = 0;
            module.getParam(fresh, &d, index);
            d = s ? s->a : d;
            v = params[i].type == F0R_PARAM_DOUBLE ? G(d) : d >= 0.5 ? "y" : "n";
            break;
        }
        case F0R_PARAM_COLOR: {
            f0r_param_color_t col{};
            module.getParam(fresh, &col, index);
            v = s ? G(s->a) + "/" + G(s->b) + "/" + G(s->c) : G(col.r) + "/" + G(col.g) + "/" + G(col.b);
            break;
        }
        case F0R_PARAM_POSITION: {
            f0r_param_position_t pos{};
            module.getParam(fresh, &pos, index);
            v = s ? G(s->a) + "/" + G(s->b) : G(pos.x) + "/" + G(pos.y);
            break;
        }
        case F0R_PARAM_STRING: {
            char* t = nullptr;
            module.getParam(fresh, &t, index);
            v = s ? s->text : t ? t : "";
            break;
        }
        }
        values.push_back(v);
        if (s)
            last = i;
    }
    module.destruct(fresh);
    std::string out;
    for (size_t i = 0; i <= last && i < values.size(); ++i)
        out += (i ? "|" : "") + values[i];
    return out;
}

// The buffer is filled with 255 first, so an image with fewer than four channels keeps opaque
// alpha. Reading with a 4-byte pixel stride places up to four channels in each pixel's slot;
// channels beyond the fourth are dropped. Width and height are set even when the read then fails.
bool ReadRgba8(const std::string& path, Rgba8& image, std::string& error)
{
    // The bytes as stored: straight colour, as frei0r's frames hold it.
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path, &config);
    if (!in) {
        error = "cannot read " + path + ": " + OIIO::geterror();
        return false;
    }
    const OIIO::ImageSpec& spec = in->spec();
    image.width = spec.width;
    image.height = spec.height;
    image.bytes.assign(static_cast<size_t>(spec.width) * static_cast<size_t>(spec.height) * 4, 255);
    // Three channels read as opaque RGBA.
    const int channels = std::min(spec.nchannels, 4);
    if (!in->read_image(0, 0, 0, channels, OIIO::TypeDesc::UINT8, image.bytes.data(), 4)) {
        error = "cannot read " + path + ": " + in->geterror();
        return false;
    }
    return true;
}

// The same attribute on write keeps the colour unpremultiplied. Failure at any step, including
// create when the file extension names no known format, gives one generic error.
bool WriteRgba8(const std::string& path, const Rgba8& image, std::string& error)
{
    auto out = OIIO::ImageOutput::create(path);
    OIIO::ImageSpec spec(image.width, image.height, 4, OIIO::TypeDesc::UINT8);
    spec.attribute("oiio:UnassociatedAlpha", 1);
    if (!out || !out->open(path, spec) || !out->write_image(OIIO::TypeDesc::UINT8, image.bytes.data()) ||
        !out->close()) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// Compares every byte, alpha included, giving 0 to 255. Two empty images of equal size give 0.
int MaxDifference(const Rgba8& a, const Rgba8& b)
{
    if (a.width != b.width || a.height != b.height || a.bytes.size() != b.bytes.size())
        return -1;
    int worst = 0;
    for (size_t i = 0; i < a.bytes.size(); ++i)
        worst = std::max(worst, std::abs(static_cast<int>(a.bytes[i]) - static_cast<int>(b.bytes[i])));
    return worst;
}

} // namespace prismatte::test
