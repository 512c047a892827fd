// The parameter set. Disk ids are what saved projects hold: never change or
// reuse one (11 belongs to no parameter).
#include <cstring>

#include "effect/effect.h"
#include "effect/params.h"

namespace prismatte {
namespace {

// Converts to 16.16 fixed point by scaling by 65536 and truncating: 50 becomes 3276800, and 90
// degrees becomes 5898240.
constexpr PF_Fixed Fixed(double v) { return static_cast<PF_Fixed>(v * 65536.0); }

// Appends one definition; the first failure ends the set-up.
class ParamAdder {
public:
    explicit ParamAdder(PF_InData* in_data) : in_data_(in_data) {}

    // Holds the first error from any Add, or PF_Err_NONE. ParamsSetup checks it once, after the
    // whole list.
    PF_Err err() const { return err_; }

    // Starts from a zero-filled definition, so every field a helper does not set is 0. The name is
    // copied up to PF_MAX_EFFECT_PARAM_NAME_LEN characters, and longer names are cut. uu.id
    // carries the disk id.
    PF_ParamDef Def(PF_ParamType type, const char* name, A_long diskId, A_long uiFlags = 0, A_long flags = 0)
    {
        PF_ParamDef def;
        std::memset(&def, 0, sizeof def);
        def.param_type = type;
        std::strncpy(def.name, name, PF_MAX_EFFECT_PARAM_NAME_LEN);
        def.uu.id = diskId;
        def.ui_flags = uiFlags;
        def.flags = flags;
        return def;
    }

    // Index -1 appends at the end, so the order of the calls fixes each control's index and must
    // follow ParamId. After the first failure, later calls add nothing.
    void Add(PF_ParamDef def)
    {
        if (!err_)
            err_ = in_data_->inter.add_param(in_data_->effect_ref, -1, &def);
    }

    // items is the '|'-separated list of entries, and dephault counts from 1: Mode with dephault 1
    // starts on "Radial".
    void Popup(const char* name, A_long diskId, A_long choices, A_long dephault, const char* items,
               A_long flags = 0)
    {
        PF_ParamDef def = Def(PF_Param_POPUP, name, diskId, 0, flags);
        def.u.pd.num_choices = choices;
        def.u.pd.dephault = def.u.pd.value = dephault;
        def.u.pd.namesptr = items;
        Add(def);
    }

    // The default is given in percent and stored as 16.16. restrict_bounds 0 lets the point be
    // dragged outside the layer.
    void Point(const char* name, A_long diskId, double xPercent, double yPercent)
    {
        PF_ParamDef def = Def(PF_Param_POINT, name, diskId);
        def.u.td.x_dephault = def.u.td.x_value = Fixed(xPercent);
        def.u.td.y_dephault = def.u.td.y_value = Fixed(yPercent);
        def.u.td.restrict_bounds = 0;
        Add(def);
    }

    // The valid range limits what can be typed, and the slider range limits what dragging covers.
    // Precision 1 shows one decimal place.
    void FloatSlider(const char* name, A_long diskId, double validMin, double validMax, double sliderMin,
                     double sliderMax, double dephault, A_short displayFlags, A_long uiFlags = 0)
    {
        PF_ParamDef def = Def(PF_Param_FLOAT_SLIDER, name, diskId, uiFlags);
        PF_FloatSliderDef& s = def.u.fs_d;
        s.valid_min = validMin;
        s.valid_max = validMax;
        s.slider_min = sliderMin;
        s.slider_max = sliderMax;
        s.dephault = s.value = dephault;
        s.precision = 1;
        s.display_flags = displayFlags;
        Add(def);
    }

    // Runs from 0 to 100 percent, defaulting to 0.
    void PercentSlider(const char* name, A_long diskId)
    {
        FloatSlider(name, diskId, 0, 100, 0, 100, 0, PF_ValueDisplayFlag_PERCENT);
    }

    // Runs from -100 to 100 with no unit, defaulting to 0.
    void SignedSlider(const char* name, A_long diskId)
    {
        FloatSlider(name, diskId, -100, 100, -100, 100, 0, PF_ValueDisplayFlag_NONE);
    }

