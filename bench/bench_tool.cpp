// The whole command-line renderer against plain file copies, side by side in
// one run: a 48-frame 1080p half-float sequence rendered with the Default
// preset against reading and writing the same frames through OpenImageIO in
// one process; a single 4K frame against `oiiotool` copying it; and the peak
// memory of a one-frame 4K render against the program's own base; and
// resuming a finished 4K sequence against reading its frames.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <OpenImageIO/imageio.h>

extern char** environ;

namespace {

constexpr int kFrames = 48;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// A scratch directory for the run, removed at the end.
struct Scratch {
    std::string dir;
    Scratch()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/prismatte-bench-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()))
            dir = buf.data();
    }
    ~Scratch()
    {
        std::error_code ignored;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ignored);
    }
};

Scratch& Dir()
{
    static Scratch scratch;
    return scratch;
}

std::string FrameName(const std::string& stem, int frame)
{
    char name[64];
    std::snprintf(name, sizeof name, ".%04d.exr", frame);
    return Dir().dir + "/" + stem + name;
}

float Hash(uint32_t x)
{
    x ^= x >> 16, x *= 0x7feb352dU, x ^= x >> 15, x *= 0x846ca68bU, x ^= x >> 16;
    return static_cast<float>(x & 0xffffff) / 16777216.0f - 0.5f;
}

// A plate a compositor would recognise: a sky graded towards the horizon,
// a low sun far above 1.0, a skyline with lit windows, a car's headlights
// crossing the frame, and grain that changes every frame.
void DrawPlate(int width, int height, int frame, std::vector<float>& rgb)
{
    rgb.resize(static_cast<size_t>(width) * height * 3);
    const float t = static_cast<float>(frame) / kFrames;
    const float sunX = width * (0.25f + 0.1f * t), sunY = height * 0.45f, sunR = height * 0.05f;
    const float carX = width * (0.1f + 0.8f * t), carY = height * 0.86f;
    for (int y = 0; y < height; ++y) {
        const float v = static_cast<float>(y) / height;
        for (int x = 0; x < width; ++x) {
            float* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            float r = 0.9f - 0.5f * v, g = 0.55f - 0.25f * v, b = 0.35f + 0.3f * v;
            const float dx = x - sunX, dy = y - sunY, d = std::sqrt(dx * dx + dy * dy);
            const float sun = d < sunR ? 12.0f : 3.0f * std::exp(-(d - sunR) / (0.4f * sunR));
            r += sun, g += 0.8f * sun, b += 0.5f * sun;
            // Buildings: blocks of varying height with a grid of windows.
            const int block = x / std::max(1, width / 24);
            const float top = height * (0.55f + 0.25f * (Hash(static_cast<uint32_t>(block) * 7919u) + 0.5f));
            if (y > top) {
                r = 0.03f, g = 0.035f, b = 0.05f;
                const bool window = (x / 6) % 3 == 1 && (y / 9) % 3 == 1;
                if (window && Hash(static_cast<uint32_t>(x / 18) * 131u + static_cast<uint32_t>(y / 27)) > 0.1f)
                    r = 2.2f, g = 1.7f, b = 0.9f;
            }
            for (float lamp : {carX - width * 0.02f, carX + width * 0.02f}) {
                const float lx = x - lamp, ly = y - carY, l2 = lx * lx + ly * ly;
                const float lamp2 = 40.0f * std::exp(-l2 / (height * 0.004f * height * 0.004f));
                r += lamp2, g += lamp2, b += 0.9f * lamp2;
            }
            const uint32_t seed = (static_cast<uint32_t>(frame) * 2654435761u) ^ (static_cast<uint32_t>(y) * 40503u) ^
                                  static_cast<uint32_t>(x) * 9973u;
            const float grain = 0.03f * Hash(seed);
            p[0] = std::max(0.0f, r * (1.0f + grain));
            p[1] = std::max(0.0f, g * (1.0f + grain));
            p[2] = std::max(0.0f, b * (1.0f + grain));
        }
    }
}

bool WritePlate(const std::string& path, int width, int height, const std::vector<float>& rgb)
{
    OIIO::ImageSpec spec(width, height, 3, OIIO::TypeDesc::HALF);
    spec.attribute("compression", "piz");
    auto out = OIIO::ImageOutput::create(path);
    bool ok = out && out->open(path, spec) && out->write_image(OIIO::TypeDesc::FLOAT, rgb.data());
    return out && out->close() && ok;
}

