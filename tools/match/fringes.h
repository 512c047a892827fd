// Measuring a plate's lateral chromatic aberration: where red and blue sit
// relative to green as a function of the distance from one optical centre.
//
// Positions are in square space, as the effect's look has them: frame
// pixels (counted from the display window's top-left corner, pixel i's
// centre at i + 0.5) with x multiplied by the pixel aspect ratio. A channel's
// radial scale S(rho) = scale + cubic * (rho / normRadius)^2 says that what
// green shows at distance rho from the centre that channel shows at
// S(rho) * rho, on the same ray.
//
// A channel's spread is how much more (+) or less (-) it is smeared along
// the radius than green, as a variance in square px^2 that grows with the
// distance squared (counted at the farthest corner): what a continuous
// spectrum of scales makes. A smear all channels share, or one that is the
// same in every direction, is not a spread.
#pragma once

#include <string>
#include <vector>

namespace prismatte::match {

// A plate's pixels as the measurement takes them: linear RGB of its data
// window, and where that window sits in the frame (the display window).
struct Plate {
    int frameWidth = 0, frameHeight = 0;
    int x = 0, y = 0;             // the data window's corner in the frame
    int width = 0, height = 0;    // the data window's size
    double pixelAspect = 1;
    // Colour stored at 1 / step of the resolution across and down (a JPEG's
    // 4:2:0 is 2, 2): red and blue then carry green's fine detail unmoved.
    int chromaStepX = 1, chromaStepY = 1;
    std::vector<float> rgb;       // width * height * 3, rows top down
};

struct ChannelFringe {
    double scale = 1;
    double cubic = 0;            // 0 unless the plate shows one
    bool hasCubic = false;
    double scaleError = 0;       // one standard deviation
    double cornerPx = 0;         // how far it moves at the farthest frame corner; + outward
    double spreadVar = 0;        // px^2 at the farthest corner, against green; 0 unless the plate shows one
    double spreadVarError = 0;   // one standard deviation of the measured value
    double spreadVarSeen = 0;    // what was measured, believed or not
    bool hasSpread = false;
};

struct Measurement {
    double centreX = 0, centreY = 0; // frame px, not stretched by the pixel aspect
    double centreError = 0;          // one standard deviation, px
    double cornerRadius = 0;         // square px from the centre to the farthest frame corner
    double normRadius = 1;           // square px the cubic term is counted in (half the frame's diagonal)
    ChannelFringe red, blue;
    double residualPx = 0;           // RMS across each edge, of the edges that agree with the model
    double coverage = 0;             // share of the frame whose edges could be measured
    int edgeAreas = 0;               // measured areas (tiles) that agree with the model
    bool fringe = false;             // some channel moves at least kNoFringePx at the corner
    bool spread = false;             // some channel has a spread of at least kNoSpreadPx
    bool spreadMeasured = false;     // false where the plate cannot show one (colour at a lower resolution)
};

// Below this at the farthest corner a plate is reported as showing no fringe.
constexpr double kNoFringePx = 0.05;
// A spread whose root is below this (px at the farthest corner) is none.
// The effect's spectrum stays crisp until its copies spread over half a
// pixel (sigma), where green is already smeared about 0.4 px more than red
// and blue; interpolating a crisp sub-pixel fringe smears up to 0.25 px.
constexpr double kNoSpreadPx = 0.4;

// How much the measurement blurs every channel before lining them up
// (Gaussian sigma, px): what it sees of a fringe is seen through this.
constexpr double kMeasureBlurPx = 1.0;

// A spread's variance as px: its root, with its sign.
double SpreadPx(double var);

// What a channel's scale puts at distance rho.
double RadialScale(const ChannelFringe& c, double rho, double normRadius);

// Measures the plate. False with a one-line error when the plate cannot be
// measured (too small, flat, too few edges, fringes that do not come from
// one centre): never a number the fit does not support.
bool Measure(const Plate& plate, Measurement& m, std::string& error);

// The measurement as the tool prints it, one fact a line.
std::string Describe(const Plate& plate, const Measurement& m);

} // namespace prismatte::match
