// The parameter set, presets and the panel state, through the loaded module.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effect/params.h"
#include "support/loaded_module.h"

namespace prismatte::test {
namespace {

using host::HostApp;
using host::HostSuite;
using host::Instance;

// Shorthands for the flag columns of the table below.
constexpr A_long kSup = PF_ParamFlag_SUPERVISE;
constexpr A_long kCol = PF_ParamFlag_START_COLLAPSED;

// One table row per parameter: its name, type, disk id, flags, and whether it starts with
// PF_PUI_DISABLED set.
struct ParamRow {
    const char* name;
    PF_ParamType type;
    A_long diskId;
    A_long flags;
    bool disabled;
};

// Index order; index 0 is the host's input layer.
const ParamRow kTable[kParamCount] = {
    {"", PF_Param_LAYER, 0, 0, false},
    {"", PF_Param_NO_DATA, 14, 0, false},
    {"Preset", PF_Param_POPUP, 15, kSup, false},
    {"Mode", PF_Param_POPUP, 1, kSup, false},
    {"Centre", PF_Param_POINT, 2, 0, false},
    {"Amount", PF_Param_FLOAT_SLIDER, 3, 0, false},
    {"Angle", PF_Param_ANGLE, 4, 0, true},
    {"Channels", PF_Param_POPUP, 5, kSup, false},
    {"Colour A", PF_Param_COLOR, 16, 0, true},
    {"Colour B", PF_Param_COLOR, 17, 0, true},
    {"Reverse", PF_Param_CHECKBOX, 18, 0, false},
    {"Dispersion", PF_Param_FLOAT_SLIDER, 8, 0, false},
    {"Clean Zone", PF_Param_GROUP_START, 19, kCol, false},
    {"Clean Zone On", PF_Param_CHECKBOX, 48, kSup, false},
    {"Falloff", PF_Param_FLOAT_SLIDER, 6, 0, false},
    {"Softness", PF_Param_FLOAT_SLIDER, 7, 0, false},
    {"Falloff Centre", PF_Param_POINT, 13, 0, false},
    {"Shape Aspect", PF_Param_FLOAT_SLIDER, 21, 0, false},
    {"Shape Rotation", PF_Param_ANGLE, 22, 0, false},
    {"", PF_Param_GROUP_END, 20, 0, false},
    {"Highlights", PF_Param_GROUP_START, 23, kCol, false},
    {"Highlights Only", PF_Param_CHECKBOX, 24, kSup, false},
    {"Threshold", PF_Param_FLOAT_SLIDER, 25, 0, true},
    {"Threshold Softness", PF_Param_FLOAT_SLIDER, 26, 0, true},
    {"", PF_Param_GROUP_END, 27, 0, false},
    {"Lens", PF_Param_GROUP_START, 28, kCol, false},
    {"Lens On", PF_Param_CHECKBOX, 46, kSup, false},
    {"Distortion", PF_Param_FLOAT_SLIDER, 29, 0, false},
    {"Anamorphic", PF_Param_FLOAT_SLIDER, 30, 0, false},
    {"", PF_Param_GROUP_END, 31, 0, false},
    {"Glow", PF_Param_GROUP_START, 32, kCol, false},
    {"Glow On", PF_Param_CHECKBOX, 47, kSup, false},
    {"Glow Amount", PF_Param_FLOAT_SLIDER, 33, 0, false},
    {"Glow Size", PF_Param_FLOAT_SLIDER, 34, 0, false},
    {"", PF_Param_GROUP_END, 35, 0, false},
    {"Wiggle", PF_Param_GROUP_START, 36, kCol, false},
    {"Wiggle Amount", PF_Param_FLOAT_SLIDER, 37, 0, false},
    {"Wiggle Speed", PF_Param_FLOAT_SLIDER, 38, 0, false},
    {"Wiggle Seed", PF_Param_SLIDER, 39, 0, false},
    {"", PF_Param_GROUP_END, 40, 0, false},
    {"Amount Map", PF_Param_GROUP_START, 41, kCol, false},
    {"Map Layer", PF_Param_LAYER, 42, 0, false},
    {"Map Channel", PF_Param_POPUP, 43, 0, false},
    {"Invert Map", PF_Param_CHECKBOX, 44, 0, false},
    {"", PF_Param_GROUP_END, 45, 0, false},
    {"Mix", PF_Param_FLOAT_SLIDER, 9, 0, false},
    {"Quality", PF_Param_POPUP, 10, 0, false},
    {"Repeat Edges", PF_Param_CHECKBOX, 12, 0, false},
};

// Valid and slider ranges and the default, in the panel's units. percent means
// PF_ValueDisplayFlag_PERCENT is set.
struct FloatRow {
    int index;
    double validMin, validMax, sliderMin, sliderMax, dephault;
    bool percent;
};
// A valid range may exceed its slider range: Amount drags only to 100 but accepts up to 1000.
const FloatRow kFloats[] = {
    {kParamAmount, 0, 1000, 0, 100, 10, false},
    {kParamDispersion, 0, 100, 0, 100, 30, false},
    {kParamFalloff, 0, 100, 0, 100, 0, true},
    {kParamSoftness, 0, 100, 0, 100, 0, true},
    {kParamShapeAspect, -100, 100, -100, 100, 0, false},
    {kParamThreshold, 0, 400, 0, 100, 70, true},
    {kParamThresholdSoftness, 0, 100, 0, 100, 20, true},
    {kParamDistortion, -100, 100, -100, 100, 0, false},
    {kParamAnamorphic, -100, 100, -100, 100, 0, false},
    {kParamGlowAmount, 0, 100, 0, 100, 0, true},
    {kParamGlowSize, 1, 200, 1, 100, 20, false},
    {kParamWiggleAmount, 0, 100, 0, 100, 0, true},
    {kParamWiggleSpeed, 0, 60, 0, 20, 4, false},
    {kParamMix, 0, 100, 0, 100, 100, true},
};

// Menu items in order. dephault counts from 1, so 1 is the first item.
struct PopupRow {
    int index;
    A_long dephault;
    std::vector<std::string> items;
};
const PopupRow kPopups[] = {
    {kParamPreset, 1, {"Choose a Preset", "Default", "Cheap Lens", "Prism", "VHS", "Glitch Hit", "Anamorphic Lens"}},
    {kParamMode, 1, {"Radial", "Linear"}},
    {kParamChannels, 4, {"Red/Cyan", "Blue/Yellow", "Green/Magenta", "All three", "Custom"}},
    {kParamMapChannel, 1, {"Luminance", "Alpha"}},
    {kParamQuality, 2, {"Draft", "Normal", "Best"}},
};

TEST(ParamsSetup, FortyEightParametersAsTabled)
{
    auto fx = SetUpInstance();
    ASSERT_EQ(fx->ParamCount(), kParamCount);
    // num_params counts the input layer as well as the effect's own parameters.
    EXPECT_EQ(fx->OutData().num_params, 48);
    for (int i = 0; i < kParamCount; ++i) {
        const PF_ParamDef& d = fx->Params()[static_cast<std::size_t>(i)].def;
        const ParamRow& row = kTable[i];
        SCOPED_TRACE("parameter " + std::to_string(i) + " " + row.name);
        EXPECT_STREQ(d.name, row.name);
        EXPECT_EQ(d.param_type, row.type);
        EXPECT_EQ(d.uu.id, row.diskId);
        EXPECT_EQ(d.flags, row.flags);
        // Header ui_flags depend on the host and are checked in a separate test.
        if (i > kParamHeader) {
            EXPECT_EQ(d.ui_flags, row.disabled ? PF_PUI_DISABLED : 0);
        }
    }
    EXPECT_EQ(fx->Log().customUiRegistrations, 1);
    EXPECT_EQ(fx->Log().customUiEvents, 7);
}

// Forty-nine slots, so disk ids 1 to 48 index directly. The input layer at index 0 is skipped.
TEST(ParamsSetup, DiskIdsAreOneToFortyEightWithoutEleven)
{
    auto fx = SetUpInstance();
    std::vector<int> seen(49, 0);
    for (const auto& p : fx->Params())
        if (p.index > 0)
            seen[static_cast<std::size_t>(p.def.uu.id)]++;
    for (int id = 1; id <= 48; ++id)
        EXPECT_EQ(seen[static_cast<std::size_t>(id)], id == 11 ? 0 : 1) << "disk id " << id;
}

TEST(ParamsSetup, SliderRangesDefaultsAndPopupItems)
{
    auto fx = SetUpInstance();
    for (const FloatRow& r : kFloats) {
        const PF_FloatSliderDef& s = fx->Params()[static_cast<std::size_t>(r.index)].def.u.fs_d;
        SCOPED_TRACE(kTable[r.index].name);
        EXPECT_EQ(s.valid_min, r.validMin);
        EXPECT_EQ(s.valid_max, r.validMax);
        EXPECT_EQ(s.slider_min, r.sliderMin);
        EXPECT_EQ(s.slider_max, r.sliderMax);
        EXPECT_EQ(s.dephault, r.dephault);
        // Each float slider starts at its default.
        EXPECT_EQ(s.value, r.dephault);
        EXPECT_EQ(s.precision, 1);
        EXPECT_EQ(s.display_flags, r.percent ? PF_ValueDisplayFlag_PERCENT : 0);
    }
    for (const PopupRow& r : kPopups) {
        const host::ParamInfo& p = fx->Params()[static_cast<std::size_t>(r.index)];
        SCOPED_TRACE(kTable[r.index].name);
        EXPECT_EQ(p.popupItems, r.items);
        EXPECT_EQ(p.def.u.pd.num_choices, static_cast<A_long>(r.items.size()));
        EXPECT_EQ(p.def.u.pd.dephault, r.dephault);
    }
    const PF_SliderDef& seed = fx->Params()[kParamWiggleSeed].def.u.sd;
    // The seed is an integer slider that accepts up to 10000 but drags only to 100, with a default
    // of 1.
    EXPECT_EQ((std::vector<A_long>{seed.valid_min, seed.valid_max, seed.slider_min, seed.slider_max, seed.dephault}),
              (std::vector<A_long>{0, 10000, 0, 100, 1}));
}

TEST(ParamsSetup, PointAngleColourCheckboxAndLayerDefaults)
{
    auto fx = SetUpInstance();
    auto def = [&fx](int i) { return fx->Params()[static_cast<std::size_t>(i)].def; };
    for (int i : {kParamCentre, kParamFalloffCentre}) {
        // 50 << 16 is 50 in 16.16 fixed, the point that the read test resolves to the middle of
        // the layer.
        EXPECT_EQ(def(i).u.td.x_dephault, 50 << 16);
        EXPECT_EQ(def(i).u.td.y_dephault, 50 << 16);
        // restrict_bounds 0 lets the points leave the layer.
        EXPECT_EQ(def(i).u.td.restrict_bounds, 0);
    }
    // 0x5A0000 is 90 << 16, that is, 90 degrees.
    EXPECT_EQ(def(kParamAngle).u.ad.dephault, 0x5A0000);
    EXPECT_EQ(def(kParamShapeRotation).u.ad.dephault, 0);
    const PF_Pixel a = def(kParamColourA).u.cd.dephault, b = def(kParamColourB).u.cd.dephault;
    // The colour components are listed in PF_Pixel order: alpha, red, green, blue.
    EXPECT_EQ((std::vector<int>{a.alpha, a.red, a.green, a.blue}), (std::vector<int>{255, 255, 128, 0}));
    EXPECT_EQ((std::vector<int>{b.alpha, b.red, b.green, b.blue}), (std::vector<int>{255, 0, 128, 255}));
    struct Box {
        int index;
        A_long on;
    };
    // Clean Zone, Lens and Glow start on; the other checkboxes start off.
    for (Box box : {Box{kParamReverse, 0}, Box{kParamCleanZoneOn, 1}, Box{kParamHighlightsOnly, 0},
                    Box{kParamLensOn, 1}, Box{kParamGlowOn, 1}, Box{kParamInvertMap, 0}, Box{kParamRepeatEdges, 0}}) {
        EXPECT_EQ(def(box.index).u.bd.dephault, box.on) << kTable[box.index].name;
        // Every checkbox has an empty label beside its box.
        EXPECT_STREQ(def(box.index).u.bd.nameptr, "") << kTable[box.index].name;
    }
    EXPECT_EQ(def(kParamMapLayer).u.ld.dephault, PF_LayerDefault_NONE);
}

TEST(ParamsSetup, HeaderUiDependsOnTheHost)
{
    auto ae = SetUpInstance(HostApp::AfterEffects);
    const PF_ParamDef& a = ae->Params()[kParamHeader].def;
    // Under AfterEffects the header is a topic with no width of its own.
    EXPECT_EQ(a.ui_flags, PF_PUI_TOPIC | PF_PUI_DONT_ERASE_TOPIC);
    EXPECT_EQ(a.ui_width, 0);
    auto pr = SetUpInstance(HostApp::Premiere);
    const PF_ParamDef& p = pr->Params()[kParamHeader].def;
    // Under Premiere it is a 440 by 22 control area.
    EXPECT_EQ(p.ui_flags, PF_PUI_CONTROL);
    EXPECT_EQ(p.ui_width, 440);
    EXPECT_EQ(p.ui_height, 22);
}

TEST(ParamsSetup, FailingAddParamStopsTheSetUp)
{
    Instance fx(LoadedModule(), HostApp::AfterEffects);
    // The fifth add fails.
    fx.Faults().addParamFailAt = 5;
    fx.Faults().addParamError = PF_Err_OUT_OF_MEMORY;
    ASSERT_EQ(fx.GlobalSetup(), PF_Err_NONE);
    EXPECT_EQ(fx.ParamsSetup(), PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(fx.ParamCount(), 6); // the input and the five added before
    // num_params is left at 0 and no custom UI is registered, so the partial set is never reported
    // to the host as complete.
    EXPECT_EQ(fx.OutData().num_params, 0);
    EXPECT_EQ(fx.Log().customUiRegistrations, 0);
}

// ---------------------------------------------------------------------------
// Presets

std::vector<PF_ParamDef> Snapshot(const Instance& fx)
{
    // Copies each parameter's current definition, indexed the same way as the parameters, input
    // layer included.
    std::vector<PF_ParamDef> v;
    for (int i = 0; i < fx.ParamCount(); ++i)
        v.push_back(fx.Value(i));
    return v;
}

// Compares only the value union, so ui_flags changed by a panel update do not count as a change of
// value.
bool SameValue(const PF_ParamDef& a, const PF_ParamDef& b) { return std::memcmp(&a.u, &b.u, sizeof a.u) == 0; }

// Writes the chosen item and submits it through ChangeValue. The tests then see the module's
// reaction in the values.
PF_Err ChoosePreset(Instance& fx, int item)
{
    PF_ParamDef v = fx.Value(kParamPreset);
    v.u.pd.value = item;
    return fx.ChangeValue(kParamPreset, v);
}

// Each preset as the panel shows it, in the controls' own units, with the
// group switches it turns on. Every controlled value starts away from the
// row's, so a value not written, written to the wrong control or not marked
// changed shows.
TEST(Presets, EachPresetSetsItsWholeLookAndTheMenuResets)
{
    // One preset in panel units. mode is 1 for Radial and 2 for Linear, and channels is an item
    // from 1 to 5.
    struct Row {
        const char* name;
        int item; // popup value; 1 is "Choose a Preset"
        int mode;
        double amount, angle;
        int channels;
        bool reverse;
        double dispersion, falloff, softness, shapeAspect, shapeRotation;
        bool highlightsOnly;
        double threshold, thresholdSoftness, distortion, anamorphic, glowAmount, glowSize, wiggleAmount,
            wiggleSpeed;
    };
    const Row rows[] = {
        {"Default", 2, 1, 10, 90, 4, false, 30, 0, 0, 0, 0, false, 70, 20, 0, 0, 0, 20, 0, 4},
        {"Cheap Lens", 3, 1, 6, 90, 4, false, 50, 30, 60, 0, 0, true, 55, 30, 15, 0, 15, 12, 0, 4},
        {"Prism", 4, 1, 28, 90, 4, false, 100, 10, 40, 0, 0, false, 70, 20, 0, 0, 35, 18, 0, 4},
        {"VHS", 5, 2, 5, 90, 1, false, 25, 0, 0, 0, 0, false, 70, 20, 0, 0, 20, 8, 25, 10},
        {"Glitch Hit", 6, 2, 35, 90, 4, false, 0, 0, 0, 0, 0, false, 70, 20, 0, 0, 0, 20, 90, 14},
        {"Anamorphic Lens", 7, 1, 14, 90, 2, false, 60, 25, 50, 50, 0, true, 65, 25, 5, 60, 30, 25, 0, 4},
    };
    // Degrees to 16.16 fixed.
    auto degrees = [](double d) { return static_cast<PF_Fixed>(d * 65536); };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto fx = SetUpInstance();
        const std::pair<int, double> floats[] = {
            {kParamAmount, r.amount},           {kParamDispersion, r.dispersion},
            {kParamFalloff, r.falloff},         {kParamSoftness, r.softness},
            {kParamShapeAspect, r.shapeAspect}, {kParamThreshold, r.threshold},
            {kParamThresholdSoftness, r.thresholdSoftness}, {kParamDistortion, r.distortion},
            {kParamAnamorphic, r.anamorphic},   {kParamGlowAmount, r.glowAmount},
            {kParamGlowSize, r.glowSize},       {kParamWiggleAmount, r.wiggleAmount},
            {kParamWiggleSpeed, r.wiggleSpeed},
        };
        // Shifting each float by 7 moves it away from the preset value.
        for (auto [index, value] : floats)
            SetFloat(*fx, index, value + 7);
        // 3 - mode swaps 1 and 2.
        SetPopup(*fx, kParamMode, 3 - r.mode);
        // c % 5 + 1 never equals c for any item from 1 to 5: 4 gives 5 and 5 gives 1.
        SetPopup(*fx, kParamChannels, r.channels % 5 + 1);
        for (auto [index, value] : {std::pair{kParamAngle, r.angle}, std::pair{kParamShapeRotation, r.shapeRotation}}) {
            PF_ParamDef v = fx->Value(index);
            // Adding 45 degrees moves both angles off the preset.
            v.u.ad.value = degrees(value + 45);
            fx->SetValue(index, v);
        }
        SetCheckbox(*fx, kParamReverse, !r.reverse);
        SetCheckbox(*fx, kParamHighlightsOnly, !r.highlightsOnly);
        // All three switches are turned off, so the preset has to turn them back on.
        for (int on : {kParamCleanZoneOn, kParamLensOn, kParamGlowOn})
            SetCheckbox(*fx, on, false);
        // Mix is set away from its default to show that presets leave it alone.
        SetFloat(*fx, kParamMix, 40);
        auto before = Snapshot(*fx);

        ASSERT_EQ(ChoosePreset(*fx, r.item), PF_Err_NONE);

        // Exact equality, because the preset must write the same double the row holds.
        for (auto [index, value] : floats)
            EXPECT_EQ(fx->Value(index).u.fs_d.value, value) << kTable[index].name;
        EXPECT_EQ(fx->Value(kParamMode).u.pd.value, r.mode);
        EXPECT_EQ(fx->Value(kParamChannels).u.pd.value, r.channels);
        EXPECT_EQ(fx->Value(kParamAngle).u.ad.value, degrees(r.angle));
        EXPECT_EQ(fx->Value(kParamShapeRotation).u.ad.value, degrees(r.shapeRotation));
        EXPECT_EQ(fx->Value(kParamReverse).u.bd.value, r.reverse ? 1 : 0);
        EXPECT_EQ(fx->Value(kParamHighlightsOnly).u.bd.value, r.highlightsOnly ? 1 : 0);
        // Every preset turns all three switches on, even one whose group values are zero.
        for (int on : {kParamCleanZoneOn, kParamLensOn, kParamGlowOn})
            EXPECT_EQ(fx->Value(on).u.bd.value, 1) << kTable[on].name;
        // After applying a preset, the menu returns to its first item.
        EXPECT_EQ(fx->Value(kParamPreset).u.pd.value, 1);
        // What a preset leaves alone.
        for (int kept : {kParamCentre, kParamColourA, kParamColourB, kParamFalloffCentre, kParamWiggleSeed,
                         kParamMapChannel, kParamInvertMap, kParamMix, kParamQuality, kParamRepeatEdges})
            EXPECT_TRUE(SameValue(fx->Value(kept), before[static_cast<std::size_t>(kept)])) << kTable[kept].name;
        // The panel update that follows enables Angle exactly for Linear.
        EXPECT_EQ((fx->Value(kParamAngle).ui_flags & PF_PUI_DISABLED) == 0, r.mode == 2);
    }
}

TEST(Presets, ChooseAPresetAndOutOfRangeItemsChangeNothingElse)
{
    // 1 is the menu's own first item; 0 and 8 fall outside the seven items.
    for (int item : {1, 0, 8}) {
        auto fx = SetUpInstance();
        SetFloat(*fx, kParamAmount, 77);
        auto before = Snapshot(*fx);
        PF_ParamDef v = fx->Value(kParamPreset);
        v.u.pd.value = item;
        // SetValue followed by the command by hand, so the value reaches the module exactly as
        // written.
        fx->SetValue(kParamPreset, v);
        // The extra data names the parameter that changed.
        PF_UserChangedParamExtra extra{kParamPreset};
        ASSERT_EQ(fx->Command(PF_Cmd_USER_CHANGED_PARAM, &extra), PF_Err_NONE);
        // Even an item out of range is reset to 1.
        EXPECT_EQ(fx->Value(kParamPreset).u.pd.value, 1) << item;
        for (int i = 0; i < kParamCount; ++i)
            if (i != kParamPreset) {
                EXPECT_TRUE(SameValue(fx->Value(i), before[static_cast<std::size_t>(i)])) << item << " " << i;
            }
    }
}

TEST(Presets, OtherParametersAreIgnored)
{
    auto fx = SetUpInstance();
    // SetPopup changes the menu without telling the module.
    SetPopup(*fx, kParamPreset, 4);
    auto before = Snapshot(*fx);
    PF_UserChangedParamExtra extra{kParamMode};
    // Only Mode is reported as changed, so no preset is applied, and even the menu keeps 4.
    ASSERT_EQ(fx->Command(PF_Cmd_USER_CHANGED_PARAM, &extra), PF_Err_NONE);
    for (int i = 0; i < kParamCount; ++i)
        EXPECT_TRUE(SameValue(fx->Value(i), before[static_cast<std::size_t>(i)])) << i;
}

// ---------------------------------------------------------------------------
// Panel state

std::vector<int> UpdatedIndices(const Instance& fx)
{
    std::vector<int> v;
    // Log is reached through a non-const reference, so the const is cast away. The result keeps
    // the order of the updates.
    for (const auto& u : const_cast<Instance&>(fx).Log().uiUpdates)
        v.push_back(u.index);
    return v;
}

TEST(UpdateParamsUI, SwitchesEnableExactlyTheirDependents)
{
    // A switch, its new value, the dependents expected to be updated in that order, and whether
    // they end disabled.
    struct Row {
        const char* what;
        int index;
        A_long value;
        std::vector<int> changed;
        bool disabledAfter;
    };
    const std::vector<Row> rows = {
        {"Mode Linear", kParamMode, 2, {kParamAngle}, false},
        {"Channels Custom", kParamChannels, 5, {kParamColourA, kParamColourB}, false},
        {"Clean Zone off", kParamCleanZoneOn, 0,
         {kParamFalloff, kParamSoftness, kParamFalloffCentre, kParamShapeAspect, kParamShapeRotation}, true},
        {"Highlights on", kParamHighlightsOnly, 1, {kParamThreshold, kParamThresholdSoftness}, false},
        {"Lens off", kParamLensOn, 0, {kParamDistortion, kParamAnamorphic}, true},
        {"Glow off", kParamGlowOn, 0, {kParamGlowAmount, kParamGlowSize}, true},
    };
    for (const Row& row : rows) {
        auto fx = SetUpInstance();
        PF_ParamDef v = fx->Value(row.index);
        // Popups and checkboxes keep their values in different union members.
        if (v.param_type == PF_Param_POPUP)
            v.u.pd.value = row.value;
        else
            v.u.bd.value = row.value;
        // Updates made during set-up are cleared, so only this change's updates are compared.
        fx->Log().uiUpdates.clear();
        ASSERT_EQ(fx->ChangeValue(row.index, v), PF_Err_NONE) << row.what;
        // Exactly these dependents, in this order, and no other parameter is updated.
        EXPECT_EQ(UpdatedIndices(*fx), row.changed) << row.what;
        for (int i : row.changed)
            EXPECT_EQ((fx->Value(i).ui_flags & PF_PUI_DISABLED) != 0, row.disabledAfter) << row.what << " " << i;
        // The switch itself keeps its state.
        EXPECT_EQ(fx->Value(row.index).ui_flags & PF_PUI_DISABLED, 0) << row.what;

        // Nothing changed since: no host call at all.
        fx->Log().uiUpdates.clear();
        // The dependents already match the switches, so a second update pass sends nothing.
        ASSERT_EQ(fx->Command(PF_Cmd_UPDATE_PARAMS_UI), PF_Err_NONE);
        EXPECT_TRUE(fx->Log().uiUpdates.empty()) << row.what;
    }
}

TEST(UpdateParamsUI, RadialAgainDisablesAngleAndOtherBitsSurvive)
{
    auto fx = SetUpInstance();
    // Linear with an update pass enables Angle.
    SetPopup(*fx, kParamMode, 2);
    ASSERT_EQ(fx->Command(PF_Cmd_UPDATE_PARAMS_UI), PF_Err_NONE);
    SetPopup(*fx, kParamMode, 1);
    fx->Log().uiUpdates.clear();
    // Angle's flags are saved while it is enabled.
    PF_ParamDef angle = fx->Value(kParamAngle);
    ASSERT_EQ(fx->Command(PF_Cmd_UPDATE_PARAMS_UI), PF_Err_NONE);
    ASSERT_EQ(fx->Log().uiUpdates.size(), 1u);
    // The update adds PF_PUI_DISABLED to the flags Angle had, so its other bits are kept.
    EXPECT_EQ(fx->Log().uiUpdates[0].uiFlags, angle.ui_flags | PF_PUI_DISABLED);
}

TEST(UpdateParamsUI, UsesVersionTwoAndWithoutAnySuiteDoesNothing)
{
    auto fx = SetUpInstance();
    SetPopup(*fx, kParamMode, 2);
    // Without version 3 of the suite, the update still happens through version 2.
    fx->Withhold(HostSuite::ParamUtils3);
    ASSERT_EQ(fx->Command(PF_Cmd_UPDATE_PARAMS_UI), PF_Err_NONE);
    EXPECT_EQ(UpdatedIndices(*fx), std::vector<int>{kParamAngle});

    SetPopup(*fx, kParamMode, 1);
    // With neither version, no update is made and no error is returned.
    fx->Withhold(HostSuite::ParamUtils2);
    fx->Log() = host::HostLog{};
    EXPECT_EQ(fx->Command(PF_Cmd_UPDATE_PARAMS_UI), PF_Err_NONE);
    EXPECT_TRUE(fx->Log().uiUpdates.empty());
    EXPECT_EQ(fx->Value(kParamAngle).ui_flags & PF_PUI_DISABLED, 0); // stays as it was
}

TEST(UpdateParamsUI, AFailingUpdateStopsTheWalkAndReleasesTheSuites)
{
    auto fx = SetUpInstance();
    // Linear plus Custom makes three updates due: Angle, Colour A and Colour B.
    SetPopup(*fx, kParamMode, 2);
    SetPopup(*fx, kParamChannels, 5);
    fx->Faults().updateParamUiFailAt = 1; // Colour A
    fx->Faults().updateParamUiError = PF_Err_INVALID_CALLBACK;
    fx->Log() = host::HostLog{};
    EXPECT_EQ(fx->Command(PF_Cmd_UPDATE_PARAMS_UI), PF_Err_INVALID_CALLBACK);
    // Only Angle is logged: the failing call and the walk after it leave no entry.
    EXPECT_EQ(UpdatedIndices(*fx), std::vector<int>{kParamAngle});
    EXPECT_NE(fx->Value(kParamColourB).ui_flags & PF_PUI_DISABLED, 0); // left in its old state
    // Both suites acquired for the walk are released despite the failure.
    EXPECT_EQ(fx->Log().suitesAcquired.size(), 2u);
    EXPECT_EQ(fx->Log().suitesReleased.size(), 2u);
}

TEST(QueryDynamicFlags, NonParamVaryFollowsTheWiggle)
{
    auto fx = SetUpInstance();
    // The flags start with NON_PARAM_VARY set. With the default wiggle of 0 it is cleared, and the
    // other bits stay.
    fx->OutData().out_flags = PF_OutFlag_NON_PARAM_VARY | PF_OutFlag_CUSTOM_UI;
    ASSERT_EQ(fx->QueryDynamicFlags(), PF_Err_NONE);
    EXPECT_EQ(fx->OutData().out_flags, PF_OutFlag_CUSTOM_UI);

    // Any non-zero wiggle sets the flag; 0.5 % is enough.
    SetFloat(*fx, kParamWiggleAmount, 0.5);
    ASSERT_EQ(fx->QueryDynamicFlags(), PF_Err_NONE);
    EXPECT_EQ(fx->OutData().out_flags, PF_OutFlag_CUSTOM_UI | PF_OutFlag_NON_PARAM_VARY);
    // Wiggle amount is the last parameter the query checks out.
    EXPECT_EQ(fx->Log().paramCheckouts.back(), kParamWiggleAmount);
}

TEST(QueryDynamicFlags, AFailingCheckoutIsReturnedAndStillCheckedIn)
{
    auto fx = SetUpInstance();
    SetFloat(*fx, kParamWiggleAmount, 50);
    fx->OutData().out_flags = PF_OutFlag_CUSTOM_UI;
    fx->Faults().checkoutParamIndex = kParamWiggleAmount;
    fx->Faults().checkoutParamError = PF_Err_INVALID_INDEX;
    fx->Log() = host::HostLog{};
    EXPECT_EQ(fx->QueryDynamicFlags(), PF_Err_INVALID_INDEX);
    // On error the flags are left as they were.
    EXPECT_EQ(fx->OutData().out_flags, PF_OutFlag_CUSTOM_UI);
    // The failed checkout is still checked in, once.
    EXPECT_EQ(fx->Log().paramCheckins.size(), 1u);

    fx->Faults() = host::HostFaults{};
    fx->Faults().checkinParamError = PF_Err_BAD_CALLBACK_PARAM;
    // A failing check-in alone also becomes the result, and the flags stay unchanged.
    EXPECT_EQ(fx->QueryDynamicFlags(), PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_EQ(fx->OutData().out_flags, PF_OutFlag_CUSTOM_UI);
}

// A wiggle that is zero now but keyframed moves at other times: the host must
// not reuse a frame across them, whatever time it asks at.
TEST(QueryDynamicFlags, AKeyframedWiggleVariesAtEveryTime)
{
    struct Row {
        const char* what;
        bool animated;
        bool withholdSuite;
        PF_Err countError;
        double seconds;
        PF_Err expected;
        bool varies;
    };
    for (Row r : {Row{"keyframed, zero now", true, false, 0, 0.0, 0, true},
                  Row{"keyframed, non-zero now", true, false, 0, 2.0, 0, true},
                  Row{"constant zero", false, false, 0, 0.0, 0, false},
                  Row{"keyframes unknown", false, true, 0, 0.0, 0, true},
                  Row{"keyframe count fails", true, false, PF_Err_OUT_OF_MEMORY, 0.0, PF_Err_OUT_OF_MEMORY, false}}) {
        SCOPED_TRACE(r.what);
        auto fx = SetUpInstance();
        // The animated wiggle is 0 before one second and 50 from then on.
        if (r.animated)
            fx->Animate(kParamWiggleAmount,
                        [](double t, PF_ParamDef& v) { v.u.fs_d.value = t < 1.0 ? 0.0 : 50.0; });
        if (r.withholdSuite) {
            // With both parameter-utility suites withheld, the keyframe count cannot be known, so
            // the query treats the wiggle as varying.
            fx->Withhold(HostSuite::ParamUtils3);
            fx->Withhold(HostSuite::ParamUtils2);
        }
        // A keyframe-count error is returned, and the flag is not set.
        fx->Faults().keyframeCountError = r.countError;
        fx->SetTimeSeconds(r.seconds);
        fx->OutData().out_flags = PF_OutFlag_CUSTOM_UI;
        EXPECT_EQ(fx->QueryDynamicFlags(), r.expected);
        // Only NON_PARAM_VARY may change; CUSTOM_UI stays.
        EXPECT_EQ(fx->OutData().out_flags, PF_OutFlag_CUSTOM_UI | (r.varies ? PF_OutFlag_NON_PARAM_VARY : 0));
    }
}

} // namespace
} // namespace prismatte::test
