// The form of the frames a render writes (size, windows, channels, sample
// types), known from its options and its first input before anything
// renders: frames on disk are held to it, and the format's limits are
// checked against it.
#pragma once

#include <string>

#include "tools/cli/cli.h"
#include "tools/sequence/frame_check.h"
#include "tools/io/image_io.h"

namespace prismatte::tool {

// The forms a frame written to outName may have, from the input's header
// with its layout (ReadImageLayout) or the built-in chart. Usually one; two
// where the pixels decide whether alpha is written (a side-by-side view of
// an input without alpha). False with error set when the output format
// cannot hold the frame.
bool RenderedForms(const Options& o, const Image& input, const std::string& outName, FrameForms& forms,
                   std::string& error);

// The forms of the frames of a render, its first input read from
// inputName; with --sample, of the chart.
bool RenderedFormsOf(const Options& o, const std::string& inputName, const std::string& outName, FrameForms& forms,
                     std::string& error);

} // namespace prismatte::tool
