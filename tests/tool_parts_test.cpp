// prismatte-render keeps every part of a multi-part OpenEXR file: the parts
// it does not render travel as they are stored, chunk for chunk.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <ImfChannelList.h>
#include <ImfDeepFrameBuffer.h>
#include <ImfDeepScanLineInputPart.h>
#include <ImfDeepScanLineOutputPart.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputPart.h>
#include <ImfMultiPartInputFile.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfTiledInputPart.h>
#include <ImfTiledOutputPart.h>
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include "tool_files.h"
#include "tools/sequence/frame_check.h"
#include "tools/io/image_io.h"
#include "tools/io/parts.h"

namespace toolfiles {
namespace {

TEST_F(Files, AMultiPartFileKeepsEveryPartAndRendersItsBeauty)
{
    // The beauty alone, as a single-part file: what the rendered part must be.
    const multipart::ThreeParts first = multipart::MakeThreeParts(false);
    // Copies the beauty's spec and drops its part name, so the reference file is the beauty
    // written as a plain single image.
    ImageSpec single = first.specs[0];
    single.erase_attribute("oiio:subimagename");
    Write("beauty.exr", single, first.pixels[0]);
    const std::vector<std::string> look = {"--preset", "Prism", "--set", "Amount=12"};
    // Arguments are built as the look, then any extra flags, then input and output last. EXPECT
    // rather than ASSERT keeps the test going after a failed render, so the comparisons that
    // follow report what went wrong.
    auto render = [&](const std::string& in, const std::string& out, std::vector<std::string> more = {}) {
        std::vector<std::string> args = look;
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(in);
        args.push_back(out);
        Result r = Run(args);
        EXPECT_EQ(r.code, 0) << in << ": " << r.err;
    };
    render("beauty.exr", "single.exr");
    // The rendered samples of the single-part beauty are the reference that the rendered part of
    // every multi-part output below must equal.
    const std::vector<unsigned char> expected = ReadParts("single.exr").at(0).samples;
    // If the look left the pixels as they were, a rendered part and a copied part would look the
    // same and the comparisons below would prove nothing.
    ASSERT_NE(expected, ReadParts("beauty.exr").at(0).samples); // the look moved something

    // Beauty first, and beauty after a depth part: the first part with R, G
    // and B renders either way, and the output is the input part for part.
    WriteParts("beauty-first.exr", first.specs, first.pixels);
    // With true the beauty does not come first; the cases table expects it rendered at index 1.
    const multipart::ThreeParts after = multipart::MakeThreeParts(true);
    WriteParts("depth-first.exr", after.specs, after.pixels);
    // Each input is paired with the index of the one part that must be rendered; every other index
    // must come back unchanged.
    const struct {
        const char* in;
        size_t rendered;
    } cases[] = {{"beauty-first.exr", 0}, {"depth-first.exr", 1}};
    for (const auto& c : cases) {
        const std::string out = std::string("out-") + c.in;
        render(c.in, out);
        // Both files are read back the same way, so parts are compared by index in file order.
        const std::vector<Part> in = ReadParts(c.in), got = ReadParts(out);
        // Stops this case before indexing got[0..2] if the output lost or gained parts.
        ASSERT_EQ(got.size(), 3u) << c.in;
        for (size_t i = 0; i < 3; ++i) {
            const ImageSpec &a = in[i].spec, &b = got[i].spec;
            const std::string where = std::string(c.in) + " part " + std::to_string(i);
            EXPECT_EQ(b.get_string_attribute("oiio:subimagename"), a.get_string_attribute("oiio:subimagename"))
                << where;
            EXPECT_EQ(b.channelnames, a.channelnames) << where;
            for (int ch = 0; ch < a.nchannels; ++ch)
                EXPECT_EQ(b.channelformat(ch), a.channelformat(ch)) << where << " channel " << ch;
            // The data window and display window go into one vector each, so a mismatch prints all
            // eight numbers at once.
            EXPECT_EQ(std::vector<int>({b.x, b.y, b.width, b.height, b.full_x, b.full_y, b.full_width, b.full_height}),
                      std::vector<int>({a.x, a.y, a.width, a.height, a.full_x, a.full_y, a.full_width, a.full_height}))
                << where;
            // Every attribute as it was; the rendered part also says who made it.
            auto before = Attributes(a), now = Attributes(b);
            // For the rendered part only, Software must name the tool and version. Both Software
            // and Exif:ImageHistory are erased from the output's map before the comparison below,
            // so only these two attributes may differ. Indexing with [] inserts an empty entry
            // when Software is absent, and the erase removes that entry too.
            if (i == c.rendered) {
                EXPECT_EQ(now["Software"], "prismatte-render 1.3.0") << where;
                now.erase("Software");
                now.erase("Exif:ImageHistory");
                EXPECT_EQ(got[i].samples, expected) << where;
            } else {
                EXPECT_EQ(got[i].samples, in[i].samples) << where; // bit for bit
            }
            // Every part, rendered or not, must end up with the same attribute map.
            EXPECT_EQ(now, before) << where;
        }
    }

    // Rendered over itself, the file still gives its other parts.
    std::system(("cp " + prismatte::test::Quote(Path("beauty-first.exr")) + " " + prismatte::test::Quote(Path("in-place.exr"))).c_str());
    // Input and output are the same path, so the renderer must take what it needs from the other
    // parts before it replaces the file.
    render("in-place.exr", "in-place.exr");
    const std::vector<Part> inPlace = ReadParts("in-place.exr"), original = ReadParts("beauty-first.exr");
    ASSERT_EQ(inPlace.size(), 3u);
    // Part 0 is the beauty in this layout; parts 1 and 2 must still match the untouched original.
    EXPECT_EQ(inPlace[0].samples, expected);
    EXPECT_EQ(inPlace[1].samples, original[1].samples);
    EXPECT_EQ(inPlace[2].samples, original[2].samples);

    // --drop-parts writes the rendered part alone, into any format.
    render("depth-first.exr", "dropped.exr", {"--drop-parts"});
    // Even from the depth-first layout, where the beauty is part 1, --drop-parts leaves a single
    // part holding the rendered samples.
    const std::vector<Part> dropped = ReadParts("dropped.exr");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].samples, expected);
    // A PNG can hold only one image, so --drop-parts is what lets a multi-part input go to it.
    render("depth-first.exr", "dropped.png", {"--drop-parts"});
    EXPECT_EQ(ReadParts("dropped.png").size(), 1u);
}

