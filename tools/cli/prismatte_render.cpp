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
#include "tools/cli/render_job.h"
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
#include "tools/pictures/ui_pictures.h"
#include "tools/render/render_host.h"
#include "tools/looks/values.h"
#include "tools/display/display_modes.h"

#include "resources/build_settings.h"

namespace prismatte::tool {
namespace {

std::string DirOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// "24 fps", "30000/1001 fps".
std::string RateText(const PF_RationalScale& fps)
{
    return std::to_string(fps.num) + (fps.den == 1 ? "" : "/" + std::to_string(fps.den)) + " fps";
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

std::vector<ControlDef> Controls(const host::Instance& inst) { return inst.Params(); }

RenderFiles FilesOf(const Options& o)
{
    return {o.input, !o.sample.empty(), o.map, o.output, o.overlay, o.saveSettings, o.skipExisting};
}

FrameFormOptions FormOptionsOf(const Options& o)
{
    return {o.downsample, o.alpha, o.dropParts, o.compare, !o.sample.empty()};
}

FarmRun FarmRunOf(const Options& o)
{
    FarmRun run;
    static_cast<FarmOptions&>(run) = o;
    run.output = o.output;
    run.frames = o.frames;
    return run;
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
            if (!RenderedFormsOf(FormOptionsOf(o), FrameName(in, o.input, frames.front()), FrameName(out, o.output, frames.front()),
                                 forms, error))
                return Fail(kFailure, error);
        }
        return VerifyFrames(FarmRunOf(o), forms);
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
        // The plate is read as an input is, its colour in linear values.
        const ToLinear toLinear = [&o](Image& plate, std::string& why) {
            Options linear = o;
            linear.workingColorSpace = "linear";
            linear.outColorSpace.clear();
            ColourPipeline colour;
            if (!colour.Set(linear, plate, "", why) || !colour.ToWorking(plate, why))
                return colour.readFailed() ? 1 : 2;
            return 0;
        };
        const MatchRequest request{o.match, o.neutralise, !o.saveSettings.empty(), o.hasPar, o.par};
        if (int code = MatchPlate(request, toLinear, o.sets, error); code != 0)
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
        if (!RenderedForms(FormOptionsOf(o), input, FrameName(job.outPattern, o.output, job.frames.front()), job.forms, error))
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
        return RenderOnFarm(FarmRunOf(o), exePath, Absolute(effect->modulePath()), SettingsJson(*proto, job.look));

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
