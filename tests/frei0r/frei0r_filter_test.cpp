// The frei0r filter in-process, as a frei0r host drives it: its parameter
// table against what prismatte-render --list says, values clamped or
// refused, the look a preset and controls make, the rule for the host's time,
// renders that repeat and run side by side, and Kdenlive's description of it.
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <nlohmann/json.hpp>

#include "frei0r/frei0r_support.h"
#include "support/renderer.h"
#include "support/tool_run.h"
#include "tools/frei0r/host_time.h"
#include "tools/frei0r/params.h"

namespace prismatte::frei0r {
namespace {

using Json = nlohmann::ordered_json;
using test::Frei0rModule;
using test::Rgba8;

// --list --json of the renderer built beside the module.
const Json& ListJson()
{
    // Built once per process: the renderer runs with --list --json in a throwaway directory, and a
    // nonzero exit leaves an empty Json, so each test's contains("controls") check fails instead
    // of parsing error text.
    static const Json json = [] {
        std::string dir = test::MakeTempDir("prismatte-frei0r-list");
        test::Result r = test::RenderHere({"--list", "--json"}, dir);
        test::RemoveTempDir(dir, false);
        return r.code == 0 ? Json::parse(r.out) : Json();
    }();
    return json;
}

// Each test opens the module afresh and reads its parameter table; every instance made through New
// is remembered so TearDown can destroy it.
class Filter : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(module.Open(PRISMATTE_FREI0R_MODULE, error)) << error;
        params = module.Params();
    }
    void TearDown() override
    {
        // Instances are destroyed before Close, while the module's destruct function is still
        // loaded.
        for (f0r_instance_t inst : instances)
            module.destruct(inst);
        module.Close();
    }

    // Only non-null instances are recorded, so TearDown never hands null to destruct.
    f0r_instance_t New(unsigned width = 64, unsigned height = 48)
    {
        f0r_instance_t inst = module.construct(width, height);
        if (inst)
            instances.push_back(inst);
        return inst;
    }
    int Index(const std::string& name)
    {
        // A negative result means the module has no parameter of that name; the failure is
        // recorded but the index is still returned to the caller.
        int i = module.Find(name);
        EXPECT_GE(i, 0) << name;
        return i;
    }
    double GetDouble(f0r_instance_t inst, const std::string& name)
    {
        // -1 lies outside the 0-1 range every double parameter uses, so a getParam that writes
        // nothing shows up as a mismatch.
        double d = -1;
        module.getParam(inst, &d, Index(name));
        return d;
    }
    std::string GetString(f0r_instance_t inst, const std::string& name)
    {
        char* s = nullptr;
        module.getParam(inst, &s, Index(name));
        // Null comes back as "(null)" so EXPECT_EQ compares two strings rather than constructing
        // one from a null pointer.
        return s ? s : "(null)";
    }
    void SetDouble(f0r_instance_t inst, const std::string& name, double d) { module.setParam(inst, &d, Index(name)); }
    void SetString(f0r_instance_t inst, const std::string& name, const char* s)
    {
        // frei0r takes every value by address, so a string parameter is passed as a pointer to the
        // char pointer.
        module.setParam(inst, &s, Index(name));
    }

    Frei0rModule module;
    std::vector<f0r_param_info_t> params;
    std::vector<f0r_instance_t> instances;
};