// Every part's chunks as stored in a file: compressed, never decoded.
std::vector<std::vector<std::string>> RawChunks(const std::string& path)
{
    std::vector<std::vector<std::string>> parts;
    // Opened with OpenEXR itself rather than the image library, because only the raw-data calls
    // return the bytes as compressed on disk.
    Imf::MultiPartInputFile file(path.c_str());
    for (int p = 0; p < file.parts(); ++p) {
        const Imf::Header& h = file.header(p);
        std::vector<std::string> chunks;
        // Three branches by part type: tiled, deep scanline, and everything else read as a flat
        // scanline part.
        if (h.type() == Imf::TILEDIMAGE) {
            Imf::TiledInputPart part(file, p);
            // Every level pair is visited, and isValidLevel skips the pairs that are not stored;
            // for MIP levels only lx equal to ly is valid.
            for (int ly = 0; ly < part.numYLevels(); ++ly)
                for (int lx = 0; lx < part.numXLevels(); ++lx) {
                    if (!part.isValidLevel(lx, ly))
                        continue;
                    for (int ty = 0; ty < part.numYTiles(ly); ++ty)
                        for (int tx = 0; tx < part.numXTiles(lx); ++tx) {
                            // rawTileData takes the tile and level coordinates by reference and
                            // may rewrite them, so copies keep the loop counters intact. The
                            // returned pointer is copied into a string at once.
                            int dx = tx, dy = ty, x = lx, y = ly, size = 0;
                            const char* data = nullptr;
                            part.rawTileData(dx, dy, x, y, data, size);
                            chunks.emplace_back(data, static_cast<size_t>(size));
                        }
                }
        } else if (h.type() == Imf::DEEPSCANLINE) {
            Imf::DeepScanLineInputPart part(file, p);
            // The first call, with a null buffer, only reports the chunk's size; the second call
            // fills a string of exactly that size.
            for (int y = h.dataWindow().min.y; y <= h.dataWindow().max.y; ++y) {
                uint64_t size = 0;
                part.rawPixelData(y, nullptr, size);
                std::string data(size, '\0');
                part.rawPixelData(y, data.data(), size);
                chunks.push_back(std::move(data));
            }
        } else {
            // Each scanline names the chunk that holds it.
            Imf::InputPart part(file, p);
            // With a compression that packs several lines into one chunk, consecutive lines return
            // the same chunk, so it is stored repeatedly. Both files are read alike, so the
            // comparison still holds.
            for (int y = h.dataWindow().min.y; y <= h.dataWindow().max.y; ++y) {
                const char* data = nullptr;
                int size = 0;
                part.rawPixelData(y, data, size);
                chunks.emplace_back(data, static_cast<size_t>(size));
            }
        }
        // One list of chunks per part, in the file's part order, so callers index by part number.
        parts.push_back(std::move(chunks));
    }
    return parts;
}

