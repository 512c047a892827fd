// prismatte-render: renders the effect over images and image sequences
// through our embedding host, the way After Effects or Premiere Pro would.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "effect/params.h"
#include "host/gpu_device.h"
#include "host/host.h"
#include "tools/pictures/chart.h"
#include "tools/cli/cli.h"
#include "tools/cli/look_options.h"
#include "tools/cli/render_main.h"
#include "tools/colour/colour.h"
#include "tools/farm/farm.h"
#include "tools/sequence/frames.h"
#include "tools/io/image_io.h"
#include "tools/looks/looks.h"
#include "tools/match/match_command.h"
#include "tools/sequence/output_form.h"
#include "tools/io/pixel_flow.h"
#include "tools/sequence/preflight.h"
#include "tools/sequence/progress.h"
#include "tools/pictures/ui_pictures.h"
#include "tools/render/render_host.h"
#include "tools/looks/values.h"
#include "tools/display/display_modes.h"

#include "resources/build_settings.h"

namespace prismatte::tool {
namespace {

constexpr int kUsageError = 2;
constexpr int kFailure = 1;

std::string DirOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

render::HostApp ToRenderHost(Host host)
{
    return host == Host::Premiere ? render::HostApp::Premiere : render::HostApp::AfterEffects;
}

int DepthOf(SampleType t)
{
    return t == SampleType::UInt8 ? 8 : t == SampleType::UInt16 ? 16 : 32;
}

const char* HostName(Host host) { return host == Host::Premiere ? "Premiere Pro" : "After Effects"; }

std::string Describe(const Image& header)
{
    const char* type = header.sampleType == SampleType::UInt8    ? "8-bit"
                       : header.sampleType == SampleType::UInt16 ? "16-bit"
                       : header.sampleType == SampleType::Half   ? "half float"
                                                                 : "float";
    return std::to_string(header.width) + "x" + std::to_string(header.height) + " " + type +
           (header.hasAlpha ? " RGBA" : " RGB");
}

std::string Absolute(const std::string& path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// "24 fps", "30000/1001 fps".
std::string RateText(const PF_RationalScale& fps)
{
    return std::to_string(fps.num) + (fps.den == 1 ? "" : "/" + std::to_string(fps.den)) + " fps";
}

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
    std::atomic<bool> edgeWarned{false};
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

// A frame's turn at the movies, from its place's turn until its frames are
// read (or it needs none); every place takes and gives up its turn once.
class MovieTurn {
public:
    MovieTurn(Job::Movies& movies, long place, bool active) : movies_(movies), place_(place), held_(active)
    {
        std::unique_lock<std::mutex> hold(movies_.lock);
        movies_.turn.wait(hold, [&] { return !held_ || movies_.next == place_; });
    }
    ~MovieTurn() { Release(); }
    MovieTurn(const MovieTurn&) = delete;
    MovieTurn& operator=(const MovieTurn&) = delete;

    void Release()
    {
        if (!held_)
            return;
        held_ = false;
        std::lock_guard<std::mutex> hold(movies_.lock);
        movies_.next = place_ + 1;
        movies_.turn.notify_all();
    }

private:
    Job::Movies& movies_;
    long place_;
    bool held_;
};

// A float input rendered at --depth 8 or 16 loses what lies outside 0..1;
// the user hears it once, with how far the values reach.
void NoteClipping(Job& job, const std::string& name, const Image& input, int depth)
{
    if (depth == 32 || input.sampleType == SampleType::UInt8 || input.sampleType == SampleType::UInt16 ||
        job.clipWarned.load())
        return;
    float hi = 0, lo = 0;
    for (size_t i = 0; i < input.rgba.size(); ++i) {
        const float v = input.rgba[i];
        if (std::isfinite(v)) {
            hi = std::max(hi, v);
            lo = std::min(lo, v);
        }
    }
    if ((hi <= 1 && lo >= 0) || job.clipWarned.exchange(true))
        return;
    char range[64];
    std::snprintf(range, sizeof range, "(from %g to %g)", static_cast<double>(lo), static_cast<double>(hi));
    Warn("'" + name + "' holds values outside 0 to 1 " + range + "; a " + std::to_string(depth) +
         "-bit render clips them to 0 to 1 (leave out --depth, or use --depth 32, to keep them)");
}

// An opaque input rendered without Repeat Edges loses coverage where its
// fringes sample beyond the frame. The frame renders once more with Repeat
// Edges on: the pixels that differ are those, and the user hears it once,
// with the cure.
void NoteLostEdge(Job& job, const std::string& name, host::Instance& inst, const host::Image& result)
{
    if (job.edgeWarned.load())
        return;
    const PF_ParamDef off = inst.Value(kParamRepeatEdges);
    PF_ParamDef on = off;
    on.u.bd.value = 1;
    inst.SetValue(kParamRepeatEdges, on);
    host::Image repeated;
    const PF_Err err = inst.Render(&repeated);
    inst.SetValue(kParamRepeatEdges, off);
    if (err != 0 || repeated.width() != result.width() || repeated.height() != result.height())
        return;
    const std::vector<float> a = host::ImageToRgba(result, true), b = host::ImageToRgba(repeated, true);
    size_t lost = 0;
    for (size_t p = 0; p < a.size(); p += 4)
        lost += a[p] != b[p] || a[p + 1] != b[p + 1] || a[p + 2] != b[p + 2] || a[p + 3] != b[p + 3];
    if (lost == 0 || job.edgeWarned.exchange(true))
        return;
    Warn("'" + name + "' is opaque, but " + std::to_string(lost) + " pixel" + (lost == 1 ? "" : "s") +
         " at the frame's edge lost coverage: without Repeat Edges the fringes pull in transparency from "
         "beyond the frame (add --set \"Repeat Edges=on\" to repeat the frame's edge instead)");
}

// The pixel aspect ratio a file states, as the ratio --par would give.
PF_RationalScale RatioOf(double par)
{
    PF_RationalScale r{1, 1};
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", par);
    if (!ParseRatio(text, r, 100))
        r = {1, 1};
    return r;
}

// The command line as a shell would take it back, for the files' history.
std::string CommandLine(int argc, char** argv)
{
    std::string line;
    for (int i = 0; i < argc; ++i) {
        std::string a = i == 0 ? "prismatte-render" : argv[i];
        bool plain = !a.empty() && a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                       "0123456789-_=.,/:%@+") == std::string::npos;
        if (!plain) {
            std::string q = "'";
            for (char c : a)
                q += c == '\'' ? std::string("'\\''") : std::string(1, c);
            a = q + "'";
        }
        line += (i ? " " : "") + a;
    }
    return line;
}

// The effect renders what it is given, as a host would; a non-finite sample
// can flood a frame through the glow, so the user hears where it came from.
void NoteNonFinite(Job& job, const std::string& name, const Image& image)
{
    if (image.nonFinite == 0)
        return;
    std::lock_guard<std::mutex> hold(job.nonFiniteLock);
    if (!job.nonFiniteFiles.insert(name).second || job.nonFiniteFiles.size() > 1)
        return;
    const bool one = image.nonFinite == 1;
    Warn("'" + name + "' holds " + std::to_string(image.nonFinite) + " non-finite value" + (one ? "" : "s") +
         " (NaN or infinity), the first at pixel " + std::to_string(image.nonFiniteX) + "," +
         std::to_string(image.nonFiniteY) + "; the effect renders " + (one ? "it" : "them") +
         " as given, and a glow or split spreads " + (one ? "it" : "them"));
}

int Fail(int code, const std::string& message)
{
    std::fprintf(stderr, "prismatte-render: %s\n", message.c_str());
    return code;
}

std::vector<ControlDef> Controls(const host::Instance& inst) { return inst.Params(); }

RenderFiles FilesOf(const Options& o)
{
    return {o.input, !o.sample.empty(), o.map, o.output, o.overlay, o.saveSettings, o.skipExisting};
}

// Renders one frame and stages its output, ready to commit; false with
// error set. last: no frame of the job is left to start.
bool RenderFrame(Job& job, render::Renderer& renderer, long place, bool last, StagedFile& staged,
                 std::string& error)
{
    const Options& o = job.options;
    const long frame = job.frames[static_cast<size_t>(place)];
    const std::string outName = FrameName(job.outPattern, o.output, frame);
    MovieTurn turn(job.movies, place, job.inputMovie || job.mapMovie);
    if (o.skipExisting && FrameComplete(outName, job.forms)) {
        ++job.kept;
        return true;
    }

    Image input;
    if (!o.sample.empty()) {
        input = job.chart;
    } else {
        const std::string inName = FrameName(job.inPattern, o.input, frame);
        if (job.inputMovie ? !job.movies.input->Read(static_cast<int>(frame - 1), input, error)
                           : !ReadImage(inName, input, error))
            return false;
        if (job.checkFrames && (input.width != job.firstHeader.width || input.height != job.firstHeader.height ||
                                input.sampleType != job.firstHeader.sampleType ||
                                input.hasAlpha != job.firstHeader.hasAlpha)) {
            error = "'" + inName + "' is " + Describe(input) + ", unlike the first frame '" + job.firstName +
                    "' (" + Describe(job.firstHeader) + "); the frames of a sequence must match";
            return false;
        }
        NoteNonFinite(job, inName, input);
    }
    if (!job.colour.ToWorking(input, error))
        return false;
    Image map;
    const Image* mapImage = nullptr;
    if (job.hasSharedMap) {
        mapImage = &job.sharedMap;
    } else if (!o.map.empty()) {
        const std::string mapName = FrameName(job.mapPattern, o.map, frame);
        if (job.mapMovie ? !job.movies.map->Read(static_cast<int>(frame - 1), map, error)
                         : !ReadImage(mapName, map, error))
            return false;
        NoteNonFinite(job, mapName, map);
        mapImage = &map;
    }
    turn.Release();

    const int depth = o.depth ? o.depth : job.colour.convertsInput() ? 32 : DepthOf(input.sampleType);
    if (o.sample.empty())
        NoteClipping(job, FrameName(job.inPattern, o.input, frame), input, depth);
    render::FrameSettings settings;
    // Premiere's formats are 8 and 32 bits; only --depth 16 asks its GPU
    // filter for half floats.
    settings.depth = o.host == Host::Premiere && depth == 16 && o.depth != 16 ? 32 : depth;
    if (job.sequence) // frame n at num/den frames per second is n x den on a time base of num
        settings.time = {static_cast<std::int32_t>(frame * static_cast<long>(o.fps.den)),
                         static_cast<std::int32_t>(o.fps.den), static_cast<std::uint32_t>(o.fps.num)};
    else
        settings.time = o.timeScale ? render::Time{o.timeValue, 1, o.timeScale} : render::Seconds(o.time);
    settings.downsample = o.downsample;
    const PF_RationalScale par = !o.hasPar && input.pixelAspect > 0 ? RatioOf(input.pixelAspect) : o.par;
    settings.pixelAspect = {par.num, par.den};

    // A display mode shows the source as the effect was handed it.
    host::Image source;
    const DisplayMode mode = o.fringeOnly            ? DisplayMode::FringeOnly
                             : o.compare == "split" ? DisplayMode::Split
                             : o.compare == "side"  ? DisplayMode::SideBySide
                                                    : DisplayMode::Render;
    if (mode != DisplayMode::Render)
        source = host::ImageFromRgba(render::RenderFormat(ToRenderHost(o.host), settings.depth), input.width,
                                     input.height, input.rgba.data(), input.premultiplied);

    Image out;
    // The output has the input's structure; without alpha, colour is
    // composited over black, which is the premultiplied colour.
    out.hasAlpha = input.hasAlpha;
    out.sampleType = input.sampleType;
    out.layout = input.layout;
    out.alphaMode = o.alpha;
    out.downsample = o.downsample;
    out.commandLine = job.commandLine;
    out.dropParts = o.dropParts;
    if (o.hasPar)
        out.pixelAspect = static_cast<double>(o.par.num) / o.par.den;
    out.premultiplied = FileWantsPremultiplied(outName) || !WritesAlpha(outName, out);

    render::RenderSteps steps;
    // From there the host's copies are the frame: the float ones go.
    steps.inputTaken = [&] {
        host::FrameVector<float>().swap(input.rgba);
        host::FrameVector<float>().swap(map.rgba);
    };
    // A plate whose data window is smaller than its frame has nothing beyond
    // that window: with Repeat Edges on, the effect's samples there repeat
    // the window's own edge, not the empty frame around it, and the output
    // keeps only the window (as the file does). An opaque plate rendered
    // without Repeat Edges fringes into the transparency beyond its frame;
    // the user hears how to avoid it.
    OIIO::ROI window;
    bool windowed = false, opaque = false;
    steps.prepared = [&](host::Instance& inst) {
        const bool repeat = inst.ValueAtTime(kParamRepeatEdges).u.bd.value != 0;
        windowed = repeat && DataWindowInFrame(input, 1, window);
        if (windowed)
            RepeatWindowEdges(input, window);
        // Premiere's GPU filter renders apart from the instance.
        opaque = !repeat && !job.edgeWarned.load() && !(o.host == Host::Premiere && o.gpu);
        for (size_t p = 3; opaque && p < input.rgba.size(); p += 4)
            opaque = input.rgba[p] == 1.0f;
    };
    const bool overlay = !o.overlay.empty() && !job.sequence;
    steps.rendered = [&](host::Instance& inst, const host::Image& result, std::string& why) {
        if (opaque)
            NoteLostEdge(job, o.sample.empty() ? FrameName(job.inPattern, o.input, frame) : "the chart", inst,
                         result);
        if (!overlay)
            return true;
        std::vector<float> straight = host::ImageToRgba(result, false);
        return job.colour.ToOutput(straight, result.width(), result.height(), why) &&
               DrawOverlayPicture(inst, straight.data(), result.width(), result.height(), o.overlay, why);
    };
    steps.output = [&](int width, int height) {
        out.width = width;
        out.height = height;
        out.rgba.resize(static_cast<size_t>(width) * height * 4);
        return render::Frame{out.rgba.data(), width, height, 0, render::PixelType::Float32, out.premultiplied};
    };
    const render::Frame in{input.rgba.data(), input.width, input.height, 0, render::PixelType::Float32,
                           input.premultiplied};
    render::Frame mapFrame;
    if (mapImage)
        mapFrame = {const_cast<float*>(mapImage->rgba.data()), mapImage->width, mapImage->height, 0,
                    render::PixelType::Float32, mapImage->premultiplied};
    if (!render::RenderWith(renderer, in, mapImage ? &mapFrame : nullptr, settings, steps, error)) {
        if (error.compare(0, 13, "effect error ") == 0)
            error = "rendering " + outName + " failed (" + error + ")";
        return false;
    }
    if (OIIO::ROI shrunk; windowed && DataWindowInFrame(out, o.downsample, shrunk))
        ClearOutsideWindow(out, shrunk);
    // The frames kept for the next frame's buffers serve no frame now.
    if (last)
        host::ReleaseKeptFrames();
    if (!ShowDisplayMode(mode, o.downsample, source, out, error) || !job.colour.ToOutput(out, error))
        return false;
    source = host::Image();
    std::vector<unsigned char> bytes;
    if (!EncodeImage(outName, out, bytes, error) || !staged.Stage(outName, bytes, error))
        return false;
    std::lock_guard<std::mutex> hold(job.summaryLock);
    job.summary = "rendered in " + std::to_string(depth) + "-bit" + (depth == 32 ? " float" : "") + " by " +
                  HostName(o.host) + (o.gpu ? " on the GPU" : "");
    return true;
}

// Colour spaces are resolved against the first input that renders; with
// none left to render (--skip-existing) the options are still checked.
int SetUpColour(Job& job, std::string& error)
{
    const Options& o = job.options;
    Image first;
    struct stat st {};
    if (!o.sample.empty())
        first.sampleType = job.chart.sampleType;
    else if (job.checkFrames)
        first = job.firstHeader;
    else if (!job.inPattern.isPattern && stat(o.input.c_str(), &st) == 0 && !ReadImageHeader(o.input, first, error))
        return kFailure;
    if (!job.colour.Set(o, first, FrameName(job.outPattern, o.output, job.frames.front()), error))
        return job.colour.readFailed() ? kFailure : kUsageError;
    if (!job.colour.warning().empty())
        Warn(job.colour.warning());
    return 0;
}

// Frames in flight: the render of one frame already spreads its rows over the
// cores, but reading, writing and the set-up around it run on one thread, so a
// few frames at once keep the cores busy.
int JobCount(const Options& o, long frames)
{
    int want = o.jobs;
    if (want <= 0) {
        unsigned hw = std::thread::hardware_concurrency();
        want = static_cast<int>(std::clamp(hw, 1u, 4u));
        if (hw >= 2)
            want = std::max(want, 2);
    }
    return static_cast<int>(std::min<long>(want, frames));
}

// Frames are committed in frame order: each waits for the one before it to
// be written or to fail. After a failure no later frame is written, so the
// frames on disk are always a run from the first, never one with a gap.
struct CommitOrder {
    std::mutex lock;
    std::condition_variable turn;
    long next = 0;       // the frame whose outcome is settled next
    bool failed = false;
    std::string firstError;
    long written = 0;
};

// The file as it is on disk and how it was rendered: a file's sample type
// need not be the render's depth.
// A file as written: its size, its channels by sample type in file order
// ("half RGBA with float Z"), and its data window where that is not the frame.
std::string DescribeFile(const OIIO::ImageSpec& spec, bool files)
{
    auto typeName = [](OIIO::TypeDesc t) -> std::string {
        switch (t.basetype) {
        case OIIO::TypeDesc::UINT8: return "8-bit";
        case OIIO::TypeDesc::UINT16: return "16-bit";
        case OIIO::TypeDesc::HALF: return "half";
        case OIIO::TypeDesc::FLOAT: return "float";
        case OIIO::TypeDesc::UINT32: return "32-bit integer";
        default: return t.c_str();
        }
    };
    std::string text = std::to_string(spec.full_width) + "x" + std::to_string(spec.full_height);
    for (int c = 0; c < spec.nchannels;) {
        const OIIO::TypeDesc type = spec.channelformat(c);
        std::string names;
        bool letters = true;
        int end = c;
        for (; end < spec.nchannels && spec.channelformat(end) == type; ++end)
            letters = letters && spec.channel_name(end).size() == 1;
        for (int k = c; k < end; ++k)
            names += std::string(k > c && !letters ? "," : "") + std::string(spec.channel_name(k));
        text += (c == 0 ? " " : " with ") + typeName(type) + " " + names;
        c = end;
    }
    text += files ? " files" : " file";
    if (spec.x != spec.full_x || spec.y != spec.full_y || spec.width != spec.full_width ||
        spec.height != spec.full_height)
        text += ", data window " + std::to_string(spec.width) + "x" + std::to_string(spec.height) + " at " +
                std::to_string(spec.x) + "," + std::to_string(spec.y);
    return text;
}

std::string WrittenSummary(const std::string& path, const std::string& rendered, bool files = false)
{
    Image header;
    std::string ignored;
    return ReadImageLayout(path, header, ignored) && header.layout
               ? DescribeFile(header.layout->spec, files) + ", " + rendered
               : rendered;
}

// The first n frames of a list, as "frame 1 was" or "frames 1 to 12 were".
std::string FramesDone(const FrameList& frames, long n)
{
    const FrameList done(frames.begin(), frames.begin() + n);
    const std::vector<FrameRun> runs = FrameRuns(done);
    return done.size() == 1 ? "frame " + std::to_string(done[0]) + " was"
           : runs.size() == 1 && runs[0].step == 1
               ? "frames " + std::to_string(runs[0].first) + " to " + std::to_string(runs[0].last) + " were"
               : "frames " + FormatFrameList(done) + " were";
}

// What an interrupted sequence leaves, and the command that goes on from there.
void NoteForInterrupt(const Job& job, long done)
{
    const std::string resume =
        job.options.skipExisting ? job.commandLine
                                 : "prismatte-render --skip-existing" + job.commandLine.substr(std::strlen("prismatte-render"));
    SetInterruptNote(std::string(isatty(STDERR_FILENO) ? "\n" : "") + "prismatte-render: interrupted; " +
                     (done == 0 ? std::string("no frame was") : FramesDone(job.frames, done)) + " complete (" +
                     std::to_string(done) + " of " + std::to_string(job.frames.size()) + "); resume with: " + resume +
                     "\n");
}

int RenderAll(Job& job)
{
    const Options& o = job.options;
    const long count = static_cast<long>(job.frames.size());
    if (job.sequence)
        NoteForInterrupt(job, 0);
    const int workers = JobCount(o, count);

    // Workers take frames by their place in the list; commits follow it.
    std::atomic<long> next{0};
    std::atomic<bool> stop{false};
    CommitOrder order;
    std::unique_ptr<Progress> progress;
    if (job.sequence)
        progress = std::make_unique<Progress>(static_cast<int>(count));

    auto fail = [&](const std::string& error) {
        // called with order.lock held
        if (!order.failed)
            order.firstError = error;
        order.failed = true;
        stop = true;
    };
    auto work = [&] {
        std::string error;
        std::unique_ptr<render::Renderer> renderer;
        try {
            // Each renderer is set up as the first instance was: through the
            // panel, for the layer points in percent are measured on.
            renderer = job.effect->NewRenderer(job.checked, error);
            if (renderer && job.layer.width > 0 &&
                !renderer->Prepare(static_cast<int>(job.layer.width), static_cast<int>(job.layer.height), error))
                renderer.reset();
        } catch (const std::bad_alloc&) {
            renderer.reset();
            error = "out of memory setting up the effect";
        }
        if (!renderer) {
            std::lock_guard<std::mutex> hold(order.lock);
            fail(error);
            return;
        }
        while (!stop.load()) {
            const long place = next.fetch_add(1);
            if (place >= count)
                return;
            const long frame = job.frames[static_cast<size_t>(place)];
            const auto started = std::chrono::steady_clock::now();
            StagedFile staged;
            bool ok = false;
            error.clear();
            try {
                ok = RenderFrame(job, *renderer, place, place + 1 >= count, staged, error);
            } catch (const std::bad_alloc&) {
                error = "out of memory rendering '" + FrameName(job.outPattern, o.output, frame) + "'";
            }
            std::unique_lock<std::mutex> hold(order.lock);
            order.turn.wait(hold, [&] { return order.next == place; });
            if (!order.failed) {
                // A frame --skip-existing kept has nothing staged and stays as it is.
                const bool kept = !staged.staged();
                if (ok && (kept || staged.Commit(error))) {
                    ++order.written;
                    if (job.sequence)
                        NoteForInterrupt(job, order.written);
                    if (progress)
                        progress->FrameDone(frame,
                                            std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                                                .count(),
                                            kept, FrameName(job.outPattern, o.output, frame));
                } else {
                    fail(error);
                }
            }
            ++order.next;
            order.turn.notify_all();
        }
    };
    std::vector<std::thread> threads;
    for (int i = 1; i < workers; ++i)
        threads.emplace_back(work);
    work();
    for (std::thread& t : threads)
        t.join();
    if (progress)
        progress->Finish();

    if (int more = static_cast<int>(job.nonFiniteFiles.size()) - 1; more > 0)
        Warn(std::to_string(more) + " more input file" + (more == 1 ? " holds" : "s hold") + " non-finite values");
    SetInterruptNote("");
    if (order.failed) {
        if (job.sequence && order.written > 0)
            order.firstError += "\n(" + FramesDone(job.frames, order.written) + " written; none after)";
        return Fail(kFailure, order.firstError);
    }
    if (Quiet())
        return 0;
    const long kept = job.kept.load();
    // Every frame of a sequence has the first's form, so one file stands for all.
    const std::string firstOut = FrameName(job.outPattern, o.output, job.frames.front());
    const std::string lastOut = FrameName(job.outPattern, o.output, job.frames.back());
    const std::string form =
        job.summary.empty() ? std::string() : " (" + WrittenSummary(firstOut, job.summary, count - kept > 1) + ")";
    const std::string where = count > 1 ? Absolute(firstOut) + " through " + Absolute(lastOut) : Absolute(firstOut);
    if (job.sequence && kept > 0)
        std::printf("Wrote %ld frame%s to %s, kept %ld that were complete%s\n", count - kept,
                    count - kept == 1 ? "" : "s", where.c_str(), kept, form.c_str());
    else if (job.sequence)
        std::printf("Wrote %ld frame%s to %s%s\n", count, count == 1 ? "" : "s", where.c_str(), form.c_str());
    else if (kept > 0)
        std::printf("Kept %s, which exists and reads back whole\n", Absolute(o.output).c_str());
    else
        std::printf("Wrote %s (%s)\n", Absolute(o.output).c_str(), WrittenSummary(o.output, job.summary).c_str());
    return 0;
}

bool WriteSettings(const host::Instance& inst, const Look& look, const std::string& path, std::string& error)
{
    const std::string json = SettingsJson(inst, look);
    StagedFile file;
    return file.Stage(path, std::vector<unsigned char>(json.begin(), json.end()), error) && file.Commit(error);
}

// The frames that render: all but those --skip-existing keeps.
std::vector<long> FramesToRender(const Job& job)
{
    std::vector<long> frames;
    for (long f : job.frames) {
        struct stat st {};
        if (!job.options.skipExisting || stat(FrameName(job.outPattern, job.options.output, f).c_str(), &st) != 0)
            frames.push_back(f);
    }
    return frames;
}

// The layer points in percent are measured on, the refusal of --no-clobber
// and the whole of --dry-run; 0 when rendering may go on.
int Preflight(Job& job, std::string& error)
{
    const Options& o = job.options;
    if (!o.sample.empty()) {
        job.layer = {static_cast<double>(job.chart.width), static_cast<double>(job.chart.height)};
    } else if (job.checkFrames) {
        job.layer = {static_cast<double>(job.firstHeader.width), static_cast<double>(job.firstHeader.height)};
    } else if (Image header; ReadImageHeader(FrameName(job.inPattern, o.input, job.frames.front()), header, error)) {
        job.layer = {static_cast<double>(header.width), static_cast<double>(header.height)};
    } else if (!o.skipExisting) {
        return kFailure;
    } else {
        error.clear(); // a frame that --skip-existing keeps needs no input
    }
    const std::vector<long>& frames = job.frames;
    const std::vector<long> rendered = FramesToRender(job);
    if (o.noClobber && !CheckNoneExists(OutputFiles(FilesOf(o), job.outPattern, frames), error))
        return kFailure;
    if (!o.dryRun)
        return 0;
    std::unique_ptr<host::Instance> inst = render::NewInstance(*job.effect, error);
    if (!inst || !ApplyLook(*inst, job.look, job.layer, error))
        return kFailure;
    const std::string first = Absolute(FrameName(job.outPattern, o.output, job.frames.front()));
    if (job.sequence)
        std::printf("Dry run: would write %zu frame%s to %s at %s%s", rendered.size(),
                    rendered.size() == 1 ? "" : "s", first.c_str(), RateText(o.fps).c_str(),
                    job.fpsFromMovie ? " (the movie's own rate)" : "");
    else
        std::printf("Dry run: would write %s", first.c_str());
    if (rendered.size() < frames.size())
        std::printf(", keeping %zu that exist", frames.size() - rendered.size());
    std::printf("%s%s; nothing was written\nControls:\n%s", o.overlay.empty() ? "" : " and the overlay ",
                o.overlay.empty() ? "" : Absolute(o.overlay).c_str(), DescribeResolved(*inst, job.look).c_str());
    return 0;
}

// A movie INPUT or map is read frame by frame by its index: --frames picks
// them, and each must be in the movie. Without --frames it is refused rather
// than its first frame taken for the picture.
// 0 when the movies among the inputs can render as asked, else the exit
// code with error set.
int CheckMovies(Job& job, std::string& error)
{
    const Options& o = job.options;
    struct {
        const std::string& name;
        bool pattern;
        bool& movie;
        const char* what;
    } files[] = {{o.input, job.inPattern.isPattern || !o.sample.empty(), job.inputMovie, "INPUT"},
                 {o.map, job.mapPattern.isPattern || o.map.empty(), job.mapMovie, "the map"}};
    for (auto& f : files) {
        if (f.pattern)
            continue;
        struct stat st {};
        Image header;
        if (stat(f.name.c_str(), &st) != 0 || !ReadImageHeader(f.name, header, error)) {
            error.clear(); // reported where the file is read
            continue;
        }
        if (!header.movie)
            continue;
        const std::string frames = std::to_string(header.frames) + " frame" + (header.frames == 1 ? "" : "s");
        if (!job.sequence) {
            error = std::string(f.what) + " '" + f.name + "' is a movie of " + frames +
                    "; render its frames with --frames (from 1 to " + std::to_string(header.frames) +
                    ") and an OUTPUT pattern such as out.%04d.exr";
            return kUsageError;
        }
        if (job.frames.front() < 1 || job.frames.back() > header.frames) {
            error = std::string(f.what) + " '" + f.name + "' is a movie of " + frames + " (1 to " +
                    std::to_string(header.frames) + "); --frames " + o.frames + " asks for frames outside it";
            return kFailure;
        }
        f.movie = true;
        (&f.movie == &job.inputMovie ? job.movies.input : job.movies.map) = std::make_unique<MovieReader>(f.name);
        if (&f.movie == &job.inputMovie) {
            job.movieRateNum = header.rateNum;
            job.movieRateDen = header.rateDen;
        }
    }
    return 0;
}

// A movie INPUT's frames are timed at the movie's own rate unless --fps says
// otherwise; a rate beyond what --fps takes leaves the default, with a note.
void TakeMovieRate(Job& job)
{
    Options& o = job.options;
    if (!job.sequence || !job.inputMovie || o.hasFps || job.movieRateNum <= 0 || job.movieRateDen <= 0)
        return;
    if (job.movieRateNum > 1000L * job.movieRateDen) {
        Note("note: '" + o.input + "' states " + std::to_string(job.movieRateNum) + "/" +
             std::to_string(job.movieRateDen) + " frames per second; timing its frames at " + RateText(o.fps) +
             " (--fps to choose)");
        return;
    }
    o.fps.num = static_cast<A_long>(job.movieRateNum);
    o.fps.den = static_cast<A_u_long>(job.movieRateDen);
    job.fpsFromMovie = true;
}

// The input and map frames that are not there, all of them, compactly:
// "missing 3 input frames: in.0005.exr, in.0007-0008.exr".
std::string MissingInputs(const Job& job)
{
    const Options& o = job.options;
    FrameList inputs, maps;
    bool plainSeen = false; // a plain INPUT is one file for every frame
    for (long f : job.frames) {
        struct stat st {};
        // A frame --skip-existing may keep needs no input; one that turns
        // out incomplete says so when it renders.
        if (o.skipExisting && stat(FrameName(job.outPattern, o.output, f).c_str(), &st) == 0)
            continue;
        if (o.sample.empty() && (job.inPattern.isPattern || !plainSeen) &&
            stat(FrameName(job.inPattern, o.input, f).c_str(), &st) != 0)
            inputs.push_back(f);
        plainSeen = true;
        if (!o.map.empty() && job.mapPattern.isPattern && stat(FrameName(job.mapPattern, o.map, f).c_str(), &st) != 0)
            maps.push_back(f);
    }
    std::string text;
    auto say = [&](const FrameList& frames, const FramePattern& pattern, const std::string& plain,
                   const char* what) {
        if (frames.empty())
            return;
        text += text.empty() ? "" : "\nprismatte-render: ";
        if (!pattern.isPattern)
            text += std::string("cannot read ") + what + "'" + plain + "': no such file";
        else
            text += "missing " + std::to_string(frames.size()) + " " + what +
                    (frames.size() == 1 ? "frame: " : "frames: ") + DescribeFrameFiles(pattern, plain, frames);
    };
    say(inputs, job.inPattern, o.input, job.inPattern.isPattern ? "input " : "");
    say(maps, job.mapPattern, o.map, "map ");
    return text;
}

int Run(int argc, char** argv, const std::string& exePath)
{
    // A run starts from the defaults, also after another in the same process.
    SetQuiet(false);
    SetNoClobber(false);
    RemoveTemporariesOnInterrupt();
    SetUpForFrames();
    Job job;
    Options& o = job.options;
    std::string error;
    if (!ParseArgs(argc, argv, o, error))
        return Fail(kUsageError, error + " (see --help)");
    job.commandLine = CommandLine(argc, argv);
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (o.version) {
        std::printf("prismatte-render %s (%s %s)\n", build::kVersionText, build::kDisplayName, build::kVersionText);
        return 0;
    }
    SetQuiet(o.quiet);
    if (!o.header.empty())
        return DrawHeaderPicture({o.header, render::ToHostApp(ToRenderHost(o.host)), o.panelWidth, o.output},
                                 host::DefaultModulePath(DirOf(exePath)));
    if (o.verify) {
        // Given the render's INPUT and options, frames are held to the form
        // that render writes; without, to the form most of them share.
        FrameForms forms;
        if (!o.input.empty()) {
            FramePattern in, out;
            FrameList frames;
            if (!ParsePattern(o.input, in, error) || !ParsePattern(o.output, out, error) ||
                !ParseFrameList(o.frames, frames, error))
                return Fail(kUsageError, error);
            if (!RenderedFormsOf(o, FrameName(in, o.input, frames.front()), FrameName(out, o.output, frames.front()),
                                 forms, error))
                return Fail(kFailure, error);
        }
        return VerifyFrames(o, forms);
    }
    if (o.listColorSpaces) {
        std::string text;
        if (!ListColourSpaces(o, text, error))
            return Fail(kFailure, error);
        std::fputs(text.c_str(), stdout);
        return 0;
    }

    render::EffectOptions effectOptions;
    effectOptions.modulePath = host::DefaultModulePath(DirOf(exePath));
    effectOptions.host = ToRenderHost(o.host);
    effectOptions.gpu = o.gpu;
    std::unique_ptr<render::Effect> effect = render::Effect::Load(effectOptions, error);
    if (!effect)
        return Fail(kFailure, error);
    job.effect = effect.get();

    std::unique_ptr<host::Instance> proto = render::NewInstance(*effect, error);
    if (!proto)
        return Fail(kFailure, error);
    const InstanceMaker make = [&](std::string& e) { return render::NewInstance(*effect, e); };
    if (o.list) {
        std::string text;
        if (o.json ? !ListJson(make, effect->name(), text, error) : !ListPresets(make, text, error))
            return Fail(kFailure, error);
        if (o.json)
            std::fputs(text.c_str(), stdout);
        else
            std::printf("Controls of %s (--set NAME=VALUE):\n%s%s", effect->name().c_str(),
                        DescribeControls(Controls(*proto)).c_str(), text.c_str());
        return 0;
    }
    if (!o.showPreset.empty()) {
        std::string text;
        int code = kFailure;
        if (!ShowPreset(make, o.showPreset, text, error, code))
            return Fail(code, error);
        std::fputs(text.c_str(), stdout);
        return 0;
    }

    if (o.host == Host::Premiere && o.depth == 16 && !o.gpu)
        return Fail(kUsageError, "--depth 16 is not available with --host premiere (its formats are 8 and 32 bits; "
                                 "with --gpu, 16 renders in half floats)");
    if (!o.match.empty()) {
        if (int code = MatchPlate(o, error); code != 0)
            return Fail(code, error);
        if (o.saveSettings.empty())
            return 0;
    }
    if (int code = kUsageError; !effect->CheckLook({o.settingsFiles, o.preset, o.sets}, job.checked, error, &code))
        return Fail(code, error);
    job.look = render::StepsOf(job.checked)->look;
    if (!ApplyLook(*proto, job.look, {}, error))
        return Fail(kUsageError, error);
    if (o.noClobber)
        SetNoClobber(true);
    if (o.output.empty()) { // only --save-settings
        if (o.dryRun) {
            if (!CheckWritable(o.saveSettings, error) ||
                (o.noClobber && !CheckNoneExists({o.saveSettings}, error)))
                return Fail(kFailure, error);
            std::printf("Dry run: would save the controls to %s; nothing was written\nControls:\n%s",
                        o.saveSettings.c_str(), DescribeResolved(*proto, job.look).c_str());
            return 0;
        }
        if (!WriteSettings(*proto, job.look, o.saveSettings, error))
            return Fail(kFailure, error);
        std::printf("Saved the controls to %s\n", Absolute(o.saveSettings).c_str());
        return 0;
    }
    if (o.gpu && !host::GpuDevice::Shared())
        return Fail(kFailure, "--gpu: no OpenCL device (install an OpenCL implementation such as PoCL)");

    // Names are literal for one image; only a sequence expands frame numbers.
    if (o.hasFrames) {
        if (!ParsePattern(o.output, job.outPattern, error) ||
            (o.sample.empty() && !ParsePattern(o.input, job.inPattern, error)) ||
            (!o.map.empty() && !ParsePattern(o.map, job.mapPattern, error)))
            return Fail(kUsageError, error);
        if (!job.outPattern.isPattern)
            return Fail(kUsageError, "--frames needs a frame pattern in OUTPUT, such as out.%04d.png");
        if (!ParseFrameList(o.frames, job.frames, error))
            return Fail(kUsageError, error);
        if (o.hasTime)
            return Fail(kUsageError, "--time sets the time of one image; a sequence takes each frame's time "
                                     "from its number and --fps");
        job.sequence = true;
    } else {
        for (const std::string* name : {&o.input, &o.output, &o.map}) {
            FramePattern p;
            std::string ignored;
            if (!name->empty() && ParsePattern(*name, p, ignored) && p.isPattern)
                Note("note: without --frames, '" + *name + "' is one file name, not a frame pattern");
        }
    }
    if (!CheckOutputFormat(FrameName(job.outPattern, o.output, job.frames.front()), error))
        return Fail(kUsageError, error);
    if (int code = CheckMovies(job, error); code != 0)
        return Fail(code, error);
    if (o.sample.empty() && !o.dropParts &&
        !CheckPartsKept(FrameName(job.inPattern, o.input, job.frames.front()),
                        FrameName(job.outPattern, o.output, job.frames.front()),
                        o.downsample == 1 && o.compare != "side", error))
        return Fail(kUsageError, error);
    TakeMovieRate(job);
    // Frame n's time is n x den on a time base of num: exact, in the hosts' 32 bits.
    if (job.sequence)
        for (long f : {job.frames.front(), job.frames.back()})
            if (std::llabs(static_cast<long long>(f) * o.fps.den) > INT32_MAX)
                return Fail(kUsageError, "frame " + std::to_string(f) + " at " + RateText(o.fps) +
                                             " is beyond the hosts' time range (frames up to " +
                                             std::to_string(INT32_MAX / static_cast<long>(o.fps.den)) + ")");

    if (o.dryRun && !CheckEveryInput(FilesOf(o), job.inPattern, job.mapPattern, FramesToRender(job), job.inputMovie,
                                     job.mapMovie, error))
        return Fail(kFailure, error);
    // Inputs must all be there before the first frame is written, and the
    // user hears of every one that is not, not only the first.
    if (std::string missing = MissingInputs(job); !missing.empty())
        return Fail(kFailure, missing);
    if (job.inPattern.isPattern) {
        // Frames --skip-existing keeps may have no input any more: the frames
        // that render are held to the first input there is.
        size_t at = 0;
        struct stat st {};
        while (o.skipExisting && at + 1 < job.frames.size() &&
               stat(FrameName(job.inPattern, o.input, job.frames[at]).c_str(), &st) != 0)
            ++at;
        const long first = job.frames[at];
        job.firstName = FrameName(job.inPattern, o.input, first);
        if (!o.skipExisting || stat(job.firstName.c_str(), &st) == 0) {
            if (!ReadImageHeader(job.firstName, job.firstHeader, error))
                return Fail(kFailure, error);
            job.checkFrames = true;
        }
    }
    if (!o.map.empty() && !job.mapPattern.isPattern && !job.mapMovie) {
        if (!ReadImage(o.map, job.sharedMap, error))
            return Fail(kFailure, "map: " + error);
        NoteNonFinite(job, o.map, job.sharedMap);
        job.hasSharedMap = true;
    }
    if (!o.sample.empty())
        job.chart = DrawChart();
    if (!CheckWritable(FrameName(job.outPattern, o.output, job.frames.front()), error) ||
        (!o.overlay.empty() && !CheckWritable(o.overlay, error)) ||
        (!o.saveSettings.empty() && !CheckWritable(o.saveSettings, error)))
        return Fail(kFailure, error);

    if (int code = SetUpColour(job, error); code != 0)
        return Fail(code, error);
    // The output's size is known now: a format too small for it is refused
    // before anything renders, and frames that exist are held to its form.
    if (Image input; !o.sample.empty() || ReadImageLayout(job.checkFrames ? job.firstName
                                                                          : FrameName(job.inPattern, o.input,
                                                                                      job.frames.front()),
                                                          input, error)) {
        if (!o.sample.empty())
            input = job.chart;
        input.rgba.clear();
        if (!RenderedForms(o, input, FrameName(job.outPattern, o.output, job.frames.front()), job.forms, error))
            return Fail(kFailure, error);
    } else if (!o.skipExisting) {
        return Fail(kFailure, error);
    } else {
        error.clear(); // a frame --skip-existing keeps needs no input
    }
    if (int code = Preflight(job, error); code != 0)
        return Fail(code, error);
    if (o.dryRun)
        return 0;
    if (!o.saveSettings.empty() && !WriteSettings(*proto, job.look, o.saveSettings, error))
        return Fail(kFailure, error);

    if (!o.farm.empty())
        return RenderOnFarm(o, exePath, Absolute(effect->modulePath()), SettingsJson(*proto, job.look));

    // Premiere's GPU renderer runs from here to the end of the frames; the
    // effect shuts it down before the module goes.
    if (o.gpu && !effect->StartGpu(error))
        return Fail(kFailure, "--gpu: " + error);
    return RenderAll(job);
}

} // namespace

int RenderMain(int argc, char** argv, const std::string& exePath)
{
    // Any allocation that fails ends the run with a message, never an abort.
    try {
        return Run(argc, argv, exePath);
    } catch (const std::bad_alloc&) {
        std::fputs("prismatte-render: out of memory\n", stderr);
        return 1;
    }
}

} // namespace prismatte::tool
