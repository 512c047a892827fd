#include "tools/io/channel_layout.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace prismatte::tool {

using OIIO::TypeDesc;

SampleType FromTypeDesc(TypeDesc t)
{
    switch (t.basetype) {
    case TypeDesc::UINT8:
    case TypeDesc::INT8:
        return SampleType::UInt8;
    case TypeDesc::UINT16:
    case TypeDesc::INT16:
        return SampleType::UInt16;
    case TypeDesc::HALF:
        return SampleType::Half;
    default:
        return SampleType::Float;
    }
}

// The display window, or the data window where the file states none.
OIIO::ROI DisplayWindow(const OIIO::ImageSpec& spec)
{
    if (spec.full_width > 0 && spec.full_height > 0)
        return OIIO::ROI(spec.full_x, spec.full_x + spec.full_width, spec.full_y, spec.full_y + spec.full_height);
    return OIIO::ROI(spec.x, spec.x + spec.width, spec.y, spec.y + spec.height);
}

namespace {

bool NamedOneOf(const OIIO::ImageSpec& spec, int c, std::initializer_list<const char*> names)
{
    if (c < 0 || c >= static_cast<int>(spec.channelnames.size()))
        return false;
    for (const char* name : names)
        if (OIIO::Strutil::iequals(spec.channelnames[static_cast<size_t>(c)], name))
            return true;
    return false;
}

} // namespace

// Which file channels become red, green, blue and alpha (-1: none). Names
// decide: an OpenEXR file's Z or any other pass is never alpha or colour.
FileLayout MapChannels(const OIIO::ImageSpec& spec)
{
    const int nch = spec.nchannels;
    FileLayout m;
    int alpha = spec.alpha_channel >= 0 && spec.alpha_channel < nch ? spec.alpha_channel : -1;
    for (int c = 0; c < nch && alpha < 0; ++c)
        if (NamedOneOf(spec, c, {"A", "alpha"}))
            alpha = c;
    // Two channels are grey and alpha in any format that has no names for them.
    if (alpha < 0 && nch == 2 && !NamedOneOf(spec, 1, {"Z", "depth", "Y", "R", "G", "B"}))
        alpha = 1;
    m.alpha = alpha;
    int named[3] = {-1, -1, -1};
    const char* const rgb[3] = {"R", "G", "B"};
    for (int c = 0; c < nch; ++c)
        for (int k = 0; k < 3; ++k)
            if (named[k] < 0 && c != alpha && NamedOneOf(spec, c, {rgb[k]}))
                named[k] = c;
    if (named[0] >= 0 && named[1] >= 0 && named[2] >= 0) {
        for (int k = 0; k < 3; ++k)
            m.colour[k] = named[k];
        return m;
    }
    for (int c = 0; c < nch; ++c)
        if (c != alpha && NamedOneOf(spec, c, {"Y"})) {
            m.colour[0] = m.colour[1] = m.colour[2] = c;
            return m;
        }
    // Unnamed channels: the first three that are not alpha, or the first as grey.
    std::vector<int> others;
    for (int c = 0; c < nch; ++c)
        if (c != alpha && !NamedOneOf(spec, c, {"Z", "depth"}))
            others.push_back(c);
    if (others.size() >= 3) {
        for (int k = 0; k < 3; ++k)
            m.colour[k] = others[static_cast<size_t>(k)];
    } else {
        // Grey; a lone alpha channel is a grey of that alpha.
        int grey = others.empty() ? (alpha >= 0 ? alpha : 0) : others[0];
        m.colour[0] = m.colour[1] = m.colour[2] = grey;
    }
    return m;
}

// Whether a file channel goes through the effect (colour or alpha).
bool Rendered(const FileLayout& m, int c)
{
    return c == m.alpha || c == m.colour[0] || c == m.colour[1] || c == m.colour[2];
}

int FloorDiv(int a, int n) { return a >= 0 ? a / n : -((-a + n - 1) / n); }
int CeilDiv(int a, int n) { return -FloorDiv(-a, n); }

// The output's channels: the input's, in its order, with colour and alpha
// from the render, a grey channel widened to R, G, B, alpha added or dropped
// as asked, and the others copied. A format without room for other channels
// gets colour and alpha alone.
std::vector<OutChannel> OutputChannels(const Image& image, bool alpha, bool extrasFit)
{
    std::vector<OutChannel> out;
    const FileLayout* l = image.layout.get();
    const char* const rgb[3] = {"R", "G", "B"};
    if (!l || !extrasFit) {
        for (int k = 0; k < 3; ++k)
            out.push_back({rgb[k], k, l ? l->colour[k] : -1});
        if (alpha)
            out.push_back({"A", 3, l ? l->alpha : -1});
        return out;
    }
    const OIIO::ImageSpec& spec = l->spec;
    const bool grey = l->colour[0] == l->colour[1] && l->colour[1] == l->colour[2];
    size_t afterColour = 0;
    for (int c = 0; c < spec.nchannels; ++c) {
        const std::string name = c < static_cast<int>(spec.channelnames.size()) ? spec.channelnames[c] : "";
        const bool isColour = c == l->colour[0] || c == l->colour[1] || c == l->colour[2];
        if (grey && isColour) {
            for (int k = 0; k < 3; ++k)
                out.push_back({rgb[k], k, c});
            afterColour = out.size();
        } else if (isColour) {
            for (int k = 0; k < 3; ++k)
                if (c == l->colour[k])
                    out.push_back({name, k, c});
            afterColour = out.size();
        }
        if (c == l->alpha) {
            if (alpha)
                out.push_back({name, 3, c});
        } else if (!isColour) {
            out.push_back({name, -1, c});
        }
    }
    if (alpha && l->alpha < 0)
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(afterColour), OutChannel{"A", 3, -1});
    return out;
}

bool DataWindowInFrame(const Image& image, int n, OIIO::ROI& window)
{
    if (!image.layout || n < 1)
        return false;
    const OIIO::ImageSpec& spec = image.layout->spec;
    const OIIO::ROI frame = DisplayWindow(spec);
    const int x0 = std::max(spec.x - frame.xbegin, 0), y0 = std::max(spec.y - frame.ybegin, 0);
    const int x1 = std::min(spec.x + spec.width - frame.xbegin, frame.width());
    const int y1 = std::min(spec.y + spec.height - frame.ybegin, frame.height());
    if (x1 <= x0 || y1 <= y0 || (x0 == 0 && y0 == 0 && x1 == frame.width() && y1 == frame.height()))
        return false;
    window = OIIO::ROI(FloorDiv(x0, n), std::min(CeilDiv(x1, n), image.width), FloorDiv(y0, n),
                       std::min(CeilDiv(y1, n), image.height));
    return window.width() > 0 && window.height() > 0;
}

void RepeatWindowEdges(Image& image, const OIIO::ROI& window)
{
    for (int y = 0; y < image.height; ++y) {
        const int sy = std::clamp(y, window.ybegin, window.yend - 1);
        for (int x = 0; x < image.width; ++x) {
            if (y == sy && x >= window.xbegin && x < window.xend) {
                x = window.xend - 1; // inside: as it is
                continue;
            }
            const float* from = image.At(std::clamp(x, window.xbegin, window.xend - 1), sy);
            std::copy(from, from + 4, image.At(x, y));
        }
    }
}

void ClearOutsideWindow(Image& image, const OIIO::ROI& window)
{
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            if (y < window.ybegin || y >= window.yend || x < window.xbegin || x >= window.xend)
                std::fill(image.At(x, y), image.At(x, y) + 4, 0.0f);
}

} // namespace prismatte::tool
