// Frame patterns: file names with one printf-style integer field
// ("in.%04d.exr"), expanded by our own code so a name never reaches printf.
#pragma once

#include <string>

namespace prismatte::tool {

struct FramePattern {
    bool isPattern = false; // false: a plain file name used for every frame
    std::string prefix;     // text before the field, "%%" already reduced to "%"
    std::string suffix;
    int width = 0;          // minimum digits, zero-padded
};

// Parses text; false with error set for a malformed field or more than one.
// A name without a field is a plain file (isPattern false) with "%%" kept.
bool ParsePattern(const std::string& text, FramePattern& pattern, std::string& error);

// The file name of frame n (the plain name when not a pattern).
std::string FrameName(const FramePattern& pattern, const std::string& plain, long n);

struct FrameRange {
    long first = 0;
    long last = 0;
};

// "A-B" with A <= B, or a single frame "A"; frames may be negative ("-3--1").
bool ParseFrameRange(const std::string& text, FrameRange& range, std::string& error);

} // namespace prismatte::tool
