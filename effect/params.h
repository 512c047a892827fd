// The effect's controls: each identifier is the control's index in the host's
// parameter array. Premiere's GPU filter sees the same order shifted by one.
#pragma once

namespace prismatte {

enum ParamId : int {
    kParamInput = 0,
    kParamHeader,
    kParamPreset,
    kParamMode,
    kParamCentre,
    kParamAmount,
    kParamAngle,
    kParamChannels,
    kParamColourA,
    kParamColourB,
    kParamReverse,
    kParamDispersion,
    kParamCleanZoneStart,
    kParamCleanZoneOn,
    kParamFalloff,
    kParamSoftness,
    kParamFalloffCentre,
    kParamShapeAspect,
    kParamShapeRotation,
    kParamCleanZoneEnd,
    kParamHighlightsStart,
    kParamHighlightsOnly,
    kParamThreshold,
    kParamThresholdSoftness,
    kParamHighlightsEnd,
    kParamLensStart,
    kParamLensOn,
    kParamDistortion,
    kParamAnamorphic,
    kParamLensEnd,
    kParamGlowStart,
    kParamGlowOn,
    kParamGlowAmount,
    kParamGlowSize,
    kParamGlowEnd,
    kParamWiggleStart,
    kParamWiggleAmount,
    kParamWiggleSpeed,
    kParamWiggleSeed,
    kParamWiggleEnd,
    kParamAmountMapStart,
    kParamMapLayer,
    kParamMapChannel,
    kParamInvertMap,
    kParamAmountMapEnd,
    kParamMix,
    kParamQuality,
    kParamRepeatEdges,
    kParamCount
};
static_assert(kParamCount == 48, "saved projects and the GPU filter rely on 48 parameters");

} // namespace prismatte