// The input sequence and the 4K frame, made once per run.
bool MakeInputs()
{
    static const bool made = [] {
        if (Dir().dir.empty())
            return false;
        std::vector<float> rgb;
        for (int f = 1; f <= kFrames; ++f) {
            DrawPlate(1920, 1080, f, rgb);
            if (!WritePlate(FrameName("plate", f), 1920, 1080, rgb))
                return false;
        }
        DrawPlate(3840, 2160, 1, rgb);
        if (!WritePlate(Dir().dir + "/uhd.exr", 3840, 2160, rgb))
            return false;
        DrawPlate(16, 16, 1, rgb);
        return WritePlate(Dir().dir + "/tiny.exr", 16, 16, rgb);
    }();
    return made;
}

// The child starts as a copy of this process, whose peak would be taken
// for the child's: the peak is first set back to what this process holds now.
void ResetPeakMemory()
{
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// Runs a program with its output discarded; its resource use in usage.
bool Run(const std::vector<std::string>& args, rusage* usage = nullptr)
{
    if (usage)
        ResetPeakMemory();
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        return false;
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid)
        return false;
    if (usage)
        *usage = ru;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a pipeline without the effect does with the sequence: each frame read
// and written back in the tool's output form, in one process.
bool PlainCopy(const std::string& compression)
{
    std::vector<float> pixels;
    for (int f = 1; f <= kFrames; ++f) {
        auto in = OIIO::ImageInput::open(FrameName("plate", f));
        if (!in)
            return false;
        OIIO::ImageSpec spec = in->spec();
        pixels.resize(spec.image_pixels() * static_cast<size_t>(spec.nchannels));
        bool ok = in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, pixels.data());
        in->close();
        spec.attribute("compression", compression);
        const std::string out = FrameName("copy", f);
        auto writer = OIIO::ImageOutput::create(out);
        ok = ok && writer && writer->open(out, spec) && writer->write_image(OIIO::TypeDesc::FLOAT, pixels.data());
        if (!writer || !writer->close() || !ok)
            return false;
    }
    return true;
}

std::string OutputCompression(const std::string& path)
{
    auto in = OIIO::ImageInput::open(path);
    return in ? in->spec().get_string_attribute("compression", "zip") : "zip";
}

void BM_SequenceSideBySide(benchmark::State& state)
{
    if (!MakeInputs()) {
        state.SkipWithError("cannot make the input frames");
        return;
    }
    const std::vector<std::string> tool = {PRISMATTE_RENDER, "--preset", "Default", "--frames", "1-48",
                                           Dir().dir + "/plate.%04d.exr", Dir().dir + "/out.%04d.exr"};
    double toolSum = 0, plainSum = 0, load = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!Run(tool)) {
            state.SkipWithError("the renderer failed");
            return;
        }
        const double toolTime = Seconds(start);
        const std::string compression = OutputCompression(FrameName("out", 1));
        start = Clock::now();
        if (!PlainCopy(compression)) {
            state.SkipWithError("the plain copy failed");
            return;
        }
        const double plainTime = Seconds(start);
        state.SetIterationTime(toolTime);
        toolSum += toolTime;
        plainSum += plainTime;
        load += LoadAverage();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["tool s"] = toolSum / n;
    state.counters["plain s"] = plainSum / n;
    state.counters["ratio"] = toolSum / plainSum;
    state.counters["tool fps"] = kFrames * n / toolSum;
    state.counters["load"] = load / n;
}
BENCHMARK(BM_SequenceSideBySide)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

void BM_UhdFrameVsOiiotool(benchmark::State& state)
{
    if (!MakeInputs()) {
        state.SkipWithError("cannot make the input frames");
        return;
    }
    const std::string in = Dir().dir + "/uhd.exr", out = Dir().dir + "/uhd_out.exr";
    double toolSum = 0, copySum = 0, sameSum = 0, load = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!Run({PRISMATTE_RENDER, "--preset", "Default", in, out})) {
            state.SkipWithError("the renderer failed");
            return;
        }
        const double toolTime = Seconds(start);
        start = Clock::now();
        if (!Run({"oiiotool", in, "-o", Dir().dir + "/uhd_copy.exr"})) {
            state.SkipWithError("oiiotool failed (it comes with openimageio-tools)");
            return;
        }
        const double copyTime = Seconds(start);
        // oiiotool again, writing the file the renderer wrote: its
        // compression, and an alpha channel when the renderer added one.
        std::vector<std::string> same = {"oiiotool", in};
        if (auto written = OIIO::ImageInput::open(out); written && written->spec().nchannels == 4)
            same.insert(same.end(), {"--ch", "R,G,B,A=1.0"});
        same.insert(same.end(), {"--compression", OutputCompression(out), "-o", Dir().dir + "/uhd_same.exr"});
        start = Clock::now();
        if (!Run(same)) {
            state.SkipWithError("oiiotool failed");
            return;
        }
        const double sameTime = Seconds(start);
        state.SetIterationTime(toolTime);
        toolSum += toolTime;
        copySum += copyTime;
        sameSum += sameTime;
        load += LoadAverage();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["tool s"] = toolSum / n;
    state.counters["oiiotool s"] = copySum / n;
    state.counters["ratio"] = toolSum / copySum;
    state.counters["same form s"] = sameSum / n;
    state.counters["ratio same form"] = toolSum / sameSum;
    state.counters["load"] = load / n;
}
BENCHMARK(BM_UhdFrameVsOiiotool)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);