TEST_F(Files, AMultiPartFileKeepsItsOtherPartsAsStoredWhateverTheirCompression)
{
    // A lossy part (DWAA, which changes most pixels when encoded again) and
    // a lossless one beside the beauty.
    multipart::ThreeParts t = multipart::MakeThreeParts(false);
    ImageSpec& lossy = t.specs[2];
    // DWAA at level 45, given as the image library's compression name and level.
    lossy.attribute("compression", "dwaa:45");
    lossy.x = lossy.y = 0; // DWAA leaves a part as small as the diffuse's alone
    // Width and height are set to the display window, so with the origin at zero the data window
    // covers the whole frame.
    lossy.width = lossy.full_width;
    lossy.height = lossy.full_height;
    // Three interleaved floats per pixel for the new window; every value is overwritten by the
    // loop below.
    t.pixels[2].resize(lossy.image_pixels() * 3);
    // A gradient under grain, as a plate has: DWAA finds it a new way each time.
    uint32_t noise = 12345;
    for (int y = 0; y < lossy.height; ++y)
        for (int x = 0; x < lossy.width; ++x)
            for (int c = 0; c < 3; ++c) {
                // Linear congruential step; the arithmetic wraps modulo 2^32 in uint32_t.
                noise = noise * 1664525u + 1013904223u;
                // The top 24 bits over 2^24 lie in [0, 1); minus 0.5 gives [-0.5, 0.5). Scaled by
                // 0.2 below, the grain moves the pixel at x = y = c = 0 within 0.1 ± 0.1.
                const float grain = static_cast<float>(noise >> 8) / static_cast<float>(1 << 24) - 0.5f;
                t.pixels[2][(static_cast<size_t>(y) * lossy.width + x) * 3 + c] =
                    0.1f + 0.08f * x + 0.15f * y + 0.3f * c + 0.2f * grain;
            }
    WriteParts("three.exr", t.specs, t.pixels);
    // The first render keeps all parts. The second, with --drop-parts, gives the beauty alone as
    // the reference for part 0.
    ASSERT_EQ(Run({"--preset", "Prism", "three.exr", "out.exr"}).code, 0);
    ASSERT_EQ(Run({"--preset", "Prism", "--drop-parts", "three.exr", "alone.exr"}).code, 0);

    const auto in = RawChunks(Path("three.exr")), out = RawChunks(Path("out.exr"));
    ASSERT_EQ(out.size(), 3u);
    Imf::MultiPartInputFile before(Path("three.exr").c_str()), after(Path("out.exr").c_str());
    // Parts 1 and 2 must keep their compression and their exact chunk bytes. Had the lossy part
    // been decoded and encoded again, its DWAA chunks would differ.
    for (int p : {1, 2}) {
        EXPECT_EQ(after.header(p).compression(), before.header(p).compression()) << "part " << p;
        EXPECT_TRUE(out[static_cast<size_t>(p)] == in[static_cast<size_t>(p)]) << "part " << p << " was encoded again";
    }
    // Confirms the part really was stored with DWAA, so the test does cover a lossy part.
    EXPECT_EQ(after.header(2).compression(), Imf::DWAA_COMPRESSION);
    // The rendered part is the render of the beauty alone.
    EXPECT_EQ(ReadParts("out.exr").at(0).samples, ReadParts("alone.exr").at(0).samples);
    // Guards against a run where the beauty passed through unrendered and so matched the
    // drop-parts output trivially.
    EXPECT_NE(ReadParts("out.exr").at(0).samples, ReadParts("three.exr").at(0).samples);
}

