// The clean-zone overlay in-process: the rings' sizes, shapes and colours from
// the recorded StrokePath calls, the window's coordinate conversions, and the
// debug line when nothing can be drawn.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "effect/effect.h"
#include "effect/params.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/ui_fakes.h"
#include "ui/ui.h"

namespace prismatte::test {
namespace {

using host::DrawCall;

struct Zone {
    bool on = true;
    double falloff = 50, softness = 0;
    double cx = 50, cy = 25; // layer px
    double aspect = 0, rotation = 0;
};

// The parameter list of an event: every control zero but the clean zone's.
class Params {
public:
    explicit Params(const Zone& z) : defs_(kParamCount), ptrs_(kParamCount)
    {
        defs_[kParamCleanZoneOn].u.bd.value = z.on;
        defs_[kParamFalloff].u.fs_d.value = z.falloff;
        defs_[kParamSoftness].u.fs_d.value = z.softness;
        defs_[kParamFalloffCentre].u.td.x_value = static_cast<PF_Fixed>(z.cx * 65536);
        defs_[kParamFalloffCentre].u.td.y_value = static_cast<PF_Fixed>(z.cy * 65536);
        defs_[kParamShapeAspect].u.fs_d.value = z.aspect;
        defs_[kParamShapeRotation].u.ad.value = static_cast<PF_Fixed>(z.rotation * 65536);
        for (int i = 0; i < kParamCount; ++i)
            ptrs_[i] = &defs_[i];
    }
    PF_ParamList list() { return ptrs_.data(); }

private:
    std::vector<PF_ParamDef> defs_;
    std::vector<PF_ParamDef*> ptrs_;
};

std::vector<const DrawCall*> Rings(const host::DrawbotHost& d)
{
    std::vector<const DrawCall*> out;
    for (const DrawCall& c : d.Calls())
        if (c.name == "StrokePath")
            out.push_back(&c);
    return out;
}

// Half the ring's extent along x and y, and its centre, in window pixels.
struct Extent {
    double cx, cy, rx, ry;
};
Extent Measure(const DrawCall& ring)
{
    double minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9;
    for (const host::PathOp& op : ring.path) {
        minX = std::min<double>(minX, op.points[0].x);
        maxX = std::max<double>(maxX, op.points[0].x);
        minY = std::min<double>(minY, op.points[0].y);
        maxY = std::max<double>(maxY, op.points[0].y);
    }
    return {(minX + maxX) / 2, (minY + maxY) / 2, (maxX - minX) / 2, (maxY - minY) / 2};
}

// A 200 x 100 layer with the centre at (50, 25): the farthest corner is
// (200, 100), 150 and 75 away, so the reach is sqrt(150^2 + 75^2).
const double kReach = std::sqrt(150.0 * 150.0 + 75.0 * 75.0);

struct Overlay {
    UiHost host;
    Overlay()
    {
        host.in.width = 200;
        host.in.height = 100;
    }
    PF_Err Draw(const Zone& z, PF_WindowType window = PF_Window_LAYER, PF_EventCallbacks cbs = {})
    {
        Params p(z);
        event = host.Event(PF_Event_DRAW, {0, 0, 0, 0}, 0, PF_EA_NONE, window);
        event.cbs = cbs;
        return host.Overlay(p.list(), event);
    }
    PF_EventExtra event{};
};

TEST(Overlay, RingsForFalloffAndSoftness)
{
    struct Row {
        const char* what;
        Zone zone;
        std::vector<double> fractions; // of the reach, inner ring first
        std::vector<float> alphas;
    };
    const Row rows[] = {
        {"clean zone off", {false, 50, 50}, {}, {}},
        {"falloff 0, softness 0", {true, 0, 0}, {}, {}},
        {"falloff 0, softness 50: only the outer ring", {true, 0, 50}, {0.5}, {0.35f}},
        {"falloff 50, softness 0: only the inner ring", {true, 50, 0}, {0.5}, {0.9f}},
        {"falloff 50, softness 50", {true, 50, 50}, {0.5, 0.75}, {0.9f, 0.35f}},
        {"falloff 50, softness 100: the band reaches the corner", {true, 50, 100}, {0.5}, {0.9f}},
        {"falloff 50, softness 0.1: a band too thin to see", {true, 50, 0.1}, {0.5}, {0.9f}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Overlay o;
        ASSERT_EQ(o.Draw(row.zone), PF_Err_NONE);
        auto rings = Rings(o.host.drawbot);
        ASSERT_EQ(rings.size(), row.fractions.size());
        EXPECT_EQ(o.event.evt_out_flags, rings.empty() ? 0 : PF_EO_HANDLED_EVENT);
        if (rings.empty()) {
            EXPECT_TRUE(o.host.drawbot.Calls().empty()) << "nothing asked of the host";
        }
        for (std::size_t i = 0; i < rings.size(); ++i) {
            const DrawCall& ring = *rings[i];
            EXPECT_EQ(ring.size, 2.0f);
            EXPECT_FLOAT_EQ(ring.colour.red, 212 / 255.0f);
            EXPECT_FLOAT_EQ(ring.colour.green, 1.0f);
            EXPECT_FLOAT_EQ(ring.colour.blue, 58 / 255.0f);
            EXPECT_FLOAT_EQ(ring.colour.alpha, row.alphas[i]);
            ASSERT_EQ(ring.path.size(), 97u);
            EXPECT_EQ(ring.path.front().op, 'M');
            for (std::size_t k = 1; k < ring.path.size(); ++k)
                EXPECT_EQ(ring.path[k].op, 'L');
            EXPECT_NEAR(ring.path.front().points[0].x, ring.path.back().points[0].x, 1e-4);
            EXPECT_NEAR(ring.path.front().points[0].y, ring.path.back().points[0].y, 1e-4);
            // A circle about the centre at the fraction of the reach.
            for (const host::PathOp& op : ring.path)
                EXPECT_NEAR(std::hypot(op.points[0].x - 50, op.points[0].y - 25), row.fractions[i] * kReach, 1e-3);
        }
        EXPECT_EQ(o.host.drawbot.LiveObjects(), 0);
        EXPECT_TRUE(o.host.Balanced());
    }
}

TEST(Overlay, ShapeAspectRotationAndPixelAspect)
{
    struct Row {
        const char* what;
        double aspect, rotation;
        A_long parNum, parDen;
        double rx, ry; // half extents in layer px, as fractions of r
    };
    const Row rows[] = {
        {"round", 0, 0, 1, 1, 1, 1},
        {"aspect 50 squashes the second axis to half", 50, 0, 1, 1, 1, 0.5},
        {"rotated 90 degrees the squashed axis is horizontal", 50, 90, 1, 1, 0.5, 1},
        {"pixel aspect 2: half as many layer pixels across", 0, 0, 2, 1, 0.5, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Overlay o;
        o.host.in.pixel_aspect_ratio = {row.parNum, static_cast<A_u_long>(row.parDen)};
        Zone z;
        z.falloff = 50;
        z.cx = 100;
        z.cy = 50;
        z.aspect = row.aspect;
        z.rotation = row.rotation;
        ASSERT_EQ(o.Draw(z), PF_Err_NONE);
        auto rings = Rings(o.host.drawbot);
        ASSERT_EQ(rings.size(), 1u);
        // Centre (100, 50) in layer px is (100 par, 50) in square px.
        const double par = static_cast<double>(row.parNum) / row.parDen;
        const double cxs = 100 * par;
        const double reach = std::hypot(std::max(200 * par - cxs, cxs), 50.0);
        const Extent e = Measure(*rings[0]);
        EXPECT_NEAR(e.cx, 100, 1e-3);
        EXPECT_NEAR(e.cy, 50, 1e-3);
        EXPECT_NEAR(e.rx, 0.5 * reach * row.rx, 1e-3);
        EXPECT_NEAR(e.ry, 0.5 * reach * row.ry, 1e-3);
    }
}

// Which way the zone turns: at Shape Rotation 30 its long axis points 30
// degrees clockwise on screen (y grows downward). The overlay and the kernel
// take the zone from one geometry, so the test below holds them together
// whichever way it turns; this one pins the way.
TEST(Overlay, PositiveRotationTurnsTheZoneClockwiseOnScreen)
{
    for (double rotation : {30.0, -30.0, 120.0}) {
        SCOPED_TRACE("rotation " + std::to_string(rotation));
        Overlay o;
        Zone z;
        z.cx = 100;
        z.cy = 50;
        z.aspect = 50;
        z.rotation = rotation;
        ASSERT_EQ(o.Draw(z), PF_Err_NONE);
        auto rings = Rings(o.host.drawbot);
        ASSERT_EQ(rings.size(), 1u);
        double farthest = -1, angle = 0;
        for (const host::PathOp& op : rings[0]->path) {
            const double dx = op.points[0].x - 100, dy = op.points[0].y - 50;
            if (dx * dx + dy * dy > farthest) {
                farthest = dx * dx + dy * dy;
                angle = std::atan2(dy, dx) * 180 / 3.14159265358979323846;
            }
        }
        // Either end of the long axis.
        EXPECT_NEAR(std::fmod(angle + 720, 180), std::fmod(rotation + 720, 180), 0.01);
    }
}

// Each ring point against the kernel's own clean zone, on a 200 x 200 layer
// centred at (100, 100) with square pixels. The kernel shades a ramp once with
// the zone and once at full strength: inside the inner ring a pixel is the
// source untouched, beyond it the split has begun; inside the faint ring the
// split is not yet full, beyond it it is. A bounding box cannot tell a zone
// turned the wrong way at 30 degrees; the points along the rim can.
TEST(Overlay, RingsFollowTheKernelsCleanZonePointByPoint)
{
    struct Row {
        double aspect, rotation;
    };
    const Row rows[] = {{50, 30}, {50, -30}, {25, 120}};
    constexpr int kSize = 200;
    const std::vector<float4> src = Ramp(kSize, kSize);
    auto shade = [&](const Zone& z) {
        Controls c;
        c.mode = 2; // linear: every pixel outside the zone moves
        c.amount = 6;
        c.dispersion = 0;
        c.falloff = static_cast<float>(z.falloff / 100);
        c.softness = static_cast<float>(z.softness / 100);
        c.falloffCentreX = static_cast<float>(z.cx);
        c.falloffCentreY = static_cast<float>(z.cy);
        c.shapeAspect = static_cast<float>(z.aspect / 100);
        c.shapeRotation = static_cast<float>(z.rotation);
        return ShadeFrame(FrameParams(c, kSize, kSize), src);
    };
    auto same = [](const float4& a, const float4& b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; };
    Zone none;
    none.falloff = 0;
    const std::vector<float4> full = shade(none);

    for (const Row& row : rows) {
        SCOPED_TRACE("aspect " + std::to_string(row.aspect) + ", rotation " + std::to_string(row.rotation));
        Zone z;
        z.falloff = 30;
        z.softness = 40;
        z.cx = z.cy = 100;
        z.aspect = row.aspect;
        z.rotation = row.rotation;
        Overlay o;
        o.host.in.width = o.host.in.height = kSize;
        ASSERT_EQ(o.Draw(z), PF_Err_NONE);
        auto rings = Rings(o.host.drawbot);
        ASSERT_EQ(rings.size(), 2u);
        const std::vector<float4> zoned = shade(z);
        // The pixel whose centre is nearest to the ring point moved s of the
        // way from the centre: 10 % either side is more than a pixel even on
        // the short axis.
        auto pixel = [&](const host::PathOp& op, double s) -> std::size_t {
            const int x = static_cast<int>(std::floor(100 + s * (op.points[0].x - 100)));
            const int y = static_cast<int>(std::floor(100 + s * (op.points[0].y - 100)));
            EXPECT_TRUE(x >= 0 && x < kSize && y >= 0 && y < kSize) << x << ", " << y;
            return static_cast<std::size_t>(std::clamp(y, 0, kSize - 1) * kSize + std::clamp(x, 0, kSize - 1));
        };
        for (std::size_t i = 0; i < rings[0]->path.size(); ++i) {
            const host::PathOp& op = rings[0]->path[i];
            SCOPED_TRACE("inner ring point " + std::to_string(i));
            const std::size_t in = pixel(op, 0.9), out = pixel(op, 1.1);
            EXPECT_TRUE(same(zoned[in], src[in])) << "inside the zone the source stays as it is";
            EXPECT_FALSE(same(zoned[out], src[out])) << "outside the zone the split has begun";
        }
        for (std::size_t i = 0; i < rings[1]->path.size(); ++i) {
            const host::PathOp& op = rings[1]->path[i];
            SCOPED_TRACE("faint ring point " + std::to_string(i));
            const std::size_t in = pixel(op, 0.9), out = pixel(op, 1.1);
            EXPECT_FALSE(same(zoned[in], full[in])) << "within the soft band the split is not yet full";
            EXPECT_TRUE(same(zoned[out], full[out])) << "past the soft band the split is full";
        }
    }
}

// A composition with the layer at (100, 40), viewed at half size with the
// composition's origin 10 pixels into the window.
PF_Err ToComp(void*, PF_ContextH, A_long, A_long, PF_FixedPoint* pt)
{
    pt->x += 100 << 16;
    pt->y += 40 << 16;
    return PF_Err_NONE;
}
PF_Err ToFrame(void*, PF_ContextH, PF_FixedPoint* pt)
{
    pt->x = pt->x / 2 + (10 << 16);
    pt->y = pt->y / 2 + (10 << 16);
    return PF_Err_NONE;
}

TEST(Overlay, ConvertsThroughTheCompositionOnlyInItsWindow)
{
    struct Row {
        PF_WindowType window;
        bool toComp, toFrame;
        double cx, cy, scale;
    };
    const Row rows[] = {
        {PF_Window_COMP, true, true, (50 + 100) / 2.0 + 10, (25 + 40) / 2.0 + 10, 0.5},
        {PF_Window_LAYER, true, true, 50 / 2.0 + 10, 25 / 2.0 + 10, 0.5}, // layer_to_comp skipped
        {PF_Window_COMP, false, true, 50 / 2.0 + 10, 25 / 2.0 + 10, 0.5},
        {PF_Window_COMP, true, false, 50 + 100, 25 + 40, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.window) + " " + std::to_string(row.toComp) + std::to_string(row.toFrame));
        Overlay o;
        PF_EventCallbacks cbs{};
        cbs.layer_to_comp = row.toComp ? ToComp : nullptr;
        cbs.source_to_frame = row.toFrame ? ToFrame : nullptr;
        ASSERT_EQ(o.Draw(Zone{}, row.window, cbs), PF_Err_NONE);
        auto rings = Rings(o.host.drawbot);
        ASSERT_EQ(rings.size(), 1u);
        const Extent e = Measure(*rings[0]);
        EXPECT_NEAR(e.cx, row.cx, 1e-3);
        EXPECT_NEAR(e.cy, row.cy, 1e-3);
        EXPECT_NEAR(e.rx, 0.5 * kReach * row.scale, 1e-3);
    }
}

TEST(Overlay, OtherEventsAndHostErrors)
{
    for (PF_EventType type : {PF_Event_DO_CLICK, PF_Event_DRAG, PF_Event_ADJUST_CURSOR}) {
        Overlay o;
        Params p(Zone{});
        o.event = o.host.Event(type, {0, 0, 0, 0}, 0, PF_EA_NONE, PF_Window_COMP);
        EXPECT_EQ(o.host.Overlay(p.list(), o.event), PF_Err_NONE);
        EXPECT_EQ(o.event.evt_out_flags, 0);
        EXPECT_TRUE(o.host.drawbot.Calls().empty());
    }
    for (int which : {0, 1}) {
        Overlay o;
        (which ? o.host.drawbot.Faults().getSurfaceError : o.host.drawbot.Faults().getSupplierError) = 9;
        EXPECT_EQ(o.Draw(Zone{}), 9);
        EXPECT_TRUE(Rings(o.host.drawbot).empty());
        EXPECT_TRUE(o.host.Balanced());
    }
}

TEST(Overlay, APointBeyondTheFixedPointRangeIsHeldAtItsEdge)
{
    // The centre far right of the layer: the ring reaches x of about 64000,
    // past the 32767 that 16.16 holds.
    Overlay o;
    Zone z;
    z.cx = 32000;
    z.falloff = 99;
    ASSERT_EQ(o.Draw(z), PF_Err_NONE);
    auto rings = Rings(o.host.drawbot);
    ASSERT_EQ(rings.size(), 1u);
    float maxX = 0;
    for (const host::PathOp& op : rings[0]->path) {
        EXPECT_GE(op.points[0].x, 0.0f) << "not wrapped to the far side";
        maxX = std::max(maxX, op.points[0].x);
    }
    EXPECT_NEAR(maxX, 32768.0f, 0.01f);
}

// The debug log is decided once per process, so this runs in a child whose
// settings directory holds the "debug" marker.
TEST(Overlay, SaysInTheDebugLogWhyNothingWasDrawn)
{
    const std::string base = MakeTempDir("prismatte-overlay");
    const std::string dir = base + "/Moru/Prismatte";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("XDG_CONFIG_HOME", base.c_str(), 1);
        mkdir((base + "/Moru").c_str(), 0700);
        mkdir(dir.c_str(), 0700);
        std::ofstream(dir + "/debug").put('\n');
        struct Missing {
            const char* suite;
            A_long version;
        };
        const Missing rows[] = {{kDRAWBOT_DrawSuite, 1}, {kDRAWBOT_SupplierSuite, 1}, {kDRAWBOT_SurfaceSuite, 2},
                                {kDRAWBOT_PathSuite, 1}, {nullptr, 0}};
        bool ok = true;
        for (const Missing& m : rows) {
            Overlay o;
            if (m.suite)
                o.host.drawbot.Withhold(m.suite, m.version);
            else
                o.host.drawbot.Faults().noDrawingRef = true;
            ok = ok && o.Draw(Zone{}) == PF_Err_NONE && o.event.evt_out_flags == 0 && o.host.Balanced();
        }
        std::_Exit(ok ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "each draw returns 0, unhandled, suites released";
    EXPECT_EQ(Slurp(dir + "/debug.log"), "overlay: no drawing (drawbot 0 supplier 1 surface 1 path 1)\n"
                          "overlay: no drawing (drawbot 1 supplier 0 surface 1 path 1)\n"
                          "overlay: no drawing (drawbot 1 supplier 1 surface 0 path 1)\n"
                          "overlay: no drawing (drawbot 1 supplier 1 surface 1 path 0)\n"
                          "overlay: no drawing (drawbot 1 supplier 1 surface 1 path 1)\n");
    RemoveTempDir(base, HasFailure());
}

} // namespace
} // namespace prismatte::test
