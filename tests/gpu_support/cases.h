// Shared by the OpenCL and Metal-shim tests: the looks they render, the CPU
// reference they are held against, and the format conversion examples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernels/kernel_cpu.h"
#include "look/look.h"

namespace prismatte::test {

// One look over one frame.
struct GpuCase {
    std::string name;
    Controls controls;
    float pixelAspect = 1.0f;
    float downsample = 1.0f; // both axes
    int mapMode = 0;         // 0 none, 1 luminance, 2 alpha
};

// The six presets, then an amount map, anamorphic pixels at half resolution
// and Repeat Edges.
std::vector<GpuCase> GpuCases();

// The buffers and record of one case: a full-resolution layer of
// layerW x layerH, buffers at the downsampled size, dst and tmp with pitches
// wider than the frame.
struct CaseFrame {
    KParams p;
    std::vector<float4> src, map;
    int width, height; // of the downsampled frame
};
CaseFrame MakeCaseFrame(const GpuCase& c, int layerW, int layerH);

// The CPU passes over float buffers (dst sized dstPitch x dstH). With
// withGlow false only the shade pass runs.
std::vector<float4> RenderReference(const KParams& p, const std::vector<float4>& src,
                                    const std::vector<float4>& map, bool withGlow = true);

// Max and mean absolute difference over the w x h pixels of two buffers of
// pitch `pitch`; a failure names the worst (x, y, channel).
::testing::AssertionResult FramesAgree(const std::vector<float4>& got, const std::vector<float4>& want, int w,
                                       int h, int pitch, float maxTolerance, float meanTolerance);

// Why these limits hold between a GPU build and the CPU build, see cases.cpp.
constexpr float kGpuMaxTolerance = 2e-3f;
constexpr float kGpuMeanTolerance = 1e-4f;

// One pixel through ConvertKernel. Float pixels use `in`/`out`, half pixels
// the `inBits`/`outBits` IEEE binary16 patterns.
struct ConvertCase {
    const char* name;
    int inHalf, outHalf, premultiply, unpremultiply;
    float in[4];
    uint16_t inBits[4];
    float out[4];
    uint16_t outBits[4];
};
std::vector<ConvertCase> ConvertCases();

// The buffers of one case: a 3 x 2 frame in rows 5 pixels apart, the case's
// pixel at (1, 1), zeros elsewhere; the output filled with a sentinel byte.
struct ConvertFrame {
    static constexpr int kWidth = 3, kHeight = 2, kPitch = 5;
    static constexpr unsigned char kSentinel = 0xA5;
    ConvertParams params;
    std::vector<unsigned char> in, out;
};
ConvertFrame MakeConvertFrame(const ConvertCase& c);

// The case's pixel came out as expected and the row gaps kept their bytes.
::testing::AssertionResult ConvertedAsExpected(const ConvertCase& c, const std::vector<unsigned char>& out);

} // namespace prismatte::test
