// One render of the command line's frames: the settings every frame shares,
// checked before the first renders, and the frames rendered a few at a time
// and written in frame order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "host/host.h"
#include "tools/cli/cli.h"
#include "tools/colour/colour.h"
#include "tools/io/image_io.h"
#include "tools/io/movie_reader.h"
#include "tools/looks/looks.h"
#include "tools/looks/values.h"
#include "tools/render/render_host.h"
#include "tools/sequence/frame_check.h"
#include "tools/sequence/frames.h"

namespace prismatte::tool {

constexpr int kUsageError = 2;
constexpr int kFailure = 1;

// Settings shared by every frame, checked before the first frame renders.
struct Job {
    Options options;
    render::Effect* effect = nullptr;
    FramePattern inPattern, outPattern, mapPattern;
    FrameList frames{0};             // a single image is one frame
    bool sequence = false;
    Image chart;                     // the built-in sample, when used
    Image sharedMap;                 // a map that is one file for all frames
    bool hasSharedMap = false;
    std::string summary;             // depth and host of the last frame
    std::mutex summaryLock;          // frames in flight set it at once
    std::atomic<long> kept{0};                 // frames --skip-existing left as they were
    bool checkFrames = false;        // every input frame must match the first
    Image firstHeader;
    std::string firstName;
    render::CheckedLook checked;     // the controls, applied to every instance
    Look look;                       // the same, as steps
    LayerSize layer;                 // what points in percent are measured on
    // Inputs that hold NaN or infinity: the first is reported, the rest counted.
    std::mutex nonFiniteLock;
    std::set<std::string> nonFiniteFiles;
    ColourPipeline colour;
    // A movie INPUT or map: frame n is its nth frame, counted from 1.
    bool inputMovie = false, mapMovie = false;
    // The frame rate a movie INPUT states (0/0: none); the sequence's rate
    // unless --fps is given.
    int movieRateNum = 0, movieRateDen = 0;
    bool fpsFromMovie = false;
    std::string commandLine;         // recorded in every output file
    std::atomic<bool> clipWarned{false};
    // What the frames of this render look like on disk: a frame that exists
    // is kept only in one of these forms.
    FrameForms forms;
    // One opaque frame of a render is checked for an edge that lost
    // coverage: the check renders it a second time.
    std::atomic<bool> edgeChecked{false};
    // Movies are decoded straight through by one reader each, shared by the
    // workers, which take their turns in the order of the frames' places in
    // the list.
    struct Movies {
        std::mutex lock;
        std::condition_variable turn;
        long next = 0; // the place whose frames are read next
        std::unique_ptr<MovieReader> input, map;
    } movies;
};

render::HostApp ToRenderHost(Host host);

// The path made absolute, symbolic links resolved; as given when it cannot be.
std::string Absolute(const std::string& path);

// "prismatte-render: MESSAGE" on stderr; returns code.
int Fail(int code, const std::string& message);

// The effect renders what it is given, as a host would; a non-finite sample
// can flood a frame through the glow, so the user hears where it came from.
void NoteNonFinite(Job& job, const std::string& name, const Image& image);

// Renders and writes the job's frames; the exit status of the run.
int RenderAll(Job& job);

} // namespace prismatte::tool
