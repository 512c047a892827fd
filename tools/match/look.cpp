// In Radial mode with a crisp split the effect reads a channel pushed
// outward from p - a (p - c) and one pushed inward from p + a (p - c), where
// a = Amount / (distance from Centre to the farthest corner) and green stays
// in place. A channel read from p - a (p - c) shows the picture scaled by
// 1 / (1 - a) about c, so a measured scale S wants a = 1 - 1 / S, and the
// look that undoes S wants a = 1 - S.
//
// With Dispersion each channel gathers a spectrum of such copies, so it
// shows the picture at the copies' mean and smears it by their spread;
// green, in the middle of the spectrum, is smeared the most. Where the plate
// shows a spread, the Amount and Dispersion are those whose mean and spread,
// as the effect's own taps make them, come closest to the measured ones.
#include "tools/match/look.h"

#include <algorithm>
#include <complex>
#include <cmath>
#include <cstdio>
#include <vector>

#include <Eigen/Dense>

#include "kernels/kernel_cpu.h"
#include "look/look.h"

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

// Spreads differing by less than this (px) count as one; a spread the look
// misses by more is said.
constexpr double kSameSpreadPx = 0.2;

// One channel's copies as ShadePixel gathers them where the outermost copy
// moves d px: weight and displacement (+ outward) of each, in units of d,
// evenly spaced from +1 down.
struct Tap {
    double w, t;
};

void ChannelTaps(const KParams& p, int ch, bool spectral, std::vector<Tap>& taps)
{
    taps.clear();
    if (!spectral) {
        const float* row = ch == 0 ? &p.wR0 : ch == 1 ? &p.wG0 : &p.wB0;
        for (int i = 0; i < 3; ++i)
            taps.push_back({row[i], 1.0 - i});
        return;
    }
    const float inv2s2 = 1.0f / (2.0f * p.sigma * p.sigma), last = static_cast<float>(p.samples - 1);
    for (int n = 0; n < p.samples; ++n) {
        const float4 tap = SpectralTap(p, n, last, inv2s2);
        taps.push_back({ch == 0 ? tap.z : ch == 1 ? tap.y : tap.x, tap.w});
    }
}

// A channel's copies seen at angular frequency omega (rad/px): its transfer
// function, normalised.
std::complex<double> Transfer(const std::vector<Tap>& taps, double d, double omega)
{
    if (taps.empty())
        return 1;
    std::complex<double> sum = 0, phase = std::polar(1.0, -omega * taps[0].t * d);
    const std::complex<double> step =
        taps.size() > 1 ? std::polar(1.0, -omega * (taps[1].t - taps[0].t) * d) : std::complex<double>(1);
    double sw = 0;
    for (const Tap& t : taps) {
        sum += t.w * phase;
        phase *= step;
        sw += t.w;
    }
    return sw > 0 ? sum / sw : std::complex<double>(1);
}

// What the measurement finds of a channel against green when the split
// moves the outermost copy d px: the shift that lines it up and the smear it
// adds, found as the measurement finds them (least squares over the edges'
// frequencies, which it sees blurred by kMeasureBlurPx and falling off as
// 1 / omega, as a photograph's edges do). For a narrow spectrum these are
// the copies' mean and variance; a wide one is seen shifted toward its
// stronger end and smeared more.
struct Seen {
    double shift = 0, var = 0;
};

