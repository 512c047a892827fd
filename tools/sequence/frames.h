// Frame patterns and frame lists. A pattern is a file name with one frame
// number field, "in.%04d.exr", "in.####.exr" or "in.@@.exr", expanded by our
// own code so a name never reaches printf. A frame list is what --frames
// takes: "1-48", "1-48x2", "1,5,9-12".
#pragma once

#include <string>
#include <vector>

namespace prismatte::tool {

struct FramePattern {
    bool isPattern = false; // false: a plain file name used for every frame
    std::string prefix;     // text before the field, "%%" already reduced to "%"
    std::string suffix;
    int width = 0;          // minimum width of the field, sign included
    char fill = '0';        // ' ' for printf's %Nd
};

// Parses text; false with error set for a malformed field or more than one.
// The field is %d, %0Nd or %Nd as printf writes it (%Nd pads with spaces);
// a lone '#' (4 digits, as oiiotool reads it); a run of N '#' (N digits, as
// Nuke and Blender read it); or a run of N '@' (N digits). A name without a field is a plain file
// (isPattern false) with "%%" kept.
bool ParsePattern(const std::string& text, FramePattern& pattern, std::string& error);

// The file name of frame n (the plain name when not a pattern).
std::string FrameName(const FramePattern& pattern, const std::string& plain, long n);

// Frame numbers in increasing order, each once.
using FrameList = std::vector<long>;

// A list has at most this many frames (some 11 hours at 24 fps).
constexpr size_t kMaxFrames = 1000000;

// Comma-separated items "A", "A-B" or "A-BxN" (every Nth frame from A up to
// B); frames may be negative ("-3--1"). Items may overlap or come in any
// order: the list is sorted and each frame kept once.
bool ParseFrameList(const std::string& text, FrameList& frames, std::string& error);

// frames as a run of first, first + step, ..., last.
struct FrameRun {
    long first = 0;
    long last = 0;
    long step = 1;
};

// frames in runs: consecutive numbers make one run, and three or more at one
// larger step another; anything else stands alone.
std::vector<FrameRun> FrameRuns(const FrameList& frames);

// The shortest text of runs that ParseFrameList reads back as frames:
// "1-47x2", "1,5,9-12".
std::string FormatFrameList(const FrameList& frames);

// The files of frames, compactly, for a message: "in.0005.exr,
// in.0007-0008.exr, in.0011-0015x2.exr"; after maxRuns runs, "and N more".
std::string DescribeFrameFiles(const FramePattern& pattern, const std::string& plain, const FrameList& frames,
                               size_t maxRuns = 12);

} // namespace prismatte::tool
