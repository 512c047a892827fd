// The form of the frames a render writes (size, windows, channels, sample
// types), known from its options and its first input before anything
// renders: frames on disk are held to it, and the format's limits are
// checked against it.
#pragma once

#include <string>

#include "tools/sequence/frame_check.h"
#include "tools/io/image_io.h"

namespace prismatte::tool {

// What the form of a render's frames depends on besides its input.
struct FrameFormOptions {
    int downsample = 1;
    AlphaMode alpha = AlphaMode::Keep;
    bool dropParts = false; // a multi-part input: the rendered part alone
    std::string compare;    // "side" doubles the width and drops the input's shape
    bool sample = false;    // the built-in chart instead of INPUT
};

// The forms a frame written to outName may have, from the input's header
// with its layout (ReadImageLayout) or the built-in chart. Usually one; two
// where the pixels decide whether alpha is written (a side-by-side view of
// an input without alpha). False with error set when the output format
// cannot hold the frame.
bool RenderedForms(const FrameFormOptions& o, const Image& input, const std::string& outName, FrameForms& forms,
                   std::string& error);

// The forms of the frames of a render, its first input read from
// inputName; with --sample, of the chart.
bool RenderedFormsOf(const FrameFormOptions& o, const std::string& inputName, const std::string& outName,
                     FrameForms& forms, std::string& error);

} // namespace prismatte::tool
