/*
 * Works out the header of every frame a render will write before anything renders: the input's
 * header goes through OutputOf, is sized for the downsample, and OutputForm turns it into an
 * ImageSpec for outName's format. These specs are what frames already on disk are compared to.
 */
#include "tools/sequence/output_form.h"

#include "host/image.h"
#include "tools/pictures/chart.h"

namespace prismatte::tool {

bool RenderedForms(const FrameFormOptions& o, const Image& input, const std::string& outName, FrameForms& forms,
                   std::string& error)
{
    forms.clear();
    // A downsample below 1 counts as 1, so the scale never has a zero denominator.
    const PF_RationalScale ds{1, static_cast<A_u_long>(std::max(o.downsample, 1))};
    Image out = OutputOf(input, o.alpha, o.downsample, o.dropParts);
    out.width = host::DownsampledSize(input.width, ds);
    out.height = host::DownsampledSize(input.height, ds);
    if (o.compare == "side") { // as MakeView makes it
        out.width *= 2;
        out.layout.reset();
    }
    OIIO::ImageSpec form;
    if (!OutputForm(outName, out, form, error))
        return false;
    forms.push_back(form);
    // A picture of no file's shape gets alpha where the render is not opaque.
    if (!out.layout && !out.hasAlpha && out.alphaMode == AlphaMode::Keep) {
        out.alphaMode = AlphaMode::Add;
        if (!OutputForm(outName, out, form, error))
            return false;
        if (!SameForm(form, forms[0]))
            forms.push_back(form);
    }
    return true;
}

bool RenderedFormsOf(const FrameFormOptions& o, const std::string& inputName, const std::string& outName,
                     FrameForms& forms, std::string& error)
{
    Image input;
    if (o.sample)
        input = DrawChart();
    else if (!ReadImageLayout(inputName, input, error))
        return false;
    // Only the header decides the form, so the chart's pixels are dropped.
    input.rgba.clear();
    return RenderedForms(o, input, outName, forms, error);
}

} // namespace prismatte::tool
