// The host's OpenCL device: half conversion, pitched copies, buffer counts.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/gpu_device.h"
#include "support/gpu_host.h"

namespace prismatte::host {
namespace {

struct HalfCase {
    const char* name;
    float value;
    uint16_t half;
};

TEST(HostGpuDevice, FloatToHalfRoundsToNearestEven)
{
    const HalfCase cases[] = {
        {"one", 1.0f, 0x3c00},
        {"minus two", -2.0f, 0xc000},
        {"zero", 0.0f, 0x0000},
        {"minus zero", -0.0f, 0x8000},
        {"largest", 65504.0f, 0x7bff},
        {"tie below infinity rounds up to it", 65520.0f, 0x7c00},
        {"just under that tie", 65519.99f, 0x7bff},
        {"infinity", INFINITY, 0x7c00},
        {"tie after one, even below", 1.0f + 1.0f / 2048, 0x3c00},
        {"tie after 1+ulp, even above", 1.0f + 3.0f / 2048, 0x3c02},
        {"past the tie", 1.0f + 1.0f / 2048 + 1.0f / 65536, 0x3c01},
        {"smallest normal", 6.103515625e-05f, 0x0400},
        {"smallest subnormal", 5.9604645e-08f, 0x0001},
        {"half the smallest subnormal ties to zero", 2.9802322e-08f, 0x0000},
        {"just over that", 2.9802326e-08f, 0x0001},
        {"one and a half subnormals ties to two", 8.940697e-08f, 0x0002},
        {"subnormal rounding into the normals", 6.1e-05f + 3e-08f, 0x0400},
        {"0.1", 0.1f, 0x2e66},
    };
    for (const HalfCase& c : cases)
        EXPECT_EQ(FloatToHalf(c.value), c.half) << c.name;
    EXPECT_TRUE(std::isnan(HalfToFloat(FloatToHalf(NAN))));
}

TEST(HostGpuDevice, EveryHalfSurvivesTheRoundTrip)
{
    for (uint32_t h = 0; h < 0x10000; ++h) {
        const float f = HalfToFloat(static_cast<uint16_t>(h));
        // NaN patterns are left out. Every other pattern, both zeros and all subnormals included,
        // must come back bit for bit.
        if (std::isnan(f))
            continue;
        ASSERT_EQ(FloatToHalf(f), h) << std::hex << h;
    }
    // These pin the scale of the decoding: the lowest subnormal pattern is exactly 2^-24, and the
    // highest finite negative pattern is the negative of the largest value in the table above.
    EXPECT_EQ(HalfToFloat(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(HalfToFloat(0xfbff), -65504.0f);
}

TEST(HostGpuDevice, PitchedCopiesLeaveTheGapAlone)
{
    PRISMATTE_REQUIRE_HOST_GPU(gpu);
    const int width = 3, height = 4;
    for (GpuFormat format : {GpuFormat::Float32, GpuFormat::Half16}) {
        // The pitch is two pixels wider than the row, so each device row ends in a gap that the
        // pixel copies must leave as it was.
        const std::size_t pitch = (width + 2) * GpuPixelBytes(format);
        cl_mem mem = gpu->Allocate(pitch * height);
        ASSERT_NE(mem, nullptr);
        // The whole buffer, gap included, is filled with a marker byte through the raw copy.
        // Afterwards any gap byte that is not 0xab was touched by a pixel copy.
        std::vector<unsigned char> fill(pitch * height, 0xab);
        ASSERT_TRUE(gpu->Write(mem, pitch, fill.data(), pitch, pitch, height));

        std::vector<float> rgba(width * height * 4);
        // Quarter steps up to 47 × 0.25 = 11.75 are exact in half, so the Half16 round trip can be
        // compared with plain equality.
        for (std::size_t i = 0; i < rgba.size(); ++i)
            rgba[i] = 0.25f * static_cast<float>(i); // exact in half
        // On the host side rows are packed at width * 16 bytes, four floats a pixel. Only the
        // device side carries the wider pitch.
        ASSERT_TRUE(gpu->WritePixels(mem, format, pitch, rgba.data(), width * 16, width, height));
        std::vector<float> back(rgba.size(), -1.0f);
        ASSERT_TRUE(gpu->ReadPixels(mem, format, pitch, back.data(), width * 16, width, height));
        EXPECT_EQ(back, rgba);

        std::vector<unsigned char> raw(pitch * height);
        ASSERT_TRUE(gpu->Read(mem, pitch, raw.data(), pitch, pitch, height));
        // The bytes from the end of the pixels up to the pitch are the gap; each one in every row
        // must still hold the marker.
        for (int y = 0; y < height; ++y)
            for (std::size_t b = width * GpuPixelBytes(format); b < pitch; ++b)
                ASSERT_EQ(raw[y * pitch + b], 0xab) << "row " << y << " byte " << b;
        gpu->Free(mem);
    }
}

TEST(HostGpuDevice, BuffersAreCountedAcrossThreads)
{
    PRISMATTE_REQUIRE_HOST_GPU(gpu);
    // A baseline is taken because the shared device may already hold buffers from other tests.
    const int before = gpu->LiveBuffers();
    std::vector<std::thread> threads;
    // Four threads each make 20 rounds of allocate, write, read and free. Each round writes its
    // own (t, i) values, so a buffer handed to the wrong caller would show in the memcmp.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([gpu, t] {
            for (int i = 0; i < 20; ++i) {
                cl_mem mem = gpu->Allocate(64);
                float v[4] = {float(t), float(i), 0, 1}, w[4] = {};
                EXPECT_TRUE(gpu->WritePixels(mem, GpuFormat::Float32, 64, v, 16, 1, 1));
                EXPECT_TRUE(gpu->ReadPixels(mem, GpuFormat::Float32, 64, w, 16, 1, 1));
                EXPECT_EQ(std::memcmp(v, w, sizeof v), 0);
                gpu->Free(mem);
            }
        });
    for (std::thread& t : threads)
        t.join();
    // The count is back at the baseline only if every Allocate was matched by a Free and no update
    // was lost between threads.
    EXPECT_EQ(gpu->LiveBuffers(), before);
    // Free takes a null buffer and leaves the count unchanged.
    gpu->Free(nullptr);
    EXPECT_EQ(gpu->LiveBuffers(), before);
}

TEST(HostGpuDevice, CopiesRefuseRowsWiderThanThePitch)
{
    PRISMATTE_REQUIRE_HOST_GPU(gpu);
    cl_mem mem = gpu->Allocate(64);
    unsigned char bytes[64] = {};
    // A 32-byte row cannot fit a 16-byte device pitch, so the write is refused rather than run
    // past each row.
    EXPECT_FALSE(gpu->Write(mem, 16, bytes, 32, 32, 2));
    EXPECT_FALSE(gpu->Read(nullptr, 16, bytes, 16, 16, 1));
    gpu->Free(mem);
}

} // namespace
} // namespace prismatte::host
