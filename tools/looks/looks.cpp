/*
 * Builds a look, an ordered list of control settings drawn from settings files, a preset (a
 * built-in item of the Preset menu or a user's JSON file) and --set pairs, and applies it to a
 * host instance step by step, so a later step overrides an earlier one on the same control. Each
 * step's text is checked against its control while the look is built, so errors can name the file,
 * and is parsed again at apply time with the layer's size. The resolved controls can be written
 * back out as a settings file or as a text table. Listing and showing presets build fresh
 * instances through the InstanceMaker, apply each preset, and read back what it sets and whether
 * it moves over time. User presets are .json files in a per-user configuration directory.
 */
#include "tools/looks/looks.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tools/system/messages.h"
#include "tools/system/numbers.h"

namespace prismatte::tool {
namespace {

using Json = nlohmann::ordered_json;

// Exit codes: kUsageError for input the user gave that cannot be used, kFailure for a file that
// cannot be read or an instance that cannot be made.
constexpr int kUsageError = 2;
constexpr int kFailure = 1;
// Written into every settings file; a file whose "version" is not an integer from 1 to this is
// refused, and one with no "version" is read.
constexpr int kFormatVersion = 1;
// 1 MiB, checked against the file's size before anything is read.
constexpr size_t kLargestSettingsFile = 1 << 20;

// The wiggle moves these three over time (the clean zone's centre stays).
const char* const kWiggled[] = {"Amount", "Angle", "Centre"};

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// Callers treat a negative index as an effect with no Preset control.
int PresetIndex(const std::vector<ControlDef>& controls) { return FindControl(controls, "Preset"); }

// Keeps empty parts: "a,,b" gives three parts, a trailing separator a trailing empty part, and ""
// a single empty part.
std::vector<std::string> Split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

// A point as it was given, in a tidy form: "50 %, 25" becomes "50%,25".
std::string TidyPoint(const std::string& text)
{
    std::string out;
    for (std::string part : Split(text, ',')) {
        part = TrimSpaces(part);
        // The percent sign and the spaces before it come off, and the sign goes back after the
        // tidied number, so "50 %" keeps its meaning as "50%".
        const bool percent = !part.empty() && part.back() == '%';
        if (percent)
            part = TrimSpaces(part.substr(0, part.size() - 1));
        double v = 0;
        ParseFinite(part, v);
        out += (out.empty() ? "" : ",") + ShortNumber(v) + (percent ? "%" : "");
    }
    return out;
}

// A value of a settings file as the text --set takes.
bool JsonToText(const Json& v, std::string& text)
{
    // Integers print exactly, other numbers through ShortNumber, booleans as the on/off that
    // checkboxes take and strings as they are; null, objects and arrays fail.
    auto scalar = [](const Json& e, std::string& t) {
        if (e.is_number_integer()) {
            t = std::to_string(e.get<long long>());
        } else if (e.is_number_float()) {
            t = ShortNumber(e.get<double>());
        } else if (e.is_boolean()) {
            t = e.get<bool>() ? "on" : "off";
        } else if (e.is_string()) {
            t = e.get<std::string>();
        } else {
            return false;
        }
        return true;
    };
    if (!v.is_array())
        return scalar(v, text);
    // An array is a point or a colour: two or three scalars joined by commas, so [50, "25%"]
    // becomes "50,25%".
    if (v.size() < 2 || v.size() > 3)
        return false;
    text.clear();
    for (const Json& e : v) {
        std::string t;
        // A boolean inside an array fails, and scalar refuses a nested array or object.
        if (e.is_boolean() || !scalar(e, t))
            return false;
        text += (text.empty() ? "" : ",") + t;
    }
    return true;
}

// A value as a message quotes it: short and flat, whatever the file holds.
// Serialising the value itself would recurse once per level of nesting.
std::string Excerpt(const Json& v)
{
    constexpr size_t kLongest = 40;
    // Containers show only as [] or […], {} or {…}, so the excerpt stays one level deep however
    // deep the file nests.
    auto flat = [](const Json& e) {
        if (e.is_array())
            return std::string(e.empty() ? "[]" : "[…]");
        if (e.is_object())
            return std::string(e.empty() ? "{}" : "{…}");
        if (!e.is_string())
            return e.dump();
        std::string t = e.get<std::string>();
        if (t.size() <= kLongest)
            return Json(t).dump();
        t.resize(kLongest);
        // Continuation bytes (10xxxxxx) are dropped, then a lead byte whose character lost its
        // tail, so the cut never splits a UTF-8 character; a whole one at the end may go as well.
        while (!t.empty() && (static_cast<unsigned char>(t.back()) & 0xC0) == 0x80)
            t.pop_back(); // not into the middle of a character
        if (!t.empty() && static_cast<unsigned char>(t.back()) >= 0xC0)
            t.pop_back();
        std::string quoted = Json(t).dump();
        // The ellipsis goes inside the closing quote: a long string shows as "abc…".
        return quoted.insert(quoted.size() - 1, "…");
    };
    if (!v.is_array() && !v.is_object())
        return flat(v);
    std::string text = v.is_array() ? "[" : "{";
    size_t shown = 0;
    // At most three entries are shown, then ", …"; an object's entries show as key: value, e.g.
    // {"a": […], "b": 2}.
    for (auto it = v.begin(); it != v.end(); ++it, ++shown) {
        if (shown == 3) {
            text += ", …";
            break;
        }
        text += (shown ? ", " : "") + (v.is_object() ? flat(Json(it.key())) + ": " : "") + flat(*it);
    }
    return text + (v.is_array() ? "]" : "}");
}

// A resolved value as a settings file holds it: numbers as numbers, points
// and colours as arrays, checkboxes as true or false, menus by item.
Json TextToJson(const ControlDef& c, const std::string& text)
{
    // Trims and drops a trailing percent sign; text that ParseFinite refuses yields the value v
    // started with, 0.
    auto number = [](std::string t) {
        t = TrimSpaces(t);
        if (!t.empty() && t.back() == '%')
            t = TrimSpaces(t.substr(0, t.size() - 1));
        double v = 0;
        ParseFinite(t, v);
        return v;
    };
    switch (c.def.param_type) {
    case PF_Param_FLOAT_SLIDER:
    case PF_Param_ANGLE:
        return number(text);
    case PF_Param_SLIDER:
        return std::strtol(text.c_str(), nullptr, 10);
    // A part with a percent sign stays a string and the others become numbers, so "50%,25" is
    // stored as ["50%", 25], which JsonToText turns back into the same text.
    case PF_Param_POINT: {
        Json a = Json::array();
        for (const std::string& part : Split(text, ','))
            if (part.find('%') != std::string::npos)
                a.push_back(part);
            else
                a.push_back(number(part));
        return a;
    }
    // Colour components are stored as integers, parsed base 10.
    case PF_Param_COLOR: {
        Json a = Json::array();
        for (const std::string& part : Split(text, ','))
            a.push_back(std::strtol(part.c_str(), nullptr, 10));
        return a;
    }
    case PF_Param_CHECKBOX:
        // Only the exact text "on" is true.
        return text == "on";
    // Menus and any other type keep their text, the item's name.
    default:
        return text;
    }
}

bool ReadSmallFile(const std::string& path, std::string& bytes, std::string& error)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the fstat check then refuses as not
    // a regular file.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot read " + Quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // When fstat fails st stays zeroed, which is not a regular file, so the message says so.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kLargestSettingsFile) {
        error = "cannot read " + Quoted(path) + ": " +
                (S_ISREG(st.st_mode) ? "larger than a settings file can be" : "not a regular file");
        close(fd);
        return false;
    }
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = read(fd, &bytes[got], bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 before all bytes arrived means the file shrank after fstat measured it.
        if (n <= 0) {
            error = "cannot read " + Quoted(path) + ": " + (n < 0 ? std::strerror(errno) : "it got shorter");
            close(fd);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    return true;
}

std::string Pad(const std::string& name, size_t width)
{
    // A name as long as width or longer still gets one space, so the column that follows never
    // runs into it.
    return name.size() < width ? name + std::string(width - name.size(), ' ') : name + " ";
}

} // namespace

std::vector<std::string> BuiltInPresets(const std::vector<ControlDef>& controls)
{
    // Menu items are numbered from 1, so item i is i + 1: with a default of 1 the list starts at
    // the second item, and the default item is never a preset.
    int index = PresetIndex(controls);
    if (index < 0)
        return {};
    const ControlDef& c = controls[static_cast<size_t>(index)];
    std::vector<std::string> names;
    for (size_t i = 0; i < c.popupItems.size(); ++i)
        if (static_cast<int>(i + 1) != c.def.u.pd.dephault)
            names.push_back(c.popupItems[i]);
    return names;
}

namespace {

bool IsBuiltInPreset(const std::vector<ControlDef>& controls, const std::string& name)
{
    int index = PresetIndex(controls);
    if (index < 0)
        return false;
    // The parse works on a copy of the definition and its message is dropped: a name is built in
    // exactly when the Preset control accepts it as a value.
    PF_ParamDef v = controls[static_cast<size_t>(index)].def;
    std::string ignored;
    return ParseControlValue(controls[static_cast<size_t>(index)], name, v, ignored);
}

// A user preset's file: the name exactly, else loosely (case and - _ space).
// Names that are paths are not names.
std::string FindUserPreset(const std::string& name)
{
    const std::string dir = UserPresetDir();
    // Names starting with a dot or holding a slash find nothing, so a preset name never reaches a
    // file outside the directory.
    if (dir.empty() || name.empty() || name[0] == '.' || name.find('/') != std::string::npos)
        return {};
    for (const std::string& have : UserPresetNames())
        if (have == name)
            return dir + "/" + have + ".json";
    // The loose match reuses FindControl: each file name becomes a one-control list and name is
    // looked up in it; a name too long for the definition's name field is skipped, since it would
    // be cut there.
    for (const std::string& have : UserPresetNames()) {
        std::vector<ControlDef> probe(1);
        probe[0].def.param_type = PF_Param_CHECKBOX;
        std::snprintf(probe[0].def.name, sizeof probe[0].def.name, "%s", have.c_str());
        if (have.size() < sizeof probe[0].def.name && FindControl(probe, name) == 0)
            return dir + "/" + have + ".json";
    }
    return {};
}

bool MovesOverTime(host::Instance& inst)
{
    // True only when the dynamic flags query returns no error and the effect then sets
    // PF_OutFlag_NON_PARAM_VARY, output that changes between frames with the controls unchanged.
    return inst.QueryDynamicFlags() == 0 && (inst.OutData().out_flags & PF_OutFlag_NON_PARAM_VARY) != 0;
}

// Moves every control away from where it is, as a script would (no command),
// so a preset applied afterwards shows which controls it sets.
void MoveEverything(host::Instance& inst, int presetIndex)
{
    for (const ControlDef& c : inst.Params()) {
        if (!IsSettable(c) || c.index == presetIndex)
            continue;
        PF_ParamDef v = inst.Value(c.index);
        switch (c.def.param_type) {
        case PF_Param_FLOAT_SLIDER:
            // A slider goes to its minimum, or to its maximum when already there, so it always
            // differs from before.
            v.u.fs_d.value = v.u.fs_d.value != c.def.u.fs_d.valid_min ? c.def.u.fs_d.valid_min : c.def.u.fs_d.valid_max;
            break;
        case PF_Param_SLIDER:
            v.u.sd.value = v.u.sd.value != c.def.u.sd.valid_min ? c.def.u.sd.valid_min : c.def.u.sd.valid_max;
            break;
        case PF_Param_ANGLE:
            // Angles and the point's x move by one whole unit, 65536 in 16.16 fixed point.
            v.u.ad.value += 65536;
            break;
        case PF_Param_POINT:
            v.u.td.x_value += 65536;
            break;
        case PF_Param_COLOR:
            v.u.cd.value.red = static_cast<A_u_char>(~v.u.cd.value.red);
            break;
        case PF_Param_CHECKBOX:
            v.u.bd.value = !v.u.bd.value;
            break;
        case PF_Param_POPUP:
            // Steps to the next item, wrapping: with 3 items, 3 becomes 3 % 3 + 1 = 1 and 1
            // becomes 2. The max keeps a menu with no items from dividing by zero.
            v.u.pd.value = v.u.pd.value % static_cast<A_long>(std::max<size_t>(c.popupItems.size(), 1)) + 1;
            break;
        default:
            // Other types are left as they are, without a SetValue.
            continue;
        }
        inst.SetValue(c.index, v);
    }
}

} // namespace

std::string UserPresetDir()
{
    // The effect's settings directory, looked up without creating it: the
    // renderer only reads there.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME counts only when it is an absolute path; otherwise HOME, then the password
    // entry. With neither the result is empty, and callers then find no user presets.
    std::string base = config && config[0] == '/' ? config : "";
    if (base.empty()) {
        const char* home = std::getenv("HOME");
        std::string h = home && home[0] ? home : "";
        if (h.empty())
            if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
                h = pw->pw_dir;
        if (h.empty())
            return {};
        base = h + "/.config";
    }
    return base + "/Moru/Prismatte/presets";
}

std::vector<std::string> UserPresetNames()
{
    std::vector<std::string> names;
    const std::string dir = UserPresetDir();
    DIR* d = dir.empty() ? nullptr : opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        struct stat st {};
        // Only names ending in .json with something before it and no leading dot, that stat, which
        // follows links, finds to be regular files; ".json" alone has size 5 and fails.
        if (name.size() > 5 && name[0] != '.' && name.compare(name.size() - 5, 5, ".json") == 0 &&
            stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(name.substr(0, name.size() - 5));
    }
    closedir(d);
    // Sorted, so the lists and messages come out in the same order whatever order readdir gives.
    std::sort(names.begin(), names.end());
    return names;
}

bool ReadSettingsFile(const std::string& path, const std::vector<ControlDef>& controls, std::vector<LookStep>& steps,
                      std::string& error, int& code)
{
    std::string bytes;
    if (!ReadSmallFile(path, bytes, error)) {
        // A file that cannot be read is a failure; anything wrong with its contents from here on
        // is a usage error.
        code = kFailure;
        return false;
    }
    code = kUsageError;
    // Parsed with exceptions off: malformed JSON comes back as a discarded value.
    Json doc = Json::parse(bytes, nullptr, false);
    if (doc.is_discarded()) {
        error = Quoted(path) + " is not JSON; a settings file is written by --save-settings";
        return false;
    }
    if (!doc.is_object() || !doc.contains("controls") || !doc["controls"].is_object()) {
        error = Quoted(path) + " is not a settings file: it has no \"controls\" object";
        return false;
    }
    if (doc.contains("version") && (!doc["version"].is_number_integer() || doc["version"].get<long long>() < 1 ||
                                    doc["version"].get<long long>() > kFormatVersion)) {
        error = Quoted(path) + " is a settings file of a version this renderer does not know (it reads version " +
                std::to_string(kFormatVersion) + ")";
        return false;
    }
    // The names DidYouMean suggests from: settable controls, without Preset, which a file cannot
    // hold.
    std::vector<std::string> names;
    for (const ControlDef& c : controls)
        if (IsSettable(c) && c.index != PresetIndex(controls))
            names.push_back(c.def.name);
    const std::string origin = Quoted(path);
    for (const auto& [key, value] : doc["controls"].items()) {
        int index = FindControl(controls, key);
        // A Preset key is refused and the message points to --preset.
        if (index < 0 || index == PresetIndex(controls)) {
            error = origin + ": " + (index < 0 ? "unknown control " : "a settings file does not hold ") +
                    Quoted(key);
            std::string guess = index < 0 ? DidYouMean(names, key) : "use --preset";
            error += guess.empty() ? "; --list shows the controls" : "; " + guess;
            return false;
        }
        // The origin, the quoted path, prefixes any message ApplyLook later gives for this step.
        LookStep step{index, {}, origin};
        const ControlDef& c = controls[static_cast<size_t>(index)];
        if (!JsonToText(value, step.text)) {
            error = origin + ": " + c.def.name + ": " + Excerpt(value) + " is not a value of this control";
            return false;
        }
        // Parsed into a copy only to check it now; the value used is parsed again in ApplyLook,
        // with the layer's size.
        PF_ParamDef check = c.def;
        if (!ParseControlValue(c, step.text, check, error)) {
            error = origin + ": " + error;
            return false;
        }
        // Steps are appended, so several files stack in the order they were read.
        steps.push_back(step);
    }
    return true;
}

bool BuildLook(const LookSources& o, const std::vector<ControlDef>& controls, Look& look, std::string& error,
               int& code)
{
    // Steps go in as settings files, then the preset, then --set, and ApplyLook follows that
    // order, so --set wins over a preset and a preset over the files.
    look.steps.clear();
    for (const std::string& path : o.settingsFiles)
        if (!ReadSettingsFile(path, controls, look.steps, error, code))
            return false;
    code = kUsageError;
    if (!o.preset.empty()) {
        if (IsBuiltInPreset(controls, o.preset)) {
            // A built-in preset is one step on the Preset control; a user preset expands into the
            // control steps its file holds.
            look.steps.push_back({PresetIndex(controls), o.preset, "--preset"});
        } else if (std::string path = FindUserPreset(o.preset); !path.empty()) {
            if (!ReadSettingsFile(path, controls, look.steps, error, code))
                return false;
        } else {
            // The message suggests from built-in and user names together, else lists them all with
            // the user directory.
            std::vector<std::string> names = BuiltInPresets(controls);
            for (const std::string& user : UserPresetNames())
                names.push_back(user);
            error = "--preset: no preset " + Quoted(o.preset);
            std::string guess = DidYouMean(names, o.preset);
            if (!guess.empty()) {
                error += "; " + guess;
            } else {
                error += "; the presets are";
                for (size_t i = 0; i < names.size(); ++i)
                    error += (i ? ", " : " ") + names[i];
                error += " (yours go in " + UserPresetDir() + ")";
            }
            return false;
        }
    }
    std::vector<std::string> names;
    for (const ControlDef& c : controls)
        if (IsSettable(c))
            names.push_back(c.def.name);
    // --set texts are not parsed here: ApplyLook parses them, and their empty origin leaves its
    // message unprefixed.
    for (const auto& [name, text] : o.sets) {
        int index = FindControl(controls, name);
        if (index < 0) {
            std::string guess = DidYouMean(names, name);
            error = "unknown control " + Quoted(name) + "; " + (guess.empty() ? "--list shows the controls" : guess);
            return false;
        }
        look.steps.push_back({index, text, ""});
    }
    return true;
}

bool ApplyLook(host::Instance& inst, const Look& look, const LayerSize& layer, std::string& error)
{
    const std::vector<ControlDef>& controls = inst.Params();
    for (const LookStep& step : look.steps) {
        const ControlDef& c = controls[static_cast<size_t>(step.index)];
        // Parsing starts from the control's current value, with the layer's size for point texts.
        PF_ParamDef value = inst.Value(step.index);
        if (!ParseControlValue(c, step.text, value, error, layer)) {
            if (!step.origin.empty())
                error = step.origin + ": " + error;
            return false;
        }
        // ChangeValue can refuse a value that parses; its error number goes into the message and
        // no later step runs.
        if (PF_Err err = inst.ChangeValue(step.index, value); err != 0) {
            error = std::string(c.def.name) + ": the effect refused " + Quoted(step.text) + " (error " +
                    std::to_string(err) + ")";
            return false;
        }
    }
    return true;
}

std::vector<std::pair<const ControlDef*, std::string>> ResolvedControls(const host::Instance& inst, const Look& look)
{
    const std::vector<ControlDef>& controls = inst.Params();
    const int preset = PresetIndex(controls);
    std::vector<std::pair<const ControlDef*, std::string>> out;
    for (const ControlDef& c : controls) {
        if (!IsSettable(c) || c.index == preset)
            continue;
        std::string text;
        // A point's text is the last step that sets it, tidied, else the control's default text,
        // so "50 %,25" comes out as "50%,25".
        if (c.def.param_type == PF_Param_POINT) {
            // The host holds points in pixels of a layer not known here; the
            // text keeps a percentage a percentage.
            text = DefaultText(c);
            for (const LookStep& step : look.steps)
                if (step.index == c.index)
                    text = TidyPoint(step.text);
        } else {
            text = FormatControlValue(c, inst.Value(c.index));
        }
        out.emplace_back(&c, text);
    }
    return out;
}

std::string SettingsJson(const host::Instance& inst, const Look& look)
{
    // ordered_json keeps "version" first and the controls in the effect's order.
    Json doc;
    doc["version"] = kFormatVersion;
    Json& controls = doc["controls"] = Json::object();
    for (const auto& [c, text] : ResolvedControls(inst, look))
        controls[c->def.name] = TextToJson(*c, text);
    return doc.dump(2) + "\n";
}

std::string DescribeResolved(const host::Instance& inst, const Look& look)
{
    std::string out;
    for (const auto& [c, text] : ResolvedControls(inst, look))
        out += "  " + Pad(c->def.name, 24) + text + "\n";
    return out;
}

bool ShowPreset(const InstanceMaker& make, const std::string& name, std::string& text, std::string& error, int& code)
{
    code = kFailure;
    std::unique_ptr<host::Instance> plain = make(error);
    if (!plain)
        return false;
    const std::vector<ControlDef> controls = plain->Params();
    LookSources o;
    o.preset = name;
    Look look;
    if (!BuildLook(o, controls, look, error, code) || !ApplyLook(*plain, look, {}, error))
        return false;

    std::vector<int> sets;
    const int preset = PresetIndex(controls);
    // Only a built-in preset puts a step on the Preset control, since a settings file cannot hold
    // it, so a first step there marks one.
    const bool builtIn = !look.steps.empty() && look.steps[0].index == preset;
    if (builtIn) {
        // A preset may set a control to the value it had, so what it sets is
        // found by applying it over an instance where every control differs.
        std::unique_ptr<host::Instance> moved = make(error);
        if (!moved)
            return false;
        MoveEverything(*moved, preset);
        if (!ApplyLook(*moved, look, {}, error))
            return false;
        for (const ControlDef& c : controls)
            if (IsSettable(c) && c.index != preset &&
                FormatControlValue(c, moved->Value(c.index)) == FormatControlValue(c, plain->Value(c.index)))
                sets.push_back(c.index);
    } else {
        // For a user preset the controls are those its file names, each once, in control order.
        for (const LookStep& step : look.steps)
            if (std::find(sets.begin(), sets.end(), step.index) == sets.end())
                sets.push_back(step.index);
        std::sort(sets.begin(), sets.end());
    }
    const bool moves = MovesOverTime(*plain);
    text = "Preset " + Quoted(name) + (builtIn ? "" : " (" + FindUserPreset(name) + ")") + " sets:\n";
    for (const auto& [c, value] : ResolvedControls(*plain, look)) {
        if (std::find(sets.begin(), sets.end(), c->index) == sets.end())
            continue;
        bool wiggled = false;
        for (const char* w : kWiggled)
            wiggled = wiggled || std::string(c->def.name) == w;
        // With the wiggle on, Amount, Angle and Centre are marked as moving over time.
        text += "  " + Pad(c->def.name, 24) + (moves && wiggled ? Pad(value, 16) + "moves over time" : value) + "\n";
    }
    if (sets.empty())
        text += "  (nothing)\n";
    text += moves ? "It moves over time: the wiggle moves Amount, Angle and Centre from frame to frame.\n"
                  : "It does not move over time.\n";
    return true;
}

namespace {

// How a preset fares on a fresh instance: whether it moves over time, or
// why it cannot be used. False only when no instance could be made.
struct PresetCheck {
    bool moves = false;
    std::string problem;
};

bool CheckPreset(const InstanceMaker& make, const std::vector<ControlDef>& controls, const std::string& name,
                 PresetCheck& check, std::string& error)
{
    LookSources o;
    o.preset = name;
    Look look;
    int code = 0;
    std::unique_ptr<host::Instance> inst = make(error);
    if (!inst)
        return false;
    // A preset that fails to build or apply leaves its reason in check.problem and still returns
    // true; only a failed instance returns false, and code is not used.
    if (!BuildLook(o, controls, look, check.problem, code) || !ApplyLook(*inst, look, {}, check.problem))
        return true;
    check.moves = MovesOverTime(*inst);
    return true;
}

// A broken file of the user's is left out of the list, not the end of it;
// the problem names the file.
void SkipBrokenPreset(const std::string& name, const std::string& problem)
{
    Warn("left out your preset " + Quoted(name) + ": " + problem);
}

} // namespace

bool ListPresets(const InstanceMaker& make, std::string& text, std::string& error)
{
    std::unique_ptr<host::Instance> probe = make(error);
    if (!probe)
        return false;
    const std::vector<ControlDef> controls = probe->Params();
    // Each preset is tried on a fresh instance; a broken user preset is warned about and left out,
    // a broken built-in one is listed with its reason.
    auto line = [&](const std::string& name, bool builtIn) {
        PresetCheck check;
        if (!CheckPreset(make, controls, name, check, error))
            return false;
        if (!check.problem.empty() && !builtIn)
            SkipBrokenPreset(name, check.problem);
        else if (!check.problem.empty())
            text += "  " + Pad(name, 24) + "cannot be used: " + check.problem + "\n";
        else
            text += "  " + (check.moves ? Pad(name, 24) + "moves over time" : name) + "\n";
        return true;
    };
    text = "\nPresets (--preset NAME; --show-preset NAME shows what one sets):\n";
    for (const std::string& name : BuiltInPresets(controls))
        if (!line(name, true))
            return false;
    const std::vector<std::string> users = UserPresetNames();
    text += "Your presets, in " + UserPresetDir() + (users.empty() ? " (none yet; save one there with --save-settings)\n" : ":\n");
    for (const std::string& name : users)
        if (!line(name, false))
            return false;
    return true;
}

bool ListJson(const InstanceMaker& make, const std::string& effectName, std::string& text, std::string& error)
{
    std::unique_ptr<host::Instance> probe = make(error);
    if (!probe)
        return false;
    const std::vector<ControlDef> controls = probe->Params();
    Json doc;
    doc["effect"] = effectName;
    Json& list = doc["controls"] = Json::array();
    std::string group;
    // group follows the last group start and clears at its end; controls outside any group get a
    // null "group".
    for (const ControlDef& c : controls) {
        if (c.def.param_type == PF_Param_GROUP_START)
            group = c.def.name;
        if (c.def.param_type == PF_Param_GROUP_END)
            group.clear();
        if (!IsSettable(c))
            continue;
        Json e;
        e["name"] = c.def.name;
        e["group"] = group.empty() ? Json() : Json(group);
        const PF_ParamDef& d = c.def;
        switch (d.param_type) {
        case PF_Param_FLOAT_SLIDER:
            e["type"] = "number";
            e["min"] = d.u.fs_d.valid_min;
            e["max"] = d.u.fs_d.valid_max;
            break;
        case PF_Param_SLIDER:
            e["type"] = "whole number";
            e["min"] = d.u.sd.valid_min;
            e["max"] = d.u.sd.valid_max;
            break;
        case PF_Param_ANGLE:
            e["type"] = "angle";
            break;
        case PF_Param_POINT:
            e["type"] = "point";
            break;
        case PF_Param_COLOR:
            e["type"] = "colour";
            break;
        case PF_Param_CHECKBOX:
            e["type"] = "on/off";
            break;
        case PF_Param_POPUP:
            e["type"] = "menu";
            e["items"] = c.popupItems;
            break;
        default:
            break;
        }
        e["unit"] = ControlUnit(c);
        const std::string def = DefaultText(c);
        // The default goes in both as the value a settings file would hold and as its text.
        e["default"] = TextToJson(c, def);
        e["default_text"] = def;
        list.push_back(e);
    }
    Json& presets = doc["presets"] = Json::array();
    // The same handling as ListPresets, with error and moves_over_time entries in place of lines.
    auto add = [&](const std::string& name, bool builtIn) {
        PresetCheck check;
        if (!CheckPreset(make, controls, name, check, error))
            return false;
        if (!check.problem.empty() && !builtIn)
            SkipBrokenPreset(name, check.problem);
        else if (!check.problem.empty())
            presets.push_back({{"name", name}, {"built_in", builtIn}, {"error", check.problem}});
        else
            presets.push_back({{"name", name}, {"built_in", builtIn}, {"moves_over_time", check.moves}});
        return true;
    };
    for (const std::string& name : BuiltInPresets(controls))
        if (!add(name, true))
            return false;
    for (const std::string& name : UserPresetNames())
        if (!add(name, false))
            return false;
    doc["user_preset_dir"] = UserPresetDir();
    text = doc.dump(2) + "\n";
    return true;
}

} // namespace prismatte::tool
