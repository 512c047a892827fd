// prismatte-render keeps the structure of the files it renders: round trips
// through real files, read back with OpenImageIO's own reader.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include "tool_files.h"
#include "tools/sequence/frame_check.h"
#include "tools/io/image_io.h"

namespace toolfiles {
namespace {

// ---------------------------------------------------------------------------

TEST_F(Files, OpenExrComesBackWithItsWindowsChannelsCompressionAndMetadata)
{
    const struct {
        const char* name;
        int x, y, w, h;             // data window
        int fx, fy, fw, fh;         // display window
        int tile;                   // 0: scanlines
        const char* compression;
    } cases[] = {
        {"inside.exr", 500, 400, 300, 200, 0, 0, 1920, 1080, 0, "piz"},
        {"overscan.exr", -16, -8, 232, 136, 0, 0, 200, 120, 32, "zip"},
        {"offset.exr", 110, 60, 40, 30, 100, 50, 64, 48, 0, "rle"},
    };
    for (const auto& c : cases) {
        ImageSpec spec(c.w, c.h, 5, TypeDesc::HALF);
        spec.x = c.x;
        spec.y = c.y;
        spec.full_x = c.fx;
        spec.full_y = c.fy;
        spec.full_width = c.fw;
        spec.full_height = c.fh;
        spec.tile_width = spec.tile_height = c.tile;
        spec.channelnames = {"R", "G", "B", "A", "Z"};
        spec.channelformats = {TypeDesc::HALF, TypeDesc::HALF, TypeDesc::HALF, TypeDesc::HALF, TypeDesc::FLOAT};
        spec.alpha_channel = 3;
        spec.z_channel = 4;
        spec.attribute("compression", c.compression);
        spec.attribute("PixelAspectRatio", 1.5f);
        const int fps[2] = {24000, 1001};
        spec.attribute("FramesPerSecond", OIIO::TypeRational, fps);
        const unsigned timecode[2] = {0x01020304, 0};
        spec.attribute("smpte:TimeCode", OIIO::TypeTimeCode, timecode);
        spec.attribute("Copyright", "the studio");
        spec.attribute("studio:shot", "sh010");
        spec.attribute("Exif:ImageHistory", "made by hand");
        Write(c.name, spec, Pattern(spec, -1));
        const std::string out = std::string("out-") + c.name;
        Result r = Run({"--set", "Amount=0", c.name, out});
        ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
        // The summary says what the file holds.
        const std::string holds = std::to_string(c.fw) + "x" + std::to_string(c.fh) +
                                  " half RGBA with float Z file, data window " + std::to_string(c.w) + "x" +
                                  std::to_string(c.h) + " at " + std::to_string(c.x) + "," + std::to_string(c.y) +
                                  ", rendered in ";
        EXPECT_NE(r.out.find(holds), std::string::npos) << r.out;

        const File in = Read(c.name), got = Read(out);
        const ImageSpec& s = got.spec;
        EXPECT_EQ(std::vector<int>({s.x, s.y, s.width, s.height, s.full_x, s.full_y, s.full_width, s.full_height}),
                  std::vector<int>({c.x, c.y, c.w, c.h, c.fx, c.fy, c.fw, c.fh}))
            << c.name;
        EXPECT_EQ(s.channelnames, in.spec.channelnames) << c.name;
        EXPECT_EQ(s.channelformats, in.spec.channelformats) << c.name;
        EXPECT_EQ(s.alpha_channel, 3) << c.name;
        EXPECT_EQ(s.tile_width, c.tile) << c.name;

        // Every attribute as it was, except the two that say who made it.
        auto before = Attributes(in.spec), after = Attributes(s);
        EXPECT_EQ(after["Software"], "prismatte-render 1.3.0") << c.name;
        EXPECT_EQ(after["Exif:ImageHistory"], "made by hand\nprismatte-render --set Amount=0 " + Path(c.name) +
                                                  " " + Path(out))
            << c.name;
        for (const char* ours : {"Software", "Exif:ImageHistory"}) {
            before.erase(ours);
            after.erase(ours);
        }
        EXPECT_EQ(after, before) << c.name;

        // At Amount 0 the picture is the input's, and Z is copied, bit for bit.
        ASSERT_EQ(got.pixels.size(), in.pixels.size()) << c.name;
        size_t differ = 0;
        for (size_t i = 0; i < in.pixels.size(); ++i)
            differ += got.pixels[i] != in.pixels[i];
        EXPECT_EQ(differ, 0u) << c.name;
    }
}

TEST_F(Files, TheFrameIsTheDisplayWindowAndItsPixelAspectTheDefault)
{
    // The same picture as a 30x20 data window in a 192x108 frame, and as a
    // whole frame that is transparent around it: the radial split centres on
    // the frame in both, so the pixels of the window agree.
    ImageSpec window(30, 20, 4, TypeDesc::FLOAT);
    window.x = 20;
    window.y = 70;
    window.full_width = 192;
    window.full_height = 108;
    window.alpha_channel = 3;
    const std::vector<float> px = Pattern(window, 3);
    Write("window.exr", window, px);
    ImageSpec whole(192, 108, 4, TypeDesc::FLOAT);
    whole.alpha_channel = 3;
    std::vector<float> wide(whole.image_pixels() * 4, 0.0f);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x)
            for (int c = 0; c < 4; ++c)
                wide[(static_cast<size_t>(y + 70) * 192 + x + 20) * 4 + c] = px[(static_cast<size_t>(y) * 30 + x) * 4 + c];
    Write("whole.exr", whole, wide);
    ImageSpec anamorphic = whole;
    anamorphic.attribute("PixelAspectRatio", 2.0f);
    Write("anamorphic.exr", anamorphic, wide);

