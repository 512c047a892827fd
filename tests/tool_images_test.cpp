// Image files: reading every channel layout, writing whole or not at all,
// and replacing a file the way its owner would expect.
#include <cmath>
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <OpenImageIO/deepdata.h>
#include <OpenImageIO/imageio.h>

#include "tools/io/image_io.h"
#include "tools/io/staged_file.h"
#include "support/files.h"
#include "support/umask.h"

namespace prismatte::tool {
namespace {

class ImageFiles : public test::TempDirTest {
protected:
    ImageFiles() : TempDirTest("prismatte-io") {}
    std::vector<std::string> Files() const { return test::Entries(dir); }
    // 4 x 2, with a half-transparent and a fully transparent pixel.
    static Image Sample(SampleType type)
    {
        Image img;
        img.width = 4;
        img.height = 2;
        img.sampleType = type;
        img.rgba.resize(32);
        for (int i = 0; i < 8; ++i) {
            float* p = &img.rgba[i * 4];
            p[0] = i / 7.0f;
            p[1] = 1 - i / 7.0f;
            p[2] = 0.2f;
            p[3] = 1;
        }
        img.At(1, 0)[3] = 0.4f;
        img.At(2, 1)[3] = 0;
        return img;
    }
    // The writer reads the mask once per process, before its first write.
    test::ScopedUmask mask{022};
};

TEST_F(ImageFiles, StraightAlphaSurvivesPngAndTiffWithoutAssociation)
{
    const struct {
        const char* name;
        SampleType type;
        float tolerance;
    } cases[] = {
        {"a.png", SampleType::UInt8, 0.5f / 255},
        {"b.png", SampleType::UInt16, 0.5f / 65535},
        {"c.tif", SampleType::UInt16, 0.5f / 65535},
        {"d.tif", SampleType::Float, 0},
    };
    for (const auto& c : cases) {
        Image img = Sample(c.type);
        if (c.type == SampleType::UInt8) // exact 8-bit values
            for (float& v : img.rgba)
                v = std::round(v * 255) / 255;
        std::string path = dir + "/" + c.name, error;
        ASSERT_TRUE(WriteImageAtomic(path, img, error)) << error;
        Image back;
        ASSERT_TRUE(ReadImage(path, back, error)) << error;
        EXPECT_FALSE(back.premultiplied) << c.name;
        EXPECT_TRUE(back.hasAlpha) << c.name;
        EXPECT_EQ(back.sampleType, c.type) << c.name;
        ASSERT_EQ(back.rgba.size(), img.rgba.size());
        // The half-transparent pixel keeps its straight colour: nothing was
        // multiplied by alpha on the way in or out.
        for (size_t i = 0; i < img.rgba.size(); ++i) {
            if (img.rgba[i | 3] > 0) {
                EXPECT_NEAR(back.rgba[i], img.rgba[i], c.tolerance) << c.name << " value " << i;
            }
        }
    }
}

TEST_F(ImageFiles, ExrHoldsPremultipliedFloat)
{
    Image img = Sample(SampleType::Float);
    for (size_t p = 0; p < img.rgba.size(); p += 4)
        for (int c = 0; c < 3; ++c)
            img.rgba[p + c] *= img.rgba[p + 3];
    img.premultiplied = true;
    img.At(0, 0)[0] = 3.5f; // above 1 survives
    std::string path = dir + "/e.exr", error;
    EXPECT_TRUE(FileWantsPremultiplied(path));
    EXPECT_FALSE(FileWantsPremultiplied(dir + "/e.png"));
    ASSERT_TRUE(WriteImageAtomic(path, img, error)) << error;
    Image back;
    ASSERT_TRUE(ReadImage(path, back, error)) << error;
    EXPECT_TRUE(back.premultiplied);
    EXPECT_EQ(back.sampleType, SampleType::Float);
    EXPECT_EQ(back.rgba, img.rgba);

    // Straight colour is refused for a premultiplied format, not silently stored.
    img.premultiplied = false;
    EXPECT_FALSE(WriteImageAtomic(dir + "/f.exr", img, error));
}

TEST_F(ImageFiles, OpaqueImagesWithoutAlphaStayRgbUnlessTheResultIsNot)
{
    Image img = Sample(SampleType::UInt8);
    for (size_t p = 3; p < img.rgba.size(); p += 4)
        img.rgba[p] = 1;
    img.hasAlpha = false;
    std::string error;
    ASSERT_TRUE(WriteImageAtomic(dir + "/rgb.png", img, error)) << error;
    Image back;
    ASSERT_TRUE(ReadImage(dir + "/rgb.png", back, error));
    EXPECT_FALSE(back.hasAlpha);
    EXPECT_EQ(back.At(3, 1)[3], 1.0f);

    img.At(0, 0)[3] = 0.5f; // the effect made a transparent edge
    ASSERT_TRUE(WriteImageAtomic(dir + "/rgba.png", img, error)) << error;
    ASSERT_TRUE(ReadImage(dir + "/rgba.png", back, error));
    EXPECT_TRUE(back.hasAlpha);
    EXPECT_NEAR(back.At(0, 0)[3], 0.5f, 0.6f / 255);
}

TEST_F(ImageFiles, FailedWritesLeaveTheOldFileAndNoTemporary)
{
    std::string path = dir + "/keep.png", error;
    {
        std::ofstream(path) << "old";
    }
    Image bad = Sample(SampleType::Float);
    bad.premultiplied = true; // refused for PNG, after the checks
    EXPECT_FALSE(WriteImageAtomic(path, bad, error));
    std::ifstream in(path);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "old");
    EXPECT_EQ(Files(), std::vector<std::string>{"keep.png"});

