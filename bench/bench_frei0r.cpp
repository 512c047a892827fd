// The frei0r filter inside ffmpeg against ffmpeg's own rgbashift (a crude
// integer shift of the channels), side by side in one run: 100 frames of
// 1920 x 1080 from ffmpeg's testsrc2, converted to RGBA, through each filter
// into ffmpeg's null output. The filter renders at Draft and at Default.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "frei0r/frei0r_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// Seconds one ffmpeg run takes with the filter chain; -1 when it fails.
double Ffmpeg(const std::string& filters)
{
    const std::string cmd = "FREI0R_PATH='" PRISMATTE_FREI0R_DIR "' ffmpeg -nostdin -v error -f lavfi -i "
                            "testsrc2=s=1920x1080:r=25 -frames:v 100 -vf '" +
                            filters + "' -f null - </dev/null";
    const Clock::time_point start = Clock::now();
    const int status = std::system(cmd.c_str());
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return status == 0 ? s : -1;
}

std::string FilterParams(const std::vector<prismatte::test::Setting>& settings)
{
    prismatte::test::Frei0rModule module;
    std::string error;
    if (!module.Open(PRISMATTE_FREI0R_MODULE, error))
        return {};
    std::string params = prismatte::test::FfmpegParams(module, settings);
    module.Close();
    return params;
}

void BM_FfmpegBesideRgbashift(benchmark::State& state)
{
    const std::string draft = FilterParams({prismatte::test::Text("Quality", "Draft")});
    if (draft.empty()) {
        state.SkipWithError("the filter does not load");
        return;
    }
    double plain = 0, shift = 0, atDraft = 0, atDefault = 0;
    for (auto _ : state) {
        plain = Ffmpeg("format=rgba");
        shift = Ffmpeg("format=rgba,rgbashift=rh=-6:bh=6");
        atDraft = Ffmpeg("format=rgba,frei0r=filter_name=prismatte:filter_params=" + draft);
        atDefault = Ffmpeg("format=rgba,frei0r=filter_name=prismatte");
        if (plain < 0 || shift < 0 || atDraft < 0 || atDefault < 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
    }
    state.counters["plain s"] = plain;
    state.counters["rgbashift s"] = shift;
    state.counters["draft s"] = atDraft;
    state.counters["default s"] = atDefault;
    state.counters["draft ratio"] = atDraft / shift;
    state.counters["default ratio"] = atDefault / shift;
    state.counters["load"] = LoadAverage();
}
BENCHMARK(BM_FfmpegBesideRgbashift)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