    // An integer slider whose default is also its starting value.
    void Slider(const char* name, A_long diskId, A_long validMin, A_long validMax, A_long sliderMin,
                A_long sliderMax, A_long dephault)
    {
        PF_ParamDef def = Def(PF_Param_SLIDER, name, diskId);
        def.u.sd = {dephault, validMin, validMax, sliderMin, sliderMax, dephault};
        Add(def);
    }

    // The default in degrees is stored as 16.16 fixed point, as both default and value.
    void Angle(const char* name, A_long diskId, double degrees, A_long uiFlags = 0)
    {
        PF_ParamDef def = Def(PF_Param_ANGLE, name, diskId, uiFlags);
        def.u.ad.dephault = def.u.ad.value = Fixed(degrees);
        Add(def);
    }

    void Colour(const char* name, A_long diskId, A_u_char red, A_u_char green, A_u_char blue, A_long uiFlags)
    {
        PF_ParamDef def = Def(PF_Param_COLOR, name, diskId, uiFlags);
        // PF_Pixel's order is alpha, red, green, blue, so every colour default is fully opaque.
        def.u.cd.dephault = def.u.cd.value = PF_Pixel{255, red, green, blue};
        Add(def);
    }

    // A true default becomes 1. The text beside the box is empty because the control's name
    // already labels it.
    void Checkbox(const char* name, A_long diskId, bool on, A_long flags = 0)
    {
        PF_ParamDef def = Def(PF_Param_CHECKBOX, name, diskId, 0, flags);
        def.u.bd.dephault = def.u.bd.value = on ? 1 : 0;
        def.u.bd.nameptr = "";
        Add(def);
    }

    void GroupStart(const char* name, A_long diskId)
    {
        // Every group starts collapsed; the host honours this because of the group-collapsed out
        // flag set in entry.cpp.
        Add(Def(PF_Param_GROUP_START, name, diskId, 0, PF_ParamFlag_START_COLLAPSED));
    }

    // A group end needs its own disk id but has no name.
    void GroupEnd(A_long diskId) { Add(Def(PF_Param_GROUP_END, "", diskId)); }