    EXPECT_FALSE(WriteImageAtomic(dir + "/no/such/dir/x.png", Sample(SampleType::UInt8), error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_FALSE(CheckOutputFormat(dir + "/x.unknownext", error));
    EXPECT_NE(error.find("unknown image format"), std::string::npos) << error;
    EXPECT_FALSE(CheckWritable(dir, error));
    EXPECT_TRUE(CheckWritable(dir + "/new.exr", error)) << error;
    EXPECT_EQ(Files(), std::vector<std::string>{"keep.png"});

    // A successful write replaces it whole and leaves no temporary beside it.
    ASSERT_TRUE(WriteImageAtomic(path, Sample(SampleType::UInt8), error)) << error;
    EXPECT_EQ(Files(), std::vector<std::string>{"keep.png"});
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the mode a plain write gets under the fixture's mask";
}

TEST_F(ImageFiles, TemporariesGoWhenDroppedOrInterrupted)
{
    {
        TempFile t(dir + "/x.png");
        ASSERT_TRUE(t.ok()) << t.error();
        EXPECT_EQ(Files().size(), 1u);
    }
    EXPECT_TRUE(Files().empty());

    // Forked, so the child writes into this test's directory; it calls
    // nothing that another thread could hold a lock in.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            RemoveTemporariesOnInterrupt();
            TempFile t(dir + "/y.exr");
            if (!t.ok())
                _exit(3);
            raise(SIGTERM);
            _exit(4);
        },
        ::testing::KilledBySignal(SIGTERM), "");
    EXPECT_TRUE(Files().empty());
}

TEST_F(ImageFiles, UnreadableInputsSayWhy)
{
    std::string error;
    Image img;
    EXPECT_FALSE(ReadImage(dir + "/missing.png", img, error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    {
        std::ofstream(dir + "/garbage.png") << "this is not a PNG file";
    }
    EXPECT_FALSE(ReadImage(dir + "/garbage.png", img, error));
    EXPECT_NE(error.find("garbage.png"), std::string::npos) << error;
    EXPECT_FALSE(ReadImage(dir, img, error));
}

// A file written straight through OpenImageIO, with the channels given.
void WriteChannels(const std::string& path, int w, int h, const std::vector<std::string>& names, OIIO::TypeDesc type,
                   const std::vector<float>& data, int alphaChannel = -1)
{
    OIIO::ImageSpec spec(w, h, static_cast<int>(names.size()), type);
    spec.channelnames = names;
    spec.alpha_channel = alphaChannel;
    spec.attribute("oiio:UnassociatedAlpha", 1); // the values as given
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out && out->open(path, spec)) << path;
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, data.data())) << out->geterror();
    ASSERT_TRUE(out->close());
}

