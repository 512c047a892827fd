/*
 * Turns the user's controls into the look fields of the kernel record, and moves some of those
 * controls over time. A hashed integer lattice gives smooth value noise, and two octaves of it
 * make the wiggle signal. ApplyWiggle offsets amount, angle and centre using a separate noise key
 * for each, before SetLook reads them. SetLook derives direction, lens and zone geometry,
 * per-channel split weights, spectral sample count, highlight band and glow. GlowReach uses the
 * same sigma and tap rule as SetLook, so the pre-render margin matches the blur the kernel runs.
 */
#include "look/look.h"

#include <algorithm>
#include <cmath>

#include "look/clean_zone.h"

namespace prismatte {
namespace {

constexpr float kPi = 3.14159265358979323846f;
constexpr uint32_t kChannelStride = 104729;

float Clamp01(float v) { return v < 0.0f ? 0.0f : std::min(v, 1.0f); }

// Glow Size is twice the Gaussian sigma, in full-resolution px.
float GlowSigma(const Controls& c, float scale) { return std::max(c.glowSize * 0.5f * scale, 0.5f); }
// Taps reach three sigma on each side, capped at 200; sigma 10 gives 30.
int GlowTaps(float sigma) { return static_cast<int>(std::min(std::ceil(sigma * 3.0f), 200.0f)); }

// Maps the 24-bit hash 0..16777215 onto -1..1.
float Lattice(uint32_t k) { return 2.0f * static_cast<float>(WiggleHash(k)) / 16777215.0f - 1.0f; }

float InverseCornerRadius(float ux, float uy, float x0, float top, float x1, float bottom)
{
    float r = CornerDistance(ux, uy, x0, top, x1, bottom);
    return r > 0.0f ? 1.0f / r : 0.0f;
}

struct WeightRow {
    float w0, w1, w2;
};

} // namespace

uint32_t WiggleHash(uint32_t k)
{
    uint32_t state = k * 747796405u + 2891336453u;
    uint32_t word = ((state >> ((state >> 28) + 4u)) ^ state) * 277803737u;
    // Keeping 24 bits lets Lattice convert the value to float exactly.
    return ((word >> 22) ^ word) & 0xFFFFFFu;
}

float WiggleNoise(float u, uint32_t key)
{
    float fl = std::floor(u);
    // Going through int32 makes negative cells wrap consistently: u = -0.25 floors to -1, with f =
    // 0.75.
    uint32_t n = static_cast<uint32_t>(static_cast<int32_t>(fl));
    float f = u - fl;
    float s = f * f * (3.0f - 2.0f * f);
    float a = Lattice(n + key);
    return a + s * (Lattice(n + 1u + key) - a);
}

float WiggleFbm(float t, uint32_t key)
{
    // Adds a half-weight octave at 2.13 times the frequency; dividing by 1.5 keeps the sum within
    // -1..1.
    return (WiggleNoise(t, key) + 0.5f * WiggleNoise(2.13f * t, key + 15485863u)) / 1.5f;
}

void ApplyWiggle(Controls& c, float wiggleAmount, float wiggleSpeed, int wiggleSeed, float time,
                 float diagonal)
{
    if (!(wiggleAmount > 0.0f))
        return;
    float t = wiggleSpeed * time;
    uint32_t base = static_cast<uint32_t>(wiggleSeed) * 7919u;
    // The factor is clamped at 0, so amount never turns negative: wiggle 2 with noise -0.8 gives
    // 0.
    c.amount = c.amount * std::max(0.0f, 1.0f + wiggleAmount * WiggleFbm(t, base));
    c.angle = c.angle + 45.0f * wiggleAmount * WiggleFbm(t, base + kChannelStride);
    // The centre drifts by up to 3 % of the frame diagonal per unit of wiggle.
    float d = 0.03f * wiggleAmount * diagonal;
    c.centreX += d * WiggleFbm(t, base + 2u * kChannelStride);
    c.centreY += d * WiggleFbm(t, base + 3u * kChannelStride);
}

void SetLook(KParams& p, const Controls& c, float left, float top, float right, float bottom,
             float pixelAspect, float scale)
{
    // Only mode 2 is linear; every other value shades radially.
    p.radial = c.mode == 2 ? 0 : 1;

    float a = c.angle * kPi / 180.0f;
    p.dirX = std::sin(a);
    p.dirY = -std::cos(a); // 0 degrees points up; layer y grows downward

    p.amount = c.amount;

    // Anamorphic 1 stretches x by about 3 and y by about 1/3, keeping their product 1.
    float g = std::exp2(c.anamorphic * 1.585f);
    p.anaX = g;
    p.anaY = 1.0f / g;

    p.distort = c.distortion * 0.3f;

    p.cx = c.centreX * pixelAspect;
    p.cy = c.centreY;

    float x0 = left * pixelAspect;
    float x1 = right * pixelAspect;
    p.invRadius = InverseCornerRadius(p.cx, p.cy, x0, top, x1, bottom);

    const CleanZone<float> zone = MakeCleanZone(c.falloffCentreX, c.falloffCentreY, c.shapeAspect, c.shapeRotation,
                                                pixelAspect, left, top, right, bottom);
    p.fx = zone.cx;
    p.fy = zone.cy;
    p.invFRadius = zone.invReach;
    p.fcos = zone.cosPhi;
    p.fsin = zone.sinPhi;
    p.fAspect = zone.aspect;

    p.ramp0 = Clamp01(c.falloff);
    // Softness 0 still leaves a 0.0001 ramp so SmoothStepK never divides by zero; falloff 0.4 with
    // softness 0.5 gives ramp1 0.7.
    p.ramp1 = std::max(p.ramp0 + 0.0001f, p.ramp0 + (1.0f - p.ramp0) * Clamp01(c.softness));

    // Rows (outward, in place, inward) for output red, green and blue.
    WeightRow rows[3];
    const WeightRow out{1, 0, 0}, mid{0, 1, 0}, in{0, 0, 1};
    switch (c.channels) {
    case 1: rows[0] = out; rows[1] = in; rows[2] = in; break;   // Red/Cyan
    case 2: rows[0] = out; rows[1] = out; rows[2] = in; break;  // Blue/Yellow
    case 3: rows[0] = out; rows[1] = in; rows[2] = out; break;  // Green/Magenta
    case 5: {
        // Colour A goes outward and B inward, scaled so the strongest channel
        // splits fully; two black colours leave everything in place.
        const float* A = c.colourA;
        const float* B = c.colourB;
        // A = red and B = blue give q = 1: red goes fully outward, blue fully inward, green stays.
        float q = std::max({0.0f, A[0] + B[0], A[1] + B[1], A[2] + B[2]});
        float k = q > 0.0001f ? 1.0f / q : 0.0f;
        for (int ch = 0; ch < 3; ++ch) {
            float w0 = A[ch] * k;
            float w2 = B[ch] * k;
            rows[ch] = {w0, 1.0f - w0 - w2, w2};
        }
        break;
    }
    default: rows[0] = out; rows[1] = mid; rows[2] = in; break;  // All three
    }
    if (c.reverse)
        for (WeightRow& r : rows)
            std::swap(r.w0, r.w2);
    p.wR0 = rows[0].w0; p.wR1 = rows[0].w1; p.wR2 = rows[0].w2;
    p.wG0 = rows[1].w0; p.wG1 = rows[1].w1; p.wG2 = rows[1].w2;
    p.wB0 = rows[2].w0; p.wB1 = rows[2].w1; p.wB2 = rows[2].w2;

    p.spectral = (c.dispersion > 0.0f && c.quality != 1) ? 1 : 0; // Draft never disperses
    p.sigma = Clamp01(c.dispersion) * 0.35f;

    bool best = c.quality == 3;
    float step = best ? 0.75f : 1.5f;
    int cap = best ? 96 : 48;
    // Compared as a float so a huge amount cannot overflow the conversion.
    float n = std::ceil(std::max(g, 1.0f / g) * 2.0f * c.amount / step);
    // Amount 10 at Normal with g = 1 gives n = 14 and 15 samples; a NaN or oversized n takes the
    // cap.
    int samples = !(n < static_cast<float>(cap)) ? cap : (n < 3.0f ? 3 : static_cast<int>(n) + 1);
    // An odd count puts the middle tap exactly at the unshifted position.
    p.samples = samples | 1;

    p.hiOn = c.highlightsOnly ? 1 : 0;
    p.hiLo = c.threshold - 0.5f * c.thresholdSoftness;
    // The small offset keeps hiHi above hiLo when the softness is 0.
    p.hiHi = c.threshold + 0.5f * c.thresholdSoftness + 0.0001f;

    p.mix = Clamp01(c.mix);

    p.glow = c.glowAmount * 2.0f;
    p.glowSigma = GlowSigma(c, scale);
    p.glowTaps = GlowTaps(p.glowSigma);
}

int GlowReach(const Controls& c, float scale)
{
    // Same glow-on test as p.glow > 0 in SetLook.
    return c.glowAmount * 2.0f > 0.0f ? GlowTaps(GlowSigma(c, scale)) : 0;
}

} // namespace prismatte
