#include "tools/cli/render_job.h"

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
#include "tools/cli/look_options.h"
#include "tools/colour/colour.h"
#include "tools/farm/farm.h"
#include "tools/sequence/frames.h"
#include "tools/io/image_io.h"
#include "tools/io/staged_file.h"
#include "tools/looks/looks.h"
#include "tools/match/match_command.h"
#include "tools/sequence/output_form.h"
#include "tools/io/pixel_flow.h"
#include "tools/sequence/preflight.h"
#include "tools/sequence/progress.h"
#include "tools/system/exe_dir.h"
#include "tools/pictures/ui_pictures.h"
#include "tools/render/render_host.h"
#include "tools/looks/values.h"
#include "tools/display/display_modes.h"

#include "resources/build_settings.h"

namespace prismatte::tool {

render::HostApp ToRenderHost(Host host)
{
    return host == Host::Premiere ? render::HostApp::Premiere : render::HostApp::AfterEffects;
}

std::string Absolute(const std::string& path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

int Fail(int code, const std::string& message)
{
    std::fprintf(stderr, "prismatte-render: %s\n", message.c_str());
    return code;
}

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

namespace {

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
// Edges on: the pixels that differ are those, and the user hears it, with
// the cure. Only the first opaque frame of a render is checked, so a
// sequence pays for one extra render, not one a frame.
void NoteLostEdge(const std::string& name, host::Instance& inst, const host::Image& result)
{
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
    if (lost == 0)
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

    // The output has the input's structure; without alpha, colour is
    // composited over black, which is the premultiplied colour.
    Image out = OutputOf(input, o.alpha, o.downsample, o.dropParts);
    out.commandLine = job.commandLine;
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
        opaque = !repeat && !job.edgeChecked.load() && !(o.host == Host::Premiere && o.gpu);
        for (size_t p = 3; opaque && p < input.rgba.size(); p += 4)
            opaque = input.rgba[p] == 1.0f;
        opaque = opaque && !job.edgeChecked.exchange(true);
    };
    const bool overlay = !o.overlay.empty() && !job.sequence;
    steps.rendered = [&](host::Instance& inst, const host::Image& result, std::string& why) {
        if (opaque)
            NoteLostEdge(o.sample.empty() ? FrameName(job.inPattern, o.input, frame) : "the chart", inst,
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

} // namespace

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

} // namespace prismatte::tool
