/*
 * Converts the values Premiere's GPU renderer holds for the effect into its Controls.
 * ParamReader::Get asks the video segment suite for one parameter of a node at a time, starting
 * from a zeroed PrParam. Number turns the type-tagged value into a double. ReadControls derives
 * each control from that double: it shifts popups to 1-based, divides percentages by 100, scales
 * points by the full-resolution frame and unpacks colours from a 64-bit word. The map-layer
 * helpers read and truncate the map-layer value the same way.
 */
#include "gpu/premiere_params.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "effect/params.h"

namespace prismatte::premiere {
namespace {

// Dividing a 16-bit channel by this maps 0xFF00 to exactly 1.0; larger values such as 0xFFFF
// (about 1.0039) are clamped by Colour.
constexpr float kColourScale = 65280.0f; // 255 x 256

// Toward zero, held within int so that a wild value cannot overflow.
int Truncate(double v)
{
    // The negated test also catches NaN, since every comparison with NaN is false: NaN gives 0,
    // and anything at or below -2^31 gives INT32_MIN.
    if (!(v > -2147483648.0))
        return v != v ? 0 : INT32_MIN;
    // The cast truncates toward zero: 3.9 gives 3, -2.7 gives -2.
    return v < 2147483647.0 ? static_cast<int>(v) : INT32_MAX;
}

} // namespace

double Number(const PrParam& p)
{
    switch (p.mType) {
    case kPrParamType_Int8:
        return p.mInt8;
    case kPrParamType_Int16:
        return p.mInt16;
    case kPrParamType_Int32:
        return p.mInt32;
    case kPrParamType_Int64:
        // Magnitudes above 2^53 lose their low bits in the double.
        return static_cast<double>(p.mInt64);
    case kPrParamType_Float32:
        return p.mFloat32;
    case kPrParamType_Float64:
        return p.mFloat64;
    case kPrParamType_Bool:
        return p.mBool;
    default:
        // An unrecognised tag reads as 0, so such a control behaves as zero or off.
        return 0.0;
    }
}

void Colour(const PrParam& p, float (&rgb)[3])
{
    uint64_t word = 0;
    // memcpy reads the first eight bytes of mBytes in host byte order, whatever their alignment.
    std::memcpy(&word, p.mBytes, sizeof word);
    auto channel = [word](int shift) {
        // The top 16 bits of the word are never read.
        return std::min(static_cast<float>((word >> shift) & 0xFFFF) / kColourScale, 1.0f);
    };
    rgb[0] = channel(32); // red
    rgb[1] = channel(16); // green
    rgb[2] = channel(0);  // blue
}

float DownsampleFactor(float raw)
{
    // Both host conventions give the same factor: raw 2 gives 0.5, raw 0.5 stays 0.5. Zero,
    // negative or NaN gives 1 (full resolution).
    if (raw > 1.0f)
        return 1.0f / raw;
    if (raw > 0.0f)
        return raw;
    return 1.0f;
}

PrParam ParamReader::Get(csSDK_int32 index) const
{
    PrParam p;
    // If the suite or its GetParam is absent, or the call fills nothing, every field of the result
    // reads as zero. GetParam's return value is ignored.
    std::memset(&p, 0, sizeof p);
    if (suite && suite->GetParam)
        suite->GetParam(node, index, time, &p);
    return p;
}

Controls ReadControls(const ParamReader& r, float fullWidth, float fullHeight)
{
    auto number = [&r](int id) { return r.Number(PremiereIndex(id)); };
    auto integer = [&](int id) { return Truncate(number(id)); };
    auto on = [&](int id) { return number(id) != 0.0; };
    auto percent = [&](int id) { return static_cast<float>(number(id)) / 100.0f; };
    auto point = [&](int id, float& x, float& y) {
        PrParam p = r.Get(PremiereIndex(id));
        // A point at fraction 0.5 of a 1920-wide frame becomes x = 960.
        x = static_cast<float>(p.mPoint.x * fullWidth);
        y = static_cast<float>(p.mPoint.y * fullHeight);
    };

    Controls c;
    // Popups arrive 0-based; the first item (0) becomes mode 1.
    c.mode = integer(kParamMode) + 1;
    point(kParamCentre, c.centreX, c.centreY);
    c.amount = static_cast<float>(number(kParamAmount));
    c.angle = static_cast<float>(number(kParamAngle));
    c.channels = integer(kParamChannels) + 1;
    Colour(r.Get(PremiereIndex(kParamColourA)), c.colourA);
    Colour(r.Get(PremiereIndex(kParamColourB)), c.colourB);
    c.reverse = on(kParamReverse);
    c.dispersion = percent(kParamDispersion);
    // These are zeroed before the switch is read, so an off switch leaves them zero.
    c.falloff = c.softness = 0.0f;
    if (on(kParamCleanZoneOn)) {
        c.falloff = percent(kParamFalloff);
        c.softness = percent(kParamSoftness);
    }
    // The falloff centre is read whether or not the clean zone is on.
    point(kParamFalloffCentre, c.falloffCentreX, c.falloffCentreY);
    c.shapeAspect = percent(kParamShapeAspect);
    c.shapeRotation = static_cast<float>(number(kParamShapeRotation));
    c.highlightsOnly = on(kParamHighlightsOnly);
    c.threshold = percent(kParamThreshold);
    c.thresholdSoftness = percent(kParamThresholdSoftness);
    c.distortion = c.anamorphic = 0.0f;
    if (on(kParamLensOn)) {
        c.distortion = percent(kParamDistortion);
        c.anamorphic = percent(kParamAnamorphic);
    }
    c.glowAmount = 0.0f;
    if (on(kParamGlowOn))
        c.glowAmount = percent(kParamGlowAmount);
    c.glowSize = static_cast<float>(number(kParamGlowSize));
    c.wiggleAmount = percent(kParamWiggleAmount);
    c.wiggleSpeed = static_cast<float>(number(kParamWiggleSpeed));
    c.wiggleSeed = integer(kParamWiggleSeed);
    c.mapChannel = integer(kParamMapChannel) + 1;
    c.invertMap = on(kParamInvertMap);
    c.mix = percent(kParamMix);
    c.quality = integer(kParamQuality) + 1;
    c.repeatEdges = on(kParamRepeatEdges);
    return c;
}

int MapLayerTrack(const ParamReader& reader)
{
    return Truncate(reader.Number(PremiereIndex(kParamMapLayer)));
}

// A track of zero or below, including an unset or unreadable value, means no map layer.
bool MapLayerSet(const ParamReader& reader) { return MapLayerTrack(reader) > 0; }

} // namespace prismatte::premiere
