/*
 * Runs a plain, non-smart render the way Premiere drives an effect: the output world takes the
 * input layer's size and pixel aspect and goes to PF_Cmd_RENDER with the parameters.
 */
#include "host/instance_impl.h"

namespace prismatte::host {

PF_Err Instance::PremiereRender(Image* output, bool padded)
{
    Impl& s = *impl_;
    s.PrepareLayers();
    int w = s.haveInputLayer ? s.inputLayer.width() : 0;
    int h = s.haveInputLayer ? s.inputLayer.height() : 0;
    s.output = s.BlankWorld(s.RenderFormat(), w, h);
    s.output.def().pix_aspect_ratio = s.in.pixel_aspect_ratio;
    s.outputData = s.output.def().data;
    PF_Err err = s.SendWithParams(PF_Cmd_RENDER, nullptr, &s.output.def());
    s.outputData = nullptr;
    if (output)
        *output = padded ? std::move(s.output) : Unpadded(std::move(s.output));
    // Resetting s.output drops the world even when no output was asked for.
    s.output = Image();
    return err;
}

} // namespace prismatte::host
