// Measuring a plate's fringes beside hugin's tca_correct, on the same 8-bit
// plates: photographs turned grey and given a known radial fringe. Each row
// reports how far each method's red and blue fringe at the farthest corner
// is from the truth (px), and its time. tca_correct runs twice: fitting the
// scale alone (-o v) and the polynomial (-o abcv).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "support/fringed_plate.h"
#include "tools/match/fringes.h"

namespace {

using prismatte::match::Plate;
using prismatte::test::KnownFringe;

struct Row {
    const char* name;
    const char* photo;
    KnownFringe fringe;
    double noise;
};

const Row kRows[] = {
    {"1.002/0.998", "CA_tCA00.jpg", {960, 540, 1.002, 0, 0.998, 0}, 0},
    {"1.0005/0.9995", "CA_fringes00.jpg", {960, 540, 1.0005, 0, 0.9995, 0}, 0},
    {"0.999/1.001", "Medinet_habu_horizontal_stereographic.jpg", {960, 540, 0.999, 0, 1.001, 0}, 0},
    {"off-centre", "CA_fringes00.jpg", {800, 620, 1.0015, 0, 0.9985, 0}, 0},
    {"cubic", "CA_tCA00.jpg", {960, 540, 1.001, 0.001, 0.999, -0.0005}, 0},
    {"noise+JPEG", "CA_tCA00.jpg", {960, 540, 1.002, 0, 0.998, 0}, 2},
};

std::string Dir()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/prismatte-bench-match-XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    return dir;
}

// Fringe at the farthest corner of a 1920 x 1080 frame for a radial scale
// S(rho) = s + k (rho / norm)^2.
double CornerPx(double cx, double cy, double s, double k, double norm)
{
    const double dx = std::max(cx, 1920 - cx), dy = std::max(cy, 1080 - cy), rho = std::hypot(dx, dy);
    return (s + k * rho * rho / (norm * norm) - 1) * rho;
}

const double kNorm = 0.5 * std::hypot(1920.0, 1080.0);

// The plate of a row, written once as 8-bit files for both tools: the plate,
// and each channel as a grey picture for tca_correct.
std::string PlateFile(const Row& r)
{
    const std::string base = Dir() + "/" + std::to_string(&r - kRows);
    const std::string path = base + (r.noise > 0 ? ".jpg" : ".png");
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
        return path;
    }
    const Plate grey = prismatte::test::GreyPhoto(prismatte::test::PhotoPath(r.photo), 1920, 1080);
    Plate fringed = prismatte::test::WithFringe(grey, r.fringe);
    prismatte::test::WritePlate(fringed, path, r.noise, 95);
    fringed = prismatte::test::ReadPlate(path);
    for (int c = 0; c < 3; ++c) {
        Plate one = fringed;
        for (size_t i = 0; i < one.rgb.size(); i += 3)
            one.rgb[i] = one.rgb[i + 1] = one.rgb[i + 2] = fringed.rgb[i + c];
        const char* names[] = {"red_", "green_", "blue_"};
        prismatte::test::WritePlate(one, Dir() + "/" + names[c] + std::to_string(&r - kRows) + ".png");
    }
    // tca_correct reads the colour plate as PNG too.
    prismatte::test::WritePlate(fringed, base + ".png");
    return path;
}

void Report(benchmark::State& state, const Row& r, double red, double blue)
{
    const KnownFringe& f = r.fringe;
    state.counters["red_err_px"] = std::abs(red - CornerPx(f.centreX, f.centreY, f.redScale, f.redCubic, kNorm));
    state.counters["blue_err_px"] = std::abs(blue - CornerPx(f.centreX, f.centreY, f.blueScale, f.blueCubic, kNorm));
}

void Prismatte(benchmark::State& state, const Row* r)
{
    const Plate plate = prismatte::test::ReadPlate(PlateFile(*r));
    prismatte::match::Measurement m;
    for (auto _ : state) {
        std::string error;
        if (!prismatte::match::Measure(plate, m, error))
            state.SkipWithError(error.c_str());
    }
    // The truth's corner is counted from the true centre; the same corner
    // from the measured centre differs by far less than the errors shown.
    Report(state, *r, CornerPx(r->fringe.centreX, r->fringe.centreY, m.red.scale, m.red.cubic, m.normRadius),
           CornerPx(r->fringe.centreX, r->fringe.centreY, m.blue.scale, m.blue.cubic, m.normRadius));
}

// tca_correct's polynomial maps a corrected radius r (in units of half the
// shorter side) to where the channel shows it: r (a r^3 + b r^2 + c r + d).
bool TcaFringe(const std::string& out, char which, const Row& r, double& px)
{
    const std::string key = std::string("-") + which + " ";
    const size_t at = out.rfind(key);
    double a, b, c, d;
    if (at == std::string::npos || std::sscanf(out.c_str() + at + 3, "%lf:%lf:%lf:%lf", &a, &b, &c, &d) != 4)
        return false;
    const double dx = std::max(r.fringe.centreX, 1920 - r.fringe.centreX);
    const double dy = std::max(r.fringe.centreY, 1080 - r.fringe.centreY);
    const double rho = std::hypot(dx, dy), u = rho / 540;
    px = (a * u * u * u + b * u * u + c * u + d - 1) * rho;
    return true;
}

void TcaCorrect(benchmark::State& state, const Row* r, const char* vars)
{
    const std::string n = std::to_string(r - kRows);
    PlateFile(*r);
    const std::string cmd = "cd " + Dir() + " && tca_correct -o " + vars + " -R red_" + n + ".png -G green_" + n +
                            ".png -B blue_" + n + ".png " + n + ".png 2>/dev/null";
    std::string out;
    for (auto _ : state) {
        out.clear();
        std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
        char buf[4096];
        while (p && std::fgets(buf, sizeof buf, p.get()))
            out += buf;
    }
    double red = 0, blue = 0;
    if (!TcaFringe(out, 'r', *r, red) || !TcaFringe(out, 'b', *r, blue))
        state.SkipWithError(("tca_correct gave no fit: " + out).c_str());
    Report(state, *r, red, blue);
}

// The whole command a user runs on a 1080p plate: read, linearise, measure.
void RenderMatch(benchmark::State& state)
{
    const std::string plate = PlateFile(kRows[0]);
    const std::string cmd = std::string(PRISMATTE_RENDER) + " --match " + plate + " >/dev/null";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("prismatte-render --match failed");
}

} // namespace

int main(int argc, char** argv)
{
    for (const Row& r : kRows) {
        benchmark::RegisterBenchmark((std::string("Prismatte/") + r.name).c_str(), Prismatte, &r)
            ->Unit(benchmark::kMillisecond)->Iterations(3);
        for (const char* vars : {"v", "abcv"})
            benchmark::RegisterBenchmark((std::string("TcaCorrect_") + vars + "/" + r.name).c_str(), TcaCorrect, &r,
                                         vars)
                ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    }
    benchmark::RegisterBenchmark("PrismatteRenderMatch1080p", RenderMatch)
        ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::system(("rm -rf " + Dir()).c_str());
}