Seen SeenAt(const std::vector<Tap>& ch, const std::vector<Tap>& green, double d)
{
    constexpr int kFrequencies = 24;
    std::complex<double> C[kFrequencies], G[kFrequencies];
    double omega[kFrequencies], weight[kFrequencies];
    double mean = 0, sw = 0;
    for (const Tap& t : ch) {
        mean += t.w * t.t;
        sw += t.w;
    }
    Seen s;
    s.shift = sw > 0 ? mean / sw * d : 0;
    for (int j = 0; j < kFrequencies; ++j) {
        omega[j] = 3.0 * (j + 0.5) / kFrequencies;
        weight[j] = std::exp(-kMeasureBlurPx * kMeasureBlurPx * omega[j] * omega[j]) / (omega[j] * omega[j]);
        C[j] = Transfer(ch, d, omega[j]);
        G[j] = Transfer(green, d, omega[j]);
    }
    // The shift: Gauss-Newton on |C - G e^(-i omega u)|^2 from the mean.
    for (int it = 0; it < 4; ++it) {
        double num = 0, den = 0;
        for (int j = 0; j < kFrequencies; ++j) {
            const std::complex<double> g = G[j] * std::polar(1.0, -omega[j] * s.shift);
            const std::complex<double> r = C[j] - g, dr = std::complex<double>(0, omega[j]) * g;
            num += weight[j] * std::real(std::conj(dr) * r);
            den += weight[j] * std::norm(dr);
        }
        if (den > 0)
            s.shift -= num / den;
    }
    // The smear, split between the two as the measurement splits it:
    // C (1 + v w^2 / 4) = G (1 - v w^2 / 4) with the shift taken out.
    double num = 0, den = 0;
    for (int j = 0; j < kFrequencies; ++j) {
        const std::complex<double> c = C[j] * std::polar(1.0, omega[j] * s.shift);
        const std::complex<double> a = 0.25 * omega[j] * omega[j] * (c + G[j]), b = G[j] - c;
        num += weight[j] * std::real(std::conj(a) * b);
        den += weight[j] * std::norm(a);
    }
    s.var = den > 0 ? num / den : 0;
    return s;
}

// The look's controls that shape the split, as numbers.
struct Split {
    int channels = 4;          // 4 All three, 5 Custom
    float colourA[3] = {0, 0, 0}, colourB[3] = {0, 0, 0};
    bool reverse = false;
    double amount = 0;         // px at the corner
    double dispersion = 0;     // fraction
};

// What the measurement would find in a clean frame rendered with the split:
// per channel (red, blue) the straight-line scale and the spread at the
// corner, each the least-squares fit over the frame's area (the scale's
// weighted by the distance squared, as LinearScale weighs it).
// The frame's area by distance from the centre, over the corner's.
struct Rings {
    static constexpr int kCount = 32;
    double rho[kCount], area[kCount];
};

struct Prediction {
    double scale[2] = {1, 1};
    double spreadVar[2] = {0, 0};
    double shiftPx[2][Rings::kCount] = {}; // at each ring
};

// The fringe at the farthest corner as the measurement's model describes a
// prediction: the least-squares line through the rings' shifts, with a
// cubic term where the plate's fit has one.
double ModelCornerPx(const Prediction& p, int side, const Rings& rings, bool cubic)
{
    Eigen::Matrix2d N = Eigen::Matrix2d::Zero();
    Eigen::Vector2d rhs = Eigen::Vector2d::Zero();
    for (int i = 0; i < Rings::kCount; ++i) {
        const double rho = rings.rho[i];
        const Eigen::Vector2d J(rho, cubic ? rho * rho * rho : 0.0);
        N += rings.area[i] * J * J.transpose();
        rhs += rings.area[i] * J * p.shiftPx[side][i];
    }
    if (!cubic)
        return N(0, 0) > 0 ? rhs[0] / N(0, 0) : 0;
    const Eigen::Vector2d x = N.ldlt().solve(rhs);
    return x.allFinite() ? x[0] + x[1] : 0;
}

Rings RingsOf(const Plate& p, const Measurement& m)
{
    Rings r;
    std::fill(std::begin(r.area), std::end(r.area), 0.0);
    for (int i = 0; i < Rings::kCount; ++i)
        r.rho[i] = (i + 0.5) / Rings::kCount;
    const double par = p.pixelAspect > 0 ? p.pixelAspect : 1;
    const double cx = m.centreX * par, cy = m.centreY;
    const int n = 128;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const double x = (i + 0.5) / n * p.frameWidth * par, y = (j + 0.5) / n * p.frameHeight;
            const double rho = std::hypot(x - cx, y - cy) / m.cornerRadius;
            r.area[std::min(Rings::kCount - 1, static_cast<int>(rho * Rings::kCount))] += 1;
        }
    return r;
}

