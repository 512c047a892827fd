// The steps of reading a file that the still and the movie readers share.
#pragma once

#include <memory>
#include <string>

#include <OpenImageIO/imageio.h>

#include "tools/io/image_io.h"

namespace prismatte::tool {

// OpenImageIO's opener for a file it reads: regular files only, so a device
// or a pipe never feeds a reader forever. A movie is left at its frame
// subimage (counted from 0); frames is set to its number of frames.
std::unique_ptr<OIIO::ImageInput> OpenInput(const std::string& path, std::string& error, int subimage = 0,
                                            bool* movie = nullptr, int* frames = nullptr);

// The image's size, alpha, sample type, colour space and pixel aspect from
// the file's header and channel layout m.
void FillHeader(const OIIO::ImageSpec& spec, const FileLayout& m, Image& image);

// Reads the subimage an open input is at; what names it in messages.
bool ReadOpen(OIIO::ImageInput& input, const std::string& path, const std::string& what, bool movie, int frames,
              Image& image, std::string& error);

} // namespace prismatte::tool
