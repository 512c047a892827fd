/*
 * Makes test plates with a known lateral colour fringe. A photo is read with OpenImageIO, turned
 * into linear luminance, scaled to cover the requested size and centre-cropped into a grey plate,
 * cached per path and size. WithFringe resamples red and blue from the grey channel at radially
 * displaced points through a separable Lanczos-3 filter, while green stays as it was. WritePlate
 * and ReadPlate round-trip plates through EXR as linear floats, or through other formats as 8-bit
 * sRGB codes, keeping window, aspect and subsampling.
 */
#include "support/fringed_plate.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <random>

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>

namespace prismatte::test {
namespace {

double ToLinear(double v)
{
    // The sRGB decoding curve: code 0.5 gives about 0.214 linear.
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double ToSrgb(double v)
{
    // Values are clamped first, because Lanczos overshoot can go below 0 and pow would then get a
    // negative base.
    v = std::clamp(v, 0.0, 1.0);
    return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

// The Lanczos-3 weights of the six taps about t (0 <= t < 1), taps at t + 2
// down to t - 3. Three sines serve all six: sin(pi x) only changes sign from
// tap to tap, and sin(pi x / 3) steps by a fixed angle.
void Lanczos3Taps(double t, double w[6])
{
    // Sine and cosine of the angle pi(2 - k)/3 for each tap k, so sin(pi x/3) at x = t + 2 - k
    // follows from the angle-sum rule.
    static const double kStepSin[6] = {std::sin(2 * M_PI / 3), std::sin(M_PI / 3), 0,
                                       std::sin(-M_PI / 3), std::sin(-2 * M_PI / 3), std::sin(-M_PI)};
    static const double kStepCos[6] = {std::cos(2 * M_PI / 3), std::cos(M_PI / 3), 1,
                                       std::cos(-M_PI / 3), std::cos(-2 * M_PI / 3), std::cos(-M_PI)};
    const double s = std::sin(M_PI * t), s3 = std::sin(M_PI * t / 3), c3 = std::cos(M_PI * t / 3);
    for (int k = 0; k < 6; ++k) {
        // For t = 0.25, x runs 2.25, 1.25, 0.25, -0.75, -1.75, -2.75 across the six taps.
        const double x = t + 2 - k;
        // x is exactly 0 only when t = 0 at tap 2, where the kernel's limit 1 replaces 0/0.
        if (x == 0) {
            w[k] = 1;
        } else if (std::abs(x) >= 3) {
            w[k] = 0;
        } else {
            // sin(pi(t + 2 - k)) equals sin(pi t) for even k and its negative for odd k.
            const double sinPiX = k % 2 ? -s : s;
            const double sinPiX3 = s3 * kStepCos[k] + c3 * kStepSin[k];
            w[k] = 3 * sinPiX * sinPiX3 / (M_PI * M_PI * x * x);
        }
    }
}

// The grey plate at (u, v) in pixel-index units (pixel i's centre at i).
float Sample(const match::Plate& p, double u, double v)
{
    // The six taps cover pixels iu-2 through iu+3, matching the tap order of Lanczos3Taps.
    const int iu = static_cast<int>(std::floor(u)), iv = static_cast<int>(std::floor(v));
    double wu[6], wv[6], su = 0, sv = 0;
    Lanczos3Taps(u - iu, wu);
    Lanczos3Taps(v - iv, wv);
    // The truncated kernel's weights do not sum exactly to one, so their sums are kept for
    // normalising.
    for (int k = 0; k < 6; ++k) {
        su += wu[k];
        sv += wv[k];
    }
    double acc = 0;
    for (int j = 0; j < 6; ++j) {
        // Edge pixels repeat past the border, so no tap reads outside the plate.
        const int y = std::clamp(iv - 2 + j, 0, p.height - 1);
        double row = 0;
        for (int i = 0; i < 6; ++i) {
            const int x = std::clamp(iu - 2 + i, 0, p.width - 1);
            // Only green (offset 1) is read, since in a grey plate all three channels are equal.
            row += wu[i] * p.rgb[(static_cast<size_t>(y) * p.width + x) * 3 + 1];
        }
        acc += wv[j] * row;
    }
    return static_cast<float>(acc / (su * sv));
}

} // namespace

std::string PhotoPath(const std::string& name)
{
    return "/usr/share/hugin/xrc/data/help_en_EN/" + name;
}

namespace {

match::Plate GreyPhotoOnce(const std::string& path, int width, int height)
{
    match::Plate p;
    OIIO::ImageBuf src(path);
    // Any read failure, or fewer than three channels, returns a default plate. Its empty rgb is
    // the failure signal GreyPhoto checks.
    if (!src.read(0, 0, true, OIIO::TypeDesc::FLOAT) || src.nchannels() < 3)
        return p;
    const int w = src.spec().width, h = src.spec().height;
    std::vector<float> rgb(static_cast<size_t>(w) * h * 3), lin(static_cast<size_t>(w) * h);
    OIIO::ROI roi = src.roi();
    roi.chend = 3;
    if (!src.get_pixels(roi, OIIO::TypeDesc::FLOAT, rgb.data()))
        return p;
    // Rec. 709 luminance weights are applied to linearised values, so the grey is linear light.
    for (size_t i = 0; i < lin.size(); ++i)
        lin[i] = static_cast<float>(0.2126 * ToLinear(rgb[i * 3]) + 0.7152 * ToLinear(rgb[i * 3 + 1]) +
                                    0.0722 * ToLinear(rgb[i * 3 + 2]));
    OIIO::ImageBuf grey(OIIO::ImageSpec(w, h, 1, OIIO::TypeDesc::FLOAT), lin.data());
    // The larger ratio makes the resized image cover the target both ways. A 400 x 200 photo for
    // 100 x 100 gives scale 0.5, a resize to 200 x 100, and ox = 50.
    const double scale = std::max(static_cast<double>(width) / w, static_cast<double>(height) / h);
    const int sw = std::max(width, static_cast<int>(std::ceil(w * scale))),
              sh = std::max(height, static_cast<int>(std::ceil(h * scale)));
    OIIO::ImageBuf big = OIIO::ImageBufAlgo::resize(grey, "lanczos3", 0, OIIO::ROI(0, sw, 0, sh));
    // The offsets split the overflow evenly, and integer division puts any odd pixel on the right
    // or bottom.
    const int ox = (sw - width) / 2, oy = (sh - height) / 2;
    p.frameWidth = p.width = width;
    p.frameHeight = p.height = height;
    p.rgb.resize(static_cast<size_t>(width) * height * 3);
    std::vector<float> crop(static_cast<size_t>(width) * height);
    if (!big.get_pixels(OIIO::ROI(ox, ox + width, oy, oy + height, 0, 1, 0, 1), OIIO::TypeDesc::FLOAT, crop.data()))
        return match::Plate();
    for (size_t i = 0; i < crop.size(); ++i)
        for (int c = 0; c < 3; ++c)
            p.rgb[i * 3 + c] = std::max(crop[i], 0.f);
    return p;
}

} // namespace

match::Plate GreyPhoto(const std::string& path, int width, int height)
{
    // Several tests of one process start from the same photo at the same
    // size; decoding and resizing it took as long as fringing it.
    static std::mutex mutex;
    static std::map<std::string, match::Plate> made;
    const std::string key = path + " " + std::to_string(width) + "x" + std::to_string(height);
    // The lock is held through decoding, so concurrent callers wait rather than decode the same
    // photo twice.
    std::lock_guard<std::mutex> lock(mutex);
    auto it = made.find(key);
    if (it == made.end()) {
        match::Plate p = GreyPhotoOnce(path, width, height);
        // Failures are not cached, so a later call tries the file again.
        if (p.rgb.empty())
            return p;
        it = made.emplace(key, std::move(p)).first;
    }
    // The cached plate is returned by value, so callers may change theirs without touching the
    // cache.
    return it->second;
}

match::Plate WithFringe(const match::Plate& grey, const KnownFringe& f)
{
    match::Plate out = grey;
    const double par = grey.pixelAspect > 0 ? grey.pixelAspect : 1;
    // norm2 is a quarter of the squared frame diagonal in square units, so k is the added scale at
    // half the diagonal. For 1920 x 1080 square pixels, norm2 = 0.25 * (3686400 + 1166400) =
    // 1213200.
    const double norm2 = 0.25 * (grey.frameWidth * par * grey.frameWidth * par +
                                 static_cast<double>(grey.frameHeight) * grey.frameHeight);
    const double cx = f.centreX * par, cy = f.centreY;
    for (int y = 0; y < grey.height; ++y)
        for (int x = 0; x < grey.width; ++x) {
            // In square space: the point p of the channel shows green's q,
            // where p = c + (q - c) * S(|q - c|).
            const double px = (x + grey.x + 0.5) * par, py = y + grey.y + 0.5;
            for (int side = 0; side < 2; ++side) {
                const double s = side ? f.blueScale : f.redScale, k = side ? f.blueCubic : f.redCubic;
                double qx = px, qy = py;
                // Without a cubic term the scale is constant and the first
                // step lands where the other seven would stay.
                for (int it = 0; it < (k != 0 ? 8 : 1); ++it) {
                    const double r2 = (qx - cx) * (qx - cx) + (qy - cy) * (qy - cy);
                    const double S = s + k * r2 / norm2;
                    // Inverting p = c + (q - c) S gives q = c + (p - c) / S. With S = 1.01 and p
                    // 101 px right of c, q lies 100 px right.
                    qx = cx + (px - cx) / S;
                    qy = cy + (py - cy) / S;
                }
                // Side 0 writes red (channel 0) and side 1 writes blue (channel 2); green keeps
                // the copy from grey.
                out.rgb[(static_cast<size_t>(y) * grey.width + x) * 3 + (side ? 2 : 0)] =
                    Sample(grey, qx / par - grey.x - 0.5, qy - grey.y - 0.5);
            }
        }
    return out;
}

bool WritePlate(const match::Plate& p, const std::string& path, double noise, int jpegQuality,
                const std::string& subsampling)
{
    // Only a .exr suffix chooses float output; any other path is written as 8-bit integers.
    const bool exr = path.size() > 4 && path.substr(path.size() - 4) == ".exr";
    OIIO::ImageSpec spec(p.width, p.height, 3, exr ? OIIO::TypeDesc::FLOAT : OIIO::TypeDesc::UINT8);
    spec.x = p.x;
    spec.y = p.y;
    spec.full_width = p.frameWidth;
    spec.full_height = p.frameHeight;
    // The aspect is written only when it is not square, and ReadPlate defaults a missing one to 1.
    if (p.pixelAspect > 0 && p.pixelAspect != 1)
        spec.attribute("PixelAspectRatio", static_cast<float>(p.pixelAspect));
    // OpenEXR uncompressed: squeezing plates cost the matcher's tests more than
    // some of their measurements, and the renderer keeps it for frames it
    // makes from them.
    spec.attribute("Compression", exr ? std::string("none") : "jpeg:" + std::to_string(jpegQuality));
    spec.attribute("jpeg:subsampling", subsampling);
    // With a fixed seed, the same plate and noise give the same pixels on every run.
    std::mt19937 rng(7);
    std::normal_distribution<double> n01(0, 1);
    std::vector<float> v(p.rgb.size());
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = exr ? p.rgb[i]
                   : static_cast<float>(std::clamp(std::round(ToSrgb(p.rgb[i]) * 255 + noise * n01(rng)), 0.0, 255.0) / 255);
    auto out = OIIO::ImageOutput::create(path);
    // Each step runs only if the one before it succeeded, and any failure returns false.
    return out && out->open(path, spec) && out->write_image(OIIO::TypeDesc::FLOAT, v.data()) && out->close();
}

match::Plate ReadPlate(const std::string& path)
{
    match::Plate p;
    auto in = OIIO::ImageInput::open(path);
    if (!in)
        return p;
    const OIIO::ImageSpec& s = in->spec();
    p.width = s.width;
    p.height = s.height;
    p.x = s.x;
    p.y = s.y;
    p.frameWidth = s.full_width;
    p.frameHeight = s.full_height;
    p.pixelAspect = s.get_float_attribute("PixelAspectRatio", 1.f);
    const std::string sub = s.get_string_attribute("jpeg:subsampling");
    // 4:2:0 halves chroma in both directions and 4:2:2 only horizontally. Anything else, including
    // a missing attribute, means full resolution.
    p.chromaStepX = sub == "4:2:0" || sub == "4:2:2" ? 2 : 1;
    p.chromaStepY = sub == "4:2:0" ? 2 : 1;
    // Float and half files are taken as linear; any other format is decoded from sRGB.
    const bool linear = s.format == OIIO::TypeDesc::FLOAT || s.format == OIIO::TypeDesc::HALF;
    std::vector<float> all(static_cast<size_t>(s.width) * s.height * s.nchannels);
    if (!in->read_image(0, 0, 0, s.nchannels, OIIO::TypeDesc::FLOAT, all.data()))
        return {};
    p.rgb.resize(static_cast<size_t>(s.width) * s.height * 3);
    for (size_t i = 0; i < static_cast<size_t>(s.width) * s.height; ++i)
        for (int c = 0; c < 3; ++c) {
            // With fewer than three channels, the last one repeats, so a one-channel image becomes
            // grey RGB. Channels past the third are skipped.
            const float v = all[i * s.nchannels + std::min(c, s.nchannels - 1)];
            p.rgb[i * 3 + c] = linear ? v : static_cast<float>(ToLinear(v));
        }
    return p;
}

} // namespace prismatte::test