// A renderer's file the image library cannot write: a scanline beauty, a
// tiled part with MIP levels and a deep part, made with OpenEXR itself.
void WriteMixedParts(const std::string& path)
{
    // At 48 by 32 with 16 by 16 tiles, level 0 has 3 by 2 tiles. Rounding down, the MIP chain is
    // 48x32, 24x16, 12x8, 6x4, 3x2 and 1x1, giving six levels.
    const int w = 48, h = 32;
    Imf::Header beauty(w, h), mip(w, h), deep(w, h);
    beauty.setName("beauty");
    beauty.setType(Imf::SCANLINEIMAGE);
    for (const char* c : {"R", "G", "B"})
        beauty.channels().insert(c, Imf::Channel(Imf::FLOAT));
    mip.setName("mask");
    mip.setType(Imf::TILEDIMAGE);
    mip.setTileDescription(Imf::TileDescription(16, 16, Imf::MIPMAP_LEVELS));
    mip.channels().insert("mask.Y", Imf::Channel(Imf::FLOAT));
    deep.setName("deep");
    deep.setType(Imf::DEEPSCANLINE);
    // ZIPS compresses each scanline into its own chunk.
    deep.compression() = Imf::ZIPS_COMPRESSION;
    deep.channels().insert("Z", Imf::Channel(Imf::FLOAT));
    const Imf::Header headers[] = {beauty, mip, deep};
    // The file is created with all three headers before any part's pixels are written.
    Imf::MultiPartOutputFile file(path.c_str(), headers, 3);

    std::vector<float> rgb(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = Sample(static_cast<int>(i / 3 % w), static_cast<int>(i / 3 / w), static_cast<int>(i % 3));
    Imf::FrameBuffer fb;
    for (int c = 0; c < 3; ++c)
        fb.insert(std::string(1, "RGB"[c]), Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(&rgb[static_cast<size_t>(c)]),
                                                       3 * sizeof(float), 3 * sizeof(float) * w));
    Imf::OutputPart beautyPart(file, 0);
    beautyPart.setFrameBuffer(fb);
    beautyPart.writePixels(h);

    Imf::TiledOutputPart mipPart(file, 1);
    // A frame buffer is built for each level because each level's size differs. Adding the level
    // number keeps levels apart, and writeTiles covers every tile of that level.
    for (int level = 0; level < mipPart.numLevels(); ++level) {
        const int lw = mipPart.levelWidth(level), lh = mipPart.levelHeight(level);
        std::vector<float> values(static_cast<size_t>(lw) * lh);
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<float>(i % 7) * 0.25f + static_cast<float>(level);
        Imf::FrameBuffer levelBuffer;
        levelBuffer.insert("mask.Y", Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(values.data()), sizeof(float),
                                             sizeof(float) * lw));
        mipPart.setFrameBuffer(levelBuffer);
        mipPart.writeTiles(0, mipPart.numXTiles(level) - 1, 0, mipPart.numYTiles(level) - 1, level);
    }

    // Zero, one or two samples a pixel.
    std::vector<unsigned int> counts(static_cast<size_t>(w) * h);
    // Room for two depths a pixel. at[i] points at pixel i's pair, and a pixel with one sample
    // reads only the first.
    std::vector<float> depths(static_cast<size_t>(w) * h * 2);
    std::vector<float*> at(counts.size());
    for (size_t i = 0; i < counts.size(); ++i) {
        // i % 3 gives counts 0, 1, 2, 0, …, so empty pixels occur alongside one- and two-sample
        // ones.
        counts[i] = static_cast<unsigned int>(i % 3);
        at[i] = &depths[i * 2];
        depths[i * 2] = static_cast<float>(i) * 0.5f;
        depths[i * 2 + 1] = static_cast<float>(i) * 0.5f + 1.0f;
    }
    Imf::DeepFrameBuffer dfb;
    dfb.insertSampleCountSlice(Imf::Slice(Imf::UINT, reinterpret_cast<char*>(counts.data()), sizeof(unsigned int),
                                          sizeof(unsigned int) * w));
    // The deep slice's base is the array of per-pixel pointers: x and y strides step through that
    // array, and the sample stride steps within each pixel's floats.
    dfb.insert("Z", Imf::DeepSlice(Imf::FLOAT, reinterpret_cast<char*>(at.data()), sizeof(float*),
                                   sizeof(float*) * w, sizeof(float)));
    Imf::DeepScanLineOutputPart deepPart(file, 2);
    deepPart.setFrameBuffer(dfb);
    deepPart.writePixels(h);
}