TEST_F(Filter, NamesEveryControlAsTheRendererListsIt)
{
    const Json& list = ListJson();
    ASSERT_TRUE(list.contains("controls"));
    f0r_plugin_info_t info{};
    module.pluginInfo(&info);
    EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
    EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
    EXPECT_EQ(info.frei0r_version, FREI0R_MAJOR_VERSION);

    // The Preset menu first, then the controls in the panel's order, then a
    // horizontal and a vertical number for each point.
    std::vector<std::pair<std::string, int>> want;
    std::vector<std::string> points;
    for (const Json& c : list["controls"]) {
        const std::string type = c["type"];
        // Layer controls get no frei0r parameter, so they are skipped both here and in the
        // expected list.
        if (type == "layer")
            continue;
        // Menus become strings, on/off becomes bool, colours and points keep their own kinds, and
        // every other type (number, whole number, angle) is a double.
        const int f0r = type == "menu"     ? F0R_PARAM_STRING
                        : type == "on/off" ? F0R_PARAM_BOOL
                        : type == "colour" ? F0R_PARAM_COLOR
                        : type == "point"  ? F0R_PARAM_POSITION
                                           : F0R_PARAM_DOUBLE;
        want.emplace_back(c["name"], f0r);
        if (type == "point")
            points.push_back(c["name"]);
    }
    // The split numbers for all points follow every other control, not each point in place.
    for (const std::string& p : points) {
        want.emplace_back(p + " Horizontal", F0R_PARAM_DOUBLE);
        want.emplace_back(p + " Vertical", F0R_PARAM_DOUBLE);
    }
    ASSERT_EQ(params.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(params[i].name, want[i].first);
        EXPECT_EQ(params[i].type, want[i].second) << want[i].first;
        // Each explanation must carry real text, more than ten characters.
        EXPECT_GT(std::strlen(params[i].explanation), 10u) << want[i].first;
    }

    // A fresh instance holds each control's default, 0-1 over its range.
    f0r_instance_t inst = New();
    ASSERT_NE(inst, nullptr);
    for (const Json& c : list["controls"]) {
        const std::string name = c["name"], type = c["type"];
        SCOPED_TRACE(name);
        if (type == "number" || type == "whole number") {
            const double lo = c["min"], hi = c["max"], def = c["default"];
            // Numbers are stored normalised: for a range 0 to 1000 with default 10 the fresh value
            // is (10 - 0) / 1000 = 0.01.
            EXPECT_NEAR(GetDouble(inst, name), (def - lo) / (hi - lo), 1e-12);
            // The explanation must also state the panel range, formatted by Number as "lo to hi".
            EXPECT_NE(std::string(params[static_cast<size_t>(Index(name))].explanation).find(
                          Number(lo) + " to " + Number(hi)),
                      std::string::npos);
        } else if (type == "angle") {
            // Angles map 0-360 degrees onto 0-1, so a default of 90 reads back as 0.25.
            EXPECT_NEAR(GetDouble(inst, name), double(c["default"]) / 360.0, 1e-12);
        } else if (type == "on/off") {
            EXPECT_EQ(GetDouble(inst, name), c["default"].get<bool>() ? 1.0 : 0.0);
        } else if (type == "menu") {
            // Preset starts empty on a fresh instance; every other menu starts at the listed
            // default item.
            EXPECT_EQ(GetString(inst, name), name == "Preset" ? "" : c["default"].get<std::string>());
        } else if (type == "colour") {
            f0r_param_color_t col{};
            module.getParam(inst, &col, Index(name));
            // Colour channels are held as 0-1 floats and are scaled back to 0-255 to compare with
            // the list's default triple.
            EXPECT_EQ(std::lround(col.r * 255), c["default"][0].get<int>());
            EXPECT_EQ(std::lround(col.g * 255), c["default"][1].get<int>());
            EXPECT_EQ(std::lround(col.b * 255), c["default"][2].get<int>());
        } else if (type == "point") {
            f0r_param_position_t pos{};
            module.getParam(inst, &pos, Index(name));
            // Points start at the frame's centre, 0.5 on both axes.
            EXPECT_EQ(pos.x, 0.5);
            EXPECT_EQ(pos.y, 0.5);
        }
    }
}

