// prismatte-render's saved looks and look-development views, end to end
// through the real executable, with a settings directory of the test's own.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/renderer.h"
#include "tools/cli/cli.h"
#include "tools/cli/look_options.h"
#include "tools/io/image_io.h"
#include "tools/io/staged_file.h"
#include "tools/looks/looks.h"
#include "tools/looks/values.h"

namespace prismatte::tool {
namespace {

using Json = nlohmann::ordered_json;

using test::Args;
using test::Quote;
using test::Result;
using test::Slurp;

// Fixture for these tests: each test gets its own directory, with work/ for images and files and
// config/ for the renderer's settings. Tests that need user presets create the presets path
// themselves.
class Looks : public test::TempDirTest {
protected:
    Looks() : TempDirTest("prismatte-looks") {}
    void SetUp() override
    {
        TempDirTest::SetUp();
        // The directory must exist before any run, since Files() lists it and every input and
        // output of these tests goes there.
        ASSERT_EQ(mkdir(Path("work").c_str(), 0755), 0);
        // The user's own settings stay out of it; the renderer gets a config
        // directory that does not exist yet.
        config = Path("config");
        // User presets are read from this folder under the config directory that Run passes to the
        // renderer. Tests that need it create it with mkdir -p first.
        presets = config + "/Moru/Prismatte/presets";
    }

    // Work("") gives the work/ directory itself with a trailing slash, which is what Files()
    // lists.
    std::string Work(const std::string& name) const { return dir + "/work/" + name; }

    // The renderer's logic in this process, with the test's home and config.
    Result Run(const std::vector<std::string>& args) const
    {
        // HOME is set as well as XDG_CONFIG_HOME, so both usual ways of finding a settings
        // directory lead into the test's own directory.
        return test::RenderHere(args, dir, {{"XDG_CONFIG_HOME", config}, {"HOME", dir}});
    }

    // The files in work/, temporaries included.
    std::vector<std::string> Files() const
    {
        std::vector<std::string> names = test::Entries(Work(""));
        // Sorted so that comparisons against literal name lists do not depend on the order the
        // directory returns.
        std::sort(names.begin(), names.end());
        return names;
    }

    Image Load(const std::string& path) const { return test::LoadImage(path); }
    void Save(const std::string& path, const Image& img) const { test::SaveImage(path, img); }

    // The controls a command resolves to, through --save-settings alone.
    Json Resolved(std::vector<std::string> args) const
    {
        const std::string file = Path("resolved.json");
        // The previous file is removed first, so a run that writes nothing cannot leave an earlier
        // result to be parsed.
        unlink(file.c_str());
        args.push_back("--save-settings");
        args.push_back(file);
        Result r = Run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        // Parsing with exceptions off turns a bad or missing file into a discarded value. The
        // EXPECTs then record the failure and the test carries on.
        Json doc = Json::parse(Slurp(file), nullptr, false);
        EXPECT_FALSE(doc.is_discarded());
        // args is taken by value, so the appended --save-settings never reaches the caller's
        // vector. On a parse failure the result is a null Json.
        return doc.is_discarded() ? Json() : doc["controls"];
    }

