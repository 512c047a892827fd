// In Radial mode with a crisp split the effect reads a channel pushed
// outward from p - a (p - c) and one pushed inward from p + a (p - c), where
// a = Amount / (distance from Centre to the farthest corner) and green stays
// in place. A channel read from p - a (p - c) shows the picture scaled by
// 1 / (1 - a) about c, so a measured scale S wants a = 1 - 1 / S, and the
// look that undoes S wants a = 1 - S.
#include "tools/match/look.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace prismatte::match {
namespace {

// Below this the fringes of the two channels count as equal in size (px at
// the corner), and All three moves both by their mean, each within half of
// it. A lens's pure scales 1 + e and 1 - e differ here by about 2 e^2 of the
// corner distance, which this absorbs.
constexpr double kSamePx = kNoFringePx;

std::string Fixed(double v, int places)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", places, v);
    return buf;
}

// The straight-line (constant) scale closest to the channel's over the
// frame, each point weighted by its area and its distance squared, as the
// displacement grows with it.
double LinearScale(const ChannelFringe& c, const Plate& p, const Measurement& m, double& worstPx)
{
    const double par = p.pixelAspect > 0 ? p.pixelAspect : 1;
    const double cx = m.centreX * par, cy = m.centreY;
    const int n = 64;
    double num = 0, den = 0;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const double x = (i + 0.5) / n * p.frameWidth * par, y = (j + 0.5) / n * p.frameHeight;
            const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            num += r2 * RadialScale(c, std::sqrt(r2), m.normRadius);
            den += r2;
        }
    const double s = den > 0 ? num / den : c.scale;
    worstPx = 0;
    for (int k = 0; k <= 100; ++k) {
        const double rho = m.cornerRadius * k / 100;
        worstPx = std::max(worstPx, std::abs(rho * (RadialScale(c, rho, m.normRadius) - s)));
    }
    return s;
}

std::string ColourOf(double r, double b)
{
    return std::to_string(static_cast<int>(std::lround(255 * r))) + ",0," +
           std::to_string(static_cast<int>(std::lround(255 * b)));
}

} // namespace

MatchedLook LookFor(const Plate& plate, const Measurement& m, bool neutralise)
{
    MatchedLook look;
    const double rc = m.cornerRadius;
    double worstR = 0, worstB = 0;
    const double sR = LinearScale(m.red, plate, m, worstR);
    const double sB = LinearScale(m.blue, plate, m, worstB);
    // Outward fractions of the corner distance.
    double aR = neutralise ? 1 - sR : 1 - 1 / sR;
    double aB = neutralise ? 1 - sB : 1 - 1 / sB;
    if (!m.fringe) {
        aR = aB = 0;
        look.notes.push_back("the plate shows no measurable fringe, so the look moves nothing");
    }
    struct Side {
        const char* name;
        const ChannelFringe& c;
        double worst;
    };
    for (const Side& side : {Side{"Red", m.red, worstR}, Side{"Blue", m.blue, worstB}})
        if (m.fringe && side.c.hasCubic)
            look.notes.push_back(std::string(side.name) + "'s fringe grows faster than its distance from the centre "
                                 "(a cubic term); the effect's radial split grows in proportion to it, so the look "
                                 "keeps the closest proportional fringe, up to " + Fixed(side.worst, 2) + " px off");
    // A channel that moves less than the threshold is left where it is.
    if (std::abs(aR) * rc < kNoFringePx)
        aR = 0;
    if (std::abs(aB) * rc < kNoFringePx)
        aB = 0;

    const double most = std::max(std::abs(aR), std::abs(aB));
    std::string channels = "All three", colourA = "255,128,0", colourB = "0,128,255";
    bool reverse = false;
    double amount = most * rc;
    double wR = 0, wB = 0; // signed share of Amount each channel moves
    if (most > 0 && aR * aB < 0 && std::abs(std::abs(aR) - std::abs(aB)) * rc < kSamePx) {
        reverse = aR < 0;
        amount = 0.5 * (std::abs(aR) + std::abs(aB)) * rc;
        wR = reverse ? -1 : 1;
        wB = -wR;
    } else if (most > 0) {
        channels = "Custom";
        const double fR = aR / most, fB = aB / most;
        colourA = ColourOf(std::max(fR, 0.0), std::max(fB, 0.0));
        colourB = ColourOf(std::max(-fR, 0.0), std::max(-fB, 0.0));
        wR = std::lround(255 * fR) / 255.0;
        wB = std::lround(255 * fB) / 255.0;
        auto partial = [](double w) { return w != 0 && std::abs(w) < 1; };
        if (partial(wR) || partial(wB))
            look.notes.push_back("red and blue move by different amounts (" + Fixed(aR * rc, 2) + " and " +
                                 Fixed(aB * rc, 2) + " px at the corner); the effect moves channels by one "
                                 "Amount, so the smaller fringe is a blend of a moved and an unmoved copy, "
                                 "a little softer than a lens makes it");
    }
    if (amount == 0)
        channels = "All three";
    look.redCornerPx = (1 / (1 - wR * amount / rc) - 1) * rc;
    look.blueCornerPx = (1 / (1 - wB * amount / rc) - 1) * rc;

    char centre[96];
    std::snprintf(centre, sizeof centre, "%.3f,%.3f", m.centreX, m.centreY);
    look.controls = {
        {"Mode", "Radial"},
        {"Centre", m.fringe ? centre : "50%,50%"},
        {"Amount", Fixed(amount, 4)},
        {"Channels", channels},
        {"Colour A", colourA},
        {"Colour B", colourB},
        {"Reverse", reverse ? "on" : "off"},
        {"Dispersion", "0"},
        {"Clean Zone On", "off"},
        {"Highlights Only", "off"},
        {"Lens On", "off"},
        {"Glow On", "off"},
        {"Wiggle Amount", "0"},
        {"Mix", "100"},
        {"Repeat Edges", "on"},
    };
    return look;
}

} // namespace prismatte::match
