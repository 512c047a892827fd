// Colour management of prismatte-render: which colour space each file is
// taken to be in, the checks made before any frame renders, and renders in a
// working space checked against OpenImageIO's own tools doing it by hand.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>

#include "support/renderer.h"
#include "tools/cli/cli.h"
#include "tools/colour/colour.h"
#include "tools/io/image_io.h"

namespace prismatte::tool {
namespace {

// A small OpenColorIO configuration of a studio's kind: none of its names are
// OpenImageIO's generic "linear" and "sRGB".
const char* const kStudioConfig = R"(ocio_profile_version: 2

roles:
  default: srgb_tx
  scene_linear: lin_rec709
  data: raw

file_rules:
  - !<Rule> {name: Default, colorspace: default}

displays:
  sRGB:
    - !<View> {name: Raw, colorspace: raw}

colorspaces:
  - !<ColorSpace>
    name: lin_rec709
    aliases: [lin_srgb]
    encoding: scene-linear

  - !<ColorSpace>
    name: srgb_tx
    aliases: [srgb_texture]
    encoding: sdr-video
    from_scene_reference: !<ExponentWithLinearTransform> {gamma: 2.4, offset: 0.055, direction: inverse}

  - !<ColorSpace>
    name: raw
    isdata: true
)";

using test::Quote;
using test::Result;
using test::Slurp;

class Colour : public test::TempDirTest {
protected:
    Colour() : TempDirTest("prismatte-colour") {}
    void SetUp() override
    {
        TempDirTest::SetUp();
        std::ofstream(Path("studio.ocio")) << kStudioConfig;
        unsetenv("OCIO");
    }
    void TearDown() override
    {
        unsetenv("OCIO");
        TempDirTest::TearDown();
    }

    // Runs a shell command in the test directory.
    Result Sh(const std::string& command) const { return test::RunShell("cd " + Quote(dir) + " && " + command, dir); }
    // The renderer's logic in this process, in the test directory.
    Result Render(const std::string& args) const { return test::RenderHere(test::Words(args), dir); }

    // An RGB input written here as oiiotool --pattern would write it, without
    // the second an oiiotool process spends loading its libraries: colour
    // left at the left edge, right at the right, in between across.
    void Pattern(const std::string& name, int width, int height, std::vector<float> left, std::vector<float> right,
                 OIIO::TypeDesc type, const std::string& colorSpace = "") const
    {
        OIIO::ImageSpec spec(width, height, 3, OIIO::TypeDesc::FLOAT);
        OIIO::ImageBuf buf(spec);
        ASSERT_TRUE(OIIO::ImageBufAlgo::fill(buf, left, right, left, right)) << buf.geterror();
        if (!colorSpace.empty())
            buf.specmod().attribute("oiio:ColorSpace", colorSpace);
        buf.set_write_format(type);
        ASSERT_TRUE(buf.write(Path(name))) << buf.geterror();
    }

    // 8-bit samples of a file as OpenImageIO reads them, with its colour space.
    std::vector<int> Bytes(const std::string& name, std::string* colorSpace = nullptr) const
    {
        OIIO::ImageSpec config;
        config.attribute("oiio:UnassociatedAlpha", 1);
        auto in = OIIO::ImageInput::open(Path(name), &config);
        EXPECT_TRUE(in) << name << ": " << OIIO::geterror();
        if (!in)
            return {};
        const OIIO::ImageSpec& spec = in->spec();
        std::vector<unsigned char> px(spec.image_pixels() * static_cast<size_t>(spec.nchannels));
        EXPECT_TRUE(in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::UINT8, px.data()));
        if (colorSpace)
            *colorSpace = spec.get_string_attribute("oiio:ColorSpace");
        return {px.begin(), px.end()};
    }
};