TEST_F(Files, AMultiPartFileKeepsDeepAndMipMappedPartsAsStored)
{
    WriteMixedParts(Path("mixed.exr"));
    // Only a scanline, a tiled MIP and a deep part are present, so the renderer must render the
    // scanline beauty and carry the other two.
    Result r = Run({"--preset", "Prism", "mixed.exr", "out.exr"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto in = RawChunks(Path("mixed.exr")), out = RawChunks(Path("out.exr"));
    ASSERT_EQ(out.size(), 3u);
    Imf::MultiPartInputFile after(Path("out.exr").c_str());
    // Part types, the MIP mode and part names must all survive, not only the chunk bytes.
    EXPECT_EQ(after.header(1).type(), Imf::TILEDIMAGE);
    EXPECT_EQ(after.header(1).tileDescription().mode, Imf::MIPMAP_LEVELS);
    EXPECT_EQ(after.header(2).type(), Imf::DEEPSCANLINE);
    for (size_t p : {1u, 2u}) {
        EXPECT_EQ(after.header(static_cast<int>(p)).name(), (p == 1 ? "mask" : "deep"));
        EXPECT_TRUE(out[p] == in[p]) << "part " << p << " changed";
    }
    // Level 0 alone has 6 tiles; more than 6 proves the coarser levels were read and compared too.
    // The file has 12 in all.
    EXPECT_GT(in[1].size(), 6u); // every level's tiles were compared
    // Read gives the first image only, the beauty, so a difference shows it was rendered.
    EXPECT_NE(Read("out.exr").pixels, Read("mixed.exr").pixels); // the beauty rendered
    // The whole file reads back, deep part and all.
    EXPECT_TRUE(prismatte::tool::OtherPartsComplete(Path("out.exr")));
}

TEST_F(Files, AMultiPartFileIsRefusedWhereItsPartsCannotBeKept)
{
    // Each case must exit with 2, give a one-line message naming the reason, list the three parts
    // and suggest --drop-parts, and leave no output file behind.
    const multipart::ThreeParts t = multipart::MakeThreeParts(false);
    WriteParts("three.exr", t.specs, t.pixels);
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"three.exr", "out.png"}, "out.png' holds one image; write OpenEXR (.exr) to keep them"},
        {{"--downsample", "2", "three.exr", "out.exr"}, "--downsample and --compare side change the size"},
        {{"--compare", "side", "three.exr", "out.exr"}, "--downsample and --compare side change the size"},
        {{"--dry-run", "three.exr", "out.tif"}, "holds one image"},
    };
    for (const auto& c : cases) {
        Result r = Run(c.args);
        EXPECT_EQ(r.code, 2) << c.args.back();
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(3 parts: beauty, depth, diffuse)"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("add --drop-parts to write the rendered part 'beauty' alone"), std::string::npos)
            << r.err;
        // One newline in total: the message is a single line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err; // one line
        // access returning non-zero means the refused output was never created.
        EXPECT_NE(access(Path(c.args.back()).c_str(), F_OK), 0) << c.args.back();
    }
    // --compare split keeps the frame, and so the parts.
    ASSERT_EQ(Run({"--compare", "split", "three.exr", "split.exr"}).code, 0);
    EXPECT_EQ(ReadParts("split.exr").size(), 3u);
}