TEST_F(Filter, ClampsNumbersAndRefusesWhatIsNotAValue)
{
    f0r_instance_t inst = New();
    ASSERT_NE(inst, nullptr);
    const struct {
        const char* name;
        double set;
        double want;
    } numbers[] = {
        {"Amount", 0.02, 0.02},   {"Amount", 1.5, 1.0},          {"Amount", -0.25, 0.0},
        {"Amount", INFINITY, 1.0}, {"Amount", NAN, 1.0},          // no number: kept
        {"Glow On", 7.0, 1.0},    {"Wiggle Seed", -3.0, 0.0},
    };
    for (const auto& n : numbers) {
        SetDouble(inst, n.name, n.set);
        EXPECT_EQ(GetDouble(inst, n.name), n.want) << n.name << " set to " << n.set;
    }

    // Each position axis is clamped to 0-1 on its own: 1.4 becomes 1 and -0.3 becomes 0.
    f0r_param_position_t pos{1.4, -0.3};
    module.setParam(inst, &pos, Index("Centre"));
    module.getParam(inst, &pos, Index("Centre"));
    EXPECT_EQ(pos.x, 1.0);
    EXPECT_EQ(pos.y, 0.0);
    // Colour channels clamp the same way, leaving 0.5 untouched.
    f0r_param_color_t col{2.0f, -1.0f, 0.5f};
    module.setParam(inst, &col, Index("Colour A"));
    module.getParam(inst, &col, Index("Colour A"));
    EXPECT_EQ(col.r, 1.0f);
    EXPECT_EQ(col.g, 0.0f);
    EXPECT_EQ(col.b, 0.5f);

    const struct {
        const char* name;
        const char* set;
        const char* want;
    } strings[] = {
        {"Mode", "linear", "Linear"},   {"Mode", "Sideways", "Linear"}, // not an item: kept
        {"Mode", "1", "Radial"},        {"Channels", " custom ", "Custom"},
        {"Quality", "", "Normal"},      {"Preset", "glitch hit", "Glitch Hit"},
        {"Preset", "Nope", "Glitch Hit"}, {"Preset", "0", ""},
        {"Preset", "VHS", "VHS"},       {"Preset", "Choose a Preset", ""},
    };
    for (const auto& s : strings) {
        SetString(inst, s.name, s.set);
        EXPECT_EQ(GetString(inst, s.name), s.want) << s.name << " set to '" << s.set << "'";
    }
    // A null string pointer leaves the earlier choice, Radial, in place.
    const char* none = nullptr;
    module.setParam(inst, &none, Index("Mode"));
    EXPECT_EQ(GetString(inst, "Mode"), "Radial");
}

// A small set of controls of each kind, in panel units.
std::vector<Control> SomeControls()
{
    // Kinds left unset stay plain numbers; Amount's results below (0.02 shown as 20) show its
    // lower bound is 0.
    std::vector<Control> c(6);
    c[0].name = "Amount";
    c[0].max = 1000;
    c[0].defaultValue = 10;
    c[1].name = "Shape Aspect";
    c[1].min = -100;
    c[1].max = 100;
    c[2].name = "Angle";
    c[2].kind = Control::Kind::Angle;
    c[2].defaultValue = 90;
    c[3].name = "Wiggle Seed";
    c[3].kind = Control::Kind::Whole;
    c[3].max = 10000;
    c[3].defaultValue = 1;
    c[4].name = "Centre";
    c[4].kind = Control::Kind::Point;
    c[5].name = "Glow Size";
    c[5].min = 1;
    c[5].max = 200;
    c[5].defaultValue = 20;
    return c;
}

TEST(Frei0rParams, MapZeroToOneOntoEachControlsRange)
{
    const std::vector<Control> controls = SomeControls();
    // The Preset menu comes first in the parameter list, so control k sits at parameter k + 1, as
    // the lookup below uses.
    const std::vector<Param> params = MakeParams(controls, {"Prism"});
    const struct {
        int control;
        double d;
        const char* text;
    } cases[] = {
        {0, 0.02, "20"},   {0, 0.0123456, "12.3456"}, {1, 0.25, "-50"},   {1, 0.5, "0"},
        {2, 0.5, "180"},   {3, 0.00016, "2"},         {5, 19.0 / 199.0, "20"},
        {5, 0.0954774, "20"}, // the default as a host writes it in six digits
    };
    for (const auto& c : cases) {
        Value v;
        v.d = c.d;
        EXPECT_EQ(ControlText(params[static_cast<size_t>(c.control + 1)], controls[static_cast<size_t>(c.control)], v),
                  c.text)
            << controls[static_cast<size_t>(c.control)].name << " at " << c.d;
    }
}