    const std::vector<std::string> look = {"--set", "Amount=60", "--set", "Dispersion=0", "--set", "Distortion=40"};
    auto render = [&](const std::string& in, const std::string& out, std::vector<std::string> more = {}) {
        std::vector<std::string> args = look;
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(in);
        args.push_back(out);
        Result r = Run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        return Read(out);
    };
    const File fromWindow = render("window.exr", "a.exr"), fromWhole = render("whole.exr", "b.exr");
    double worst = 0, moved = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x)
            for (int c = 0; c < 4; ++c) {
                const float a = fromWindow.At(x, y)[c], b = fromWhole.At(x + 20, y + 70)[c];
                worst = std::max(worst, std::fabs(static_cast<double>(a) - b));
                moved = std::max(moved, std::fabs(static_cast<double>(a) - px[(static_cast<size_t>(y) * 30 + x) * 4 + c]));
            }
    EXPECT_EQ(worst, 0.0);
    EXPECT_GT(moved, 0.05); // the look did move the channels

    // The file's pixel aspect ratio is what --par would have said, and it
    // is written back; --par overrides it.
    const File stated = render("anamorphic.exr", "c.exr"), given = render("whole.exr", "d.exr", {"--par", "2"}),
               square = render("anamorphic.exr", "e.exr", {"--par", "1"});
    EXPECT_EQ(stated.pixels, given.pixels);
    EXPECT_NE(stated.pixels, square.pixels);
    EXPECT_EQ(stated.spec.get_float_attribute("PixelAspectRatio"), 2.0f);
    EXPECT_EQ(given.spec.get_float_attribute("PixelAspectRatio"), 2.0f);
    EXPECT_EQ(square.spec.get_float_attribute("PixelAspectRatio"), 1.0f);
}