// A picture whose straight colour and alpha vary across it, written by
// OpenImageIO as an sRGB PNG (alpha kept above zero, where a premultiplied
// reference loses the colour).
void WritePicture(const std::string& path, int w, int h, bool alpha)
{
    const int nch = alpha ? 4 : 3;
    std::vector<unsigned char> px(static_cast<size_t>(w) * h * nch);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * nch];
            p[0] = static_cast<unsigned char>(255 * x / (w - 1));
            p[1] = static_cast<unsigned char>(255 * y / (h - 1));
            p[2] = static_cast<unsigned char>((x * 7 + y * 13) % 256);
            if (alpha)
                p[3] = static_cast<unsigned char>(64 + 191 * ((x + y) % 17) / 16);
        }
    OIIO::ImageSpec spec(w, h, nch, OIIO::TypeDesc::UINT8);
    spec.attribute("oiio:UnassociatedAlpha", 1);
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out && out->open(path, spec) && out->write_image(OIIO::TypeDesc::UINT8, px.data()) && out->close());
}

// The effect in a linear working space, its input and output converted by the
// renderer, against oiiotool converting around a render without colour
// options: the same bytes. The map is data on both sides, and alpha is
// carried as straight colour.
TEST_F(Colour, LinearWorkingSpaceMatchesConversionsByHand)
{
    WritePicture(Path("in.png"), 96, 64, true);
    WritePicture(Path("map.png"), 48, 32, false);
    const std::string look = "--preset Prism --set Amount=14 --set 'Glow Amount=40' --map map.png ";

    Result mine = Render(look + "--working-colorspace linear in.png mine.png");
    ASSERT_EQ(mine.code, 0) << mine.err;
    EXPECT_EQ(mine.err, "");

    // By hand: straight colour to linear, premultiplied in float for OpenEXR,
    // rendered, and back to straight sRGB.
    Result in = Sh("oiiotool --iconfig oiio:UnassociatedAlpha 1 in.png --colorconvert:unpremult=0 sRGB linear "
                   "--premult -d float -o lin.exr");
    ASSERT_EQ(in.code, 0) << in.err;
    Result render = Render(look + "lin.exr lin-out.exr");
    ASSERT_EQ(render.code, 0) << render.err;
    Result back = Sh("oiiotool lin-out.exr --unpremult --colorconvert:unpremult=0 linear sRGB -d uint8 "
                     "-o:unpremult=1 by-hand.png");
    ASSERT_EQ(back.code, 0) << back.err;

    std::string tag;
    const std::vector<int> got = Bytes("mine.png", &tag), want = Bytes("by-hand.png");
    ASSERT_EQ(got.size(), want.size());
    size_t off = 0;
    for (size_t i = 0; i < got.size(); ++i)
        off += std::abs(got[i] - want[i]) > 1;
    EXPECT_EQ(off, 0u) << "samples more than 1/255 from the conversions by hand";
    EXPECT_EQ(tag, "sRGB");

    // The working space changes the picture: without it the effect works on
    // the encoded values.
    ASSERT_EQ(Render(look + "in.png plain.png").code, 0);
    const std::vector<int> plain = Bytes("plain.png");
    size_t differ = 0;
    for (size_t i = 0; i < got.size(); ++i)
        differ += std::abs(got[i] - plain[i]) > 2;
    EXPECT_GT(differ, got.size() / 10);
}

// Without a working space the effect sees the file's values; asking for an
// output space converts only the result, and the file says what it holds.
TEST_F(Colour, OutputSpaceConvertsAndTagsTheFile)
{
    WritePicture(Path("in.png"), 40, 30, false);
    Result r = Render("--set Amount=0 --out-colorspace linear in.png lin.png");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "") << "an asked-for linear PNG is not warned about";
    std::string tag;
    const std::vector<int> lin = Bytes("lin.png", &tag), src = Bytes("in.png");
    EXPECT_EQ(tag, "linear");
    ASSERT_EQ(lin.size(), src.size());
    // sRGB 128 is linear 0.216: 55 in 8 bits.
    size_t seen = 0;
    for (size_t i = 0; i < src.size(); ++i) {
        if (src[i] == 128) {
            ++seen;
            ASSERT_EQ(lin[i], 55) << "sample " << i;
        }
    }
    EXPECT_GT(seen, 0u);

    // A studio configuration with its own names, chosen through $OCIO; the
    // PNG's "sRGB" is its srgb_tx and the round trip is exact.
    setenv("OCIO", Path("studio.ocio").c_str(), 1);
    r = Render("--set Amount=0 --working-colorspace lin_srgb in.png round.png");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Bytes("round.png"), src);
}