TEST(Frei0rParams, ControlsAtTheirDefaultKeepThePresetsValues)
{
    const std::vector<Control> controls = SomeControls();
    const std::vector<Param> params = MakeParams(controls, {"Prism"});
    std::vector<Value> values;
    for (const Param& p : params)
        values.push_back(DefaultValue(p, controls));
    // Indices follow from this: 0 Preset, 1 Amount, 5 Centre, 7 Centre Horizontal, 8 Centre
    // Vertical.
    ASSERT_EQ(params.size(), 1 + controls.size() + 2u); // Preset, controls, Centre's two numbers

    // With every value at its default and no preset chosen, the request carries neither a preset
    // nor any settings.
    LookRequest none = MakeLook(params, values, controls);
    EXPECT_TRUE(none.preset.empty());
    EXPECT_TRUE(none.sets.empty());

    values[0].s = "Prism";
    // 0.01 × 1000 = 10 equals Amount's default, so nothing is sent for it.
    values[1].d = 0.01; // Amount at its default: the preset's Amount stays
    EXPECT_EQ(MakeLook(params, values, controls), (LookRequest{"Prism", {}}));

    values[1].d = 0.02;
    values[7].d = 0.25; // Centre Horizontal, with Centre at its default
    // Amount 0.02 is sent as 20. A moved horizontal number turns Centre into a percentage pair,
    // with the untouched vertical number giving 50%.
    EXPECT_EQ(MakeLook(params, values, controls),
              (LookRequest{"Prism", {{"Amount", "20"}, {"Centre", "25%,50%"}}}));

    // Once the Centre position itself leaves its default, its x of 0.75 replaces the horizontal
    // number's 0.25.
    values[5].x = 0.75; // Centre itself wins over its numbers
    EXPECT_EQ(MakeLook(params, values, controls),
              (LookRequest{"Prism", {{"Amount", "20"}, {"Centre", "75%,50%"}}}));
}

TEST(Frei0rTime, MillisecondsOnlyFromLibavfilter)
{
    const struct {
        const char* path;
        bool avfilter;
    } names[] = {
        {"/usr/lib/x86_64-linux-gnu/libavfilter.so.8", true},
        {"libavfilter.so.8.44.100", true},
        {"/opt/ffmpeg/lib/libavfilter-8.dll", true},
        {"/usr/lib/x86_64-linux-gnu/gstreamer-1.0/libgstfrei0r.so", false},
        {"/usr/lib/x86_64-linux-gnu/mlt-7/libmltfrei0r.so", false},
        {"/home/me/libavfilterish/libmltfrei0r.so", false},
    };
    // Only the file name counts: a directory called libavfilterish does not match, while the
    // versioned .so name and the Windows -8.dll name do.
    for (const auto& n : names)
        EXPECT_EQ(IsLibavfilterName(n.path), n.avfilter) << n.path;

    // Code in this test, and in the C library, is not ffmpeg's filter.
    EXPECT_FALSE(CalledFromLibavfilter(reinterpret_cast<const void*>(&IsLibavfilterName)));
    EXPECT_FALSE(CalledFromLibavfilter(reinterpret_cast<const void*>(&std::strlen)));
    // Code inside the real libavfilter is.
    void* avfilter = dlopen("libavfilter.so.8", RTLD_NOW | RTLD_LOCAL);
    // Fails outright where libavfilter.so.8 cannot be loaded.
    ASSERT_NE(avfilter, nullptr) << dlerror();
    void* fn = dlsym(avfilter, "avfilter_version");
    ASSERT_NE(fn, nullptr);
    // An address a few bytes into the function stands for code inside the library, not just the
    // symbol's first byte.
    EXPECT_TRUE(CalledFromLibavfilter(static_cast<const char*>(fn) + 4));
    dlclose(avfilter);
}

