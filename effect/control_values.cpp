/*
 * Fills a ControlValues by checking out each parameter in a fixed order through one Reader, which
 * turns host records into user units: 16.16 fixed-point angles and points to floats, percent
 * controls to fractions, and 0–255 colours to 0–1. The Reader keeps the first error, and after it
 * every record reads as zero. ReadControls returns that error before any scaling. Otherwise it
 * rescales the two points by the host's downsample ratios.
 */
#include "effect/control_values.h"

#include <cstring>

#include "effect/params.h"

namespace prismatte {
namespace {

// One parameter read after another; after the first error nothing more is
// fetched and every record reads as zero.
class Reader {
public:
    explicit Reader(const PF_InData* in_data) : in_data_(in_data) {}

    PF_Err err() const { return err_; }

    // Clears def_ first so that a skipped checkout yields a zeroed record. Check-in runs even
    // after an error, but its status is kept only when nothing failed earlier. The caller gets
    // value_, the copy taken before check-in.
    const PF_ParamDef& Read(int index)
    {
        std::memset(&def_, 0, sizeof def_);
        if (!err_)
            err_ = in_data_->inter.checkout_param(in_data_->effect_ref, index, in_data_->current_time,
                                                  in_data_->time_step, in_data_->time_scale, &def_);
        value_ = def_;
        PF_Err checkin = in_data_->inter.checkin_param(in_data_->effect_ref, &def_);
        if (!err_)
            err_ = checkin;
        return value_;
    }

    int Popup(int index) { return Read(index).u.pd.value; }
    bool Checkbox(int index) { return Read(index).u.bd.value != 0; }
    float Float(int index) { return static_cast<float>(Read(index).u.fs_d.value); }
    // A slider showing 50 gives 0.5.
    float Percent(int index) { return Float(index) / 100.0f; }
    float Angle(int index) { return FromFixed(Read(index).u.ad.value); }

    void Point(int index, float& x, float& y)
    {
        const PF_PointDef& p = Read(index).u.td;
        x = FromFixed(p.x_value);
        y = FromFixed(p.y_value);
    }

    void Colour(int index, float (&rgb)[3])
    {
        PF_Pixel c = Read(index).u.cd.value;
        rgb[0] = c.red / 255.0f;
        rgb[1] = c.green / 255.0f;
        rgb[2] = c.blue / 255.0f;
    }

private:
    // 16.16 fixed point: 98304 (0x18000) becomes 1.5.
    static float FromFixed(PF_Fixed v) { return static_cast<float>(v * (1.0 / 65536.0)); }

    const PF_InData* in_data_;
    PF_Err err_ = PF_Err_NONE;
    PF_ParamDef def_;
    PF_ParamDef value_;
};

// A downsample of 1/2 gives 0.5.
float Ratio(PF_RationalScale r) { return static_cast<float>(r.num) / static_cast<float>(r.den); }

} // namespace

PF_Err ReadControls(const PF_InData* in_data, ControlValues& v)
{
    Reader r(in_data);
    v.mode = r.Popup(kParamMode);
    r.Point(kParamCentre, v.centreX, v.centreY);
    v.amount = r.Float(kParamAmount);
    v.angle = r.Angle(kParamAngle);
    v.channels = r.Popup(kParamChannels);
    r.Colour(kParamColourA, v.colourA);
    r.Colour(kParamColourB, v.colourB);
    v.reverse = r.Checkbox(kParamReverse);
    v.dispersion = r.Percent(kParamDispersion);
    bool cleanZone = r.Checkbox(kParamCleanZoneOn);
    // With the clean zone off, the falloff and softness are not checked out at all and read 0, so
    // no error from them can stop the snapshot.
    v.falloff = cleanZone ? r.Percent(kParamFalloff) : 0.0f;
    v.softness = cleanZone ? r.Percent(kParamSoftness) : 0.0f;
    r.Point(kParamFalloffCentre, v.falloffCentreX, v.falloffCentreY);
    v.shapeAspect = r.Percent(kParamShapeAspect);
    v.shapeRotation = r.Angle(kParamShapeRotation);
    v.highlightsOnly = r.Checkbox(kParamHighlightsOnly);
    v.threshold = r.Percent(kParamThreshold);
    v.thresholdSoftness = r.Percent(kParamThresholdSoftness);
    bool lens = r.Checkbox(kParamLensOn);
    // The lens and glow toggles work the same way: their dependent controls are fetched only when
    // the toggle is on.
    v.distortion = lens ? r.Percent(kParamDistortion) : 0.0f;
    v.anamorphic = lens ? r.Percent(kParamAnamorphic) : 0.0f;
    bool glow = r.Checkbox(kParamGlowOn);
    v.glowAmount = glow ? r.Percent(kParamGlowAmount) : 0.0f;
    // Read while the glow is off, so switching it back on keeps the size.
    v.glowSize = r.Float(kParamGlowSize);
    v.wiggleAmount = r.Percent(kParamWiggleAmount);
    v.wiggleSpeed = r.Float(kParamWiggleSpeed);
    v.wiggleSeed = r.Read(kParamWiggleSeed).u.sd.value;
    v.mapChannel = r.Popup(kParamMapChannel);
    v.invertMap = r.Checkbox(kParamInvertMap);
    v.mix = r.Percent(kParamMix);
    v.quality = r.Popup(kParamQuality);
    v.repeatEdges = r.Checkbox(kParamRepeatEdges);
    if (r.err())
        return r.err();

    // The host hands points at the current resolution.
    float dsx = Ratio(in_data->downsample_x);
    float dsy = Ratio(in_data->downsample_y);
    // Dividing by the ratio undoes the downsampling: x = 100 at a downsample of 1/2 becomes 200.
    v.centreX /= dsx;
    v.falloffCentreX /= dsx;
    v.centreY /= dsy;
    v.falloffCentreY /= dsy;
    return PF_Err_NONE;
}

} // namespace prismatte