TEST_F(ImageFiles, EveryChannelLayoutReadsDefinedValues)
{
    // 3 x 2 pixels; sample c of pixel p is 0.125 * p + 0.01 * c, so a value
    // read from the wrong channel or the next pixel shows.
    auto sample = [](size_t p, int c) { return 0.125f * static_cast<float>(p) + 0.01f * static_cast<float>(c); };
    const struct {
        const char* file;
        std::vector<std::string> names;
        OIIO::TypeDesc type;
        int alphaFlag;
        int colour[3]; // which file channel each of red, green, blue shows
        int alpha;     // -1: opaque
        SampleType read;
        float tolerance;
    } cases[] = {
        {"alpha.exr", {"A"}, OIIO::TypeDesc::HALF, -1, {0, 0, 0}, 0, SampleType::Half, 1e-3f}, // a grey of the alpha
        {"grey.png", {"Y"}, OIIO::TypeDesc::UINT8, -1, {0, 0, 0}, -1, SampleType::UInt8, 0.51f / 255},
        {"grey16.tif", {"Y"}, OIIO::TypeDesc::UINT16, -1, {0, 0, 0}, -1, SampleType::UInt16, 1e-4f},
        {"greya.png", {"Y", "A"}, OIIO::TypeDesc::UINT16, 1, {0, 0, 0}, 1, SampleType::UInt16, 1e-4f},
        {"half.exr", {"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, 3, {0, 1, 2}, 3, SampleType::Half, 1e-3f},
        {"rgb.tif", {"R", "G", "B"}, OIIO::TypeDesc::FLOAT, -1, {0, 1, 2}, -1, SampleType::Float, 0},
        {"many.exr", {"R", "G", "B", "A", "Z", "extra"}, OIIO::TypeDesc::FLOAT, 3, {0, 1, 2}, 3, SampleType::Float, 0},
        {"rgbz.exr", {"R", "G", "B", "Z"}, OIIO::TypeDesc::FLOAT, -1, {0, 1, 2}, -1, SampleType::Float, 0}, // Z is no alpha
    };
    for (const auto& c : cases) {
        const int nch = static_cast<int>(c.names.size());
        std::vector<float> data(6 * static_cast<size_t>(nch));
        for (size_t p = 0; p < 6; ++p)
            for (int k = 0; k < nch; ++k)
                data[p * nch + k] = sample(p, k);
        WriteChannels(dir + "/" + c.file, 3, 2, c.names, c.type, data, c.alphaFlag);
        Image img;
        std::string error;
        ASSERT_TRUE(ReadImage(dir + "/" + c.file, img, error)) << c.file << ": " << error;
        EXPECT_EQ(img.sampleType, c.read) << c.file;
        EXPECT_EQ(img.hasAlpha, c.alpha >= 0) << c.file;
        ASSERT_EQ(img.rgba.size(), 24u) << c.file;
        for (size_t p = 0; p < 6; ++p) {
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(img.rgba[p * 4 + k], sample(p, c.colour[k]), c.tolerance) << c.file << " pixel " << p;
            EXPECT_NEAR(img.rgba[p * 4 + 3], c.alpha >= 0 ? sample(p, c.alpha) : 1.0f, c.tolerance) << c.file;
        }
    }
}

// Tall frames are decoded a band of scanlines at a time; every row, and the
// first of the non-finite samples in reading order, lands where it belongs,
// in scanline and tiled files alike.
TEST_F(ImageFiles, TallFramesReadWholeAcrossBands)
{
    const int w = 3, h = 2600; // several bands of scanlines
    for (bool tiled : {false, true})
        for (int nch : {3, 4}) {
            std::vector<float> data(static_cast<size_t>(w) * h * nch);
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<float>(i % 2039) * 0.5f;
            const size_t nanAt = (static_cast<size_t>(1500) * w + 2) * nch + 1; // pixel 2,1500, green
            const size_t infAt = (static_cast<size_t>(2300) * w + 0) * nch + 0;
            data[nanAt] = std::nanf("");
            data[infAt] = INFINITY;
            const std::string path = dir + "/tall" + std::to_string(nch) + (tiled ? "t" : "s") + ".exr";
            OIIO::ImageSpec spec(w, h, nch, OIIO::TypeDesc::FLOAT);
            if (tiled)
                spec.tile_width = spec.tile_height = 16;
            spec.alpha_channel = nch == 4 ? 3 : -1;
            auto out = OIIO::ImageOutput::create(path);
            ASSERT_TRUE(out && out->open(path, spec) && out->write_image(OIIO::TypeDesc::FLOAT, data.data()));
            ASSERT_TRUE(out->close());

            Image img;
            std::string error;
            ASSERT_TRUE(ReadImage(path, img, error)) << path << ": " << error;
            ASSERT_EQ(img.rgba.size(), static_cast<size_t>(w) * h * 4);
            for (size_t p = 0; p < static_cast<size_t>(w) * h; ++p)
                for (int c = 0; c < 4; ++c) {
                    const float want = c < nch ? data[p * nch + c] : 1.0f;
                    const float got = img.rgba[p * 4 + c];
                    if (std::isnan(want))
                        ASSERT_TRUE(std::isnan(got)) << path << " pixel " << p;
                    else
                        ASSERT_EQ(got, want) << path << " pixel " << p << " channel " << c;
                }
            EXPECT_EQ(img.nonFinite, 2u) << path;
            EXPECT_EQ(img.nonFiniteX, 2) << path;
            EXPECT_EQ(img.nonFiniteY, 1500) << path;
        }
}

// A PNG of a header and an empty data stream, declaring any size: what a
// reader sees before it allocates.
std::string PngDeclaring(uint32_t width, uint32_t height)
{
    auto crc = [](const std::string& bytes) {
        uint32_t c = 0xffffffffu;
        for (unsigned char b : bytes) {
            c ^= b;
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
        }
        return c ^ 0xffffffffu;
    };
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    auto chunk = [&](const std::string& type, const std::string& body) {
        return be32(static_cast<uint32_t>(body.size())) + type + body + be32(crc(type + body));
    };
    std::string ihdr = be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
           chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

TEST_F(ImageFiles, RefusesWhatItCannotReadSafely)
{
    {
        std::ofstream(dir + "/huge.png", std::ios::binary) << PngDeclaring(100000, 100000);
    }
    WriteChannels(dir + "/wide.png", 30001, 1, {"Y"}, OIIO::TypeDesc::UINT8, std::vector<float>(30001, 0.5f));
    ASSERT_EQ(mkfifo((dir + "/pipe.png").c_str(), 0600), 0);
    {
        OIIO::ImageSpec spec(2, 2, 2, OIIO::TypeDesc::FLOAT);
        spec.channelnames = {"A", "Z"};
        spec.alpha_channel = 0;
        spec.z_channel = 1;
        spec.deep = true;
        auto out = OIIO::ImageOutput::create(dir + "/deep.exr");
        ASSERT_TRUE(out && out->open(dir + "/deep.exr", spec));
        OIIO::DeepData deep(spec);
        for (int p = 0; p < 4; ++p)
            deep.set_samples(p, 1);
        ASSERT_TRUE(out->write_deep_image(deep));
        out->close();
    }
    const struct {
        std::string path;
        const char* says;
    } cases[] = {
        {dir + "/huge.png", "image too large (100000\u00d7100000; the limit is 30000\u00d730000)"},
        {dir + "/wide.png", "image too large (30001\u00d71;"},
        {"/dev/zero", "not a regular file"}, // an endless stream is never read
        {dir + "/pipe.png", "not a regular file"},
        {dir + "/deep.exr", "deep images are not supported"},
    };
    for (const auto& c : cases) {
        Image img;
        std::string error;
        EXPECT_FALSE(ReadImage(c.path, img, error)) << c.path;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    // An image within the limit but beyond the memory there is fails with a
    // message, in a child held to 1 GB of address space.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    {
        std::ofstream(dir + "/big.png", std::ios::binary) << PngDeclaring(20000, 20000);
    }
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            struct rlimit as {};
            as.rlim_cur = as.rlim_max = rlim_t(1) << 30;
            setrlimit(RLIMIT_AS, &as);
            Image img;
            std::string why;
            bool refused = !ReadImage(dir + "/big.png", img, why) &&
                           why.find("not enough memory for 20000×20000 pixels") != std::string::npos;
            std::fprintf(stderr, "%s\n", why.c_str());
            _exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
#endif
    // At the limit it reads.
    Image line;
    line.width = kMaxImageSide;
    line.height = 1;
    line.rgba.assign(static_cast<size_t>(kMaxImageSide) * 4, 1.0f);
    std::string error;
    ASSERT_TRUE(WriteImageAtomic(dir + "/limit.png", line, error)) << error;
    Image back;
    ASSERT_TRUE(ReadImage(dir + "/limit.png", back, error)) << error;
    EXPECT_EQ(back.width, kMaxImageSide);
}

TEST_F(ImageFiles, EveryFileFormatIsWrittenWholeOrRefused)
{
    // Formats whose writers can encode into memory and those that cannot
    // (SGI, FITS, RLA) all give a file that reads back at its size; HEIF,
    // whose writer reads past its input, is refused.
    Image img = Sample(SampleType::UInt8);
    img.width = 48; // JPEG 2000 does not read back images of a few pixels
    img.height = 32;
    img.rgba.assign(48 * 32 * 4, 0.5f);
    for (const char* ext : {"png", "bmp", "tga", "webp", "sgi", "jp2", "fits", "gif", "jpg", "tif", "exr",
                            "dpx", "iff", "rla"}) {
        std::string path = dir + "/f." + ext, error;
        // JPEG has no alpha: its colour is composited over black.
        img.premultiplied = FileWantsPremultiplied(path) || !WritesAlpha(path, img);
        ASSERT_TRUE(WriteImageAtomic(path, img, error)) << ext << ": " << error;
        Image back;
        ASSERT_TRUE(ReadImage(path, back, error)) << ext << ": " << error;
        EXPECT_EQ(back.width, 48) << ext;
        EXPECT_EQ(back.height, 32) << ext;
    }
    // A JPEG wider than the format allows is refused here, not by the JPEG
    // library ending the process.
    Image wide;
    wide.width = 70000;
    wide.height = 1;
    wide.rgba.assign(70000 * 4, 0.5f);
    std::string error;
    EXPECT_FALSE(WriteImageAtomic(dir + "/wide.jpg", wide, error));
    EXPECT_NE(error.find("larger than jpeg can store (65500 pixels per side)"), std::string::npos) << error;
    for (const char* name : {"/x.term", "/x.null"}) {
        EXPECT_FALSE(WriteImageAtomic(dir + name, img, error)) << name;
        EXPECT_NE(error.find("does not write an image file"), std::string::npos) << error;
    }
    EXPECT_FALSE(WriteImageAtomic(dir + "/x.heic", img, error));
    EXPECT_NE(error.find("is not supported"), std::string::npos) << error;
    std::vector<std::string> files = Files();
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files.size(), 14u);
    for (const std::string& f : files)
        EXPECT_EQ(f.rfind("f.", 0), 0u) << f;
}

// Runs body in a child process as the user "nobody" when this runs as root
// (so permissions apply), else as this user; the child's exit code.
int AsOtherUser(const std::function<int()>& body)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(99);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ImageFiles, ReplacingKeepsModeOwnerAndLinksAndRefusesWhatTheUserCannotWrite)
{
    umask(022);
    Image img = Sample(SampleType::UInt8);
    std::vector<unsigned char> expected;
    std::string error;
    ASSERT_TRUE(EncodeImage(dir + "/x.png", img, expected, error)) << error;
    auto slurp = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
    };
    auto old = [&](const std::string& name, mode_t mode) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << "old";
        chmod(path.c_str(), mode);
        return path;
    };

    // Private stays private.
    std::string priv = old("private.png", 0600);
    ASSERT_TRUE(WriteImageAtomic(priv, img, error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(priv.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(priv), expected);

    // A symbolic link stays a link; its target gets the image.
    std::string target = old("target.png", 0640);
    ASSERT_EQ(symlink("target.png", (dir + "/link.png").c_str()), 0);
    ASSERT_TRUE(WriteImageAtomic(dir + "/link.png", img, error)) << error;
    ASSERT_EQ(lstat((dir + "/link.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(slurp(target), expected);
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Hard links all see the new image.
    std::string linked = old("linked.png", 0644);
    ASSERT_EQ(link(linked.c_str(), (dir + "/other-name.png").c_str()), 0);
    ASSERT_TRUE(WriteImageAtomic(linked, img, error)) << error;
    EXPECT_EQ(slurp(dir + "/other-name.png"), expected);
    ASSERT_EQ(stat(linked.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);

    // A dangling link, a directory and a pipe are not written.
    ASSERT_EQ(symlink("nowhere.png", (dir + "/dangling.png").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/folder.png").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir + "/pipe.png").c_str(), 0644), 0);
    for (const char* name : {"dangling.png", "folder.png", "pipe.png"}) {
        EXPECT_FALSE(WriteImageAtomic(dir + "/" + name, img, error)) << name;
        EXPECT_FALSE(CheckWritable(dir + "/" + name, error)) << name;
    }

    // As cp would: a read-only file, or another user's file in a shared
    // directory, is refused; one the user may write keeps its mode.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0); // shared, without the sticky bit
    const bool root = geteuid() == 0;
    std::string readOnly = old("readonly.png", 0444);
    std::string theirs = old("theirs.png", 0644);
    std::string mine = old("mine.png", 0600);
    if (root) {
        ASSERT_EQ(chown(readOnly.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(mine.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(AsOtherUser([&] {
                  std::string e;
                  return WriteImageAtomic(readOnly, img, e) || e.find("Permission denied") == std::string::npos ? 1 : 0;
              }),
              0);
    if (root) { // theirs belongs to root
        EXPECT_EQ(AsOtherUser([&] {
                      std::string e;
                      return CheckWritable(theirs, e) || WriteImageAtomic(theirs, img, e) ? 1 : 0;
                  }),
                  0);
    }
    EXPECT_EQ(AsOtherUser([&] {
                  std::string e;
                  return WriteImageAtomic(mine, img, e) ? 0 : 1;
              }),
              0);
    EXPECT_EQ(slurp(readOnly), std::vector<unsigned char>({'o', 'l', 'd'}));
    EXPECT_EQ(slurp(theirs), std::vector<unsigned char>({'o', 'l', 'd'}));
    EXPECT_EQ(slurp(mine), expected);
    ASSERT_EQ(stat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Root replacing another user's file leaves it theirs.
    if (root) {
        std::string owned = old("owned.png", 0640);
        ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0);
        ASSERT_TRUE(WriteImageAtomic(owned, img, error)) << error;
        ASSERT_EQ(stat(owned.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
    for (const std::string& f : Files())
        EXPECT_NE(f.rfind(kTempPrefix, 0), 0u) << "temporary left: " << f;
    rmdir((dir + "/folder.png").c_str());
}

TEST_F(ImageFiles, StaleTemporariesOfThisRendererGoAfterADayAndNamesFitTheLimit)
{
    auto make = [&](const std::string& name, long ageSeconds) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << "partial";
        struct timeval times[2] {};
        times[0].tv_sec = times[1].tv_sec = time(nullptr) - ageSeconds;
        utimes(path.c_str(), times);
    };
    const std::string prefix = kTempPrefix;
    make(prefix + "aB3xY9", 2 * 86400); // a killed run's leftover
    make(prefix + "fresh1", 60);        // perhaps a run still going
    make(prefix + "aB3xY9.keep", 2 * 86400);
    make("notours-aB3xY9", 2 * 86400);

    // An output name as long as the filesystem allows still gets a temporary.
    const std::string longName = std::string(251, 'n') + ".png";
    std::string error;
    ASSERT_TRUE(WriteImageAtomic(dir + "/" + longName, Sample(SampleType::UInt8), error)) << error;
    std::vector<std::string> files = Files();
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{prefix + "aB3xY9.keep", prefix + "fresh1", longName, "notours-aB3xY9"}));
}

} // namespace
} // namespace prismatte::tool