// Bars and ramps moving in x, the lower half fading out to the left.
Rgba8 Frame(int width, int height, int shift)
{
    // Bars are 8 px wide; shift slides them along x. Inside a bar red is 250 and blue 240; between
    // bars red ramps with x and blue is 30. Green ramps with y. Alpha is opaque in the top half,
    // and in the bottom half it runs from 0 at x = 0 to 255 at x = width - 1.
    Rgba8 f;
    f.width = width;
    f.height = height;
    f.bytes.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &f.bytes[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
            const bool bar = ((x + shift) / 8) % 2 == 0;
            p[0] = bar ? 250 : static_cast<std::uint8_t>(x * 255 / width);
            p[1] = static_cast<std::uint8_t>(y * 255 / height);
            p[2] = bar ? 240 : 30;
            p[3] = y < height / 2 ? 255 : static_cast<std::uint8_t>(x * 255 / (width - 1));
        }
    return f;
}

TEST_F(Filter, TheSameFrameRendersTheSameAgainAndInstancesRenderAtOnce)
{
    const int w = 320, h = 184;
    const Rgba8 in = Frame(w, h, 0);
    f0r_instance_t a = New(w, h), b = New(w, h);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    SetString(a, "Preset", "VHS");
    SetString(b, "Preset", "Prism");
    SetDouble(b, "Glow Amount", 0.6);

    auto render = [&](f0r_instance_t inst, double t) {
        // out starts as a copy of in, so it already has the frame's size before update writes into
        // it.
        Rgba8 out = in;
        module.update(inst, t, reinterpret_cast<const uint32_t*>(in.bytes.data()),
                      reinterpret_cast<uint32_t*>(out.bytes.data()));
        return out;
    };
    const Rgba8 a1 = render(a, 1.0), b1 = render(b, 1.0);
    // Both checks rule out a filter that leaves the frame untouched or that ignores the preset and
    // controls.
    EXPECT_GT(test::MaxDifference(a1, in), 20); // it did something
    EXPECT_GT(test::MaxDifference(a1, b1), 20);
    // Another moment between, then the first again: the wiggle is the time's.
    const Rgba8 a2 = render(a, 2.5);
    EXPECT_GT(test::MaxDifference(a1, a2), 0);
    // Returning to t = 1.0 after 2.5 must reproduce a1 exactly, so output depends on time and
    // settings, not on earlier calls.
    EXPECT_EQ(test::MaxDifference(render(a, 1.0), a1), 0);

    // Two instances render in parallel threads, six times each, and every frame must equal the
    // single-threaded result.
    std::vector<Rgba8> fromA(6), fromB(6);
    std::thread ta([&] {
        for (Rgba8& r : fromA)
            r = render(a, 1.0);
    });
    std::thread tb([&] {
        for (Rgba8& r : fromB)
            r = render(b, 1.0);
    });
    ta.join();
    tb.join();
    for (size_t i = 0; i < fromA.size(); ++i) {
        EXPECT_EQ(test::MaxDifference(fromA[i], a1), 0) << i;
        EXPECT_EQ(test::MaxDifference(fromB[i], b1), 0) << i;
    }
}

