// Presets, dependent-control state and the dynamic-flags answer. They act only
// through the host's parameter records and flags.
#include <cstring>

#include "effect/effect.h"
#include "effect/params.h"
#include "hostapi/suite_scope.h"

namespace prismatte {
namespace {

// Values in the controls' own units, as the user sees them.
struct Preset {
    // The Mode popup value: 1 is Radial, 2 is Linear.
    int mode;
    float amount;
    // In degrees; SetAngle turns it into 16.16 fixed point.
    float angle;
    // The Channels popup value, from 1 to 5, where 4 is "All three" and 5 is Custom.
    int channels;
    bool reverse;
    float dispersion;
    float falloff;
    float softness;
    float shapeAspect;
    float shapeRotation;
    bool highlightsOnly;
    // Threshold and its softness are in percent, as the sliders show them.
    float threshold;
    float thresholdSoftness;
    float distortion;
    float anamorphic;
    float glowAmount;
    float glowSize;
    float wiggleAmount;
    float wiggleSpeed;
};

// In popup order: Default, Cheap Lens, Prism, VHS, Glitch Hit, Anamorphic Lens.
const Preset kPresets[6] = {
    {1, 10, 90, 4, false, 30, 0, 0, 0, 0, false, 70, 20, 0, 0, 0, 20, 0, 4},
    {1, 6, 90, 4, false, 50, 30, 60, 0, 0, true, 55, 30, 15, 0, 15, 12, 0, 4},
    {1, 28, 90, 4, false, 100, 10, 40, 0, 0, false, 70, 20, 0, 0, 35, 18, 0, 4},
    {2, 5, 90, 1, false, 25, 0, 0, 0, 0, false, 70, 20, 0, 0, 20, 8, 25, 10},
    {2, 35, 90, 4, false, 0, 0, 0, 0, 0, false, 70, 20, 0, 0, 0, 20, 90, 14},
    {1, 14, 90, 2, false, 60, 25, 50, 50, 0, true, 65, 25, 5, 60, 30, 25, 0, 4},
};

// Writes only popups and checkboxes; a control of any other type is left untouched and gets no
// change flag. The change flag is what makes the host take the edited value from the param array.
// Bools arrive here as 0 or 1.
void SetInt(PF_ParamList params, int index, A_long value)
{
    PF_ParamDef& def = *params[index];
    switch (def.param_type) {
    case PF_Param_POPUP:
        def.u.pd.value = value;
        break;
    case PF_Param_CHECKBOX:
        def.u.bd.value = value;
        break;
    default:
        return;
    }
    def.uu.change_flags |= PF_ChangeFlag_CHANGED_VALUE;
}

// Assumes a float slider at this index; the value is widened to double.
void SetFloat(PF_ParamList params, int index, float value)
{
    params[index]->u.fs_d.value = static_cast<double>(value);
    params[index]->uu.change_flags |= PF_ChangeFlag_CHANGED_VALUE;
}

// Degrees to 16.16 fixed point: 90 becomes 5898240.
void SetAngle(PF_ParamList params, int index, float degrees)
{
    params[index]->u.ad.value = static_cast<PF_Fixed>(static_cast<double>(degrees) * 65536.0);
    params[index]->uu.change_flags |= PF_ChangeFlag_CHANGED_VALUE;
}

// Writes every look value the preset holds. Centre, falloff centre, colours, seed, map settings,
// mix, quality and repeat edges keep the user's values.
void ApplyPreset(PF_ParamList params, const Preset& p)
{
    SetInt(params, kParamMode, p.mode);
    SetFloat(params, kParamAmount, p.amount);
    SetAngle(params, kParamAngle, p.angle);
    SetInt(params, kParamChannels, p.channels);
    SetInt(params, kParamReverse, p.reverse);
    SetFloat(params, kParamDispersion, p.dispersion);
    SetFloat(params, kParamFalloff, p.falloff);
    SetFloat(params, kParamSoftness, p.softness);
    SetFloat(params, kParamShapeAspect, p.shapeAspect);
    SetAngle(params, kParamShapeRotation, p.shapeRotation);
    SetInt(params, kParamHighlightsOnly, p.highlightsOnly);
    SetFloat(params, kParamThreshold, p.threshold);
    SetFloat(params, kParamThresholdSoftness, p.thresholdSoftness);
    SetFloat(params, kParamDistortion, p.distortion);
    SetFloat(params, kParamAnamorphic, p.anamorphic);
    SetFloat(params, kParamGlowAmount, p.glowAmount);
    SetFloat(params, kParamGlowSize, p.glowSize);
    SetFloat(params, kParamWiggleAmount, p.wiggleAmount);
    SetFloat(params, kParamWiggleSpeed, p.wiggleSpeed);
    // A preset is meant to be seen: switch its groups on.
    SetInt(params, kParamCleanZoneOn, 1);
    // The lens and glow switches are turned on as well, even for presets whose lens or glow values
    // are 0.
    SetInt(params, kParamLensOn, 1);
    SetInt(params, kParamGlowOn, 1);
}

// Each dependent control with the switch that enables it, in update order.
struct Dependent {
    // The dependent control's ParamId.
    int index;
    // Reads the governing switch from the current param array.
    bool (*enabled)(PF_ParamList params);
};

// "Linear" is Mode value 2; IsCustom below tests for "Custom", Channels value 5.
bool IsLinear(PF_ParamList p) { return p[kParamMode]->u.pd.value == 2; }
bool IsCustom(PF_ParamList p) { return p[kParamChannels]->u.pd.value == 5; }
bool CleanZoneOn(PF_ParamList p) { return p[kParamCleanZoneOn]->u.bd.value != 0; }
bool HighlightsOn(PF_ParamList p) { return p[kParamHighlightsOnly]->u.bd.value != 0; }
bool LensOn(PF_ParamList p) { return p[kParamLensOn]->u.bd.value != 0; }
bool GlowOn(PF_ParamList p) { return p[kParamGlowOn]->u.bd.value != 0; }

// Each entry pairs one control with the switch that governs it, and several controls share a
// switch.
const Dependent kDependents[] = {
    {kParamAngle, IsLinear},           {kParamColourA, IsCustom},
    {kParamColourB, IsCustom},         {kParamFalloff, CleanZoneOn},
    {kParamSoftness, CleanZoneOn},     {kParamFalloffCentre, CleanZoneOn},
    {kParamShapeAspect, CleanZoneOn},  {kParamShapeRotation, CleanZoneOn},
    {kParamThreshold, HighlightsOn},   {kParamThresholdSoftness, HighlightsOn},
    {kParamDistortion, LensOn},        {kParamAnamorphic, LensOn},
    {kParamGlowAmount, GlowOn},        {kParamGlowSize, GlowOn},
};

} // namespace

// Only a change to the Preset popup acts. A value from 2 to 7 picks kPresets[v - 2], so "Prism",
// value 4, picks kPresets[2]. Value 1, the prompt, applies nothing.
PF_Err UserChangedParam(PF_InData*, PF_OutData*, PF_ParamList params, const PF_UserChangedParamExtra* extra)
{
    if (!extra || extra->param_index != kParamPreset)
        return PF_Err_NONE;
    A_long v = params[kParamPreset]->u.pd.value;
    if (v - 2 >= 0 && v - 2 < 6)
        ApplyPreset(params, kPresets[v - 2]);
    // The popup is a one-shot command: it never shows a preset as chosen.
    SetInt(params, kParamPreset, 1);
    return PF_Err_NONE;
}

PF_Err UpdateParamsUI(PF_InData* in_data, PF_OutData*, PF_ParamList params)
{
    // Both suite versions are acquired and version 3 is preferred. If neither offers
    // PF_UpdateParamUI, every control keeps its state and no error is returned.
    SuiteScope<PF_ParamUtilsSuite3> v3(in_data, kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3);
    SuiteScope<PF_ParamUtilsSuite2> v2(in_data, kPFParamUtilsSuite, kPFParamUtilsSuiteVersion2);
    auto update = v3 ? v3->PF_UpdateParamUI : v2 ? v2->PF_UpdateParamUI : nullptr;
    if (!update)
        return PF_Err_NONE;

    // The check skips a control whose state is already right, that is enabled and not disabled, or
    // not enabled and disabled. Only a mismatch is sent to the host.
    for (const Dependent& d : kDependents) {
        const PF_ParamDef& current = *params[d.index];
        bool enabled = d.enabled(params);
        bool disabled = (current.ui_flags & PF_PUI_DISABLED) != 0;
        if (enabled != disabled)
            continue;
        // The host receives a copy with the flag flipped; the entry in the param array is not
        // edited.
        PF_ParamDef copy = current;
        if (enabled)
            copy.ui_flags &= ~PF_PUI_DISABLED;
        else
            copy.ui_flags |= PF_PUI_DISABLED;
        // The first error stops the loop, so later dependents keep their old state.
        if (PF_Err err = update(in_data->effect_ref, d.index, &copy))
            return err;
    }
    return PF_Err_NONE;
}

PF_Err QueryDynamicFlags(PF_InData* in_data, PF_OutData* out_data)
{
    PF_ParamDef def;
    std::memset(&def, 0, sizeof def);
    // Reads Wiggle Amount at the current time. It is checked in whether or not the check-out
    // failed, and a check-out error is reported ahead of a check-in error.
    PF_Err err = in_data->inter.checkout_param(in_data->effect_ref, kParamWiggleAmount, in_data->current_time,
                                               in_data->time_step, in_data->time_scale, &def);
    PF_Err checkin = in_data->inter.checkin_param(in_data->effect_ref, &def);
    if (err)
        return err;
    if (checkin)
        return checkin;
    // Zero now is not zero at every time: a keyframed wiggle moves between
    // frames, and a host that caches by parameter values alone would reuse a
    // frame across them. Without the suite the keyframes are unknown, so the
    // output may vary.
    bool varies = static_cast<float>(def.u.fs_d.value) > 0.0f;
    if (!varies) {
        SuiteScope<PF_ParamUtilsSuite3> v3(in_data, kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3);
        SuiteScope<PF_ParamUtilsSuite2> v2(in_data, kPFParamUtilsSuite, kPFParamUtilsSuiteVersion2);
        auto count = v3 ? v3->PF_GetKeyframeCount : v2 ? v2->PF_GetKeyframeCount : nullptr;
        // A count of 1 stands in when neither suite version offers PF_GetKeyframeCount. An amount
        // of 0 with any keyframes, such as 2, keeps the flag. With 0 keyframes the flag is
        // cleared, so the host may cache frames by their parameter values.
        A_long keyframes = 1;
        if (count) {
            if (PF_Err countErr = count(in_data->effect_ref, kParamWiggleAmount, &keyframes))
                return countErr;
        }
        varies = keyframes > 0;
    }
    if (varies)
        out_data->out_flags |= PF_OutFlag_NON_PARAM_VARY;
    else
        out_data->out_flags &= ~PF_OutFlag_NON_PARAM_VARY;
    return PF_Err_NONE;
}

} // namespace prismatte
