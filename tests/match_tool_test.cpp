// prismatte-render --match as a user runs it: the saved look, rendered over a
// clean frame, makes the fringe the plate was measured to have; the
// neutralising look takes it out; plates it cannot measure are refused.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/fringed_plate.h"
#include "support/renderer.h"
#include "support/tool_run.h"
#include "tools/match/fringes.h"

namespace prismatte::test {
namespace {

class MatchTool : public ::testing::Test {
protected:
    void SetUp() override { dir_ = MakeTempDir("prismatte-match"); }
    void TearDown() override { RemoveTempDir(dir_, HasFailure()); }
    std::string Work(const std::string& name) const { return dir_ + "/" + name; }
    // Through the renderer's main in this process: what it prints, saves and
    // returns is what is tested.
    Result Run(const std::vector<std::string>& args) const { return RenderHere(args, dir_); }
    // The fringe the library measures in a file.
    match::Measurement MeasureFile(const std::string& path) const
    {
        match::Measurement m;
        std::string error;
        EXPECT_TRUE(match::Measure(ReadPlate(path), m, error)) << path << ": " << error;
        return m;
    }
    std::string dir_;
};

// Each case of a table is a test of its own, so ctest's shards share them out.
struct SavedCase {
    const char* name;
    KnownFringe fringe;
    const char* says; // in the output when the look cannot reproduce it all
};

class MatchSavedLook : public MatchTool, public ::testing::WithParamInterface<SavedCase> {};

TEST_P(MatchSavedLook, OverACleanFrameMakesTheMeasuredFringeAndNeutraliseTakesItOut)
{
    const match::Plate clean = GreyPhoto(PhotoPath("CA_tCA00.jpg"), 960, 720);
    ASSERT_FALSE(clean.rgb.empty());
    ASSERT_TRUE(WritePlate(clean, Work("clean.exr")));
    const SavedCase& c = GetParam();
    ASSERT_TRUE(WritePlate(WithFringe(clean, c.fringe), Work("plate.exr")));
    Result r = Run({"--match", Work("plate.exr"), "--save-settings", Work("look.json")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Optical centre"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    const match::Measurement plate = MeasureFile(Work("plate.exr"));

    r = Run({"--settings", Work("look.json"), Work("clean.exr"), Work("matched.exr")});
    ASSERT_EQ(r.code, 0) << r.err;
    const match::Measurement matched = MeasureFile(Work("matched.exr"));
    EXPECT_NEAR(matched.red.cornerPx, plate.red.cornerPx, 0.05);
    EXPECT_NEAR(matched.blue.cornerPx, plate.blue.cornerPx, 0.05);

    r = Run({"--match", Work("plate.exr"), "--neutralise", "--save-settings", Work("undo.json")});
    ASSERT_EQ(r.code, 0) << r.err;
    r = Run({"--settings", Work("undo.json"), Work("plate.exr"), Work("cleaned.exr")});
    ASSERT_EQ(r.code, 0) << r.err;
    const match::Measurement cleaned = MeasureFile(Work("cleaned.exr"));
    EXPECT_LT(std::abs(cleaned.red.cornerPx), 0.05);
    EXPECT_LT(std::abs(cleaned.blue.cornerPx), 0.05);
}

const SavedCase kSavedCases[] = {
    {"SymmetricOffCentre", {520, 300, 1.0015, 0, 0.9985, 0}, ""},
    {"RedAlone", {480, 360, 1.002, 0, 1, 0}, ""},
    {"BlueInwardRedFurtherOutward", {480, 360, 1.002, 0, 0.999, 0}, "different amounts"},
};
INSTANTIATE_TEST_SUITE_P(MatchTool, MatchSavedLook, ::testing::ValuesIn(kSavedCases),
                         [](const ::testing::TestParamInfo<SavedCase>& p) { return std::string(p.param.name); });

// The Dispersion of a saved look, as its file holds it.
double DispersionIn(const std::string& json)
{
    const size_t at = json.find("\"Dispersion\": ");
    return at == std::string::npos ? -1 : std::atof(json.c_str() + at + 14);
}

// The effect's own Dispersion over a clean frame is measured as a spread and
// matched by a look with about that Dispersion, whose fringe and spread are
// the plate's. Within 5 of 100: at this Amount 5 points move the spread at the
// corner by 0.07 px or more, about what an 8-bit plate's noise leaves
// uncertain. A spread the effect cannot make is said, and not put in the look.
struct SpreadCase {
    const char* name;
    double dispersion;
    bool jpeg; // with noise, as an 8-bit JPEG
};

// Plates fringed by the effect itself over a clean frame.
class EffectSpread : public MatchTool {
protected:
    void SetUp() override
    {
        MatchTool::SetUp();
        clean = GreyPhoto(PhotoPath("CA_tCA00.jpg"), 960, 720);
        ASSERT_FALSE(clean.rgb.empty());
        ASSERT_TRUE(WritePlate(clean, Work("clean.exr")));
    }
    // The effect's own radial fringe with this Dispersion over the clean frame.
    void Render(double dispersion, const std::string& out) const
    {
        const Result r = Run({"--set", "Mode=Radial", "--set", "Centre=520,330", "--set", "Amount=4", "--set",
                              "Channels=All three", "--set", "Dispersion=" + std::to_string(dispersion), "--set",
                              "Repeat Edges=on", Work("clean.exr"), out});
        EXPECT_EQ(r.code, 0) << r.err;
    }
    match::Plate clean;
};

class MatchSpread : public EffectSpread, public ::testing::WithParamInterface<SpreadCase> {};

TEST_P(MatchSpread, IsMatchedWithTheEffectsDispersion)
{
    const SpreadCase& c = GetParam();
    Render(c.dispersion, Work("plate.exr"));
    std::string plateFile = Work("plate.exr");
    if (c.jpeg) {
        plateFile = Work("plate.jpg");
        ASSERT_TRUE(WritePlate(ReadPlate(Work("plate.exr")), plateFile, 2.0, 95));
    }
    Result r = Run({"--match", plateFile, "--save-settings", Work("look.json")});
    ASSERT_EQ(r.code, 0) << r.err;
    const double dispersion = DispersionIn(Slurp(Work("look.json")));
    if (c.dispersion == 0) {
        EXPECT_NE(r.out.find("Spread: none"), std::string::npos) << r.out;
        EXPECT_EQ(dispersion, 0) << r.out;
    } else {
        EXPECT_NE(r.out.find("Spread along the radius"), std::string::npos) << r.out;
        EXPECT_NEAR(dispersion, c.dispersion, 5) << r.out;
    }
    EXPECT_EQ(r.out.find("Note: "), std::string::npos) << r.out;

    // The matched frame is made as the plate was: what the look gives a
    // wide spectrum is seen through the same noise and compression.
    r = Run({"--settings", Work("look.json"), Work("clean.exr"), Work("matched.exr")});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string matchedFile = Work("matched.exr");
    if (c.jpeg) {
        matchedFile = Work("matched.jpg");
        ASSERT_TRUE(WritePlate(ReadPlate(Work("matched.exr")), matchedFile, 2.0, 95));
    }
    const match::Measurement plate = MeasureFile(plateFile), matched = MeasureFile(matchedFile);
    EXPECT_NEAR(matched.red.cornerPx, plate.red.cornerPx, 0.05);
    EXPECT_NEAR(matched.blue.cornerPx, plate.blue.cornerPx, 0.05);
    EXPECT_NEAR(match::SpreadPx(matched.red.spreadVar), match::SpreadPx(plate.red.spreadVar), 0.1);
    EXPECT_NEAR(match::SpreadPx(matched.blue.spreadVar), match::SpreadPx(plate.blue.spreadVar), 0.1);

    // Neutralising moves the fringe back but cannot take the smear out.
    r = Run({"--match", plateFile, "--neutralise", "--save-settings", Work("undo.json")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("cannot take a blur out") != std::string::npos, c.dispersion > 0) << r.out;
    EXPECT_EQ(DispersionIn(Slurp(Work("undo.json"))), 0);
}

const SpreadCase kSpreadCases[] = {
    {"Crisp", 0, false},
    {"Dispersion30", 30, false},
    {"Dispersion80", 80, false},
    {"Dispersion50NoiseAndJpeg", 50, true},
};
INSTANTIATE_TEST_SUITE_P(MatchTool, MatchSpread, ::testing::ValuesIn(kSpreadCases),
                         [](const ::testing::TestParamInfo<SpreadCase>& p) { return std::string(p.param.name); });

// Spreads the effect cannot make: red and blue smeared more than green
// (green from the clean frame), and red and blue spread by different
// amounts (blue from a crisp render, against a spread green). Colour kept at
// half resolution smears colour edges by itself: no spread is measured there.
TEST_F(EffectSpread, ThatTheEffectCannotMakeIsSaidAndNotPutInTheLook)
{
    Render(80, Work("wide.exr"));
    Render(0, Work("crisp.exr"));
    const match::Plate wide = ReadPlate(Work("wide.exr")), crisp = ReadPlate(Work("crisp.exr"));
    match::Plate sharpGreen = wide, unequal = wide;
    for (size_t i = 0; i < wide.rgb.size(); i += 3) {
        sharpGreen.rgb[i + 1] = clean.rgb[i + 1];
        unequal.rgb[i + 2] = crisp.rgb[i + 2];
    }
    ASSERT_TRUE(WritePlate(sharpGreen, Work("sharp-green.exr")));
    ASSERT_TRUE(WritePlate(unequal, Work("unequal.exr")));
    ASSERT_TRUE(WritePlate(wide, Work("wide-420.jpg"), 0, 95, "4:2:0"));
    const struct {
        const char* plate;
        const char* says;
        bool crispLook;
    } cannot[] = {
        {"sharp-green.exr", "does not fit the effect's spectrum", true},
        {"unequal.exr", "spread by different amounts", false},
        {"wide-420.jpg", "Spread: not measured", true},
    };
    for (const auto& c : cannot) {
        SCOPED_TRACE(c.plate);
        const Result r = Run({"--match", Work(c.plate), "--save-settings", Work("look.json")});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(DispersionIn(Slurp(Work("look.json"))) == 0, c.crispLook) << r.out;
    }
}

TEST_F(MatchTool, RefusesWhatItCannotMeasure)
{
    const match::Plate photo = GreyPhoto(PhotoPath("CA_fringes00.jpg"), 320, 240);
    match::Plate flat = photo;
    std::fill(flat.rgb.begin(), flat.rgb.end(), 0.18f);
    match::Plate tiny = GreyPhoto(PhotoPath("CA_fringes00.jpg"), 48, 36);
    ASSERT_TRUE(WritePlate(flat, Work("flat.exr")));
    ASSERT_TRUE(WritePlate(tiny, Work("tiny.exr")));
    ASSERT_TRUE(WritePlate(photo, Work("photo.png")));
    Result r = RunShell("oiiotool " + Quote(Work("photo.png")) + " --ch R -o " + Quote(Work("grey.png")), dir_);
    ASSERT_EQ(r.code, 0) << r.err;
    struct Case {
        const char* plate;
        int code;
        const char* says;
    } cases[] = {
        {"flat.exr", 1, "flat"},
        {"grey.png", 1, "one colour channel"},
        {"tiny.exr", 1, "at least 64 x 64"},
        {"missing.exr", 1, "missing.exr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plate);
        r = Run({"--match", Work(c.plate), "--save-settings", Work("look.json")});
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Optical centre"), std::string::npos) << r.out;
        EXPECT_TRUE(Slurp(Work("look.json")).empty()) << "a look was saved";
    }
    // The command line: --neutralise names a look to save, --match renders nothing.
    r = Run({"--match", Work("photo.png"), "--neutralise"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--save-settings"), std::string::npos) << r.err;
    r = Run({"--match", Work("photo.png"), Work("photo.png"), Work("out.png")});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("no INPUT or OUTPUT"), std::string::npos) << r.err;
}

// What --match prints, read back: the centre in frame px and each channel's
// radial scale and cubic term.
struct Printed {
    double centreX = -1, centreY = -1;
    double scale[2] = {0, 0}, cubic[2] = {0, 0};
};

Printed ReadPrinted(const std::string& out)
{
    Printed p;
    if (size_t at = out.find("Optical centre: "); at != std::string::npos)
        std::sscanf(out.c_str() + at, "Optical centre: %lf,%lf", &p.centreX, &p.centreY);
    for (int side = 0; side < 2; ++side) {
        const size_t line = out.find(side ? "  Blue: " : "  Red: ");
        if (line == std::string::npos)
            continue;
        const std::string l = out.substr(line, out.find('\n', line) - line);
        if (size_t at = l.find("radial scale "); at != std::string::npos)
            p.scale[side] = std::atof(l.c_str() + at + 13);
        if (size_t at = l.find("cubic "); at != std::string::npos)
            p.cubic[side] = std::atof(l.c_str() + at + 6);
    }
    return p;
}

// A plate is measured where its pixels are: in a data window inside its
// frame, and in square space when its pixels are not square (from the file
// or --par), where a cubic term is counted. (The window's fit may take a
// small cubic term of its own: nothing reaches the frame's far corners.)
TEST_F(MatchTool, ADataWindowAndThePixelAspectAreWhereTheFringeIsMeasured)
{
    match::Plate windowed = GreyPhoto(PhotoPath("CA_tCA00.jpg"), 960, 720);
    ASSERT_FALSE(windowed.rgb.empty());
    windowed.x = 160;
    windowed.y = 120;
    windowed.frameWidth = 1280;
    windowed.frameHeight = 960;
    ASSERT_TRUE(WritePlate(WithFringe(windowed, {600, 500, 1.002, 0, 0.998, 0}), Work("windowed.exr")));

    match::Plate squeezed = GreyPhoto(PhotoPath("CA_tCA00.jpg"), 640, 960);
    ASSERT_FALSE(squeezed.rgb.empty());
    squeezed.pixelAspect = 2;
    const KnownFringe anamorphic = {320, 480, 1.001, 0.001, 0.999, -0.0005};
    match::Plate fringed = WithFringe(squeezed, anamorphic);
    ASSERT_TRUE(WritePlate(fringed, Work("anamorphic.exr")));
    fringed.pixelAspect = 1; // the file says nothing; --par does
    ASSERT_TRUE(WritePlate(fringed, Work("unmarked.exr")));

    const struct {
        const char* name;
        std::vector<std::string> args;
        KnownFringe f;
    } cases[] = {
        {"data window", {Work("windowed.exr")}, {600, 500, 1.002, 0, 0.998, 0}},
        {"pixel aspect from the file", {Work("anamorphic.exr")}, anamorphic},
        {"--par", {Work("unmarked.exr"), "--par", "2"}, anamorphic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = Run(Args({"--match"}, c.args));
        ASSERT_EQ(r.code, 0) << r.err;
        const Printed p = ReadPrinted(r.out);
        EXPECT_NEAR(p.centreX, c.f.centreX, 1) << r.out;
        EXPECT_NEAR(p.centreY, c.f.centreY, 1) << r.out;
        EXPECT_NEAR(p.scale[0], c.f.redScale, 5e-5) << r.out;
        EXPECT_NEAR(p.scale[1], c.f.blueScale, 5e-5) << r.out;
        if (c.f.redCubic != 0) {
            EXPECT_NEAR(p.cubic[0], c.f.redCubic, 5e-5) << r.out;
            EXPECT_NEAR(p.cubic[1], c.f.blueCubic, 5e-5) << r.out;
        }
    }
}

TEST_F(MatchTool, AGreyPlateWithoutFringesSavesALookThatMovesNothing)
{
    ASSERT_TRUE(WritePlate(GreyPhoto(PhotoPath("CA_tCA00.jpg"), 640, 480), Work("plate.png")));
    Result r = Run({"--match", Work("plate.png"), "--save-settings", Work("look.json")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("none measurable"), std::string::npos) << r.out;
    EXPECT_NE(Slurp(Work("look.json")).find("\"Amount\": 0"), std::string::npos) << Slurp(Work("look.json"));
}

} // namespace
} // namespace prismatte::test
