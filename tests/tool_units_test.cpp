// The renderer's helpers that touch no file: control values and the command
// line.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tools/cli/cli.h"
#include "tools/looks/values.h"

namespace prismatte::tool {
namespace {

// ---------------------------------------------------------------------------
// Control values

std::vector<ControlDef> Defs()
{
    // Seven controls: index 0 is the nameless input layer and the rest cover one of each kind the
    // parser handles.
    std::vector<ControlDef> v(7);
    auto name = [&](int i, const char* n, PF_ParamType t) {
        v[i].index = i;
        v[i].def.param_type = t;
        std::snprintf(v[i].def.name, sizeof v[i].def.name, "%s", n);
    };
    // An empty name means lookups by name can never reach this entry.
    name(0, "", PF_Param_LAYER);
    name(1, "Amount", PF_Param_FLOAT_SLIDER);
    // From the expected messages below: value 10, valid range 0 to 1000, slider 0 to 100, default
    // 10, so the valid range is wider than the slider.
    v[1].def.u.fs_d = {10, 0, 1000, 0, 100, 10, 1, PF_ValueDisplayFlag_NONE};
    name(2, "Falloff", PF_Param_FLOAT_SLIDER);
    // The same layout as Amount but 0 to 100 everywhere, shown as a percent, which is why its
    // messages carry a "%".
    v[2].def.u.fs_d = {0, 0, 100, 0, 100, 0, 1, PF_ValueDisplayFlag_PERCENT};
    name(3, "Clean Zone On", PF_Param_CHECKBOX);
    name(4, "Channels", PF_Param_POPUP);
    v[4].popupItems = {"Red/Cyan", "Blue/Yellow", "Green/Magenta", "All three", "Custom"};
    v[4].def.u.pd.num_choices = 5;
    name(5, "Centre", PF_Param_POINT);
    name(6, "Colour A", PF_Param_COLOR);
    // PF_Pixel order is alpha, red, green, blue, so alpha is 255 and the three colour channels are
    // 1, 2 and 3.
    v[6].def.u.cd.value = {255, 1, 2, 3};
    return v;
}

// Matching ignores case and treats spaces, hyphens and underscores alike, but the whole name must
// match, so a prefix such as "Clean" finds nothing and gives -1.
TEST(ControlValue, FindsByPanelNameLoosely)
{
    auto defs = Defs();
    EXPECT_EQ(FindControl(defs, "Clean Zone On"), 3);
    EXPECT_EQ(FindControl(defs, "clean-zone-on"), 3);
    EXPECT_EQ(FindControl(defs, "CLEAN_ZONE_ON"), 3);
    EXPECT_EQ(FindControl(defs, "Clean"), -1);
    EXPECT_EQ(FindControl(defs, ""), -1); // the nameless input layer is not a control
    // The layer at index 0 is left out, and the names keep their panel order and spelling.
    EXPECT_EQ(ControlNames(defs), "Amount, Falloff, Clean Zone On, Channels, Centre, Colour A");
}

TEST(ControlValue, ParsesEachKindInPanelUnits)
{
    auto defs = Defs();
    std::string error;
    PF_ParamDef v = defs[1].def;
    // The valid range decides, not the slider, so 1000 is accepted although the slider stops at
    // 100.
    ASSERT_TRUE(ParseControlValue(defs[1], "1000", v, error)) << error; // valid, above the slider
    EXPECT_EQ(v.u.fs_d.value, 1000.0);
    v = defs[2].def;
    ASSERT_TRUE(ParseControlValue(defs[2], "40", v, error));
    // No scaling to a 0 to 1 fraction: the value is stored exactly as typed.
    EXPECT_EQ(v.u.fs_d.value, 40.0); // percent stays percent
    v = defs[3].def;
    ASSERT_TRUE(ParseControlValue(defs[3], "On", v, error));
    EXPECT_EQ(v.u.bd.value, 1);
    ASSERT_TRUE(ParseControlValue(defs[3], "off", v, error));
    EXPECT_EQ(v.u.bd.value, 0);
    v = defs[4].def;
    // Popup values count from 1: "custom" matches the fifth item ignoring case, and a plain number
    // picks an item by position.
    ASSERT_TRUE(ParseControlValue(defs[4], "custom", v, error));
    EXPECT_EQ(v.u.pd.value, 5);
    ASSERT_TRUE(ParseControlValue(defs[4], "2", v, error));
    EXPECT_EQ(v.u.pd.value, 2);
    v = defs[5].def;
    ASSERT_TRUE(ParseControlValue(defs[5], "100.5, -20", v, error));
    // Points are 16.16 fixed point: 100.5 becomes 100 * 65536 + 0.5 * 65536 = 6586368, and -20
    // becomes -1310720.
    EXPECT_EQ(v.u.td.x_value, 100 * 65536 + 32768);
    EXPECT_EQ(v.u.td.y_value, -20 * 65536);
    v = defs[6].def;
    // Only three channels are given, so the alpha set in Defs must come through unchanged.
    ASSERT_TRUE(ParseControlValue(defs[6], "255,128,0", v, error));
    EXPECT_EQ(v.u.cd.value.alpha, 255); // alpha kept
    EXPECT_EQ(v.u.cd.value.red, 255);
    EXPECT_EQ(v.u.cd.value.green, 128);
    EXPECT_EQ(v.u.cd.value.blue, 0);
}

TEST(ControlValue, RejectsWithAMessageThatSaysWhatIsValid)
{
    auto defs = Defs();
    // Each case names the control index, the text to reject and a fragment that the error message
    // must contain.
    struct Case {
        int index;
        const char* text;
        const char* says;
    } cases[] = {
        {1, "1000.5", "outside the valid range 0 to 1000"},
        {1, "1000.0001", "1000.0001 is outside"}, // what the user gave, not a rounding of it
        {1, "-1", "outside the valid range 0 to 1000"},
        {1, "ten", "not a number"},
        {1, "nan", "not a number"},
        {1, "5px", "not a number"},
        {2, "101", "0 to 100 %"},
        {3, "maybe", "not on or off"},
        {4, "Purple", "no item 'Purple'; the items are \"Red/Cyan\""},
        {4, "6", "1 to 5"},
        {4, "0", "1 to 5"},
        {5, "100", "not a point"},
        {5, "1,2,3", "not a point"},
        {5, "x,2", "not a point"},
        {5, "40000,0", "outside the valid range"},
        {6, "255,128", "not a colour"},
        {6, "255,128,256", "0 to 255"},
        {6, "255,12.5,0", "not a colour"},
        {0, "x", "cannot be set"},
    };
    // Every case starts from a fresh copy of the control's definition, so one failure cannot leak
    // into the next.
    for (const Case& c : cases) {
        PF_ParamDef v = defs[c.index].def;
        std::string error;
        EXPECT_FALSE(ParseControlValue(defs[c.index], c.text, v, error)) << c.text;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.text << " -> " << error;
        // A rejected value must leave the whole definition byte for byte as it was, not half
        // written.
        EXPECT_EQ(std::memcmp(&v, &defs[c.index].def, sizeof v), 0) << c.text << ": value changed on error";
    }
}

TEST(ControlValue, ListShowsRangesAndDefaults)
{
    // The list gives valid ranges with units and defaults, percent controls with "%", and popup
    // items in quotes.
    std::string list = DescribeControls(Defs());
    EXPECT_NE(list.find("Amount"), std::string::npos);
    EXPECT_NE(list.find("0 to 1000 in pixels, default 10"), std::string::npos) << list;
    EXPECT_NE(list.find("0 to 100 %, default 0 %"), std::string::npos) << list;
    EXPECT_NE(list.find("\"Custom\""), std::string::npos) << list;
}

// ---------------------------------------------------------------------------
// The command line

TEST(CommandLine, ParsesOptionsInOrder)
{
    // Options come both as "--opt value" and "--opt=value". In "--set=Mode=Linear" the first '='
    // ends the option and the next splits name from value. The two positional arguments become
    // input and output.
    const char* argv[] = {"prismatte-render", "--preset", "VHS",   "--set",  "Amount=5",   "--set=Mode=Linear",
                          "--depth",          "16",       "--par", "10/11", "--host=premiere", "in.png",
                          "out.exr"};
    Options o;
    std::string error;
    // 13 is the number of entries in argv, program name included.
    ASSERT_TRUE(ParseArgs(13, argv, o, error)) << error;
    EXPECT_EQ(o.preset, "VHS");
    ASSERT_EQ(o.sets.size(), 2u);
    EXPECT_EQ(o.sets[0], std::make_pair(std::string("Amount"), std::string("5")));
    EXPECT_EQ(o.sets[1], std::make_pair(std::string("Mode"), std::string("Linear")));
    EXPECT_EQ(o.depth, 16);
    EXPECT_EQ(o.par.num, 10);
    EXPECT_EQ(o.par.den, 11u);
    EXPECT_EQ(o.host, Host::Premiere);
    EXPECT_EQ(o.input, "in.png");
    EXPECT_EQ(o.output, "out.exr");

    // The %d patterns make this a sequence, the only case where --fps is accepted.
    const char* seq[] = {"prismatte-render", "--fps", "30000/1001", "--frames", "1-2", "in.%d.png", "out.%d.png"};
    Options so;
    ASSERT_TRUE(ParseArgs(7, seq, so, error)) << error;
    EXPECT_EQ(so.fps.num, 30000);
    EXPECT_EQ(so.fps.den, 1001u);

    PF_RationalScale r{};
    // A decimal becomes a fraction: 0.9 becomes 9/10.
    ASSERT_TRUE(ParseRatio("0.9", r));
    EXPECT_EQ(r.num, 9);
    EXPECT_EQ(r.den, 10u);
    // Zero, negative values and a zero denominator are all refused.
    EXPECT_FALSE(ParseRatio("0", r));
    EXPECT_FALSE(ParseRatio("-2", r));
    EXPECT_FALSE(ParseRatio("2/0", r));
}

TEST(CommandLine, RejectsMalformedArguments)
{
    struct Case {
        std::vector<const char*> args;
        const char* says;
    } cases[] = {
        {{"in.png"}, "expected INPUT and OUTPUT"},
        {{"a", "b", "c"}, "extra argument 'c'"},
        {{"--depth", "12", "a", "b"}, "8, 16 or 32"},
        {{"--host", "nuke", "a", "b"}, "ae or premiere"},
        {{"--downsample", "0", "a", "b"}, "--downsample"},
        {{"--set", "Amount", "a", "b"}, "NAME=VALUE"},
        {{"--time", "soon", "a", "b"}, "--time"},
        {{"--sample", "bars", "out.png"}, "unknown sample"},
        {{"--sample", "chart", "in.png", "out.png"}, "only OUTPUT"},
        {{"--bogus", "a", "b"}, "unknown option '--bogus'"},
        {{"a", "b", "--preset"}, "--preset needs"},
        {{"--preset", "", "a", "b"}, "--preset needs a preset name, got an empty one"},
        {{"--frames", "", "a", "b"}, "--frames: the value is empty"},
        {{"--fps", "30", "a", "b"}, "--fps applies to sequences"},
        {{"--jobs", "2", "a", "b"}, "--jobs applies to sequences"},
        {{"--fps", "1001", "--frames", "1-2", "a", "b"}, "--fps must be"},
    };
    for (const Case& c : cases) {
        // The program name is put in front so that argv[0] matches what ParseArgs expects on a
        // real command line.
        std::vector<const char*> argv{"prismatte-render"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Options o;
        std::string error;
        EXPECT_FALSE(ParseArgs(static_cast<int>(argv.size()), argv.data(), o, error)) << c.says;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

} // namespace
} // namespace prismatte::tool