    void Layer(const char* name, A_long diskId)
    {
        PF_ParamDef def = Def(PF_Param_LAYER, name, diskId);
        // Starts with no map layer chosen, which SmartPreRender and Render both treat as rendering
        // without a map.
        def.u.ld.dephault = PF_LayerDefault_NONE;
        Add(def);
    }

private:
    PF_InData* in_data_;
    PF_Err err_ = PF_Err_NONE;
};

} // namespace

// Adds the controls in ParamId order. Index 0 is the input layer that the host supplies, so 47 Add
// calls plus the input make the 48 of kParamCount. The popups that drive other controls and the
// group switches are supervised, so the host reports their changes. Controls that start disabled
// match the default of the switch governing them.
PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data)
{
    constexpr A_long kSupervise = PF_ParamFlag_SUPERVISE;
    constexpr A_long kDisabled = PF_PUI_DISABLED;
    ParamAdder a(in_data);

    PF_ParamDef header;
    std::memset(&header, 0, sizeof header);
    // HeaderParamUI fills the custom-UI parts first; the type and disk id are set afterwards so
    // these values win.
    HeaderParamUI(in_data, header);
    header.param_type = PF_Param_NO_DATA;
    header.uu.id = 14;
    a.Add(header);

    // Value 1 is the prompt entry. Values 2 to 7 pick an entry of kPresets in presets.cpp.
    a.Popup("Preset", 15, 7, 1, "Choose a Preset|Default|Cheap Lens|Prism|VHS|Glitch Hit|Anamorphic Lens",
            kSupervise);
    a.Popup("Mode", 1, 2, 1, "Radial|Linear", kSupervise);
    a.Point("Centre", 2, 50, 50);
    // Amount can be typed up to 1000, but the slider stops at 100.
    a.FloatSlider("Amount", 3, 0, 1000, 0, 100, 10, PF_ValueDisplayFlag_NONE);
    // Starts disabled because the default Mode is Radial; UpdateParamsUI enables it when Mode is
    // Linear.
    a.Angle("Angle", 4, 90, kDisabled);
    // The default 4 is "All three". Both colours stay disabled until Channels is Custom, value 5.
    a.Popup("Channels", 5, 5, 4, "Red/Cyan|Blue/Yellow|Green/Magenta|All three|Custom", kSupervise);
    a.Colour("Colour A", 16, 255, 128, 0, kDisabled);
    a.Colour("Colour B", 17, 0, 128, 255, kDisabled);
    a.Checkbox("Reverse", 18, false);
    a.FloatSlider("Dispersion", 8, 0, 100, 0, 100, 30, PF_ValueDisplayFlag_NONE);

    a.GroupStart("Clean Zone", 19);
    a.Checkbox("Clean Zone On", 48, true, kSupervise);
    a.PercentSlider("Falloff", 6);
    a.PercentSlider("Softness", 7);
    a.Point("Falloff Centre", 13, 50, 50);
    a.SignedSlider("Shape Aspect", 21);
    a.Angle("Shape Rotation", 22, 0);
    a.GroupEnd(20);

    a.GroupStart("Highlights", 23);
    a.Checkbox("Highlights Only", 24, false, kSupervise);
    // Disabled because Highlights Only starts off. A threshold up to 400 percent can be typed.
    a.FloatSlider("Threshold", 25, 0, 400, 0, 100, 70, PF_ValueDisplayFlag_PERCENT, kDisabled);
    a.FloatSlider("Threshold Softness", 26, 0, 100, 0, 100, 20, PF_ValueDisplayFlag_PERCENT, kDisabled);
    a.GroupEnd(27);

    a.GroupStart("Lens", 28);
    a.Checkbox("Lens On", 46, true, kSupervise);
    a.SignedSlider("Distortion", 29);
    a.SignedSlider("Anamorphic", 30);
    a.GroupEnd(31);

    a.GroupStart("Glow", 32);
    a.Checkbox("Glow On", 47, true, kSupervise);
    a.PercentSlider("Glow Amount", 33);
    a.FloatSlider("Glow Size", 34, 1, 200, 1, 100, 20, PF_ValueDisplayFlag_NONE);
    a.GroupEnd(35);

    a.GroupStart("Wiggle", 36);
    a.PercentSlider("Wiggle Amount", 37);
    a.FloatSlider("Wiggle Speed", 38, 0, 60, 0, 20, 4, PF_ValueDisplayFlag_NONE);
    // An integer seed from 0 to 10000, with the slider reaching 100 and a default of 1.
    a.Slider("Wiggle Seed", 39, 0, 10000, 0, 100, 1);
    a.GroupEnd(40);

    a.GroupStart("Amount Map", 41);
    a.Layer("Map Layer", 42);
    a.Popup("Map Channel", 43, 2, 1, "Luminance|Alpha");
    a.Checkbox("Invert Map", 44, false);
    a.GroupEnd(45);

    a.FloatSlider("Mix", 9, 0, 100, 0, 100, 100, PF_ValueDisplayFlag_PERCENT);
    a.Popup("Quality", 10, 3, 2, "Draft|Normal|Best");
    a.Checkbox("Repeat Edges", 12, false);

    // Stops at the first failed add, before num_params is set and before the custom UI is
    // registered.
    if (a.err())
        return a.err();
    // The count includes the input layer at index 0.
    out_data->num_params = kParamCount;

    PF_CustomUIInfo ui;
    std::memset(&ui, 0, sizeof ui);
    // These event classes match RouteEvent: comp and layer windows go to the overlay, and the
    // effect panel goes to the header.
    ui.events = PF_CustomEFlag_COMP | PF_CustomEFlag_LAYER | PF_CustomEFlag_EFFECT;
    return in_data->inter.register_ui(in_data->effect_ref, &ui);
}

} // namespace prismatte
