// Whether an output frame that exists is whole, for --skip-existing and
// --verify. Our own writes are atomic, so a frame can only be partial when
// something else left it (a copy cut short, a disk that failed); the check
// must catch that without costing more than decoding the sequence.
#pragma once

#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>

namespace prismatte::tool {

// True when path is there and reads back whole as an image. Of an OpenEXR
// file of one part the chunk table must point at every chunk, every chunk
// lie inside the file, apart from the others, and every chunk decode (on
// every core, without the conversion to float a read makes). Other files
// are read whole.
//
// With forms, the file must also have the size, windows, channels and sample
// types of one of them (those a render writes, OutputForm): a frame left by
// another render (another size, a downsample, other channels) is not one of
// this render's.
using FrameForms = std::vector<OIIO::ImageSpec>;
bool FrameComplete(const std::string& path, const FrameForms& forms = {});

// Whether two headers give files of one form: size, windows, channel names
// and sample types.
bool SameForm(const OIIO::ImageSpec& a, const OIIO::ImageSpec& b);

// "960x540 R,G,B,A half", for messages.
std::string DescribeForm(const OIIO::ImageSpec& spec);

// What the OpenEXR check found: every chunk there, one missing or broken, or
// a file it does not judge (multi-part or deep), which is read whole instead.
enum class ExrChunks { Whole, Broken, Unsure };
ExrChunks CheckExrChunks(const std::string& path);

} // namespace prismatte::tool
