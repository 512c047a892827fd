// The frame's way through the renderer with as few copies as it can: files
// decoded straight into the float RGBA frame, and passes over the pixels
// spread over the host's row pool.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <OpenImageIO/imageio.h>

#include "tools/io/image_io.h"

namespace prismatte::tool {

// Calls fn(begin, end) for bands of rows covering [0, height), on the host's
// row pool and the calling thread; returns when every band is done.
void ForRowBands(int height, const std::function<void(int begin, int end)>& fn);

// Rows per band when a frame goes to or from a file in bands: about 8 MiB
// of rows of rowBytes, at least minRows (enough chunks of any OpenEXR
// compression for every core to have one), at most 1024.
int BandRows(size_t rowBytes, int minRows);

// Makes OpenImageIO and OpenEXR decode, convert and encode on every core,
// and lets the large buffers that are not frames (the libraries' own, an
// encoded file) of up to 32 MiB go back to the heap when freed, so the next
// frame reuses their pages instead of having the kernel map and clear fresh
// ones.
void SetUpForFrames();

// Reads channels [0, channels) of the open file's first subimage (3 or 4)
// into image.rgba, four floats a pixel, a band of scanlines at a time so the
// library never holds the whole file in its own sample type. Without a
// fourth channel alpha is 1. Counts the non-finite samples as ReadImage
// does. False with the library's message in why.
bool ReadRgbaInPlace(OIIO::ImageInput& in, int channels, Image& image, std::string& why);

} // namespace prismatte::tool
