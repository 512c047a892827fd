// Reading the effect's controls from Premiere's GPU renderer: values arrive
// from the video segment suite by parameter index (the effect's index minus
// one), popups 0-based, points as fractions of the frame, colours as 16-bit
// channels.
#pragma once

#include "hostapi/premiere_gpu_api.h"
#include "look/look.h"

namespace prismatte::premiere {

// The effect's parameter index as Premiere's GPU renderer counts it.
constexpr csSDK_int32 PremiereIndex(int effectIndex) { return effectIndex - 1; }

// A value converted to a double by its type tag; 0 for an unknown tag.
double Number(const PrParam& param);
// A colour word: red, green, blue each channel / 65280, at most 1.
void Colour(const PrParam& param, float (&rgb)[3]);

// A downsample factor as the host gives it (0.5 or 2 for half) within (0, 1].
float DownsampleFactor(float raw);

// Asks the suite for parameters of one node at one time.
struct ParamReader {
    const PrSDKVideoSegmentSuite* suite;
    csSDK_int32 node;
    PrTime time;

    PrParam Get(csSDK_int32 index) const;
    double Number(csSDK_int32 index) const { return premiere::Number(Get(index)); }
};

// Every control, in parameter order; a switch that is off leaves its gated
// values unread and zero. Points are scaled by the full-resolution size.
Controls ReadControls(const ParamReader& reader, float fullWidth, float fullHeight);

// Whether the Map Layer names a layer: the second input frame is then the map.
bool MapLayerSet(const ParamReader& reader);
// The Map Layer's track, or 0 without one.
int MapLayerTrack(const ParamReader& reader);

} // namespace prismatte::premiere