// The overlay's picture of the frame shows it in the output's colours, not
// the working space's.
TEST_F(Colour, OverlayShowsTheOutputColours)
{
    WritePicture(Path("in.png"), 40, 30, false);
    ASSERT_EQ(Render("--set Amount=0 --overlay plain-overlay.png in.png plain.png").code, 0);
    Result r = Render("--set Amount=0 --working-colorspace linear --overlay overlay.png in.png out.png");
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<int> got = Bytes("overlay.png"), want = Bytes("plain-overlay.png");
    ASSERT_EQ(got.size(), want.size());
    size_t off = 0;
    for (size_t i = 0; i < got.size(); ++i)
        off += std::abs(got[i] - want[i]) > 1;
    EXPECT_EQ(off, 0u);
}

// A linear render written into an integer display format is written as
// asked, with one warning for the whole sequence.
TEST_F(Colour, LinearIntoPngWarnsOnce)
{
    for (int f = 1; f <= 3; ++f)
        ASSERT_NO_FATAL_FAILURE(Pattern("in." + std::to_string(f) + ".exr", 16, 16, {0.2f, 0.4f, 0.6f},
                                        {0.2f, 0.4f, 0.6f}, OIIO::TypeDesc::HALF));
    Result r = Render("--set Amount=0 --frames 1-3 in.%d.exr out.%d.png");
    ASSERT_EQ(r.code, 0) << r.err;
    size_t warnings = 0;
    for (size_t at = r.err.find("warning:"); at != std::string::npos; at = r.err.find("warning:", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u) << r.err;
    EXPECT_NE(r.err.find("linear values"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--out-colorspace sRGB"), std::string::npos) << r.err;

    r = Render("--set Amount=0 --frames 1-3 --out-colorspace sRGB in.%d.exr srgb.%d.png");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("warning:"), std::string::npos) << r.err;
    std::string tag;
    const std::vector<int> px = Bytes("srgb.2.png", &tag);
    ASSERT_FALSE(px.empty());
    EXPECT_EQ(tag, "sRGB");
    EXPECT_EQ(px[0], 124); // linear 0.2 in sRGB
}

// Every colour error is one line, with its exit status, before anything is
// written, even for a sequence.
TEST_F(Colour, ErrorsBeforeAnyFrame)
{
    WritePicture(Path("in.1.png"), 8, 8, false);
    WritePicture(Path("in.2.png"), 8, 8, false);
    std::ofstream(Path("broken.ocio")) << "ocio_profile_version: [\n";
    ASSERT_EQ(mkfifo(Path("pipe.ocio").c_str(), 0600), 0); // nothing ever writes it: reading would hang
    struct Case {
        const char* args;
        const char* env; // $OCIO
        int code;
        std::vector<const char*> says;
    };
    const Case cases[] = {
        {"--working-colorspace linaer", nullptr, 2, {"unknown colour space 'linaer' (--working-colorspace)", "did you mean 'linear'"}},
        {"--in-colorspace Rec.709x", nullptr, 2, {"'Rec.709x' (--in-colorspace)", "'Rec709'"}},
        {"--out-colorspace zzzz", nullptr, 2, {"'zzzz'", "--list-colorspaces lists them"}},
        {"--colorconfig studio.ocio --out-colorspace lin_rec70", nullptr, 2, {"the configuration 'studio.ocio'", "'lin_rec709'"}},
        {"--out-colorspace Rec709", nullptr, 2, {"cannot convert from 'sRGB' to 'Rec709'"}},
        {"--colorconfig missing.ocio --out-colorspace linear", nullptr, 1, {"'missing.ocio' (--colorconfig): no such file"}},
        {"--colorconfig broken.ocio --out-colorspace linear", nullptr, 1, {"'broken.ocio' (--colorconfig)"}},
        {"--working-colorspace linear", "missing.ocio", 1, {"'missing.ocio' ($OCIO)"}},
        {"--colorconfig /dev/null --out-colorspace linear", nullptr, 1, {"'/dev/null' (--colorconfig): it is a character device, not a regular file"}},
        {"--colorconfig . --out-colorspace linear", nullptr, 1, {"'.' (--colorconfig): it is a directory"}},
        {"--working-colorspace linear", "pipe.ocio", 1, {"'pipe.ocio' ($OCIO): it is a named pipe, not a regular file"}},
    };
    for (const Case& c : cases) {
        if (c.env) {
            setenv("OCIO", c.env, 1);
        } else {
            unsetenv("OCIO");
        }
        Result r = Render(std::string(c.args) + " --frames 1-2 in.%d.png out.%d.png");
        EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << "\n" << r.err;
        for (const char* s : c.says)
            EXPECT_NE(r.err.find(s), std::string::npos) << c.args << " should say " << s << "\n" << r.err;
        struct stat st {};
        EXPECT_NE(stat(Path("out.1.png").c_str(), &st), 0) << c.args << ": a frame was written";
    }

    // A file's own word that the configuration does not know stops a render
    // only when something converts, and --in-colorspace settles it.
    unsetenv("OCIO");
    ASSERT_NO_FATAL_FAILURE(
        Pattern("gamma.png", 8, 8, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, OIIO::TypeDesc::UINT8, "Gamma2.2"));
    Result r = Render("--working-colorspace linear gamma.png out.png");
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("'Gamma2.2' (as the file says)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--in-colorspace"), std::string::npos) << r.err;
    EXPECT_EQ(Render("--colorconfig studio.ocio gamma.png out.png").code, 0);
    EXPECT_EQ(Render("--in-colorspace sRGB --working-colorspace linear gamma.png out.png").code, 0);
}

// Which colour space a file is taken to be in, what the output becomes, and
// whether the render converts its input (and so runs in float).
TEST_F(Colour, Defaults)
{
    struct Case {
        const char* fileSays;
        SampleType type;
        const char* in;      // --in-colorspace
        const char* working; // --working-colorspace
        const char* out;     // --out-colorspace
        const char* output;
        const char* wantIn;
        const char* wantOut;
        bool converts;
        bool warns;
    };
    const Case cases[] = {
        // What the file says wins; otherwise integers are sRGB, floats linear.
        {"sRGB", SampleType::UInt8, "", "", "", "o.png", "sRGB", "sRGB", false, false},
        {"", SampleType::UInt8, "", "", "", "o.tif", "sRGB", "sRGB", false, false},
        {"", SampleType::UInt16, "", "", "", "o.tif", "sRGB", "sRGB", false, false},
        {"", SampleType::Half, "", "", "", "o.exr", "linear", "linear", false, false},
        {"", SampleType::Float, "", "", "", "o.tif", "linear", "linear", false, false},
        {"Linear", SampleType::Half, "", "", "", "o.exr", "Linear", "Linear", false, false},
        {"linear", SampleType::UInt16, "", "", "", "o.png", "linear", "linear", false, true},
        {"", SampleType::Float, "", "", "", "o.jpg", "linear", "linear", false, true},
        // Options: the output follows the input unless told.
        {"sRGB", SampleType::UInt8, "linear", "", "", "o.png", "linear", "linear", false, true},
        {"sRGB", SampleType::UInt8, "", "linear", "", "o.png", "sRGB", "sRGB", true, false},
        {"sRGB", SampleType::UInt8, "", "srgb", "", "o.png", "sRGB", "sRGB", false, false},
        {"Linear", SampleType::Half, "", "", "sRGB", "o.png", "linear", "sRGB", false, false},
        {"Linear", SampleType::Half, "", "", "linear", "o.png", "linear", "linear", false, false},
    };
    for (const Case& c : cases) {
        Options o;
        o.inColorSpace = c.in;
        o.workingColorSpace = c.working;
        o.outColorSpace = c.out;
        Image file;
        file.colorSpace = c.fileSays;
        file.sampleType = c.type;
        ColourPipeline colour;
        std::string error;
        const std::string row = std::string("file '") + c.fileSays + "' " + std::to_string(static_cast<int>(c.type)) +
                                " in '" + c.in + "' working '" + c.working + "' out '" + c.out + "' " + c.output;
        ASSERT_TRUE(colour.Set(o, file, c.output, error)) << row << ": " << error;
        EXPECT_EQ(colour.inputSpace(), c.wantIn) << row;
        EXPECT_EQ(colour.outputSpace(), c.wantOut) << row;
        EXPECT_EQ(colour.convertsInput(), c.converts) << row;
        EXPECT_EQ(!colour.warning().empty(), c.warns) << row << ": " << colour.warning();
    }
}

TEST_F(Colour, ListsTheConfiguration)
{
    Result r = Render("--colorconfig studio.ocio --list-colorspaces");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("lin_rec709 (also lin_srgb) [linear]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("scene_linear = lin_rec709"), std::string::npos) << r.out;
    r = Render("--list-colorspaces");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("built-in"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sRGB"), std::string::npos) << r.out;
}

// A studio-sized configuration: every space is listed with its aliases, and
// a space near the end named by an alias in another case converts with its
// own curve. Looking names up by rescanning the list took minutes here.
TEST_F(Colour, ThousandsOfSpacesWithAliases)
{
    const int count = 3000;
    // Neighbours have different curves, so the wrong space shows in the pixels.
    auto gamma = [](int i) { return 1.5 + (i % 10) / 10.0; };
    std::ofstream config(Path("large.ocio"));
    config << "ocio_profile_version: 2\n\nroles:\n  default: cs_0\n  scene_linear: lin_base\n\ncolorspaces:\n"
              "  - !<ColorSpace>\n    name: lin_base\n    aliases: [lin_alias]\n    encoding: scene-linear\n";
    std::string want = "Colour spaces of the configuration 'large.ocio':\n  lin_base (also lin_alias) [linear]\n";
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        config << "  - !<ColorSpace>\n    name: cs_" << n << "\n    aliases: [alias_" << n << ", Alt_" << n
               << "]\n    from_scene_reference: !<ExponentTransform> {value: " << gamma(i)
               << ", direction: inverse}\n";
        want += "  cs_" + n + " (also alias_" + n + ", Alt_" + n + ")\n";
    }
    want += "Roles:\n  default = cs_0\n  scene_linear = lin_base\n";
    config.close();

    Result r = Render("--colorconfig large.ocio --list-colorspaces");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, want);

    ASSERT_NO_FATAL_FAILURE(Pattern("in.exr", 16, 4, {0.1f, 0.2f, 0.3f}, {0.9f, 0.8f, 0.7f}, OIIO::TypeDesc::FLOAT));
    const int space = count - 2;
    r = Render("--colorconfig large.ocio --set Amount=0 --in-colorspace ALT_" + std::to_string(space) +
               " --out-colorspace LIN_ALIAS in.exr out.exr");
    ASSERT_EQ(r.code, 0) << r.err;
    auto floats = [&](const std::string& name) {
        auto in = OIIO::ImageInput::open(Path(name));
        std::vector<float> px;
        if (!in)
            return px;
        px.resize(in->spec().image_pixels() * static_cast<size_t>(in->spec().nchannels));
        EXPECT_TRUE(in->read_image(0, 0, 0, in->spec().nchannels, OIIO::TypeDesc::FLOAT, px.data()));
        return px;
    };
    const std::vector<float> in = floats("in.exr"), out = floats("out.exr");
    ASSERT_EQ(in.size(), out.size());
    ASSERT_FALSE(in.empty());
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_NEAR(out[i], std::pow(in[i], gamma(space)), 1e-5) << "sample " << i << " of " << in[i];
}

} // namespace
} // namespace prismatte::tool
