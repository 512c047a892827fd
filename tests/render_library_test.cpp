// The render library on its own: frames from memory to memory, checked against
// what prismatte-render writes for the same frame, and its refusals.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/renderer.h"
#include "support/tool_run.h"
#include "tools/io/image_io.h"
#include "tools/render/render.h"

namespace prismatte::render {
namespace {

using test::Args;
using tool::Image;
using tool::SampleType;

// Tests the render library in this process against the prismatte-render tool and against itself.
// The first test writes a ramp image into the fixture's temporary directory, runs the renderer on
// it, and reads the output back. It then renders the same pixels from memory through LoadEffect,
// NewRenderer and Render, and compares the results value by value. The second test checks that 8-
// and 16-bit frames with padded rows match a dense float render of the same renderer. The third
// checks the error text and codes given for looks and frames that are refused.
class RenderLibrary : public test::TempDirTest {
protected:
    RenderLibrary() : TempDirTest("prismatte-render-library") {}

    // The renderer runs in this process: what matters is what it writes.
    test::Result Run(const std::vector<std::string>& args) const { return test::RenderHere(args, dir); }
};

// Each pixel's colour names where it came from, so a channel moved by a
// pixel is a different value; alpha varies so premultiplying shows.
Image Ramp(int w, int h, SampleType type)
{
    Image img;
    img.width = w;
    img.height = h;
    img.sampleType = type;
    // Four floats per pixel; the size_t cast makes the multiplication wide before w and h are
    // multiplied as ints.
    img.rgba.resize(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = img.At(x, y);
            // Red goes from 0 at the left edge to 1 at x = w - 1 (x = 36 when w is 37); w and h
            // must be above 1 or these divisions are by zero.
            p[0] = static_cast<float>(x) / (w - 1);
            p[1] = static_cast<float>(y) / (h - 1);
            // Blue cycles through 17 steps of 1/16; for example x = 2, y = 1 gives 17 % 17 = 0.
            p[2] = static_cast<float>((x * 7 + y * 3) % 17) / 16;
            // Alpha stays between 0.5 and 1 in five steps, so premultiplying never multiplies by
            // zero; (x + y) % 5 == 4 gives exactly 1.
            p[3] = 0.5f + 0.5f * static_cast<float>((x + y) % 5) / 4;
        }
    // Snapping to the 8-bit grid lets the ramp survive a PNG round trip unchanged; 0.1 becomes
    // round(25.5) / 255 = 26 / 255.
    if (type == SampleType::UInt8) // as the file holds it
        for (float& v : img.rgba)
            v = std::round(v * 255) / 255;
    return img;
}

std::unique_ptr<Effect> LoadEffect(HostApp host)
{
    EffectOptions options;
    options.host = host;
    std::string error;
    std::unique_ptr<Effect> effect = Effect::Load(options, error);
    // EXPECT rather than ASSERT, since an ASSERT cannot return a value; callers ASSERT_TRUE on the
    // pointer they get back.
    EXPECT_TRUE(effect) << error;
    return effect;
}

TEST_F(RenderLibrary, MemoryToMemoryEqualsWhatTheRendererWrites)
{
    // A float OpenEXR renders in float, premultiplied; an 8-bit PNG at 8
    // bits, straight. The library gets the same pixels in memory.
    struct Case {
        const char* name;
        const char* host;
        SampleType type;
        const char* file;
        std::vector<std::string> look;
    } cases[] = {
        {"float Prism", "ae", SampleType::Float, "ramp.exr", {"--preset", "Prism", "--set", "Amount=30"}},
        {"float Premiere glow", "premiere", SampleType::Float, "ramp.exr",
         {"--preset", "VHS", "--set", "Glow On=on", "--time", "0.75"}},
        {"8-bit wiggle, centre in percent", "ae", SampleType::UInt8, "ramp.png",
         {"--preset", "Glitch Hit", "--set", "Centre=30%,60%", "--time", "1.5"}},
        {"8-bit Premiere", "premiere", SampleType::UInt8, "ramp.png", {"--preset", "Anamorphic Lens"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image ramp = Ramp(37, 23, c.type);
        // OpenEXR stores premultiplied colour.
        ramp.premultiplied = c.type == SampleType::Float;
        std::string error;
        ASSERT_TRUE(tool::WriteImageAtomic(Path(c.file), ramp, error)) << error;
        const bool eight = c.type == SampleType::UInt8;
        const std::string outName = eight ? "out.png" : "out.exr";
        // The command line is --host, then the look's options in order, then the input and output
        // paths.
        const test::Result r = Run(Args(Args({"--host", c.host}, c.look), {Path(c.file), Path(outName)}));
        ASSERT_EQ(r.code, 0) << r.err;
        Image written;
        ASSERT_TRUE(tool::ReadImage(Path(outName), written, error)) << error;

        Image input;
        // The library is fed the file as read back from disk, not the in-memory ramp, so both
        // paths start from the same pixels.
        ASSERT_TRUE(tool::ReadImage(Path(c.file), input, error)) << error;
        std::unique_ptr<Effect> effect = LoadEffect(std::string(c.host) == "ae" ? HostApp::AfterEffects
                                                                                 : HostApp::Premiere);
        ASSERT_TRUE(effect);
        Look look;
        FrameSettings settings;
        // Depth follows the file type: 8 for PNG and 32 for OpenEXR, as the renderer uses for
        // these files.
        settings.depth = eight ? 8 : 32;
        // The look options are walked in pairs; any option other than --preset and --time is a
        // --set whose value is split at the first '=', so "Centre=30%,60%" becomes control
        // "Centre" with value "30%,60%".
        for (size_t i = 0; i + 1 < c.look.size(); i += 2) {
            const std::string& option = c.look[i];
            const std::string& value = c.look[i + 1];
            if (option == "--preset") {
                look.preset = value;
            } else if (option == "--time") {
                // "1.5" becomes Seconds(1.5); without --time the settings keep their default time.
                settings.time = Seconds(std::stod(value));
            } else {
                const size_t eq = value.find('=');
                look.controls.emplace_back(value.substr(0, eq), value.substr(eq + 1));
            }
        }
        std::unique_ptr<Renderer> renderer = effect->NewRenderer(look, error);
        ASSERT_TRUE(renderer) << error;
        // Stride 0 is passed for the dense rows of the decoded image; the flag carries whether the
        // file held premultiplied colour.
        const Frame in{input.rgba.data(), input.width, input.height, 0, PixelType::Float32, input.premultiplied};
        ASSERT_EQ(written.width, input.width);
        ASSERT_EQ(written.height, input.height);
        size_t differ = 0;
        if (eight) {
            // A PNG holds straight 8-bit values.
            std::vector<unsigned char> out(input.rgba.size());
            const Frame to{out.data(), input.width, input.height, 0, PixelType::UInt8, false};
            ASSERT_TRUE(renderer->Render(in, nullptr, settings, to, error)) << error;
            for (size_t i = 0; i < out.size(); ++i)
                differ += out[i] != std::lround(written.rgba[i] * 255);
        } else {
            // OpenEXR stores premultiplied colour.
            std::vector<float> out(input.rgba.size());
            const Frame to{out.data(), input.width, input.height, 0, PixelType::Float32, true};
            ASSERT_TRUE(renderer->Render(in, nullptr, settings, to, error)) << error;
            for (size_t i = 0; i < out.size(); ++i)
                differ += std::memcmp(&out[i], &written.rgba[i], sizeof(float)) != 0;
        }
        // Mismatches are counted rather than stopping at the first one, so the failure shows how
        // many of the values differ.
        EXPECT_EQ(differ, 0u) << "of " << input.rgba.size() << " values";
    }
}

// Every pair of a channel value and an alpha, each channel a different one;
// or every channel value, opaque.
Image EveryByte(bool opaque = false)
{
    Image img;
    img.width = img.height = 256;
    img.sampleType = SampleType::UInt8;
    img.rgba.resize(256 * 256 * 4);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            float* p = img.At(x, y);
            // Red is x and green is 255 - x, so the two channels never share a value at a pixel,
            // and each row (one alpha) pairs every byte with that alpha.
            p[0] = x / 255.0f;
            p[1] = (255 - x) / 255.0f;
            // Blue shifts with the row so it is decorrelated from red; x = 3, y = 10 gives 31.
            p[2] = ((x * 7 + y) % 256) / 255.0f;
            p[3] = opaque ? 1.0f : y / 255.0f;
        }
    return img;
}

// 8 and 16 bits give what float gives, rounded to nearest, in both hosts'
// formats, straight or premultiplied; the 8-bit frames take every byte.
TEST_F(RenderLibrary, EveryPixelTypeAndStrideGivesTheSameFrame)
{
    for (HostApp host : {HostApp::AfterEffects, HostApp::Premiere})
        for (bool premultiplied : {false, true}) {
            SCOPED_TRACE(std::string(host == HostApp::AfterEffects ? "After Effects" : "Premiere Pro") +
                         (premultiplied ? ", premultiplied" : ", straight"));
            std::unique_ptr<Effect> effect = LoadEffect(host);
            ASSERT_TRUE(effect);
            std::string error;
            Look look;
            look.preset = "Prism";
            // Edges repeated: an opaque frame stays opaque.
            look.controls = {{"Amount", "25"}, {"Repeat Edges", "on"}};
            std::unique_ptr<Renderer> renderer = effect->NewRenderer(look, error);
            ASSERT_TRUE(renderer) << error;
            FrameSettings settings;
            // Every frame here is rendered at depth 8, including the float reference.
            settings.depth = 8;

            for (const Image& ramp : {Ramp(29, 17, SampleType::UInt8), EveryByte(), EveryByte(true)}) {
                // The reference: dense float.
                std::vector<float> reference(ramp.rgba.size());
                // The Frame is built from a const image, so const is cast away to fit Frame's
                // pointer.
                Frame in{const_cast<float*>(ramp.rgba.data()), ramp.width, ramp.height, 0, PixelType::Float32,
                         premultiplied};
                ASSERT_TRUE(renderer->Render(in, nullptr, settings,
                                             {reference.data(), ramp.width, ramp.height, 0, PixelType::Float32,
                                              premultiplied},
                                             error))
                    << error;

                // 8 and 16 bits in rows with padding, which must stay as it was.
                for (PixelType type : {PixelType::UInt8, PixelType::UInt16}) {
                    SCOPED_TRACE(type == PixelType::UInt8 ? "8-bit" : "16-bit");
                    const size_t sample = type == PixelType::UInt8 ? 1 : 2;
                    const size_t scale = type == PixelType::UInt8 ? 255 : 65535;
                    // Each row is the pixel samples plus 5 spare samples; a width of 29 gives 121
                    // bytes at 8 bits and 242 at 16 bits.
                    const size_t rowBytes = (static_cast<size_t>(ramp.width) * 4 + 5) * sample;
                    // Different fill bytes in the source and the destination make any write into
                    // the padding, or any copy of it, visible.
                    std::vector<unsigned char> src(rowBytes * ramp.height, 0xAB), dst(rowBytes * ramp.height, 0xCD);
                    for (int y = 0; y < ramp.height; ++y)
                        for (int i = 0; i < ramp.width * 4; ++i) {
                            const auto v = static_cast<std::uint32_t>(
                                std::lround(ramp.rgba[size_t(y) * ramp.width * 4 + i] * scale));
                            if (sample == 1)
                                src[rowBytes * y + i] = static_cast<unsigned char>(v);
                            else
                                reinterpret_cast<std::uint16_t*>(&src[rowBytes * y])[i] = static_cast<std::uint16_t>(v);
                        }
                    const Frame from{src.data(), ramp.width, ramp.height, rowBytes, type, premultiplied};
                    const Frame to{dst.data(), ramp.width, ramp.height, rowBytes, type, premultiplied};
                    ASSERT_TRUE(renderer->Render(from, nullptr, settings, to, error)) << error;
                    for (int y = 0; y < ramp.height; ++y) {
                        // Padding starts after width * 4 samples and must still hold the
                        // destination's fill byte.
                        for (size_t b = static_cast<size_t>(ramp.width) * 4 * sample; b < rowBytes; ++b)
                            ASSERT_EQ(dst[rowBytes * y + b], 0xCD) << "padding byte " << b << " of row " << y;
                        for (int i = 0; i < ramp.width * 4; ++i) {
                            // Both sample sizes are read as double, so one ASSERT_EQ serves 8 and
                            // 16 bits.
                            const double got = sample == 1
                                                   ? dst[rowBytes * y + i]
                                                   : reinterpret_cast<const std::uint16_t*>(&dst[rowBytes * y])[i];
                            const double want =
                                std::round(std::clamp(reference[size_t(y) * ramp.width * 4 + i], 0.0f, 1.0f) * scale);
                            ASSERT_EQ(got, want) << "value " << i << " of row " << y << " of " << ramp.width << "x"
                                                 << ramp.height;
                        }
                    }
                }
            }
        }
}

TEST_F(RenderLibrary, RefusesWhatItCannotRender)
{
    std::unique_ptr<Effect> effect = LoadEffect(HostApp::Premiere);
    ASSERT_TRUE(effect);
    std::string error;
    int code = 0;
    CheckedLook checked;
    // Each bad look pairs a fragment of the expected error text with its code: 2 for an unknown
    // preset or a bad control, 1 for a file that cannot be read.
    struct {
        Look look;
        const char* says;
        int code;
    } looks[] = {
        {{{}, "Nope", {}}, "no preset 'Nope'", 2},
        {{{}, "", {{"Amout", "3"}}}, "did you mean 'Amount'", 2},
        {{{}, "", {{"Amount", "lots"}}}, "Amount", 2},
        {{{Path("missing.json")}, "", {}}, "cannot read", 1},
    };
    for (const auto& l : looks) {
        SCOPED_TRACE(l.says);
        // CheckLook is expected to return false, fill error and set code.
        EXPECT_FALSE(effect->CheckLook(l.look, checked, error, &code));
        EXPECT_NE(error.find(l.says), std::string::npos) << error;
        EXPECT_EQ(code, l.code);
        // NewRenderer must refuse the same look as well.
        EXPECT_FALSE(effect->NewRenderer(l.look, error));
    }
    // After four failed checks, nothing is left in checked.
    EXPECT_TRUE(checked.empty());

    // An empty look is accepted and used for every frame refusal below.
    std::unique_ptr<Renderer> renderer = effect->NewRenderer(Look{}, error);
    ASSERT_TRUE(renderer) << error;
    // Input and output both hold 8x6 RGBA floats; each case below breaks one thing about the
    // output or the settings.
    std::vector<float> in(8 * 6 * 4, 0.5f), out(8 * 6 * 4);
    const Frame input{in.data(), 8, 6, 0, PixelType::Float32, false};
    struct {
        const char* name;
        Frame output;
        // In the braced settings, the second value is the depth and the third the resolution
        // divisor; at 2, an 8x6 input needs a 4x3 output. Stride 16 is refused because 8 float
        // RGBA pixels need 128 bytes.
        FrameSettings settings;
        const char* says;
    } frames[] = {
        {"smaller output", {out.data(), 7, 6, 0, PixelType::Float32, false}, {}, "must be 8x6"},
        {"no pixels", {nullptr, 8, 6, 0, PixelType::Float32, false}, {}, "has no pixels"},
        {"rows too short", {out.data(), 8, 6, 16, PixelType::Float32, false}, {}, "cannot hold 8 pixels"},
        {"16 bits on Premiere's CPU", {out.data(), 8, 6, 0, PixelType::Float32, false}, {{}, 16, 1, {}},
         "8 or 32 bits"},
        {"24 bits", {out.data(), 8, 6, 0, PixelType::Float32, false}, {{}, 24, 1, {}}, "not 24"},
        {"half resolution, full-size output", {out.data(), 8, 6, 0, PixelType::Float32, false}, {{}, 32, 2, {}},
         "must be 4x3"},
    };
    for (const auto& f : frames) {
        SCOPED_TRACE(f.name);
        // Render must fail for each case, and its error must contain the expected fragment.
        EXPECT_FALSE(renderer->Render(input, nullptr, f.settings, f.output, error));
        EXPECT_NE(error.find(f.says), std::string::npos) << error;
    }
}

} // namespace
} // namespace prismatte::render
