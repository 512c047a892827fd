// Measuring a plate's fringes: photographs turned grey and given a known
// radial fringe must be measured back to it.
#include <cmath>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/fringed_plate.h"
#include "tools/match/fringes.h"
#include "tools/match/look.h"

namespace prismatte::test {
namespace {

// Each row takes a photograph at a given size and applies a known radial fringe, optionally with
// noise and a JPEG round trip, then expects the measurement to recover the fringe.
struct Row {
    const char* name;
    const char* photo;
    int width, height;
    KnownFringe fringe;
    double noise = 0; // Gaussian, in 8-bit steps, then written as an 8-bit JPEG
};

TEST(MatchMeasure, RecoversKnownRadialScalesOfRealPhotographs)
{
    const Row rows[] = {
        {"outward red, inward blue", "CA_tCA00.jpg", 1280, 960, {640, 480, 1.002, 0, 0.998, 0}},
        {"half a pixel", "CA_fringes00.jpg", 1280, 960, {640, 480, 1.0005, 0, 0.9995, 0}},
        {"none", "CA_tCA00.jpg", 1280, 960, {640, 480, 1, 0, 1, 0}},
        {"inward red, outward blue", "Medinet_habu_horizontal_stereographic.jpg", 1024, 1024, {512, 512, 0.999, 0, 1.001, 0}},
        {"off-centre", "CA_fringes00.jpg", 1280, 960, {500, 560, 1.0015, 0, 0.9985, 0}},
        {"cubic", "CA_tCA00.jpg", 1280, 960, {640, 480, 1.001, 0.001, 0.999, -0.0005}},
        {"noise and JPEG", "CA_tCA00.jpg", 1280, 960, {640, 480, 1.002, 0, 0.998, 0}, 2.0},
    };
    // indexing the map inserts an empty Plate on first use, which the empty rgb check below
    // detects, so each photo at each size is turned grey only once.
    std::map<std::string, match::Plate> greys; // rows share their photos
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        match::Plate& grey = greys[std::string(r.photo) + " " + std::to_string(r.width) + "x" + std::to_string(r.height)];
        if (grey.rgb.empty())
            grey = GreyPhoto(PhotoPath(r.photo), r.width, r.height);
        ASSERT_FALSE(grey.rgb.empty()) << "cannot read " << PhotoPath(r.photo);
        match::Plate plate = WithFringe(grey, r.fringe);
        if (r.noise > 0) {
            // Every noisy row writes the same temporary file and reads it back, so the measurement
            // sees 8-bit JPEG loss at quality 95.
            const std::string path = ::testing::TempDir() + "/noisy.jpg";
            ASSERT_TRUE(WritePlate(plate, path, r.noise, 95));
            plate = ReadPlate(path);
        }
        match::Measurement m;
        std::string error;
        ASSERT_TRUE(match::Measure(plate, m, error)) << error;
        std::printf("%s: %s", r.name, match::Describe(plate, m).c_str());
        const KnownFringe& f = r.fringe;
        // Scales and cubics must match within 5e-5, which applies to the rows with no fringe too.
        EXPECT_NEAR(m.red.scale, f.redScale, 5e-5);
        EXPECT_NEAR(m.blue.scale, f.blueScale, 5e-5);
        EXPECT_NEAR(m.red.cubic, f.redCubic, 5e-5);
        EXPECT_NEAR(m.blue.cubic, f.blueCubic, 5e-5);
        const double corner = std::max(std::abs(m.red.cornerPx), std::abs(m.blue.cornerPx));
        // The centre is checked only when the larger corner shift measured is at least one pixel,
        // so small fringes such as the half-pixel row skip it.
        if (corner >= 1) {
            EXPECT_NEAR(m.centreX, f.centreX, 1);
            EXPECT_NEAR(m.centreY, f.centreY, 1);
        }
        // A fringe must be reported exactly when either known scale differs from 1.
        EXPECT_EQ(m.fringe, f.redScale != 1 || f.blueScale != 1);
        // Resampling a lens's fringe smears nothing along the radius.
        EXPECT_TRUE(m.spreadMeasured);
        EXPECT_FALSE(m.spread) << m.red.spreadVarSeen << " " << m.blue.spreadVarSeen;
    }
}

} // namespace
} // namespace prismatte::test