// Peak resident memory of a one-frame 4K render, against the same program
// rendering a 16 x 16 frame: the difference in frame-sized float buffers
// (3840 x 2160 x 4 floats).
void BM_UhdFramePeakMemory(benchmark::State& state)
{
    if (!MakeInputs()) {
        state.SkipWithError("cannot make the input frames");
        return;
    }
    double peak = 0, base = 0;
    for (auto _ : state) {
        rusage big{}, small{};
        if (!Run({PRISMATTE_RENDER, "--preset", "Default", Dir().dir + "/uhd.exr", Dir().dir + "/uhd_out.exr"},
                 &big) ||
            !Run({PRISMATTE_RENDER, "--preset", "Default", Dir().dir + "/tiny.exr", Dir().dir + "/tiny_out.exr"},
                 &small)) {
            state.SkipWithError("the renderer failed");
            return;
        }
        peak = std::max(peak, static_cast<double>(big.ru_maxrss) * 1024.0);
        base = std::max(base, static_cast<double>(small.ru_maxrss) * 1024.0);
    }
    const double frame = 3840.0 * 2160.0 * 4 * sizeof(float);
    state.counters["peak MB"] = peak / 1e6;
    state.counters["base MB"] = base / 1e6;
    state.counters["frames"] = (peak - base) / frame;
}
BENCHMARK(BM_UhdFramePeakMemory)->Unit(benchmark::kSecond)->Iterations(1);

// --skip-existing over finished 4K frames (copies of one render of the PIZ
// plate; the argument is how many): the whole command, which decodes every
// chunk of every frame and keeps them all, against reading the frames whole
// through OpenImageIO in one process.
void BM_UhdResumeCheck(benchmark::State& state)
{
    const int kKept = static_cast<int>(state.range(0));
    const std::string uhd = Dir().dir + "/uhd.exr", rendered = Dir().dir + "/uhd_out.exr";
    if (!MakeInputs() || (!std::filesystem::exists(rendered) && !Run({PRISMATTE_RENDER, "--preset", "Default", uhd,
                                                                          rendered}))) {
        state.SkipWithError("cannot make the frames");
        return;
    }
    for (int f = 1; f <= kKept; ++f) {
        std::error_code e;
        std::filesystem::copy_file(rendered, FrameName("resume", f), std::filesystem::copy_options::overwrite_existing, e);
    }
    const std::vector<std::string> tool = {PRISMATTE_RENDER, "--skip-existing", "--frames",
                                           "1-" + std::to_string(kKept), uhd, Dir().dir + "/resume.%04d.exr"};
    double checkSum = 0, readSum = 0;
    std::vector<float> pixels;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!Run(tool)) {
            state.SkipWithError("the renderer failed");
            return;
        }
        const double check = Seconds(start);
        start = Clock::now();
        for (int f = 1; f <= kKept; ++f) {
            auto in = OIIO::ImageInput::open(FrameName("resume", f));
            if (!in) {
                state.SkipWithError("cannot read a frame");
                return;
            }
            const OIIO::ImageSpec& spec = in->spec();
            pixels.resize(spec.image_pixels() * static_cast<size_t>(spec.nchannels));
            in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, pixels.data());
        }
        const double read = Seconds(start);
        state.SetIterationTime(check);
        checkSum += check;
        readSum += read;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["check s"] = checkSum / n;
    state.counters["read s"] = readSum / n;
    state.counters["ratio"] = checkSum / readSum;
}
BENCHMARK(BM_UhdResumeCheck)->Arg(8)->Arg(48)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);

} // namespace

BENCHMARK_MAIN();