Prediction Predict(const Split& s, const Rings& rings, double rc)
{
    Controls c;
    c.mode = 1;
    c.amount = static_cast<float>(s.amount);
    c.channels = s.channels;
    std::copy(s.colourA, s.colourA + 3, c.colourA);
    std::copy(s.colourB, s.colourB + 3, c.colourB);
    c.reverse = s.reverse;
    c.dispersion = static_cast<float>(s.dispersion);
    c.quality = 2;
    c.distortion = 0;
    c.anamorphic = 0;
    KParams p{};
    SetLook(p, c, 0, 0, 1, 1, 1, 1);
    // The copies are the same at every distance, in units of the split
    // there, except that they are crisp where the spectrum would be too
    // narrow to see.
    std::vector<Tap> crisp[3], spectral[3];
    for (int ch = 0; ch < 3; ++ch) {
        ChannelTaps(p, ch, false, crisp[ch]);
        if (p.spectral != 0)
            ChannelTaps(p, ch, true, spectral[ch]);
    }
    Prediction out;
    for (int side = 0; side < 2; ++side) {
        const int ch = side ? 2 : 0;
        double sNum = 0, sDen = 0, vNum = 0, vDen = 0;
        for (int i = 0; i < Rings::kCount; ++i) {
            const double rho = rings.rho[i], d = s.amount * rho, w = rings.area[i];
            if (w == 0)
                continue;
            const bool wide = p.spectral != 0 && p.sigma * 2 * d >= 0.5 && 2 * d >= 0.001;
            const Seen seen = SeenAt(wide ? spectral[ch] : crisp[ch], wide ? spectral[1] : crisp[1], d);
            const double scale = 1 / (1 - seen.shift / (rho * rc));
            out.shiftPx[side][i] = seen.shift;
            sNum += w * rho * rho * scale;
            sDen += w * rho * rho;
            vNum += w * rho * rho * seen.var;
            vDen += w * rho * rho * rho * rho;
        }
        out.scale[side] = sDen > 0 ? sNum / sDen : 1;
        out.spreadVar[side] = vDen > 0 ? vNum / vDen : 0;
    }
    return out;
}

