// The fixture of the tests of files the renderer writes: real files in a
// scratch directory, written and read back with OpenImageIO's own reader and
// writer, and the renderer's logic run in the test's process.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include "support/renderer.h"
#include "tools/io/image_io.h"

namespace toolfiles {

using OIIO::ImageSpec;
using OIIO::TypeDesc;

using prismatte::test::Result;
using prismatte::test::Slurp;

// A file's spec and every channel of its data window as float.
struct File {
    ImageSpec spec;
    std::vector<float> pixels;
    const float* At(int x, int y) const // data-window pixel
    {
        return &pixels[(static_cast<size_t>(y) * spec.width + x) * spec.nchannels];
    }
};

// One part of a multi-part file, its samples as stored.
struct Part {
    ImageSpec spec;
    std::vector<unsigned char> samples;
};

class Files : public prismatte::test::TempDirTest {
protected:
    Files() : TempDirTest("prismatte-files") {}

    // Runs the renderer's logic in this process; a word that looks like a
    // file name (a dot, no slash, not an option) names a file in the test's
    // directory.
    Result Run(const std::vector<std::string>& args) const
    {
        std::vector<std::string> words;
        for (const std::string& a : args)
            words.push_back(a.find('/') == std::string::npos && a.find('.') != std::string::npos && a[0] != '-'
                                ? Path(a)
                                : a);
        return prismatte::test::RenderHere(words, dir);
    }

    // Writes pixels (every channel of the data window, float) with spec.
    void Write(const std::string& name, const ImageSpec& spec, const std::vector<float>& pixels) const
    {
        auto out = OIIO::ImageOutput::create(Path(name));
        ASSERT_TRUE(out && out->open(Path(name), spec) && out->write_image(TypeDesc::FLOAT, pixels.data()))
            << OIIO::geterror();
        ASSERT_TRUE(out->close());
    }

    File Read(const std::string& name) const
    {
        File f;
        std::string why;
        auto in = prismatte::tool::OpenImageFile(Path(name), nullptr, why);
        EXPECT_TRUE(in) << name << ": " << why;
        if (!in)
            return f;
        f.spec = in->spec();
        f.pixels.resize(f.spec.image_pixels() * f.spec.nchannels);
        EXPECT_TRUE(in->read_image(0, 0, 0, f.spec.nchannels, TypeDesc::FLOAT, f.pixels.data()));
        return f;
    }

    // Writes a multi-part OpenEXR file: one spec and its float pixels a part.
    void WriteParts(const std::string& name, const std::vector<ImageSpec>& specs,
                    const std::vector<std::vector<float>>& pixels) const
    {
        auto out = OIIO::ImageOutput::create(Path(name));
        ASSERT_TRUE(out && out->open(Path(name), static_cast<int>(specs.size()), specs.data())) << OIIO::geterror();
        for (size_t i = 0; i < specs.size(); ++i) {
            if (i > 0) {
                ASSERT_TRUE(out->open(Path(name), specs[i], OIIO::ImageOutput::AppendSubimage)) << out->geterror();
            }
            ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, pixels[i].data())) << out->geterror();
        }
        ASSERT_TRUE(out->close());
    }

    // Every part of a file: its spec and its samples in their own types.
    std::vector<Part> ReadParts(const std::string& name) const
    {
        std::vector<Part> parts;
        std::string why;
        auto in = prismatte::tool::OpenImageFile(Path(name), nullptr, why);
        EXPECT_TRUE(in) << name << ": " << why;
        for (int i = 0; in && in->seek_subimage(i, 0); ++i) {
            Part p;
            p.spec = in->spec();
            p.samples.resize(p.spec.image_bytes(true));
            EXPECT_TRUE(in->read_image(i, 0, 0, p.spec.nchannels, TypeDesc::UNKNOWN, p.samples.data())) << name;
            parts.push_back(std::move(p));
        }
        return parts;
    }
};

// Sample c of data-window pixel (x, y): distinct per channel and pixel,
// exact in half floats and in 8 bits.
inline float Sample(int x, int y, int c) { return static_cast<float>((x * 3 + y * 5 + c * 61) % 256) / 255; }

inline std::vector<float> Pattern(const ImageSpec& spec, int alphaChannel = -1)
{
    std::vector<float> px(spec.image_pixels() * spec.nchannels);
    for (int y = 0; y < spec.height; ++y)
        for (int x = 0; x < spec.width; ++x)
            for (int c = 0; c < spec.nchannels; ++c)
                px[(static_cast<size_t>(y) * spec.width + x) * spec.nchannels + c] =
                    c == alphaChannel ? 1.0f : Sample(x, y, c) * (c == 4 ? 100 : 1);
    return px;
}

inline std::map<std::string, std::string> Attributes(const ImageSpec& spec)
{
    std::map<std::string, std::string> m;
    for (const OIIO::ParamValue& p : spec.extra_attribs)
        m[p.name().string()] = p.get_string(1000);
    return m;
}


namespace multipart {

// A compositor's three-part file: the beauty, a depth pass and a diffuse
// pass with a data window of its own, each with its own sample types,
// compression and attributes. The depth holds values whose bits a float
// round trip could change (NaN payloads, infinities, negative zero).
struct ThreeParts {
    std::vector<ImageSpec> specs;
    std::vector<std::vector<float>> pixels;
};

inline ThreeParts MakeThreeParts(bool depthFirst)
{
    ThreeParts t;
    ImageSpec beauty(64, 40, 4, TypeDesc::HALF);
    beauty.alpha_channel = 3;
    beauty.attribute("oiio:subimagename", "beauty");
    beauty.attribute("compression", "piz");
    beauty.attribute("studio:pass", "beauty");
    ImageSpec depth(64, 40, 1, TypeDesc::FLOAT);
    depth.channelnames = {"Z"};
    depth.attribute("oiio:subimagename", "depth");
    depth.attribute("compression", "zip");
    std::vector<float> z(depth.image_pixels());
    for (size_t i = 0; i < z.size(); ++i)
        z[i] = static_cast<float>(i) * 0.37f;
    uint32_t payload = 0x7fc01234u;
    std::memcpy(&z[3], &payload, sizeof payload);
    z[4] = INFINITY;
    z[5] = -0.0f;
    ImageSpec diffuse(20, 10, 3, TypeDesc::HALF);
    diffuse.x = 5;
    diffuse.y = 7;
    diffuse.full_width = 64;
    diffuse.full_height = 40;
    diffuse.channelnames = {"diffuse.R", "diffuse.G", "diffuse.B"};
    diffuse.attribute("oiio:subimagename", "diffuse");
    diffuse.attribute("compression", "rle");
    diffuse.attribute("studio:pass", "diffuse");
    if (depthFirst) {
        t.specs = {depth, beauty, diffuse};
        t.pixels = {z, Pattern(beauty, 3), Pattern(diffuse)};
    } else {
        t.specs = {beauty, depth, diffuse};
        t.pixels = {Pattern(beauty, 3), z, Pattern(diffuse)};
    }
    return t;
}

} // namespace multipart

} // namespace toolfiles
