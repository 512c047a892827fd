// The frame time a frei0r host hands the filter, in seconds. The interface
// says seconds, and MLT and GStreamer pass seconds; ffmpeg's frei0r filter,
// which lives in libavfilter, passes milliseconds. Which one called is told
// by the code that made the call, not guessed from the numbers, which a
// single frame cannot tell apart.
#pragma once

#include <string>

namespace prismatte::frei0r {

// Whether the shared object (or program) holding the code at address is
// libavfilter: its file is named so, or it defines avfilter_version.
bool CalledFromLibavfilter(const void* address);

// Whether a file name is libavfilter's ("libavfilter.so.7", any folder).
bool IsLibavfilterName(const std::string& path);

} // namespace prismatte::frei0r
