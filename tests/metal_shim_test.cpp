// The embedded Metal text, compiled as C++ through our shim and run on the
// CPU, against the CPU build; plus the backend's pure decisions.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/dispatch.h"
#include "gpu_support/cases.h"
#include "kernels/kernel_texts.h"
#include "metal_shim/metal_run.h"

namespace prismatte::test {
namespace {

constexpr float kSentinel = -12345.0f;

// Runs the three passes of the Metal text as MetalRender would dispatch them
// for a pipeline of execution width 32 and 1024 threads at most.
std::vector<float4> RenderShim(const CaseFrame& f, int rows = 0)
{
    const KParams& p = f.p;
    rows = rows ? rows : p.dstH;
    const float4 sentinel{kSentinel, kSentinel, kSentinel, kSentinel};
    std::vector<float4> dst(static_cast<size_t>(p.dstPitch * rows), sentinel);
    std::vector<float4> tmp(static_cast<size_t>(p.tmpPitch * rows), sentinel);
    gpu::Threadgroups g = gpu::MetalThreadgroups(32, 1024, p.dstW, p.dstH);
    const int gw = static_cast<int>(g.groupsX * g.threadsX), gh = static_cast<int>(g.groupsY * g.threadsY);
    metal_shim::Shade(&p, f.src.data(), f.map.data(), dst.data(), gw, gh);
    if (gpu::GlowRuns(p, true)) {
        metal_shim::GlowRow(&p, f.src.data(), dst.data(), tmp.data(), gw, gh);
        metal_shim::GlowCol(&p, tmp.data(), dst.data(), gw, gh);
    }
    return dst;
}

// The shim compiles the parameters in declaration order, so the text must
// also number its buffers that way, with the record last and the thread
// position after it.
TEST(MetalText, BuffersAreBoundInDeclarationOrder)
{
    const std::string text = kPrismatteMetal;
    struct Row {
        const char* kernel;
        const char* record;
        int buffers;
    } rows[] = {{"ShadeKernel", "KParams", 4},
                {"GlowRowKernel", "KParams", 4},
                {"GlowColKernel", "KParams", 3},
                {"ConvertKernel", "ConvertParams", 3}};
    for (const Row& r : rows) {
        const std::string head = std::string("kernel void ") + r.kernel + "(";
        const size_t at = text.find(head);
        ASSERT_NE(at, std::string::npos) << r.kernel;
        const std::string params = text.substr(at, text.find("\n{", at) - at);
        std::vector<int> slots;
        const std::string tag = "[[buffer(";
        for (size_t k = params.find(tag); k != std::string::npos; k = params.find(tag, k + 1))
            slots.push_back(std::atoi(params.c_str() + k + tag.size()));
        std::vector<int> want;
        for (int k = 0; k < r.buffers; ++k)
            want.push_back(k);
        EXPECT_EQ(slots, want) << r.kernel;
        // the record, by reference into constant space, then the thread position
        const size_t record = params.find(std::string("constant ") + r.record + "& ");
        const size_t lastSlot = params.rfind(tag);
        const size_t position = params.find("uint2 gid [[thread_position_in_grid]]");
        EXPECT_TRUE(record != std::string::npos && record < lastSlot && params.find(",", record) > lastSlot &&
                    position != std::string::npos && position > lastSlot)
            << r.kernel << ":\n" << params;
    }
}

TEST(MetalShim, AgreesWithTheCpuOnEveryCase)
{
    // The shim runs the text with exact maths and no contraction, as the CPU
    // build does, so the two agree exactly (a signed zero compares equal): a
    // tolerance here would only hide a fault in the Metal text. Metal's own
    // fast maths is the OpenCL test's concern.
    for (const GpuCase& c : GpuCases()) {
        CaseFrame f = MakeCaseFrame(c, 96, 64);
        EXPECT_TRUE(FramesAgree(RenderShim(f), RenderReference(f.p, f.src, f.map), f.width, f.height, f.p.dstPitch,
                                0.0f, 0.0f))
            << c.name;
    }
}

TEST(MetalShim, GridOverhangWritesNothing)
{
    CaseFrame f = MakeCaseFrame(GpuCases()[2], 17, 17);
    f.p.dstPitch = f.p.tmpPitch = 32;
    ASSERT_EQ(gpu::MetalThreadgroups(32, 1024, 17, 17).groupsY * 16, 32u);
    std::vector<float4> got = RenderShim(f, 32);
    int written = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const float4& v = got[static_cast<size_t>(y * 32 + x)];
            bool untouched = v.x == kSentinel && v.y == kSentinel && v.z == kSentinel && v.w == kSentinel;
            EXPECT_EQ(untouched, !(x < 17 && y < 17)) << "(" << x << ", " << y << ")";
            written += !untouched;
        }
    EXPECT_EQ(written, 289);
}

TEST(MetalShim, ConvertExamplesRoundingAndRowGaps)
{
    for (const ConvertCase& c : ConvertCases()) {
        ConvertFrame f = MakeConvertFrame(c);
        metal_shim::Convert(&f.params, f.in.data(), f.out.data(), 32, 4); // overhangs both ways
        EXPECT_TRUE(ConvertedAsExpected(c, f.out));
    }
}

TEST(MetalDispatch, ThreadgroupsCoverTheFrame)
{
    struct Row {
        uint64_t tw, tmax;
        int32_t w, h;
        gpu::Threadgroups want;
    } rows[] = {
        {32, 1024, 1920, 1080, {32, 16, 60, 68}},
        {32, 256, 1920, 1080, {32, 8, 60, 135}},
        {32, 1024, 1, 1, {32, 16, 1, 1}},
        {64, 1024, 65, 17, {64, 16, 2, 2}},
        {32, 48, 33, 3, {32, 1, 2, 3}},  // limit not a multiple of the width
        {32, 16, 33, 3, {16, 1, 3, 3}},  // limit below the width: one row of 16
        {0, 0, 5, 2, {1, 1, 5, 2}},      // a pipeline reporting nothing
        {32, 1024, 0, 10, {32, 16, 0, 1}},
        {32, 1024, -4, -4, {32, 16, 0, 0}},
    };
    for (const Row& r : rows) {
        gpu::Threadgroups g = gpu::MetalThreadgroups(r.tw, r.tmax, r.w, r.h);
        SCOPED_TRACE(::testing::Message() << "tw " << r.tw << " tmax " << r.tmax << " frame " << r.w << "x" << r.h);
        EXPECT_EQ(g.threadsX, r.want.threadsX);
        EXPECT_EQ(g.threadsY, r.want.threadsY);
        EXPECT_EQ(g.groupsX, r.want.groupsX);
        EXPECT_EQ(g.groupsY, r.want.groupsY);
        EXPECT_LE(g.threadsX * g.threadsY, std::max<uint64_t>(r.tmax, 1));
    }
}

// The Metal backend copies a block row by row at these byte offsets.
TEST(MetalDispatch, CopyRowsStartWhereTheBlockDoes)
{
    gpu::CopyRegion r;
    r.inPitch = 100;
    r.outPitch = 30;
    r.x = 7;
    r.y = 3;
    r.width = 25;
    r.height = 2;
    for (int row : {0, 1}) {
        const gpu::RowCopy c = gpu::CopyRow(r, row);
        EXPECT_EQ(c.from, ((3u + row) * 100u + 7u) * 16u);
        EXPECT_EQ(c.to, row * 30u * 16u);
        EXPECT_EQ(c.bytes, 25u * 16u);
    }
}

TEST(MetalDispatch, GlowNeedsStrengthAndScratch)
{
    KParams p{};
    p.glow = 0.3f;
    EXPECT_TRUE(gpu::GlowRuns(p, true));
    EXPECT_FALSE(gpu::GlowRuns(p, false));
    p.glow = 0.0f;
    EXPECT_FALSE(gpu::GlowRuns(p, true));
    p.glow = -1.0f;
    EXPECT_FALSE(gpu::GlowRuns(p, true));
}

} // namespace
} // namespace prismatte::test