TEST_F(Files, AMultiPartSequenceKeepsItsPartsAndAFrameMissingOneIsIncomplete)
{
    const multipart::ThreeParts t = multipart::MakeThreeParts(false);
    WriteParts("in.0001.exr", t.specs, t.pixels);
    WriteParts("in.0002.exr", t.specs, t.pixels);
    // Frames 1 to 2 through the printf-style pattern, one multi-part output per input.
    Result r = Run({"--frames", "1-2", "in.%04d.exr", "out.%04d.exr"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<Part> in = ReadParts("in.0001.exr");
    for (const char* name : {"out.0001.exr", "out.0002.exr"}) {
        const std::vector<Part> got = ReadParts(name);
        ASSERT_EQ(got.size(), 3u) << name;
        EXPECT_EQ(got[2].samples, in[2].samples) << name;
    }

    // The diffuse part's last chunk cut off: the beauty still reads, but the
    // frame is not whole, so --verify names it and --skip-existing renders
    // it again.
    const std::string cut = Path("out.0002.exr");
    struct stat st {};
    ASSERT_EQ(stat(cut.c_str(), &st), 0);
    // Removes the last 8 bytes of the file, which lie in the last part's final chunk.
    ASSERT_EQ(truncate(cut.c_str(), st.st_size - 8), 0);
    r = Run({"--verify", "--frames", "1-2", "out.%04d.exr"});
    // Exit code 1 and "1 of 2 frames" mean verify counted the cut frame as incomplete.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("1 of 2 frames"), std::string::npos) << r.err;
    // Skip-existing must not count the cut frame as done; the check below shows it was written
    // again.
    r = Run({"--skip-existing", "--frames", "1-2", "in.%04d.exr", "out.%04d.exr"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadParts("out.0002.exr").at(2).samples, in[2].samples);
    // With the frame rewritten, verify now passes both frames.
    EXPECT_EQ(Run({"--verify", "--frames", "1-2", "out.%04d.exr"}).code, 0);
}

TEST_F(Files, AMultiPartInputReplacedWhileRenderingLendsNoParts)
{
    const multipart::ThreeParts t = multipart::MakeThreeParts(false);
    WriteParts("three.exr", t.specs, t.pixels);
    prismatte::tool::Image image;
    std::string error;
    // The image keeps the input's part layout, three parts here, for the encoder to copy from.
    ASSERT_TRUE(prismatte::tool::ReadImage(Path("three.exr"), image, error)) << error;
    ASSERT_EQ(image.layout->parts.count, 3);

    // Another file takes the name: its parts would not belong to this frame.
    WriteParts("other.exr", t.specs, t.pixels);
    // rename puts a different file under the same name after the read, in one step.
    ASSERT_EQ(rename(Path("other.exr").c_str(), Path("three.exr").c_str()), 0);
    std::vector<unsigned char> bytes;
    // Encoding must fail rather than copy parts from the replacing file, and leave the output
    // bytes empty.
    EXPECT_FALSE(prismatte::tool::EncodeImage(Path("out.exr"), image, bytes, error));
    EXPECT_NE(error.find("changed while rendering"), std::string::npos) << error;
    EXPECT_TRUE(bytes.empty());
}

} // namespace
} // namespace toolfiles