TEST_F(Filter, TimesBeyondTheHostsRangeRenderAtItsEnd)
{
    const Rgba8 in = Frame(64, 48, 0);
    f0r_instance_t inst = New(64, 48);
    ASSERT_NE(inst, nullptr);
    SetString(inst, "Preset", "Glitch Hit");
    auto render = [&](double t) {
        Rgba8 out = in;
        module.update(inst, t, reinterpret_cast<const uint32_t*>(in.bytes.data()),
                      reinterpret_cast<uint32_t*>(out.bytes.data()));
        return out;
    };
    // Huge times clamp to the end of the range, so 1e12 renders like 2e6; negative times clamp
    // likewise.
    EXPECT_EQ(test::MaxDifference(render(1e12), render(2e6)), 0);
    EXPECT_EQ(test::MaxDifference(render(-1e12), render(-2e6)), 0);
    // NaN is treated as time 0.
    EXPECT_EQ(test::MaxDifference(render(NAN), render(0)), 0);
    // This proves the equal renders above are not just a look that never changes with time.
    EXPECT_GT(test::MaxDifference(render(2e6), render(0)), 0); // the wiggle did move
}

TEST_F(Filter, RendersWhatTheRendererRendersAtEightBits)
{
    const std::string dir = test::MakeTempDir("prismatte-frei0r");
    const int w = 256, h = 144;
    const Rgba8 in = Frame(w, h, 3);
    std::string error;
    ASSERT_TRUE(test::WriteRgba8(dir + "/in.png", in, error)) << error;
    // The command-line renderer at 8-bit depth produces the reference frame, using the same
    // preset, Amount and Centre as the instance below.
    test::Result r = test::RenderHere({"--depth", "8", "--preset", "Glitch Hit", "--set", "Amount=20", "--set",
                                       "Centre=25%,60%", "--time", "0.48", dir + "/in.png", dir + "/want.png"},
                                      dir);
    ASSERT_EQ(r.code, 0) << r.err;
    Rgba8 want;
    ASSERT_TRUE(test::ReadRgba8(dir + "/want.png", want, error)) << error;

    f0r_instance_t inst = New(w, h);
    SetString(inst, "Preset", "Glitch Hit");
    // 0.02 on a 0-1000 Amount is the same setting as Amount=20 on the command line.
    SetDouble(inst, "Amount", 0.02);
    SetString(inst, "Mode", "Radial"); // the default: Glitch Hit's Linear stays
    f0r_param_position_t centre{0.25, 0.6};
    module.setParam(inst, &centre, Index("Centre"));
    Rgba8 out = in;
    module.update(inst, 0.48, reinterpret_cast<const uint32_t*>(in.bytes.data()),
                  reinterpret_cast<uint32_t*>(out.bytes.data()));
    // The two paths may differ by at most 1 in any compared value.
    EXPECT_LE(test::MaxDifference(out, want), 1);
    // Whether the test has failed is passed along with the directory.
    test::RemoveTempDir(dir, HasFailure());
}