    // config is the settings directory given to every run; presets is the user preset folder
    // inside it.
    std::string config, presets;
};

// Opaque 8-bit RGB with white columns on black, and a little colour.
Image Lines(int w, int h, std::vector<int> columns)
{
    Image img;
    img.width = w;
    img.height = h;
    img.hasAlpha = false;
    img.sampleType = SampleType::UInt8;
    // Zeroed RGBA floats, four per pixel. The cast to size_t before multiplying keeps w*h*4 out of
    // int arithmetic.
    img.rgba.assign(static_cast<size_t>(w) * h * 4, 0.0f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = img.At(x, y);
            p[3] = 1;
            // Blue rises with x to give the image some colour, for example x = 10 gives 80/255.
            p[2] = static_cast<float>(x * 8) / 255;
            // A listed column overwrites red, green and blue with 1, the blue ramp included.
            for (int c : columns)
                if (x == c)
                    p[0] = p[1] = p[2] = 1;
        }
    return img;
}

double MaxDifference(const Image& a, const Image& b)
{
    // Images of different sizes return 1e9, so every tolerance check fails instead of indexing
    // past the smaller buffer.
    if (a.width != b.width || a.height != b.height)
        return 1e9;
    double worst = 0;
    // Alpha is compared too. The result is the largest absolute difference over all samples, and
    // it is 0 only when every sample matches.
    for (size_t i = 0; i < a.rgba.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(a.rgba[i]) - b.rgba[i]));
    return worst;
}

// A simple split look with no dispersion and a small Amount, shared as the base look by several
// tests.
const std::vector<std::string> kSplit = {"--set", "Mode=Linear", "--set", "Channels=Red/Cyan", "--set",
                                         "Dispersion=0", "--set", "Amount=3"};

// ---------------------------------------------------------------------------

TEST_F(Looks, SavedSettingsRenderTheSameLookAndApplyInTheirOrder)
{
    // 40x20 input with white columns at x = 10 and x = 30.
    Save(Work("in.png"), Lines(40, 20, {10, 30}));
    const std::vector<std::string> look = {"--preset", "Prism", "--set", "Centre=30%,40%", "--set",
                                           "Glow Amount=50", "--set", "Amount=12.345678901"};
    // One run both renders a.png and writes the look it used to look.json.
    Result r = Run(Args(look, {"--save-settings", Work("look.json"), Work("in.png"), Work("a.png")}));
    ASSERT_EQ(r.code, 0) << r.err;
    // Only the saved file this time, with no preset and no --set. If anything were lost in saving,
    // b.png would differ from a.png.
    r = Run({"--settings", Work("look.json"), Work("in.png"), Work("b.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(MaxDifference(Load(Work("a.png")), Load(Work("b.png"))), 0);
    // The same centre in pixels renders the same too: 30 % of 40 is 12.
    r = Run(Args(look, {"--set", "Centre=12,8", Work("in.png"), Work("c.png")}));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(MaxDifference(Load(Work("a.png")), Load(Work("c.png"))), 0);
    // A different centre does not: the percentages were applied, not dropped.
    r = Run(Args(look, {"--set", "Centre=0,0", Work("in.png"), Work("d.png")}));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_GT(MaxDifference(Load(Work("a.png")), Load(Work("d.png"))), 0.01);

    // Saved values keep full precision and the percent form of points.
    Json saved = Json::parse(Slurp(Work("look.json")));
    // Exact double equality: the file must hold enough digits for 12.345678901 to come back as the
    // very same double.
    EXPECT_EQ(saved["controls"]["Amount"].get<double>(), 12.345678901);
    EXPECT_EQ(saved["controls"]["Centre"], Json::array({"30%", "40%"}));
    // The preset name itself is not saved among the controls.
    EXPECT_FALSE(saved["controls"].contains("Preset"));

    // Settings files first, then the preset, then each --set.
    struct Case {
        std::vector<std::string> args;
        double amount;
        double glow;
    } cases[] = {
        {{"--settings", Work("look.json")}, 12.345678901, 50},
        {{"--settings", Work("look.json"), "--preset", "VHS"}, 5, 20},
        {{"--preset", "VHS", "--settings", Work("look.json")}, 5, 20},
        {{"--settings", Work("look.json"), "--set", "Amount=3"}, 3, 50},
        {{"--set", "Amount=3", "--settings", Work("look.json")}, 3, 50},
    };
    for (const Case& c : cases) {
        Json controls = Resolved(c.args);
        // c.args[1] is the settings path in the first case and the preset or the --set text in the
        // others; it only labels the failing case.
        EXPECT_EQ(controls["Amount"].get<double>(), c.amount) << c.args[1];
        EXPECT_EQ(controls["Glow Amount"].get<double>(), c.glow) << c.args[1];
    }
}

TEST_F(Looks, EveryPrintedValueIsAcceptedBack)
{
    // The JSON list gives each control's name, unit, type and default_text.
    Result r = Run({"--list", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    Json list = Json::parse(r.out, nullptr, false);
    ASSERT_FALSE(list.is_discarded()) << r.out;
    // Requiring at least 30 controls keeps an empty or truncated list from passing the round trip
    // trivially.
    ASSERT_GE(list["controls"].size(), 30u);
    // Every default as printed, set back: nothing changes.
    std::vector<std::string> sets;
    for (const Json& c : list["controls"]) {
        ASSERT_TRUE(c.contains("unit") && c.contains("type")) << c.dump();
        // Preset is skipped because it is not one of the resolved controls.
        if (c["name"] != "Preset")
            sets.insert(sets.end(), {"--set", c["name"].get<std::string>() + "=" + c["default_text"].get<std::string>()});
    }
    const Json defaults = Resolved({});
    // Setting each default back in the exact text the list printed must resolve to the plain
    // defaults, so the printer and the parser agree on every control.
    EXPECT_EQ(Resolved(sets), defaults);
    // The control names of a saved file are those of the list.
    for (const auto& [name, value] : defaults.items())
        EXPECT_TRUE(std::any_of(list["controls"].begin(), list["controls"].end(),
                                [&](const Json& c) { return c["name"] == name; }))
            << name;
    // The text list prints the same defaults.
    r = Run({"--list"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The column spacing is part of the expected text, so these also check the text list's layout.
    for (const char* line : {"default 50%,50%", "Amount                  number 0 to 1000 in pixels, default 10",
                             "degrees, 0 points up, 90 right, default 90", "VHS                     moves over time"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

    // Each preset as --show-preset prints it, set back control by control,
    // resolves to what the preset itself does.
    for (const char* preset : {"Prism", "VHS", "Anamorphic Lens"}) {
        r = Run({"--show-preset", preset});
        ASSERT_EQ(r.code, 0) << r.err;
        std::istringstream lines(r.out);
        std::string line;
        std::vector<std::string> back;
        while (std::getline(lines, line)) {
            // Only lines indented by two spaces are control lines; headings and summary lines are
            // skipped.
            if (line.rfind("  ", 0) != 0)
                continue;
            // The name runs from the indent to the first double space. For "  Amount
            // 5", name is "Amount" and value is "5".
            size_t gap = line.find("  ", 2);
            ASSERT_NE(gap, std::string::npos) << line;
            std::string name = line.substr(2, gap - 2);
            std::string value = line.substr(line.find_first_not_of(' ', gap));
            // A double space after the value starts a trailing mark, which is cut off.
            value = value.substr(0, value.find("  ")); // the "moves over time" mark aside
            back.insert(back.end(), {"--set", name + "=" + value});
        }
        // Each control read back adds two arguments, so this asks for at least 19 controls per
        // preset.
        EXPECT_GE(back.size(), 2u * 19) << r.out;
        // Setting back what --show-preset printed must resolve exactly as the preset does.
        EXPECT_EQ(Resolved(back), Resolved({"--preset", preset})) << preset;
    }
}

TEST_F(Looks, ShowPresetMarksWhatMovesOverTime)
{
    struct Case {
        const char* preset;
        bool moves;
    } cases[] = {{"Prism", false}, {"Glitch Hit", true}, {"vhs", true}, {"Default", false}};
    for (const Case& c : cases) {
        Result r = Run({"--show-preset", c.preset});
        ASSERT_EQ(r.code, 0) << r.err;
        // Every preset sets the three switches and the Wiggle Amount, even
        // where they keep their defaults; it leaves the centre alone.
        for (const char* name : {"\n  Clean Zone On ", "\n  Lens On ", "\n  Glow On ", "\n  Wiggle Amount ", "\n  Reverse "})
            EXPECT_NE(r.out.find(name), std::string::npos) << c.preset << name << "\n" << r.out;
        for (const char* name : {"\n  Centre ", "\n  Mix ", "\n  Repeat Edges ", "\n  Wiggle Seed "})
            EXPECT_EQ(r.out.find(name), std::string::npos) << c.preset << name << "\n" << r.out;
        // Anchored this way, "\n  Amount " cannot match the "Glow Amount" line.
        const size_t amount = r.out.find("\n  Amount ");
        ASSERT_NE(amount, std::string::npos);
        // The Amount line alone, from just after its newline up to the next newline.
        const std::string amountLine = r.out.substr(amount + 1, r.out.find('\n', amount + 1) - amount - 1);
        EXPECT_EQ(amountLine.find("moves over time") != std::string::npos, c.moves) << amountLine;
        // The per-line mark and the summary sentence must agree: both appear or neither does.
        EXPECT_EQ(r.out.find("It moves over time") != std::string::npos, c.moves) << r.out;
    }
}

TEST_F(Looks, UserPresetsComeAfterTheBuiltInOnesAndAreOnlyRead)
{
    Save(Work("in.png"), Lines(40, 20, {10, 30}));
    // The renderer creates nothing in the settings directory.
    Result r = Run({"--preset", "Prism", Work("in.png"), Work("a.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    struct stat st {};
    // stat returning nonzero means the config directory still does not exist after a render.
    EXPECT_NE(stat(config.c_str(), &st), 0) << "the renderer made " << config;

    // Quote is needed because the path may hold spaces. The test itself creates the folder that
    // the renderer left alone.
    ASSERT_EQ(std::system(("mkdir -p " + Quote(presets)).c_str()), 0);
    // My Look is the split look with Glow Amount 40, saved straight into the user preset folder.
    r = Run(Args(kSplit, {"--set", "Glow Amount=40", "--save-settings", presets + "/My Look.json"}));
    ASSERT_EQ(r.code, 0) << r.err;
    // A user preset named like a built-in one does not hide it.
    r = Run({"--set", "Amount=1", "--save-settings", presets + "/Prism.json"});
    ASSERT_EQ(r.code, 0) << r.err;

    // "my-look" finds the preset saved as "My Look": case and a hyphen in place of the space make
    // no difference.
    r = Run({"--preset", "my-look", Work("in.png"), Work("b.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    r = Run({"--settings", presets + "/My Look.json", Work("in.png"), Work("c.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(MaxDifference(Load(Work("b.png")), Load(Work("c.png"))), 0);
    // --preset Prism still gives the built-in Amount of 28, not the user's 1.
    EXPECT_EQ(Resolved({"--preset", "Prism"})["Amount"].get<double>(), 28);

    r = Run({"--show-preset", "My Look"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The user preset prints its saved Glow Amount with its unit.
    EXPECT_NE(r.out.find("Glow Amount             40 %"), std::string::npos) << r.out;
    r = Run({"--list"});
    EXPECT_NE(r.out.find("Your presets, in " + presets + ":\n  My Look\n"), std::string::npos) << r.out;
    r = Run({"--list", "--json"});
    Json list = Json::parse(r.out);
    // The last preset in the JSON list is the user's Prism, marked as not built in, so user
    // presets come after the built-in ones.
    EXPECT_EQ(list["presets"].back(), Json({{"name", "Prism"}, {"built_in", false}, {"moves_over_time", false}}));

    // A broken file of the user's is left out with a warning naming it, and
    // does not hide the others.
    std::ofstream(presets + "/Broken.json") << "{";
    r = Run({"--list"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("Broken"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  My Look\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("warning: left out your preset 'Broken': '" + presets + "/Broken.json' is not JSON"),
              std::string::npos)
        << r.err;

    // A name that is a path is not a preset name.
    r = Run({"--preset", "../presets/My Look", Work("in.png"), Work("d.png")});
    // Exit code 2 marks a bad argument. A name containing a path is refused as "no preset" rather
    // than followed.
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("no preset"), std::string::npos) << r.err;
}

TEST_F(Looks, MistakesGetOneLineWithTheClosestNames)
{
    Save(Work("in.png"), Lines(8, 4, {4}));
    {
        // A misspelt control, text that is not JSON, and a value of the wrong shape.
        std::ofstream(Work("bad.json")) << "{\"controls\": {\"Amont\": 3}}";
        std::ofstream(Work("notjson.json")) << "{controls";
        std::ofstream(Work("badvalue.json")) << "{\"controls\": {\"Amount\": [1, 2]}}";
    }
    // Code 2 is expected for bad controls, options and values, and code 1 for files that cannot be
    // read as files.
    const struct {
        std::vector<std::string> args;
        int code;
        const char* says;
    } cases[] = {
        {{"--set", "Amont=3"}, 2, "unknown control 'Amont'; did you mean 'Amount'?"},
        {{"--set", "Glow=3"}, 2, "did you mean 'Glow On', 'Glow Size' or 'Glow Amount'?"},
        {{"--set", "Zzzzzz=3"}, 2, "unknown control 'Zzzzzz'; --list shows the controls"},
        {{"--set", "Channels=Red/Cyna"}, 2, "Channels: no item 'Red/Cyna'; did you mean 'Red/Cyan'?"},
        {{"--preset", "Prizm"}, 2, "--preset: no preset 'Prizm'; did you mean 'Prism'?"},
        {{"--presett", "Prism"}, 2, "unknown option '--presett'; did you mean '--preset'?"},
        {{"--compare", "wipe"}, 2, "--compare must be split"},
        {{"--settings", Work("bad.json")}, 2, "bad.json': unknown control 'Amont'; did you mean 'Amount'?"},
        {{"--settings", Work("notjson.json")}, 2, "is not JSON"},
        {{"--settings", Work("badvalue.json")}, 2, "badvalue.json': Amount: '1,2' is not a number"},
        {{"--settings", Work("none.json")}, 1, "cannot read"},
        {{"--settings", "/dev/zero"}, 1, "not a regular file"},
        {{"--fringe-only", "--compare", "side"}, 2, "choose one"},
    };
    for (const auto& c : cases) {
        Result r = Run(Args(c.args, {Work("in.png"), Work("out.png")}));
        EXPECT_EQ(r.code, c.code) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << "expected: " << c.says << "\ngot: " << r.err;
        // Each mistake gives exactly one line on stderr.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // No usage text is printed along with the error.
        EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;
    }
    // An unknown option with no close match points to --help instead.
    EXPECT_NE(Run({"--bogus"}).err.find("(see --help)"), std::string::npos);
    // No failing run wrote out.png or anything else in work/.
    EXPECT_EQ(Files(), (std::vector<std::string>{"bad.json", "badvalue.json", "in.png", "notjson.json"}));

    // US spellings and the printed forms are the same controls and values.
    EXPECT_EQ(Resolved({"--set", "Center=10,20", "--set", "color-a=1,2,3", "--set", "Falloff Center=50 %,25 %",
                        "--set", "Threshold=35%", "--set", "Channels=\"Custom\""}),
              Resolved({"--set", "Centre=10,20", "--set", "Colour A=1,2,3", "--set", "Falloff Centre=50%,25%",
                        "--set", "Threshold=35 %", "--set", "Channels=Custom"}));
}

// Well under the size limit, a value nested 100,000 deep: refused with a
// short excerpt, never serialised whole (which recursed until the stack ran
// out), and in the presets folder it leaves every other preset usable.
TEST_F(Looks, DeeplyNestedValuesAreRefusedWithAShortExcerpt)
{
    Save(Work("in.png"), Lines(8, 4, {4}));
    // 100,000 opening and 100,000 closing brackets, about 200 KB in all.
    const size_t depth = 100000;
    const std::string deep = "{\"version\":1,\"controls\":{\"Amount\":" + std::string(depth, '[') +
                             std::string(depth, ']') + "}}";
    std::ofstream(Work("deep.json")) << deep;
    ASSERT_EQ(std::system(("mkdir -p " + Quote(presets)).c_str()), 0);
    std::ofstream(presets + "/Deep.json") << deep;
    ASSERT_EQ(Run({"--set", "Amount=3", "--save-settings", presets + "/Good.json"}).code, 0);
    // A key of 5000 'k's followed by three more members checks that the excerpt shortens long keys
    // and drops later members.
    std::ofstream(Work("wide.json")) << "{\"controls\":{\"Amount\":{\"" + std::string(5000, 'k') + "\":[[1]],\"b\":2,"
                                     << "\"c\":3,\"d\":4}}}";

    // Nested arrays are cut down to [[…]] in the message.
    const std::string refusal = "Amount: [[…]] is not a value of this control";
    const struct {
        std::vector<std::string> args;
        const char* says;
    } refused[] = {
        {{"--settings", Work("deep.json"), "--save-settings", Work("x.json")}, "deep.json': "},
        {{"--preset", "Deep", Work("in.png"), Work("out.png")}, "Deep.json': "},
        {{"--show-preset", "Deep"}, "Deep.json': "},
        {{"--settings", Work("wide.json"), "--save-settings", Work("x.json")}, "Amount: {\"kkkk"},
    };
    for (const auto& c : refused) {
        Result r = Run(c.args);
        EXPECT_EQ(r.code, 2) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The whole message stays under 400 bytes despite the 200 KB value.
        EXPECT_LT(r.err.size(), 400u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_NE(Run(refused[0].args).err.find(refusal), std::string::npos);
    // The long key is cut, its nested array becomes […], and members after "c" become ….
    EXPECT_NE(Run(refused[3].args).err.find("…\": […], \"b\": 2, \"c\": 3, …} is not"), std::string::npos)
        << Run(refused[3].args).err;

    // Both list forms must skip Deep, still show Good, and give one warning line naming the file
    // and the refusal.
    for (const bool json : {false, true}) {
        Result r = Run(json ? std::vector<std::string>{"--list", "--json"} : std::vector<std::string>{"--list"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.find("Deep"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Good"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("left out your preset 'Deep': '" + presets + "/Deep.json': " + refusal),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // The bad preset does not stop another user preset from rendering or being shown.
    Result r = Run({"--preset", "Good", Work("in.png"), Work("good.png")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Run({"--show-preset", "Good"}).code, 0);
}

TEST_F(Looks, FringeOnlyAndCompareShowTheSourceAndTheRender)
{
    Save(Work("in.png"), Lines(24, 6, {8, 16}));
    // The same checks run at downsample 1 and 2.
    for (const char* ds : {"1", "2"}) {
        const std::vector<std::string> look = Args(kSplit, {"--downsample", ds});
        ASSERT_EQ(Run(Args(look, {Work("in.png"), Work("render.png")})).code, 0);
        // The source as the effect saw it: Amount 0 hands it through.
        ASSERT_EQ(Run(Args(look, {"--set", "Amount=0", Work("in.png"), Work("source.png")})).code, 0);
        // Written as float, where a negative difference would show.
        Result r = Run(Args(look, {"--fringe-only", Work("in.png"), Work("fringe.exr")}));
        ASSERT_EQ(r.code, 0) << r.err;
        ASSERT_EQ(Run(Args(look, {"--compare", "split", Work("in.png"), Work("split.png")})).code, 0);
        ASSERT_EQ(Run(Args(look, {"--compare", "side", Work("in.png"), Work("side.png")})).code, 0);
        const Image render = Load(Work("render.png")), source = Load(Work("source.png"));
        const Image fringe = Load(Work("fringe.exr")), split = Load(Work("split.png")), side = Load(Work("side.png"));
        ASSERT_EQ(fringe.width, render.width);
        ASSERT_EQ(split.width, render.width);
        // The side-by-side view is twice as wide, with the source on the left and the render on
        // the right.
        ASSERT_EQ(side.width, 2 * render.width);
        ASSERT_EQ(side.height, render.height);
        double added = 0;
        for (int y = 0; y < render.height; ++y)
            for (int x = 0; x < render.width; ++x)
                for (int c = 0; c < 4; ++c) {
                    // Fringe is the render minus the source, clamped at zero, with alpha 1. The
                    // 1.5/255 tolerance allows for both PNGs being rounded to 8 bits.
                    const float want = c == 3 ? 1.0f : std::max(0.0f, render.At(x, y)[c] - source.At(x, y)[c]);
                    EXPECT_NEAR(fringe.At(x, y)[c], want, 1.5 / 255) << x << "," << y << " " << c;
                    added += c < 3 ? want : 0;
                    // Split shows the source on the left half, x below width/2, for example x 0 to
                    // 11 at width 24, and the render from there on.
                    const Image& left = x < render.width / 2 ? source : render;
                    EXPECT_EQ(split.At(x, y)[c], left.At(x, y)[c]) << x << "," << y;
                    EXPECT_EQ(side.At(x, y)[c], source.At(x, y)[c]) << x << "," << y;
                    EXPECT_EQ(side.At(x + render.width, y)[c], render.At(x, y)[c]) << x << "," << y;
                }
        // Summed over all pixels, at least one unit of colour must be added, so an all-zero fringe
        // cannot pass.
        EXPECT_GT(added, 1.0) << "the split should add colour beside the lines";
    }
}

TEST_F(Looks, DryRunChecksEveryFrameAndWritesNothing)
{
    // Frame 3 is 10 pixels wide while the others are 8, and frame 2 is then removed, giving two
    // different problems.
    for (int f = 1; f <= 4; ++f)
        Save(Work("in." + std::to_string(f) + ".png"), Lines(f == 3 ? 10 : 8, 4, {4}));
    unlink(Work("in.2.png").c_str());
    const std::vector<std::string> seq = {"--frames", "1-4", "--dry-run", "--save-settings", Work("look.json"),
                                          Work("in.%d.png"), Work("out.%d.png")};
    const std::vector<std::string> before = Files();
    Result r = Run(seq);
    // Exit code 1, with both the missing frame 2 and the wrong size of frame 3 reported.
    EXPECT_EQ(r.code, 1);
    // Every problem at once, not only the first.
    EXPECT_NE(r.err.find("in.2.png"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("'" + Work("in.3.png") + "' is 10x4"), std::string::npos) << r.err;
    // Not even look.json is written by a failed dry run.
    EXPECT_EQ(Files(), before);

    Save(Work("in.2.png"), Lines(8, 4, {4}));
    Save(Work("in.3.png"), Lines(8, 4, {4}));
    // The US spelling Center is accepted, and the dry run prints it under the control's own name,
    // Centre.
    r = Run(Args({"--preset", "VHS", "--set", "Center=25%,50%"}, seq));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("would write 4 frames"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Amount                  5\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Centre                  25%,50%\n"), std::string::npos) << r.out;
    EXPECT_EQ(Files().size(), before.size() + 1); // the frame saved above, nothing else

    // Saving alone is not done either.
    r = Run({"--dry-run", "--set", "Amount=7", "--save-settings", Work("only.json")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("  Amount                  7\n"), std::string::npos) << r.out;
    EXPECT_EQ(Files().size(), before.size() + 1);

    // An output that cannot be written fails the dry run as it would the render.
    r = Run({"--dry-run", Work("in.1.png"), Work("nodir/out.png")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
}

TEST_F(Looks, NoClobberLeavesExistingFiles)
{
    Save(Work("in.1.png"), Lines(8, 4, {4}));
    Save(Work("in.2.png"), Lines(8, 4, {4}));
    // out.2.png and look.json already exist with known contents.
    std::ofstream(Work("out.2.png")) << "previous";
    std::ofstream(Work("look.json")) << "previous";
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    } cases[] = {
        {{"--frames", "1-2", Work("in.%d.png"), Work("out.%d.png")}, 1, "out.2.png' exists; nothing was written"},
        {{"--save-settings", Work("look.json")}, 1, "look.json' exists"},
        {{Work("in.1.png"), Work("out.2.png")}, 1, "exists"},
    };
    for (const Case& c : cases) {
        Result r = Run(Args({"--no-clobber"}, c.args));
        EXPECT_EQ(r.code, c.code) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(Slurp(Work("out.2.png")), "previous");
        EXPECT_EQ(Slurp(Work("look.json")), "previous");
        // out.1.png was never created, and the listing is unchanged in every case.
        EXPECT_EQ(Files(), (std::vector<std::string>{"in.1.png", "in.2.png", "look.json", "out.2.png"}));
    }
    // New names are written.
    Result r = Run({"--no-clobber", "--frames", "3-4", Work("in.1.png"), Work("out.%d.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Load(Work("out.4.png")).width, 8);
}

// The commit takes only a name that is still free: a file that appears
// between the check and the rename stays.
TEST(NoClobber, AFileThatAppearsWhileRenderingIsKept)
{
    const std::string dir = test::MakeTempDir("prismatte-noclobber"), target = dir + "/out.bin";
    // No-clobber is a setting for the whole process, switched off again at the end of this test.
    SetNoClobber(true);
    StagedFile staged;
    std::string error;
    // Stage keeps the data aside; the target does not exist yet.
    ASSERT_TRUE(staged.Stage(target, {'n', 'e', 'w'}, error)) << error;
    // Another file takes the target name after staging and before Commit.
    std::ofstream(target) << "theirs";
    // Commit fails and reports the file that appeared instead of replacing it.
    EXPECT_FALSE(staged.Commit(error));
    EXPECT_NE(error.find("appeared while rendering"), std::string::npos) << error;
    EXPECT_EQ(Slurp(target), "theirs");
    // And with no file in the way, it is written.
    StagedFile fresh;
    ASSERT_TRUE(fresh.Stage(dir + "/free.bin", {'n', 'e', 'w'}, error)) << error;
    EXPECT_TRUE(fresh.Commit(error)) << error;
    EXPECT_EQ(Slurp(dir + "/free.bin"), "new");
    SetNoClobber(false);
    test::RemoveTempDir(dir, HasFailure());
}

} // namespace
} // namespace prismatte::tool