TEST_F(Files, TheOutputHasTheInputsChannelsUnlessAlphaSaysOtherwise)
{
    auto make = [&](const char* name, std::vector<std::string> channels, int alpha) {
        ImageSpec spec(48, 32, static_cast<int>(channels.size()), TypeDesc::UINT8);
        if (std::string(name).find(".exr") != std::string::npos)
            spec.set_format(TypeDesc::HALF);
        spec.channelnames = channels;
        spec.alpha_channel = alpha;
        Write(name, spec, Pattern(spec, alpha));
    };
    make("rgb.png", {"R", "G", "B"}, -1);
    make("rgba.png", {"R", "G", "B", "A"}, 3);
    make("grey.png", {"Y"}, -1);
    make("rgbz.exr", {"R", "G", "B", "Z"}, -1);

    // The Prism look pulls transparent border into the frame (no Repeat Edges).
    const std::vector<std::string> prism = {"--preset", "Prism", "--set", "Amount=40"};
    const struct {
        const char* in;
        const char* alpha; // --alpha, or "" for none
        std::vector<std::string> channels;
    } cases[] = {
        {"rgb.png", "", {"R", "G", "B"}},       {"rgb.png", "add", {"R", "G", "B", "A"}},
        {"rgba.png", "", {"R", "G", "B", "A"}}, {"rgba.png", "drop", {"R", "G", "B"}},
        {"grey.png", "", {"R", "G", "B"}},      {"rgbz.exr", "", {"R", "G", "B", "Z"}},
        {"rgbz.exr", "add", {"R", "G", "B", "A", "Z"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string in = c.in, out = "out" + std::to_string(n++) + in.substr(in.find('.'));
        std::vector<std::string> args = prism;
        if (*c.alpha) {
            args.push_back("--alpha");
            args.push_back(c.alpha);
        }
        args.push_back(in);
        args.push_back(out);
        Result r = Run(args);
        ASSERT_EQ(r.code, 0) << c.in << " " << c.alpha << ": " << r.err;
        const File got = Read(out);
        EXPECT_EQ(got.spec.channelnames, c.channels) << c.in << " " << c.alpha;
    }

    // Without alpha, the fringe's transparency is composited over black: the
    // RGB render is the premultiplied colour of the RGBA one (which is how
    // OpenImageIO's reader hands a PNG's colour over).
    const File rgb = Read("out0.png"), rgba = Read("out1.png");
    double worst = 0;
    int transparent = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 48; ++x) {
            const float a = rgba.At(x, y)[3];
            transparent += a < 1;
            for (int k = 0; k < 3; ++k)
                worst = std::max(worst, std::fabs(static_cast<double>(rgb.At(x, y)[k]) - rgba.At(x, y)[k]));
        }
    EXPECT_GT(transparent, 0);
    EXPECT_LE(worst, 1.01 / 255);

    // Z is a pass, never alpha: at Amount 0 colour and Z come back as they were.
    ASSERT_EQ(Run({"--set", "Amount=0", "rgbz.exr", "z.exr"}).code, 0);
    EXPECT_EQ(Read("z.exr").pixels, Read("rgbz.exr").pixels);
}

TEST_F(Files, OtherFormatsKeepWhatTheirFilesCarry)
{
    ImageSpec tiff(40, 30, 3, TypeDesc::UINT16);
    tiff.attribute("compression", "lzw");
    tiff.attribute("XResolution", 300.0f);
    tiff.attribute("YResolution", 300.0f);
    tiff.attribute("ResolutionUnit", "in");
    tiff.attribute("Artist", "someone");
    const std::vector<unsigned char> icc(200, 7);
    tiff.attribute("ICCProfile", TypeDesc(TypeDesc::UINT8, static_cast<int>(icc.size())), icc.data());
    Write("in.tif", tiff, Pattern(tiff));
    ASSERT_EQ(Run({"--preset", "VHS", "in.tif", "out.tif"}).code, 0);
    const ImageSpec back = Read("out.tif").spec;
    EXPECT_EQ(back.format, TypeDesc::UINT16);
    EXPECT_EQ(back.nchannels, 3);
    for (const char* name : {"compression", "XResolution", "YResolution", "ResolutionUnit", "Artist", "ICCProfile"})
        EXPECT_EQ(Attributes(back)[name], Attributes(Read("in.tif").spec)[name]) << name;

    // Into another format what only OpenEXR understands stays behind; what
    // the picture is travels.
    ImageSpec exr(40, 30, 3, TypeDesc::HALF);
    exr.attribute("compression", "piz");
    exr.attribute("Artist", "someone");
    exr.attribute("openexr:lineOrder", "decreasingY");
    Write("in.exr", exr, Pattern(exr));
    ASSERT_EQ(Run({"in.exr", "out.png"}).code, 0);
    auto png = Attributes(Read("out.png").spec);
    EXPECT_EQ(png["Artist"], "someone");
    EXPECT_EQ(png.count("openexr:lineOrder"), 0u);
    EXPECT_NE(png["compression"], "piz");
}

TEST_F(Files, AMovieIsReadFrameByFrameAndNeverWritten)
{
    // An animated GIF is what OpenImageIO reads as a movie here; each of its
    // three frames has its own grey.
    ImageSpec spec(16, 8, 3, TypeDesc::UINT8);
    {
        auto out = OIIO::ImageOutput::create(Path("clip.gif"));
        ImageSpec specs[3] = {spec, spec, spec};
        ASSERT_TRUE(out && out->open(Path("clip.gif"), 3, specs));
        for (int f = 0; f < 3; ++f) {
            std::vector<unsigned char> px(16 * 8 * 3, static_cast<unsigned char>(40 + 80 * f));
            if (f > 0) {
                ASSERT_TRUE(out->open(Path("clip.gif"), spec, OIIO::ImageOutput::AppendSubimage));
            }
            ASSERT_TRUE(out->write_image(TypeDesc::UINT8, px.data()));
        }
        ASSERT_TRUE(out->close());
    }
    Result r = Run({"--set", "Amount=0", "--frames", "1-3", "clip.gif", "f.%d.png"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (int f = 0; f < 3; ++f)
        EXPECT_NEAR(Read("f." + std::to_string(f + 1) + ".png").At(5, 5)[0], (40 + 80 * f) / 255.0, 1e-6) << f;

    const struct {
        std::vector<std::string> args;
        int code;
        const char* says;
    } refused[] = {
        {{"clip.gif", "one.png"}, 2, "is a movie of 3 frames; render its frames with --frames"},
        {{"--frames", "2-4", "clip.gif", "g.%d.png"}, 1, "--frames 2-4 asks for frames outside it"},
        {{"f.1.png", "clip.mp4"}, 2, "movie files are not written; write frames"},
    };
    for (const auto& c : refused) {
        r = Run(c.args);
        EXPECT_EQ(r.code, c.code) << c.args.back();
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_NE(access(Path("one.png").c_str(), F_OK), 0);
    EXPECT_NE(access(Path("g.2.png").c_str(), F_OK), 0);
}

TEST_F(Files, ALowDepthRenderOfFloatValuesAboveOneWarnsOfClipping)
{
    ImageSpec spec(16, 8, 3, TypeDesc::HALF);
    std::vector<float> px = Pattern(spec);
    Write("in-range.exr", spec, px);
    px[7] = 3.5f;
    Write("bright.exr", spec, px);
    const struct {
        const char* in;
        const char* depth;
        bool warns;
    } cases[] = {
        {"bright.exr", "8", true}, {"bright.exr", "16", true}, {"bright.exr", "32", false},
        {"bright.exr", "", false}, {"in-range.exr", "8", false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        if (*c.depth)
            args = {"--depth", c.depth};
        args.push_back(c.in);
        args.push_back("out.exr");
        Result r = Run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err.find("clips them") != std::string::npos, c.warns) << c.in << " " << c.depth << ": " << r.err;
    }
}

// The chunk table of a single-part OpenEXR file of count chunks: where it
// starts and its entries, read by hand from the file's layout.
struct ChunkTable {
    size_t at = 0;
    std::vector<uint64_t> offsets;
};

ChunkTable TableOf(const std::string& bytes, size_t count)
{
    ChunkTable t;
    size_t pos = 8; // magic number and version
    while (pos < bytes.size() && bytes[pos] != 0) {
        pos = bytes.find('\0', pos) + 1; // attribute name
        pos = bytes.find('\0', pos) + 1; // its type
        uint32_t size = 0;
        for (int b = 3; b >= 0; --b)
            size = size << 8 | static_cast<unsigned char>(bytes.at(pos + b));
        pos += 4 + size;
    }
    t.at = pos + 1;
    for (size_t i = 0; i < count; ++i) {
        uint64_t v = 0;
        for (int b = 7; b >= 0; --b)
            v = v << 8 | static_cast<unsigned char>(bytes.at(t.at + i * 8 + b));
        t.offsets.push_back(v);
    }
    return t;
}

void SetEntry(std::string& bytes, const ChunkTable& t, size_t i, uint64_t v)
{
    for (int b = 0; b < 8; ++b)
        bytes[t.at + i * 8 + b] = static_cast<char>(v >> (8 * b) & 0xff);
}

// --skip-existing keeps a whole OpenEXR frame and renders again one whose
// chunks are not all there or do not all decode: cut short, a table entry
// lost or pointing elsewhere, the chunk stored last never written, bytes
// overwritten in a chunk before it. Scanline and tiled files alike.
TEST_F(Files, SkipExistingRendersAgainAnOpenExrFrameWithAChunkMissingOrBroken)
{
    const struct {
        const char* stem;
        int tile;     // 0: scanlines, 16 to a ZIP chunk
        size_t count; // chunks of the 64x48 frame
        size_t leader; // bytes before a chunk's data
    } layouts[] = {{"s", 0, 3, 8}, {"t", 16, 12, 20}};
    const struct {
        const char* what;
        void (*damage)(std::string& bytes, const ChunkTable& t, size_t leader);
    } damages[] = {
        {"whole", [](std::string&, const ChunkTable&, size_t) {}},
        {"cut short in its last chunk", [](std::string& b, const ChunkTable&, size_t) { b.resize(b.size() - 7); }},
        {"cut short halfway", [](std::string& b, const ChunkTable&, size_t) { b.resize(b.size() / 2); }},
        {"an entry past the end", [](std::string& b, const ChunkTable& t, size_t) { SetEntry(b, t, 1, b.size() + 4096); }},
        {"an entry never written", [](std::string& b, const ChunkTable& t, size_t) { SetEntry(b, t, t.offsets.size() - 1, 0); }},
        {"an entry copied from its neighbour",
         [](std::string& b, const ChunkTable& t, size_t) { SetEntry(b, t, 0, t.offsets[1]); }},
        {"a chunk claiming more bytes than it has", [](std::string& b, const ChunkTable& t, size_t leader) {
             b[t.offsets[0] + leader - 3] = static_cast<char>(b[t.offsets[0] + leader - 3] + 1); // + 256
         }},
        {"64 bytes overwritten in the middle of its first chunk", [](std::string& b, const ChunkTable& t, size_t leader) {
             const uint64_t first = *std::min_element(t.offsets.begin(), t.offsets.end());
             uint32_t size = 0;
             for (int i = 3; i >= 0; --i)
                 size = size << 8 | static_cast<unsigned char>(b.at(first + leader - 4 + i));
             ASSERT_GT(size, 128u);
             std::fill_n(b.begin() + static_cast<long>(first + leader + size / 2 - 32), 64, '\x55');
         }},
        {"its last chunk zeroed", [](std::string& b, const ChunkTable& t, size_t leader) {
             const uint64_t last = *std::max_element(t.offsets.begin(), t.offsets.end());
             uint32_t size = 0;
             for (int i = 3; i >= 0; --i)
                 size = size << 8 | static_cast<unsigned char>(b.at(last + leader - 4 + i));
             std::fill(b.begin() + static_cast<long>(last + leader), b.begin() + static_cast<long>(last + leader + size), '\0');
         }},
    };
    const std::string frames = "1-" + std::to_string(std::size(damages));
    for (const auto& l : layouts) {
        ImageSpec spec(64, 48, 4, TypeDesc::HALF);
        spec.tile_width = spec.tile_height = l.tile;
        spec.attribute("compression", "zip");
        Write(std::string(l.stem) + ".exr", spec, Pattern(spec, 3));
        const std::string out = std::string(l.stem) + ".%d.exr";
        auto name = [&](size_t f) { return std::string(l.stem) + "." + std::to_string(f) + ".exr"; };
        Result r = Run({"--set", "Amount=3", "--frames", frames, std::string(l.stem) + ".exr", out});
        ASSERT_EQ(r.code, 0) << r.err;

        const File good = Read(name(1));
        std::vector<ino_t> inodes;
        for (size_t f = 1; f <= std::size(damages); ++f) {
            std::string bytes = Slurp(Path(name(f)));
            const ChunkTable table = TableOf(bytes, l.count);
            ASSERT_EQ(table.offsets.front(), table.at + 8 * l.count) << l.stem << ": not the file layout expected";
            damages[f - 1].damage(bytes, table, l.leader);
            std::ofstream(Path(name(f)), std::ios::binary | std::ios::trunc) << bytes;
            EXPECT_EQ(prismatte::tool::FrameComplete(Path(name(f))), f == 1) << l.stem << ": " << damages[f - 1].what;
            struct stat st {};
            ASSERT_EQ(stat(Path(name(f)).c_str(), &st), 0);
            inodes.push_back(st.st_ino);
        }

        r = Run({"--skip-existing", "--set", "Amount=3", "--frames", frames, std::string(l.stem) + ".exr", out});
        ASSERT_EQ(r.code, 0) << r.err;
        for (size_t f = 1; f <= std::size(damages); ++f) {
            struct stat st {};
            ASSERT_EQ(stat(Path(name(f)).c_str(), &st), 0);
            EXPECT_EQ(st.st_ino == inodes[f - 1], f == 1) << l.stem << ": " << damages[f - 1].what;
            EXPECT_EQ(Read(name(f)).pixels, good.pixels) << l.stem << ": " << damages[f - 1].what;
        }
    }
}

// A frame another render left at a frame's name (another size, a
// downsample's windows, one channel) is not this render's: --skip-existing
// renders it again and --verify fails it, told the render's INPUT and
// options or not. The form a render is held to is the one it writes, for
// each shape an output takes: windows, extra channels, alpha dropped, a
// grey input widened, a side-by-side view, another format.
TEST_F(Files, AFrameOfAnotherRenderIsNeitherKeptNorPassed)
{
    ImageSpec rgba(48, 27, 4, TypeDesc::HALF);
    Write("rgba.exr", rgba, Pattern(rgba, 3));
    ImageSpec window = rgba;
    window.x = 5;
    window.y = 3;
    window.width = 31;
    window.height = 17;
    Write("window.exr", window, Pattern(window, 3));
    ImageSpec depth(32, 16, 5, TypeDesc::HALF);
    depth.channelnames = {"R", "G", "B", "A", "Z"};
    depth.channelformats = {TypeDesc::HALF, TypeDesc::HALF, TypeDesc::HALF, TypeDesc::HALF, TypeDesc::FLOAT};
    depth.alpha_channel = 3;
    depth.z_channel = 4;
    Write("depth.exr", depth, Pattern(depth, 3));
    ImageSpec grey(40, 20, 1, TypeDesc::UINT8);
    Write("grey.png", grey, Pattern(grey));
    ImageSpec stranger(16, 8, 1, TypeDesc::HALF);

    const struct {
        std::vector<std::string> options;
        const char* input;
        const char* output;
    } renders[] = {
        {{}, "rgba.exr", "a.%d.exr"},
        {{"--downsample", "2"}, "window.exr", "b.%d.exr"},
        {{}, "depth.exr", "c.%d.exr"},
        {{"--alpha", "drop"}, "rgba.exr", "d.%d.png"},
        {{"--compare", "side"}, "grey.png", "e.%d.png"},
        {{"--downsample", "3"}, "grey.png", "f.%d.tif"},
    };
    for (const auto& c : renders) {
        auto with = [&](std::vector<std::string> words) {
            words.insert(words.begin(), c.options.begin(), c.options.end());
            for (const char* w : {"--set", "Amount=3", "--frames", "1-2", c.input, c.output})
                words.push_back(w);
            return words;
        };
        const std::string second = std::string(c.output).replace(std::string(c.output).find("%d"), 2, "2");
        const std::string verifyOwn[] = {"--verify", "--frames", "1-2", c.output};
        Result r = Run(with({}));
        ASSERT_EQ(r.code, 0) << c.output << ": " << r.err;
        r = Run(with({"--verify"}));
        EXPECT_EQ(r.code, 0) << c.output << ": the expected form is not the one written: " << r.err;
        EXPECT_EQ(Run({std::begin(verifyOwn), std::end(verifyOwn)}).code, 0) << c.output;
        const File rendered = Read(second);

        Write(second, stranger, Pattern(stranger));
        EXPECT_TRUE(prismatte::tool::FrameComplete(Path(second))) << "the stranger is a whole file";
        for (const std::vector<std::string>& verify :
             {with({"--verify"}), std::vector<std::string>(std::begin(verifyOwn), std::end(verifyOwn))}) {
            r = Run(verify);
            EXPECT_EQ(r.code, 1) << c.output;
            EXPECT_NE(r.err.find("1 of 2 frames of"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("(2 is whole but not what this render writes, " +
                                 std::to_string(rendered.spec.width) + "x" + std::to_string(rendered.spec.height)),
                      std::string::npos)
                << c.output << ": " << r.err;
        }
        r = Run(with({"--skip-existing"}));
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("Wrote 1 frame"), std::string::npos) << c.output << ": " << r.out;
        const File again = Read(second);
        EXPECT_EQ(again.spec.nchannels, rendered.spec.nchannels) << c.output;
        EXPECT_EQ(again.pixels, rendered.pixels) << c.output;
        EXPECT_EQ(Run(with({"--verify"})).code, 0) << c.output;
    }
}

// The output's size is known before anything renders: a side-by-side view
// or a downsample that a format cannot hold is refused then, --dry-run
// included, and nothing is written.
TEST_F(Files, AnOutputTooLargeForItsFormatIsRefusedBeforeRendering)
{
    ImageSpec wide(8200, 2, 3, TypeDesc::UINT8);
    Write("wide.png", wide, Pattern(wide));
    ImageSpec small(200, 4, 3, TypeDesc::UINT8);
    Write("small.png", small, Pattern(small));
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--compare", "side", "wide.png", "side.webp"}, "16400\u00d72 is larger than webp can store (16383"},
        {{"--compare", "side", "small.png", "side.ico"}, "400\u00d74 is larger than ico can store (256"},
        {{"--compare", "side", "--frames", "1-3", "small.png", "side.%d.ico"}, "is larger than ico can store"},
    };
    for (const auto& c : cases)
        for (const bool dry : {true, false}) {
            std::vector<std::string> args = c.args;
            if (dry)
                args.insert(args.begin(), "--dry-run");
            Result r = Run(args);
            EXPECT_EQ(r.code, 1) << c.says;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "") << c.says;
        }
    // Within the limit it renders: the check is of the output, not the input.
    Result r = Run({"--compare", "side", "--downsample", "2", "wide.png", "side.webp"});
    EXPECT_EQ(r.code, 0) << r.err;
    struct stat st {};
    EXPECT_NE(stat(Path("side.ico").c_str(), &st), 0);
    EXPECT_NE(stat(Path("side.1.ico").c_str(), &st), 0);
}

TEST_F(Files, EveryFileNameReadsAndWritesAsItself)
{
    // OpenImageIO reads "?" in a name as the start of reader options; a file
    // may still be called that, alone or in a sequence, in any format.
    ImageSpec spec(8, 4, 4, TypeDesc::UINT8);
    Write("a?.png", spec, Pattern(spec, 3));
    for (const char* out : {"q?.%04d.png", "x?y=1&z.%04d.exr"}) {
        Result r = Run({"--set", "Amount=0", "--frames", "1-2", "a?.png", out});
        ASSERT_EQ(r.code, 0) << out << ": " << r.err;
        r = Run({"--verify", "--frames", "1-2", out});
        EXPECT_EQ(r.code, 0) << out << ": " << r.err;
        r = Run({"--set", "Amount=0", "--skip-existing", "--frames", "1-2", "a?.png", out});
        ASSERT_EQ(r.code, 0) << out << ": " << r.err;
        EXPECT_NE(r.out.find("kept 2 that were complete"), std::string::npos) << out << ": " << r.out;
    }
    EXPECT_NEAR(Read("q?.0002.png").At(5, 2)[1], Sample(5, 2, 1), 1e-6);
    // A single image, and an input of a multi-part file.
    Result r = Run({"--set", "Amount=0", "x?y=1&z.0001.exr", "b?.exr"});
    ASSERT_EQ(r.code, 0) << r.err;
    const multipart::ThreeParts t = multipart::MakeThreeParts(false);
    WriteParts("three?.exr", t.specs, t.pixels);
    r = Run({"three?.exr", "three-out?.exr"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadParts("three-out?.exr").size(), 3u);
}

TEST_F(Files, AMovieIsReadToItsLastFrameInOrder)
{
    // 48 frames, each a grey of its own, as a long-GOP H.264 stream with
    // B-frames (whose decoder holds its last frames back until drained) and
    // as intra-only ProRes; ffmpeg's own decode of each is the reference.
    const std::string grey = "color=black:s=32x16:r=24:d=2,format=yuv420p,geq=lum='16+4*N':cb=128:cr=128";
    const struct {
        const char* name;
        const char* codec;
    } movies[] = {{"long.mp4", "-c:v libx264 -g 48 -bf 2 -movflags +faststart"}, {"intra.mov", "-c:v prores_ks"}};
    for (const auto& m : movies) {
        const std::string movie = prismatte::test::Quote(Path(m.name));
        const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i " + prismatte::test::Quote(grey) +
                                 " " + m.codec + " " + movie + " && ffmpeg -nostdin -loglevel error -y -i " + movie +
                                 " " + prismatte::test::Quote(Path("ref.%04d.png"));
        Result r = prismatte::test::RunShell(make, dir);
        ASSERT_EQ(r.code, 0) << r.err;
        // Every frame, then every third from the second, two at a time.
        for (const char* frames : {"1-48", "2-48x3"}) {
            r = Run({"--set", "Amount=0", "--jobs", "2", "--frames", frames, m.name, "out.%04d.png"});
            ASSERT_EQ(r.code, 0) << m.name << " " << frames << ": " << r.err;
        }
        for (int f = 1; f <= 48; ++f) {
            char name[32];
            std::snprintf(name, sizeof name, "%04d.png", f);
            const File got = Read(std::string("out.") + name), want = Read(std::string("ref.") + name);
            ASSERT_EQ(got.pixels.size(), want.pixels.size()) << m.name << " frame " << f;
            EXPECT_NEAR(got.At(16, 8)[0], want.At(16, 8)[0], 2.0 / 255) << m.name << " frame " << f;
        }
    }
    // A movie that states more frames than it holds: --dry-run decodes the
    // frames as the render would, and says which one is not there.
    const std::string whole = Path("long.mp4");
    struct stat st {};
    ASSERT_EQ(stat(whole.c_str(), &st), 0);
    ASSERT_EQ(truncate(whole.c_str(), st.st_size * 2 / 3), 0);
    Result r = Run({"--dry-run", "--frames", "1-48", "long.mp4", "cut.%04d.png"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.err.find("cannot read frame"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("of '" + whole + "'"), std::string::npos) << r.err;
}

TEST_F(Files, RepeatEdgesRepeatsTheDataWindowsOwnEdge)
{
    // A flat grey plate whose data window lies inside its frame: split or
    // not, a flat plate stays flat when the samples beyond the window repeat
    // its edge; repeating the frame's (empty) edge gives coloured borders.
    ImageSpec spec(40, 20, 4, TypeDesc::FLOAT);
    spec.x = 10;
    spec.y = 6;
    spec.full_x = spec.full_y = 0;
    spec.full_width = 64;
    spec.full_height = 32;
    std::vector<float> px(spec.image_pixels() * 4, 0.5f);
    for (size_t p = 3; p < px.size(); p += 4)
        px[p] = 1;
    Write("plate.exr", spec, px);
    for (const char* out : {"out.exr", "out.png"}) {
        Result r = Run({"--set", "Repeat Edges=on", "--set", "Amount=12", "--set", "Mode=Linear", "--set", "Angle=90",
                        "plate.exr", out});
        ASSERT_EQ(r.code, 0) << r.err;
    }
    const File exr = Read("out.exr");
    EXPECT_EQ(exr.spec.x, 10);
    EXPECT_EQ(exr.spec.y, 6);
    ASSERT_EQ(exr.spec.width, 40);
    ASSERT_EQ(exr.spec.height, 20);
    float worst = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x)
            for (int c = 0; c < 4; ++c)
                worst = std::max(worst, std::abs(exr.At(x, y)[c] - (c == 3 ? 1.0f : 0.5f)));
    EXPECT_LT(worst, 1e-5f);
    // A format without windows gets the frame: nothing beyond the window.
    const File png = Read("out.png");
    ASSERT_EQ(png.spec.width, 64);
    EXPECT_EQ(png.At(9, 10)[3], 0.0f);
    EXPECT_EQ(png.At(50, 10)[3], 0.0f);
    EXPECT_EQ(png.At(10, 10)[3], 1.0f);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(png.At(10, 10)[c], 0.5, 1.0 / 255) << c;
}

TEST_F(Files, AnOpaquePlateThatLosesItsEdgeSaysToRepeatEdges)
{
    ImageSpec spec(24, 12, 3, TypeDesc::UINT8);
    Write("plate.png", spec, std::vector<float>(spec.image_pixels() * 3, 0.6f));
    // Split: the fringes reach past the frame and pull in transparency.
    Result r = Run({"--set", "Amount=4", "plate.png", "split.png"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("'" + Path("plate.png") + "' is opaque, but "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pixels at the frame's edge lost coverage"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--set \"Repeat Edges=on\""), std::string::npos) << r.err;
    // Once for a sequence, and not at all with Repeat Edges on or no split.
    r = Run({"--set", "Amount=4", "--frames", "1-3", "plate.png", "s.%d.png"});
    ASSERT_EQ(r.code, 0) << r.err;
    size_t first = r.err.find("lost coverage");
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("lost coverage", first + 1), std::string::npos) << r.err;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--set", "Amount=4", "--set", "Repeat Edges=on", "plate.png", "on.png"},
          std::vector<std::string>{"--set", "Amount=0", "plate.png", "zero.png"}}) {
        r = Run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err.find("lost coverage"), std::string::npos) << args.back() << ": " << r.err;
    }
}

} // namespace
} // namespace toolfiles