std::string Attr(xmlNode* node, const char* name)
{
    // A missing attribute yields an empty string.
    xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

std::vector<std::string> Split(const std::string& s, char sep)
{
    // Empty fields are kept: "a;;b" gives {"a", "", "b"}, and an empty string gives one empty
    // field.
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i)
        if (i == s.size() || s[i] == sep) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

// Kdenlive shows what the XML says and hands MLT (value - offset) / factor:
// every control there must land where the module puts it.
TEST_F(Filter, KdenlivesDescriptionMatchesTheModule)
{
    // XML_PARSE_NONET stops the parser from fetching anything over the network.
    xmlDoc* doc = xmlReadFile(PRISMATTE_KDENLIVE_XML, nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr);
    xmlNode* effect = xmlDocGetRootElement(doc);
    EXPECT_EQ(Attr(effect, "tag"), "frei0r.prismatte");
    f0r_instance_t fresh = New();
    f0r_instance_t inst = New();
    // Records each described name for the coverage check after the loop.
    std::map<std::string, bool> described;
    for (xmlNode* n = effect->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || std::strcmp(reinterpret_cast<const char*>(n->name), "parameter") != 0)
            continue;
        const std::string name = Attr(n, "name"), type = Attr(n, "type");
        SCOPED_TRACE(name);
        const int i = module.Find(name);
        ASSERT_GE(i, 0);
        described[name] = true;
        const int f0r = params[static_cast<size_t>(i)].type;
        if (type == "animated" || type == "constant") {
            ASSERT_EQ(f0r, F0R_PARAM_DOUBLE);
            // A missing offset counts as 0. With min 0, max 1000 and factor 1000, the ends map to
            // 0 and 1, matching the module's normalised range.
            const double factor = std::stod(Attr(n, "factor"));
            const double offset = Attr(n, "offset").empty() ? 0.0 : std::stod(Attr(n, "offset"));
            EXPECT_NEAR((std::stod(Attr(n, "min")) - offset) / factor, 0.0, 1e-12);
            EXPECT_NEAR((std::stod(Attr(n, "max")) - offset) / factor, 1.0, 1e-12);
            // The default gets a looser tolerance than the ends because it can be a decimal
            // written out in the XML.
            EXPECT_NEAR((std::stod(Attr(n, "default")) - offset) / factor, GetDouble(fresh, name), 1e-9);
        } else if (type == "bool") {
            ASSERT_EQ(f0r, F0R_PARAM_BOOL);
            EXPECT_EQ(std::stod(Attr(n, "default")), GetDouble(fresh, name));
        } else if (type == "color") {
            ASSERT_EQ(f0r, F0R_PARAM_COLOR);
            f0r_param_color_t c{};
            module.getParam(fresh, &c, i);
            // Eight bytes hold '#', six hex digits and the terminator.
            char hex[8];
            std::snprintf(hex, sizeof hex, "#%02x%02x%02x", int(std::lround(c.r * 255)), int(std::lround(c.g * 255)),
                          int(std::lround(c.b * 255)));
            EXPECT_EQ(Attr(n, "default"), hex);
        } else if (type == "list") {
            ASSERT_EQ(f0r, F0R_PARAM_STRING);
            std::string shown;
            // If several paramlistdisplay children exist, the last one's text is used.
            for (xmlNode* k = n->children; k; k = k->next)
                if (k->type == XML_ELEMENT_NODE &&
                    std::strcmp(reinterpret_cast<const char*>(k->name), "paramlistdisplay") == 0) {
                    xmlChar* text = xmlNodeGetContent(k);
                    shown = reinterpret_cast<const char*>(text);
                    xmlFree(text);
                }
            // Values are split on ';' and labels on ','; they pair by position, so both lists must
            // be the same length.
            const std::vector<std::string> values = Split(Attr(n, "paramlist"), ';');
            const std::vector<std::string> labels = Split(shown, ',');
            ASSERT_EQ(values.size(), labels.size());
            for (size_t k = 0; k < values.size(); ++k) {
                SetString(inst, name, values[k].c_str());
                // Each value must select its label, except Preset's first entry, which is the
                // empty choice.
                EXPECT_EQ(GetString(inst, name), name == "Preset" && k == 0 ? "" : labels[k]);
            }
            // The XML's default must pick the same item a fresh instance starts with.
            SetString(inst, name, Attr(n, "default").c_str());
            EXPECT_EQ(GetString(inst, name), GetString(fresh, name));
        } else {
            ADD_FAILURE() << "type " << type;
        }
    }
    xmlFreeDoc(doc);
    // Everything MLT can set is there; positions it cannot, and the amount
    // map has no input.
    for (const f0r_param_info_t& p : params) {
        const std::string name = p.name;
        // Positions, Map Channel and Invert Map must be absent from the XML, and every other
        // parameter present; a name described twice would also be caught, since the count check
        // expects exactly one.
        const bool left = p.type == F0R_PARAM_POSITION || name == "Map Channel" || name == "Invert Map";
        EXPECT_EQ(described.count(name) == 1, !left) << name;
    }
}

} // namespace
} // namespace prismatte::frei0r