// The Amount whose fringe, with the split's Dispersion, comes closest to the
// measured straight-line scales of the channels that move (Gauss-Newton
// from the split's Amount: the scales grow nearly in proportion to it), and
// what the split then makes.
Prediction FitAmount(Split& s, const Rings& rings, double rc, const double scale[2], const bool moves[2])
{
    const double h = 1e-3;
    Prediction p = Predict(s, rings, rc);
    for (int it = 0; it < 6; ++it) {
        Split t = s;
        t.amount += h;
        const Prediction q = Predict(t, rings, rc);
        double num = 0, den = 0;
        for (int side = 0; side < 2; ++side)
            if (moves[side]) {
                const double J = (q.scale[side] - p.scale[side]) / h;
                num += J * (p.scale[side] - scale[side]);
                den += J * J;
            }
        if (!(den > 0))
            break;
        const double step = num / den;
        s.amount = std::max(0.0, s.amount - step);
        p = Predict(s, rings, rc);
        if (std::abs(step) < 1e-5)
            break;
    }
    return p;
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
    // A channel that moves less than the threshold is left where it is.
    if (std::abs(aR) * rc < kNoFringePx)
        aR = 0;
    if (std::abs(aB) * rc < kNoFringePx)
        aB = 0;

    const double most = std::max(std::abs(aR), std::abs(aB));
    std::string channels = "All three", colourA = "255,128,0", colourB = "0,128,255";
    bool reverse = false;
    Split split;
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
        split.channels = 5;
        split.colourA[0] = std::lround(255 * std::max(fR, 0.0)) / 255.f;
        split.colourA[2] = std::lround(255 * std::max(fB, 0.0)) / 255.f;
        split.colourB[0] = std::lround(255 * std::max(-fR, 0.0)) / 255.f;
        split.colourB[2] = std::lround(255 * std::max(-fB, 0.0)) / 255.f;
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

    bool dispersing = false;
    const std::string measured = "red " + Fixed(SpreadPx(m.red.spreadVar), 2) + " px, blue " +
                                 Fixed(SpreadPx(m.blue.spreadVar), 2) + " px";
    if (m.spread && neutralise) {
        look.notes.push_back("the plate's colours are also spread along the radius (" + measured +
                             " at the corner); a look cannot take a blur out, so only the shift is "
                             "neutralised and the spread stays");
    } else if (m.spread && amount == 0) {
        look.notes.push_back("the plate's colours are spread along the radius (" + measured +
                             " at the corner) without moving; the effect spreads only the channels it "
                             "moves, so the look leaves the spread out");
    } else if (m.spread) {
        split.reverse = reverse;
        split.amount = amount;
        const Rings rings = RingsOf(plate, m);
        const bool moves[2] = {wR != 0, wB != 0};
        const double scale[2] = {sR, sB};
        const double target[2] = {SpreadPx(m.red.spreadVar), SpreadPx(m.blue.spreadVar)};
        // The Dispersion whose spread, at the Amount that keeps the fringe,
        // comes closest; coarse, then to the control's precision.
        // Each Amount starts from the last one's, which is close.
        Split last = split;
        auto tryDispersion = [&](double d, Split& best, double& bestErr, Prediction& bestP) {
            Split s = last;
            s.dispersion = d;
            const Prediction p = FitAmount(s, rings, rc, scale, moves);
            last = s;
            double e = 0;
            for (int side = 0; side < 2; ++side)
                if (moves[side])
                    e += std::pow(SpreadPx(p.spreadVar[side]) - target[side], 2);
            // Ties go to the smaller Dispersion: one too narrow to show is
            // none.
            if (e < bestErr - 1e-6) {
                bestErr = e;
                best = s;
                bestP = p;
            }
        };
        Split best = split;
        double bestErr = INFINITY;
        Prediction bestP;
        for (int i = 0; i <= 25; ++i)
            tryDispersion(i / 25.0, best, bestErr, bestP);
        for (double step : {0.004, 0.001}) {
            const double around = best.dispersion;
            last = best;
            for (int i = -5; i <= 5; ++i)
                tryDispersion(std::clamp(around + i * step, 0.0, 1.0), best, bestErr, bestP);
        }
        const double spreadR = SpreadPx(bestP.spreadVar[0]), spreadB = SpreadPx(bestP.spreadVar[1]);
        if (moves[0] && moves[1] && std::abs(target[0] - target[1]) > kSameSpreadPx)
            look.notes.push_back("red and blue are spread by different amounts (" + measured +
                                 " at the corner); the effect spreads both from one Dispersion, so the "
                                 "look makes red " + Fixed(spreadR, 2) + " px and blue " +
                                 Fixed(spreadB, 2) + " px");
        else if ((moves[0] && std::abs(spreadR - target[0]) > kSameSpreadPx) ||
                 (moves[1] && std::abs(spreadB - target[1]) > kSameSpreadPx))
            look.notes.push_back("the plate's spread (" + measured + " at the corner, + where a channel is "
                                 "smeared more than green) does not fit the effect's spectrum, which smears "
                                 "green the most; " +
                                 (best.dispersion > 0 ? "the closest look makes red " + Fixed(spreadR, 2) +
                                                            " px and blue " + Fixed(spreadB, 2) + " px"
                                                      : std::string("the look stays crisp")));
        if (best.dispersion > 0) {
            dispersing = true;
            split = best;
            amount = best.amount;
            look.dispersion = std::round(1000 * best.dispersion) / 10;
            look.redCornerPx = ModelCornerPx(bestP, 0, rings, m.red.hasCubic);
            look.blueCornerPx = ModelCornerPx(bestP, 1, rings, m.blue.hasCubic);
            look.redSpreadPx = moves[0] ? spreadR : 0;
            look.blueSpreadPx = moves[1] ? spreadB : 0;
        }
    }

    struct Side {
        const char* name;
        const ChannelFringe& c;
        double worst;
    };
    for (const Side& side : {Side{"Red", m.red, worstR}, Side{"Blue", m.blue, worstB}})
        // A spectrum's fringe does not grow in proportion to the distance
        // either (it is crisp near the centre): the cubic term is then the
        // plate's way of saying so, which the look reproduces.
        if (m.fringe && side.c.hasCubic && !dispersing)
            look.notes.push_back(std::string(side.name) + "'s fringe grows faster than its distance from the centre "
                                 "(a cubic term); the effect's radial split grows in proportion to it, so the look "
                                 "keeps the closest proportional fringe, up to " + Fixed(side.worst, 2) + " px off");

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
        {"Dispersion", look.dispersion > 0 ? Fixed(look.dispersion, 1) : "0"},
        {"Quality", "Normal"},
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
