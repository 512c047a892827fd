// The look model: the user's controls, their wiggle over time, and their
// conversion into the look fields of the kernel record.
#pragma once

#include <cstdint>

#include "kernels/kparams_cpu.h"

namespace prismatte {

// The look's inputs in user units. Initial values are those the record
// carries before the parameters are read.
struct Controls {
    int mode = 1;                 // 1 Radial, 2 Linear
    float centreX = 0;            // full-resolution layer px, not stretched
    float centreY = 0;
    float amount = 10;            // px at the frame corner
    float angle = 90;             // degrees
    int channels = 0;             // 1 Red/Cyan .. 4 All three, 5 Custom
    float colourA[3] = {0, 0, 0}; // red, green, blue 0..1
    float colourB[3] = {0, 0, 0};
    bool reverse = false;
    float dispersion = 0.3f;      // fractions from here on unless noted
    float falloff = 0;
    float softness = 0;
    float falloffCentreX = 0;
    float falloffCentreY = 0;
    float shapeAspect = 0;
    float shapeRotation = 0;      // degrees
    bool highlightsOnly = false;
    float threshold = 0.7f;
    float thresholdSoftness = 0.2f;
    float distortion = 0;
    float anamorphic = 0;
    float glowAmount = 0;
    float glowSize = 20;          // full-resolution px
    float mix = 1;
    int quality = 2;              // 1 Draft, 2 Normal, 3 Best
    float wiggleAmount = 0;
    float wiggleSpeed = 4;        // noise cycles per second
    int wiggleSeed = 1;
    int mapChannel = 1;           // 1 Luminance, 2 Alpha
    bool invertMap = false;
    bool repeatEdges = false;
};

// The seeded noise behind the wiggle; the same inputs give the same values on
// every thread and machine.
uint32_t WiggleHash(uint32_t k);
float WiggleNoise(float u, uint32_t key);
float WiggleFbm(float t, uint32_t key);

// Moves amount, angle and centre by the noise; a wiggle amount of 0 or less
// leaves the record untouched.
void ApplyWiggle(Controls& c, float wiggleAmount, float wiggleSpeed, int wiggleSeed, float time,
                 float diagonal);

// Writes the look fields of p from the controls and the frame rectangle (full
// resolution layer px), the pixel aspect and the larger downsample factor.
void SetLook(KParams& p, const Controls& c, float left, float top, float right, float bottom,
             float pixelAspect, float scale);

// How far the glow blur reaches, in buffer px, on each side of a pixel: 0
// while the glow is off. The pre-render needs it before the look exists.
int GlowReach(const Controls& c, float scale);

} // namespace prismatte
