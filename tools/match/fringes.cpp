// The measurement runs in two steps. Each 16-pixel tile that holds an edge
// finds, by Gauss-Newton on its own pixels, the sub-pixel shift that lines red
// (and blue) up with green, with a gain and an offset of its own so that
// colour content does not matter, and how sure it is of each direction (an
// edge fixes only the shift across it). A robust least-squares fit (Ceres)
// then finds the one centre and radial scales that explain every tile's
// shift, weighted by that certainty. A half-resolution pass first gives the
// tiles a start near fringes of several pixels. Last, each tile that agrees
// with the fit says how much more the channel is smeared than green along
// the radius and across it, and a second robust fit keeps of that only what
// grows from the centre along the radius: a spread of scales.
#include "tools/match/fringes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>

#include <Eigen/Dense>
#include <ceres/ceres.h>

namespace prismatte::match {
namespace {

constexpr int kTile = 16;
constexpr int kMinSide = 64;
constexpr int kMinAreas = 24;
// A tile whose shift across its edge is known to this (px) counts as a
// usable edge; looser ones still vote, with their weight.
constexpr double kUsableSigma = 0.05;
constexpr double kVotingSigma = 0.3;
// Added to every tile's own uncertainty: what interpolation and the model
// leave even in a noiseless plate.
constexpr double kFloorSigma = 0.01;
// The same for a tile's smear, px^2.
constexpr double kFloorSmear = 0.02;
// At most this many areas a channel measure the spread.
constexpr size_t kSpreadAreas = 2500;
// Both channels are blurred alike before matching: it does not move an edge,
// and it keeps the interpolation's own error far below what is measured.
constexpr double kBlurSigma = kMeasureBlurPx;
constexpr int kBlurRadius = 3;
// How far from an unusable (clipped or non-finite) pixel a pixel is still
// trusted: the blur, the interpolation and a shift of a few pixels.
constexpr int kMaskGrow = kBlurRadius + 4;

struct Level {
    int w = 0, h = 0;
    double step = 1;              // plate px per level px
    std::vector<float> c[3];      // red, green, blue, blurred
    std::vector<float> gx, gy;    // green's gradient
    std::vector<float> gxx, gxy, gyy; // and its second derivatives
    std::vector<uint8_t> ok;
};

// One tile's verdict for one channel, in square space.
struct TileShift {
    Eigen::Vector2d red;      // where the channel shows it
    Eigen::Vector2d green;    // where green shows the same thing
    Eigen::Matrix2d info;     // inverse covariance of the shift
    Eigen::Vector2d across;   // unit vector of the best-known direction
    double sigmaAcross = 0;   // px
    // The tile's own fit, to take up again for its spread.
    int tile = 0;
    Eigen::Vector2d levelShift;
    double gain = 1, offset = 0;
};

struct Model {
    double centre[2] = {0, 0};
    double red[2] = {1, 0};   // scale, cubic
    double blue[2] = {1, 0};
};

struct Geometry {
    double par = 1;
    double normRadius = 1;
    double frameW = 0, frameH = 0; // square px
};

void Blur(std::vector<float>& v, int w, int h)
{
    float k[2 * kBlurRadius + 1];
    float sum = 0;
    for (int i = -kBlurRadius; i <= kBlurRadius; ++i)
        sum += k[i + kBlurRadius] = static_cast<float>(std::exp(-i * i / (2 * kBlurSigma * kBlurSigma)));
    for (float& x : k)
        x /= sum;
    std::vector<float> tmp(v.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float s = 0;
            for (int i = -kBlurRadius; i <= kBlurRadius; ++i)
                s += k[i + kBlurRadius] * v[static_cast<size_t>(y) * w + std::clamp(x + i, 0, w - 1)];
            tmp[static_cast<size_t>(y) * w + x] = s;
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float s = 0;
            for (int i = -kBlurRadius; i <= kBlurRadius; ++i)
                s += k[i + kBlurRadius] * tmp[static_cast<size_t>(std::clamp(y + i, 0, h - 1)) * w + x];
            v[static_cast<size_t>(y) * w + x] = s;
        }
}

// Marks what cannot be trusted: non-finite samples and clipped highlights (a
// channel's largest value shared by many pixels is a plateau, not a scene),
// grown by kMaskGrow.
std::vector<uint8_t> TrustedPixels(const Plate& p)
{
    const size_t n = static_cast<size_t>(p.width) * p.height;
    float top[3] = {0, 0, 0};
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c)
            if (std::isfinite(p.rgb[i * 3 + c]))
                top[c] = std::max(top[c], p.rgb[i * 3 + c]);
    float clip[3];
    for (int c = 0; c < 3; ++c) {
        size_t atTop = 0;
        for (size_t i = 0; i < n; ++i)
            atTop += p.rgb[i * 3 + c] >= top[c] * 0.999f;
        const bool plateau = top[c] > 0 && atTop >= std::max<size_t>(16, n / 2000);
        clip[c] = plateau ? top[c] * 0.99f : INFINITY;
    }
    std::vector<uint8_t> bad(n, 0);
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            const float v = p.rgb[i * 3 + c];
            if (!std::isfinite(v) || v >= clip[c])
                bad[i] = 1;
        }
    // Grow in two separable passes (a square of side 2 * kMaskGrow + 1).
    std::vector<uint8_t> rows(n, 0), ok(n, 1);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            if (bad[static_cast<size_t>(y) * p.width + x])
                for (int i = std::max(0, x - kMaskGrow); i <= std::min(p.width - 1, x + kMaskGrow); ++i)
                    rows[static_cast<size_t>(y) * p.width + i] = 1;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            if (rows[static_cast<size_t>(y) * p.width + x])
                for (int j = std::max(0, y - kMaskGrow); j <= std::min(p.height - 1, y + kMaskGrow); ++j)
                    ok[static_cast<size_t>(j) * p.width + x] = 0;
    return ok;
}

// Where colour was stored at a lower resolution, red and blue are the full
// resolution luma plus colour differences that were halved and smoothed out
// again: the fine detail in them is green's, unmoved. Matched as they are
// they would show shifts too small where detail is fine. Taking out of red
// and blue the detail that green has beyond that smoothing, and matching
// them against green smoothed alike, compares like with like. The smoothing
// of halving and interpolating back, averaged over the two phases, is the
// binomial [1 4 6 4 1] / 16.
void TakeOutUnmovedDetail(Level& l, int stepX, int stepY)
{
    if (stepX < 2 && stepY < 2)
        return;
    std::vector<float> smooth = l.c[1], tmp(smooth.size());
    const float k[5] = {1 / 16.f, 4 / 16.f, 6 / 16.f, 4 / 16.f, 1 / 16.f};
    for (int pass = 0; pass < 2; ++pass) {
        if ((pass == 0 ? stepX : stepY) < 2)
            continue;
        for (int y = 0; y < l.h; ++y)
            for (int x = 0; x < l.w; ++x) {
                float s = 0;
                for (int i = -2; i <= 2; ++i) {
                    const int sx = pass == 0 ? std::clamp(x + i, 0, l.w - 1) : x;
                    const int sy = pass == 1 ? std::clamp(y + i, 0, l.h - 1) : y;
                    s += k[i + 2] * smooth[static_cast<size_t>(sy) * l.w + sx];
                }
                tmp[static_cast<size_t>(y) * l.w + x] = s;
            }
        smooth.swap(tmp);
    }
    for (size_t i = 0; i < smooth.size(); ++i) {
        const float detail = l.c[1][i] - smooth[i];
        l.c[0][i] -= detail;
        l.c[2][i] -= detail;
        l.c[1][i] = smooth[i];
    }
}

// The plate at 1 / step of its resolution (step 1 or 2), blurred.
Level MakeLevel(const Plate& p, const std::vector<uint8_t>& trusted, int step)
{
    Level l;
    l.step = step;
    l.w = p.width / step;
    l.h = p.height / step;
    const size_t n = static_cast<size_t>(l.w) * l.h;
    for (auto& c : l.c)
        c.assign(n, 0.f);
    l.ok.assign(n, 1);
    const float inv = 1.f / static_cast<float>(step * step);
    for (int y = 0; y < l.h; ++y)
        for (int x = 0; x < l.w; ++x) {
            const size_t o = static_cast<size_t>(y) * l.w + x;
            for (int j = 0; j < step; ++j)
                for (int i = 0; i < step; ++i) {
                    const size_t s = static_cast<size_t>(y * step + j) * p.width + (x * step + i);
                    if (!trusted[s]) {
                        l.ok[o] = 0;
                        continue;
                    }
                    for (int c = 0; c < 3; ++c)
                        l.c[c][o] += p.rgb[s * 3 + c] * inv;
                }
        }
    if (step == 1)
        TakeOutUnmovedDetail(l, p.chromaStepX, p.chromaStepY);
    for (auto& c : l.c)
        Blur(c, l.w, l.h);
    l.gx.assign(n, 0.f);
    l.gy.assign(n, 0.f);
    const std::vector<float>& g = l.c[1];
    const size_t w = static_cast<size_t>(l.w);
    for (int y = 1; y + 1 < l.h; ++y)
        for (int x = 1; x + 1 < l.w; ++x) {
            const size_t o = static_cast<size_t>(y) * w + x;
            l.gx[o] = 0.5f * (g[o + 1] - g[o - 1]);
            l.gy[o] = 0.5f * (g[o + w] - g[o - w]);
        }
    // The spread is measured at full resolution only.
    if (step == 1) {
        l.gxx.assign(n, 0.f);
        l.gxy.assign(n, 0.f);
        l.gyy.assign(n, 0.f);
        for (int y = 1; y + 1 < l.h; ++y)
            for (int x = 1; x + 1 < l.w; ++x) {
                const size_t o = static_cast<size_t>(y) * w + x;
                l.gxx[o] = g[o + 1] - 2 * g[o] + g[o - 1];
                l.gyy[o] = g[o + w] - 2 * g[o] + g[o - w];
                l.gxy[o] = 0.25f * (g[o + w + 1] - g[o + w - 1] - g[o - w + 1] + g[o - w - 1]);
            }
    }
    return l;
}

// Runs work on up to 8 threads, this one among them, until all return.
template <typename Work>
void OnThreads(const Work& work)
{
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i)
        pool.emplace_back(work);
    work();
    for (auto& t : pool)
        t.join();
}

// Keys' cubic convolution weights for taps -1, 0, 1, 2 at fraction f.
void CubicWeights(double f, double w[4])
{
    w[0] = ((-0.5 * f + 1.0) * f - 0.5) * f;
    w[1] = (1.5 * f - 2.5) * f * f + 1.0;
    w[2] = ((-1.5 * f + 2.0) * f + 0.5) * f;
    w[3] = (0.5 * f - 0.5) * f * f;
}

struct TileResult {
    bool ok = false;
    Eigen::Vector2d shift;     // level px: channel at p shows green at p + shift
    Eigen::Matrix2d cov;       // level px^2
    double gain = 1, offset = 0;
};

// Gauss-Newton on C(p) = a * G(p + t) + b over the tile's trusted pixels.
TileResult FitTile(const Level& l, int ch, const std::vector<int>& pixels, Eigen::Vector2d t)
{
    TileResult r;
    const float* C = l.c[ch].data();
    const float* G = l.c[1].data();
    const float* GX = l.gx.data();
    const float* GY = l.gy.data();
    const size_t n = pixels.size();
    std::vector<double> gw(n), gxw(n), gyw(n);
    // Each pixel's column and row, found once rather than at every step, and
    // the box they lie in.
    std::vector<int> xs(n), ys(n);
    int x0 = l.w, y0 = l.h, x1 = -1, y1 = -1;
    for (size_t k = 0; k < n; ++k) {
        xs[k] = pixels[k] % l.w;
        ys[k] = pixels[k] / l.w;
        x0 = std::min(x0, xs[k]);
        x1 = std::max(x1, xs[k]);
        y0 = std::min(y0, ys[k]);
        y1 = std::max(y1, ys[k]);
    }
    double a = 1, b = 0;
    Eigen::Matrix4d H;
    Eigen::Vector4d grad;
    double sse = 0, sst = 0;

    // The box's rows filtered across once for every shift: each row's sums
    // serve the four pixels above and below that read it, with the same
    // operations in the same order as summing them per pixel.
    const int boxW = x1 - x0 + 1, boxRows = y1 - y0 + 4;
    std::vector<double> rowG, rowX, rowY;
    if (n > 0) {
        rowG.resize(static_cast<size_t>(boxW) * boxRows);
        rowX.resize(rowG.size());
        rowY.resize(rowG.size());
    }

    // Samples G and its gradient at every pixel + t; false when t leaves
    // the level.
    auto sample = [&](const Eigen::Vector2d& at) {
        const double fx = std::floor(at.x()), fy = std::floor(at.y());
        const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
        if (n == 0)
            return true;
        if (x0 + ix < 2 || y0 + iy < 2 || x1 + ix + 3 >= l.w || y1 + iy + 3 >= l.h)
            return false;
        double wx[4], wy[4];
        CubicWeights(at.x() - fx, wx);
        CubicWeights(at.y() - fy, wy);
        for (int br = 0; br < boxRows; ++br) {
            const size_t row = static_cast<size_t>(y0 + iy - 1 + br) * l.w + (x0 + ix - 1);
            double* sg = &rowG[static_cast<size_t>(br) * boxW];
            double* sxr = &rowX[static_cast<size_t>(br) * boxW];
            double* syr = &rowY[static_cast<size_t>(br) * boxW];
            for (int c = 0; c < boxW; ++c) {
                double sv = 0, sx = 0, sy = 0;
                for (int i = 0; i < 4; ++i) {
                    sv += wx[i] * G[row + c + i];
                    sx += wx[i] * GX[row + c + i];
                    sy += wx[i] * GY[row + c + i];
                }
                sg[c] = sv;
                sxr[c] = sx;
                syr[c] = sy;
            }
        }
        for (size_t k = 0; k < n; ++k) {
            const size_t o = static_cast<size_t>(ys[k] - y0) * boxW + (xs[k] - x0);
            double v = 0, vx = 0, vy = 0;
            for (int j = 0; j < 4; ++j) {
                const size_t q = o + static_cast<size_t>(j) * boxW;
                v += wy[j] * rowG[q];
                vx += wy[j] * rowX[q];
                vy += wy[j] * rowY[q];
            }
            gw[k] = v;
            gxw[k] = vx;
            gyw[k] = vy;
        }
        return true;
    };
    // The sums of J J^T and J e, element by element in the pixels' order.
    // Scalar sums: an Eigen product here went through the stack, and stalled
    // on reading back what it had just stored.
    auto normal = [&]() {
        double h[4][4] = {}, g[4] = {};
        sse = 0;
        for (size_t k = 0; k < n; ++k) {
            const double e = C[pixels[k]] - a * gw[k] - b;
            const double J[4] = {-a * gxw[k], -a * gyw[k], -gw[k], -1.0};
            for (int i = 0; i < 4; ++i) {
                for (int j = 0; j <= i; ++j)
                    h[i][j] += J[i] * J[j];
                g[i] += J[i] * e;
            }
            sse += e * e;
        }
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j <= i; ++j)
                H(i, j) = H(j, i) = h[i][j];
            grad[i] = g[i];
        }
    };

    if (!sample(t))
        return r;
    {
        // The gain and offset that best map green onto the channel here.
        double sg = 0, sc = 0, sgg = 0, sgc = 0, scc = 0;
        for (size_t k = 0; k < n; ++k) {
            const double g = gw[k], c = C[pixels[k]];
            sg += g;
            sc += c;
            sgg += g * g;
            sgc += g * c;
            scc += c * c;
        }
        const double varG = sgg - sg * sg / n, cov = sgc - sg * sc / n;
        sst = scc - sc * sc / n;
        if (varG <= 0 || cov <= 0)
            return r;
        a = cov / varG;
        b = (sc - a * sg) / n;
    }
    const Eigen::Vector2d start = t;
    bool converged = false;
    for (int it = 0; it < 12 && !converged; ++it) {
        normal();
        const Eigen::Vector4d d = H.ldlt().solve(-grad);
        if (!d.allFinite())
            return r;
        t += d.head<2>();
        a += d[2];
        b += d[3];
        if ((t - start).norm() > 3 || a <= 0 || !sample(t))
            return r;
        converged = d.head<2>().norm() < 1e-4;
    }
    if (!converged)
        return r;
    normal();
    // The affine map must explain most of the channel, else this is colour
    // content, not a shifted copy of green.
    if (sst <= 0 || sse > 0.3 * sst)
        return r;
    const double sigma2 = sse / static_cast<double>(n - 4);
    Eigen::Matrix4d inv = H.inverse();
    if (!inv.allFinite())
        return r;
    r.cov = sigma2 * inv.topLeftCorner<2, 2>();
    r.shift = t;
    r.gain = a;
    r.offset = b;
    r.ok = r.cov.allFinite();
    return r;
}

// Where green shows what the channel shows at r under the model (the
// inverse of the radial scale, by fixed-point steps).
Eigen::Vector2d GreenFor(const Eigen::Vector2d& r, const Model& m, const double* sk, const Geometry& g)
{
    const Eigen::Vector2d c(m.centre[0], m.centre[1]);
    Eigen::Vector2d v = r - c;
    for (int i = 0; i < 4; ++i) {
        const double s = sk[0] + sk[1] * v.squaredNorm() / (g.normRadius * g.normRadius);
        v = (r - c) / s;
    }
    return c + v;
}

// Every tile's shift for red (0) and blue (2), in square space; a model, when
// given, starts each tile where it predicts.
void MeasureTiles(const Plate& p, const Level& l, const Geometry& g, const Model* start,
                  std::vector<TileShift> out[2], int& flatTiles, int& tiles)
{
    const int tile = kTile;
    const int cols = l.w / tile, rows = l.h / tile;
    tiles = cols * rows;
    std::vector<TileShift> found[2];
    std::vector<std::vector<TileShift>> perTile[2];
    perTile[0].resize(static_cast<size_t>(tiles));
    perTile[1].resize(static_cast<size_t>(tiles));
    std::atomic<int> next{0}, flat{0};
    auto work = [&]() {
        std::vector<int> pixels;
        for (int k; (k = next++) < tiles;) {
            const int x0 = (k % cols) * tile, y0 = (k / cols) * tile;
            pixels.clear();
            double sxx = 0, syy = 0, sxy = 0, wsum = 0, cx = 0, cy = 0, mean = 0;
            for (int y = y0; y < y0 + tile; ++y)
                for (int x = x0; x < x0 + tile; ++x) {
                    const size_t o = static_cast<size_t>(y) * l.w + x;
                    if (!l.ok[o])
                        continue;
                    pixels.push_back(static_cast<int>(o));
                    const double gx = l.gx[o], gy = l.gy[o], w = gx * gx + gy * gy;
                    sxx += gx * gx;
                    syy += gy * gy;
                    sxy += gx * gy;
                    wsum += w;
                    cx += w * (x + 0.5);
                    cy += w * (y + 0.5);
                    mean += l.c[1][o];
                }
            if (pixels.size() < static_cast<size_t>(tile * tile / 2))
                continue;
            mean /= static_cast<double>(pixels.size());
            const double lmax = 0.5 * (sxx + syy + std::sqrt((sxx - syy) * (sxx - syy) + 4 * sxy * sxy));
            const double per = lmax / static_cast<double>(pixels.size());
            if (per < 1e-12 || per < 1e-6 * mean * mean) {
                ++flat;
                continue;
            }
            // The tile stands for the point its edges weigh toward.
            const Eigen::Vector2d at(cx / wsum, cy / wsum);
            const Eigen::Vector2d redSq((at.x() * l.step + p.x) * g.par, at.y() * l.step + p.y);
            for (int side = 0; side < 2; ++side) {
                Eigen::Vector2d t0(0, 0);
                if (start) {
                    const Eigen::Vector2d gs = GreenFor(redSq, *start, side ? start->blue : start->red, g);
                    t0 = Eigen::Vector2d((gs.x() - redSq.x()) / (g.par * l.step), (gs.y() - redSq.y()) / l.step);
                }
                const TileResult r = FitTile(l, side ? 2 : 0, pixels, t0);
                if (!r.ok)
                    continue;
                const Eigen::Matrix2d D = Eigen::Vector2d(l.step * g.par, l.step).asDiagonal();
                Eigen::Matrix2d cov = D * r.cov * D;
                cov += kFloorSigma * kFloorSigma * Eigen::Matrix2d::Identity();
                Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> es(cov);
                const double best = es.eigenvalues()[0];
                if (!(best > 0) || std::sqrt(best) > kVotingSigma)
                    continue;
                TileShift s;
                s.red = redSq;
                s.green = redSq + D * r.shift;
                s.info = cov.inverse();
                s.across = es.eigenvectors().col(0);
                s.sigmaAcross = std::sqrt(best);
                s.tile = k;
                s.levelShift = r.shift;
                s.gain = r.gain;
                s.offset = r.offset;
                perTile[side][static_cast<size_t>(k)].push_back(s);
            }
        }
    };
    OnThreads(work);
    for (int side = 0; side < 2; ++side) {
        out[side].clear();
        for (auto& v : perTile[side])
            out[side].insert(out[side].end(), v.begin(), v.end());
    }
    flatTiles = flat;
}

struct TileCost {
    TileCost(const TileShift& s, double inverseNorm2) : red(s.red), green(s.green), invNorm2(inverseNorm2)
    {
        L = s.info.llt().matrixU();
    }
    template <typename T>
    bool operator()(const T* c, const T* sk, T* res) const
    {
        const T vx = T(green.x()) - c[0], vy = T(green.y()) - c[1];
        const T s = sk[0] + sk[1] * (vx * vx + vy * vy) * T(invNorm2);
        const T ex = c[0] + vx * s - T(red.x()), ey = c[1] + vy * s - T(red.y());
        res[0] = T(L(0, 0)) * ex + T(L(0, 1)) * ey;
        res[1] = T(L(1, 0)) * ex + T(L(1, 1)) * ey;
        return true;
    }
    Eigen::Vector2d red, green;
    Eigen::Matrix2d L;
    double invNorm2;
};

// A weak pull of the centre toward the frame's, which only decides where
// the fringe is too faint to place it.
struct CentrePrior {
    double x, y, inv;
    template <typename T>
    bool operator()(const T* c, T* res) const
    {
        res[0] = (c[0] - T(x)) * T(inv);
        res[1] = (c[1] - T(y)) * T(inv);
        return true;
    }
};

Eigen::Vector2d Predict(const TileShift& s, const Model& m, const double* sk, const Geometry& g)
{
    const Eigen::Vector2d c(m.centre[0], m.centre[1]);
    const Eigen::Vector2d v = s.green - c;
    return c + v * (sk[0] + sk[1] * v.squaredNorm() / (g.normRadius * g.normRadius));
}

// How far the tiles really scatter about a model, in units of their own
// uncertainty: compression and noise that is not white make a tile surer of
// itself than it should be. From the median, so outliers do not count.
double Spread(const std::vector<TileShift> tiles[2], const Model& m, const Geometry& g)
{
    std::vector<double> norms;
    for (int side = 0; side < 2; ++side)
        for (const TileShift& s : tiles[side]) {
            const Eigen::Vector2d e = Predict(s, m, side ? m.blue : m.red, g) - s.red;
            norms.push_back(std::sqrt(e.dot(s.info * e)));
        }
    if (norms.empty())
        return 1;
    std::nth_element(norms.begin(), norms.begin() + norms.size() / 2, norms.end());
    // The median of the length of a 2-D unit normal vector is sqrt(2 ln 2).
    return std::max(1.0, norms[norms.size() / 2] / std::sqrt(2 * std::log(2.0)));
}

struct FitResult {
    Model model;
    bool ok = false;
    double centreVar = 0, redVar = 0, blueVar = 0, redCubicVar = 0, blueCubicVar = 0;
};

FitResult FitModel(const std::vector<TileShift> tiles[2], const Geometry& g, const Model& init, bool cubicRed,
                   bool cubicBlue, bool withCovariance, double spread = 1)
{
    FitResult f;
    f.model = init;
    if (!cubicRed)
        f.model.red[1] = 0;
    if (!cubicBlue)
        f.model.blue[1] = 0;
    // One loss shared by every tile, outliving the problem.
    const auto loss = std::make_unique<ceres::CauchyLoss>(2.0 * spread);
    ceres::Problem::Options po;
    po.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(po);
    const double invNorm2 = 1 / (g.normRadius * g.normRadius);
    for (int side = 0; side < 2; ++side)
        for (const TileShift& s : tiles[side])
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<TileCost, 2, 2, 2>(new TileCost(s, invNorm2)),
                                     loss.get(), f.model.centre, side ? f.model.blue : f.model.red);
    problem.AddResidualBlock(new ceres::AutoDiffCostFunction<CentrePrior, 2, 2>(
                                 new CentrePrior{g.frameW / 2, g.frameH / 2, 1 / g.normRadius}),
                             nullptr, f.model.centre);
    for (int side = 0; side < 2; ++side) {
        double* sk = side ? f.model.blue : f.model.red;
        if (problem.HasParameterBlock(sk) && !(side ? cubicBlue : cubicRed))
            problem.SetManifold(sk, new ceres::SubsetManifold(2, {1}));
    }
    ceres::Solver::Options so;
    so.linear_solver_type = ceres::DENSE_QR;
    so.max_num_iterations = 50;
    so.function_tolerance = 1e-12;
    so.parameter_tolerance = 1e-12;
    so.num_threads = 2;
    ceres::Solver::Summary summary;
    ceres::Solve(so, &problem, &summary);
    f.ok = summary.IsSolutionUsable();
    if (f.ok && withCovariance) {
        ceres::Covariance::Options co;
        co.algorithm_type = ceres::DENSE_SVD;
        co.null_space_rank = -1;
        ceres::Covariance cov(co);
        std::vector<std::pair<const double*, const double*>> blocks = {{f.model.centre, f.model.centre}};
        for (double* sk : {f.model.red, f.model.blue})
            if (problem.HasParameterBlock(sk))
                blocks.emplace_back(sk, sk);
        if (cov.Compute(blocks, &problem)) {
            double c[4], r[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0};
            cov.GetCovarianceBlock(f.model.centre, f.model.centre, c);
            if (problem.HasParameterBlock(f.model.red))
                cov.GetCovarianceBlock(f.model.red, f.model.red, r);
            if (problem.HasParameterBlock(f.model.blue))
                cov.GetCovarianceBlock(f.model.blue, f.model.blue, b);
            const double k = spread * spread;
            f.centreVar = k * std::max(c[0], c[3]);
            f.redVar = k * r[0];
            f.redCubicVar = k * r[3];
            f.blueVar = k * b[0];
            f.blueCubicVar = k * b[3];
        }
    }
    return f;
}

// A tile's pixels: those of the level's tile k that can be trusted.
void TilePixels(const Level& l, int k, std::vector<int>& pixels)
{
    const int cols = l.w / kTile, x0 = (k % cols) * kTile, y0 = (k / cols) * kTile;
    pixels.clear();
    for (int y = y0; y < y0 + kTile; ++y)
        for (int x = x0; x < x0 + kTile; ++x) {
            const size_t o = static_cast<size_t>(y) * l.w + x;
            if (l.ok[o])
                pixels.push_back(static_cast<int>(o));
        }
}

// How much more a channel is smeared than green along two directions (dir,
// level px per square px), in square px^2, with its covariance: one linear
// step of the tile's fit widened by the two smears. Each smear is split
// between the channel and green, C - v/4 C'' = a (G + v/4 G'') + b, which
// stays close to a true blur for smears several times wider than a
// one-sided expansion does.
struct TileSmear {
    bool ok = false;
    Eigen::Vector2d v;
    Eigen::Matrix2d cov;
};

TileSmear SmearOfTile(const Level& l, int ch, const std::vector<int>& pixels, const TileShift& s,
                      const Eigen::Vector2d dir[2])
{
    TileSmear r;
    const size_t n = pixels.size(), w = static_cast<size_t>(l.w);
    if (n < 16)
        return r;
    const Eigen::Vector2d at = s.levelShift;
    const double fx = std::floor(at.x()), fy = std::floor(at.y());
    const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    double wx[4], wy[4];
    CubicWeights(at.x() - fx, wx);
    CubicWeights(at.y() - fy, wy);
    constexpr int kFields = 6;
    const float* fields[kFields] = {l.c[1].data(), l.gx.data(), l.gy.data(), l.gxx.data(), l.gxy.data(), l.gyy.data()};
    const float* C = l.c[ch].data();
    const double a = s.gain, b = s.offset;

    // The box the pixels lie in; every pixel and the texels it reads must be
    // inside the level.
    int x0 = l.w, y0 = l.h, x1 = -1, y1 = -1;
    for (size_t k = 0; k < n; ++k) {
        const int x = pixels[k] % l.w, y = pixels[k] / l.w;
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
    }
    if (x0 + ix < 2 || y0 + iy < 2 || x1 + ix + 3 >= l.w || y1 + iy + 3 >= l.h || x0 < 1 || y0 < 1 ||
        x1 + 1 >= l.w || y1 + 1 >= l.h)
        return r;
    // The box's rows filtered across once, for the four pixels above and
    // below that read each (as FitTile does).
    const int boxW = x1 - x0 + 1, boxRows = y1 - y0 + 4;
    const size_t plane = static_cast<size_t>(boxW) * boxRows;
    std::vector<double> across(plane * kFields);
    for (int br = 0; br < boxRows; ++br) {
        const size_t row = static_cast<size_t>(y0 + iy - 1 + br) * w + static_cast<size_t>(x0 + ix - 1);
        for (int f = 0; f < kFields; ++f) {
            double* out = &across[static_cast<size_t>(f) * plane + static_cast<size_t>(br) * boxW];
            for (int c = 0; c < boxW; ++c) {
                double sv = 0;
                for (int i = 0; i < 4; ++i)
                    sv += wx[i] * fields[f][row + static_cast<size_t>(c) + static_cast<size_t>(i)];
                out[c] = sv;
            }
        }
    }

    // J J^T and J e as scalar sums, each element in the pixels' order.
    double h[6][6] = {}, g[6] = {};
    double sse = 0;
    for (size_t k = 0; k < n; ++k) {
        const int x = pixels[k] % l.w, y = pixels[k] / l.w;
        const size_t at0 = static_cast<size_t>(y - y0) * boxW + static_cast<size_t>(x - x0);
        double v[kFields] = {0, 0, 0, 0, 0, 0};
        for (int j = 0; j < 4; ++j)
            for (int f = 0; f < kFields; ++f)
                v[f] += wy[j] * across[static_cast<size_t>(f) * plane + at0 + static_cast<size_t>(j) * boxW];
        const size_t o = static_cast<size_t>(pixels[k]);
        const double cxx = C[o + 1] - 2.0 * C[o] + C[o - 1], cyy = C[o + w] - 2.0 * C[o] + C[o - w];
        const double cxy = 0.25 * (C[o + w + 1] - C[o + w - 1] - C[o - w + 1] + C[o - w - 1]);
        double J[6] = {a * v[1], a * v[2], v[0], 1, 0, 0};
        for (int d = 0; d < 2; ++d) {
            const double ex = dir[d].x(), ey = dir[d].y();
            const double gdd = ex * ex * v[3] + 2 * ex * ey * v[4] + ey * ey * v[5];
            const double cdd = ex * ex * cxx + 2 * ex * ey * cxy + ey * ey * cyy;
            J[4 + d] = 0.25 * (a * gdd + cdd);
        }
        const double e = C[o] - a * v[0] - b;
        for (int i = 0; i < 6; ++i) {
            for (int jj = 0; jj <= i; ++jj)
                h[i][jj] += J[i] * J[jj];
            g[i] += J[i] * e;
        }
        sse += e * e;
    }
    Eigen::Matrix<double, 6, 6> H;
    Eigen::Matrix<double, 6, 1> rhs;
    for (int i = 0; i < 6; ++i) {
        for (int jj = 0; jj <= i; ++jj)
            H(i, jj) = H(jj, i) = h[i][jj];
        rhs[i] = g[i];
    }
    const Eigen::LDLT<Eigen::Matrix<double, 6, 6>> ldlt(H);
    const Eigen::Matrix<double, 6, 1> x = ldlt.solve(rhs);
    if (!x.allFinite())
        return r;
    const double sigma2 = std::max(sse - x.dot(rhs), 0.0) / static_cast<double>(n - 6);
    const Eigen::Matrix<double, 6, 6> inv = ldlt.solve(Eigen::Matrix<double, 6, 6>::Identity());
    r.v = x.tail<2>();
    r.cov = sigma2 * inv.bottomRightCorner<2, 2>();
    r.ok = r.v.allFinite() && r.cov.allFinite();
    return r;
}

// One channel's smears in the tiles that agree, fitted with a smear along
// the radius k rho^2 (rho: distance over the corner's) beside one that is
// the same in every direction, i0 + i2 rho^2, robustly: only k is a spread.
struct SpreadFit {
    bool ok = false;
    double k = 0, kVar = 0;
};

struct SmearVote {
    double rho2;
    Eigen::Vector2d v;    // radial, tangential
    Eigen::Matrix2d info;
};

SpreadFit FitSpread(const std::vector<SmearVote>& votes)
{
    SpreadFit f;
    if (votes.size() < static_cast<size_t>(kMinAreas))
        return f;
    std::vector<double> w(votes.size(), 1.0), q(votes.size());
    Eigen::Vector3d x = Eigen::Vector3d::Zero();
    Eigen::Matrix3d N;
    double scale = 1;
    for (int it = 0; it < 12; ++it) {
        N.setZero();
        Eigen::Vector3d rhs = Eigen::Vector3d::Zero();
        for (size_t i = 0; i < votes.size(); ++i) {
            const SmearVote& s = votes[i];
            Eigen::Matrix<double, 2, 3> A;
            A << s.rho2, 1, s.rho2, 0, 1, s.rho2;
            N.noalias() += w[i] * A.transpose() * s.info * A;
            rhs.noalias() += w[i] * A.transpose() * s.info * s.v;
        }
        x = N.ldlt().solve(rhs);
        if (!x.allFinite())
            return f;
        for (size_t i = 0; i < votes.size(); ++i) {
            const SmearVote& s = votes[i];
            Eigen::Matrix<double, 2, 3> A;
            A << s.rho2, 1, s.rho2, 0, 1, s.rho2;
            const Eigen::Vector2d e = s.v - A * x;
            q[i] = e.dot(s.info * e);
        }
        std::vector<double> m = q;
        std::nth_element(m.begin(), m.begin() + m.size() / 2, m.end());
        scale = std::max(1.0, std::sqrt(m[m.size() / 2]) / std::sqrt(2 * std::log(2.0)));
        const double c2 = 4 * scale * scale;
        for (size_t i = 0; i < votes.size(); ++i)
            w[i] = 1 / (1 + q[i] / c2);
    }
    const Eigen::Matrix3d cov = N.inverse() * scale * scale;
    f.k = x[0];
    f.kVar = cov(0, 0);
    f.ok = std::isfinite(f.k) && f.kVar >= 0;
    return f;
}

double CornerRadius(double cx, double cy, const Geometry& g)
{
    const double dx = std::max(std::abs(cx), std::abs(g.frameW - cx));
    const double dy = std::max(std::abs(cy), std::abs(g.frameH - cy));
    return std::sqrt(dx * dx + dy * dy);
}

std::string Px(double v, int places = 3)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", places, v);
    std::string s = buf;
    return s == "-0.000" ? "0.000" : s;
}

} // namespace

double SpreadPx(double var)
{
    return var < 0 ? -std::sqrt(-var) : std::sqrt(var);
}

double RadialScale(const ChannelFringe& c, double rho, double normRadius)
{
    return c.scale + c.cubic * (rho * rho) / (normRadius * normRadius);
}

bool Measure(const Plate& plate, Measurement& m, std::string& error)
{
    m = Measurement{};
    if (plate.width < kMinSide || plate.height < kMinSide) {
        error = "the plate is " + std::to_string(plate.width) + " x " + std::to_string(plate.height) +
                " pixels; measuring its fringes needs at least " + std::to_string(kMinSide) + " x " +
                std::to_string(kMinSide);
        return false;
    }
    Geometry g;
    g.par = plate.pixelAspect > 0 ? plate.pixelAspect : 1;
    g.frameW = plate.frameWidth * g.par;
    g.frameH = plate.frameHeight;
    g.normRadius = 0.5 * std::hypot(g.frameW, g.frameH);

    const std::vector<uint8_t> trusted = TrustedPixels(plate);
    std::vector<TileShift> tiles[2];
    int flat = 0, count = 0;
    Model start;
    start.centre[0] = g.frameW / 2;
    start.centre[1] = g.frameH / 2;
    bool haveStart = false;
    // Fringes of several pixels are first found at half resolution.
    if (plate.width >= 4 * kMinSide && plate.height >= 4 * kMinSide) {
        const Level half = MakeLevel(plate, trusted, 2);
        MeasureTiles(plate, half, g, nullptr, tiles, flat, count);
        if (tiles[0].size() + tiles[1].size() >= kMinAreas) {
            const FitResult f = FitModel(tiles, g, start, false, false, false);
            if (f.ok) {
                start = f.model;
                haveStart = true;
            }
        }
    }
    const Level full = MakeLevel(plate, trusted, 1);
    MeasureTiles(plate, full, g, haveStart ? &start : nullptr, tiles, flat, count);
    if (flat >= count) {
        error = "the plate is flat: it has no edges to measure fringes on";
        return false;
    }
    size_t votes = tiles[0].size() + tiles[1].size();
    if (votes < kMinAreas) {
        error = "too few edges to measure (" + std::to_string(votes) + " areas where red or blue could be lined up "
                "with green; at least " + std::to_string(kMinAreas) + " are needed)";
        return false;
    }

    FitResult f = FitModel(tiles, g, start, true, true, false);
    double spread = f.ok ? Spread(tiles, f.model, g) : 1;
    if (f.ok)
        f = FitModel(tiles, g, f.model, true, true, true, spread);
    if (!f.ok) {
        error = "the fit of the fringes did not converge";
        return false;
    }
    // The cubic term stays where it is both certain and visible.
    const double rc = CornerRadius(f.model.centre[0], f.model.centre[1], g);
    const double reach = rc * rc / (g.normRadius * g.normRadius) * rc;
    auto keepCubic = [&](double k, double var) { return std::abs(k) > 4 * std::sqrt(var) && std::abs(k) * reach >= kNoFringePx; };
    const bool cubicRed = keepCubic(f.model.red[1], f.redCubicVar);
    const bool cubicBlue = keepCubic(f.model.blue[1], f.blueCubicVar);
    if (!cubicRed || !cubicBlue)
        f = FitModel(tiles, g, f.model, cubicRed, cubicBlue, true, spread);
    if (!f.ok) {
        error = "the fit of the fringes did not converge";
        return false;
    }

    // Which tiles agree, how well, and how much of the frame they cover.
    int agree = 0, usable = 0;
    double sq = 0;
    std::vector<const TileShift*> agreeing[2];
    for (int side = 0; side < 2; ++side)
        for (const TileShift& s : tiles[side]) {
            const Eigen::Vector2d e = Predict(s, f.model, side ? f.model.blue : f.model.red, g) - s.red;
            if (std::sqrt(e.dot(s.info * e)) > 3 * spread)
                continue;
            agreeing[side].push_back(&s);
            ++agree;
            const double across = e.dot(s.across);
            sq += across * across;
            if (s.sigmaAcross <= kUsableSigma && side == 0)
                ++usable;
        }
    if (agree < static_cast<int>(votes) / 2) {
        error = "the fringes do not spread from one centre as a lens's do (only " + std::to_string(agree) + " of " +
                std::to_string(votes) + " measured areas agree)";
        return false;
    }
    if (agree < kMinAreas) {
        error = "too few edges agree on the fringes to measure them (" + std::to_string(agree) + ")";
        return false;
    }

    m.centreX = f.model.centre[0] / g.par;
    m.centreY = f.model.centre[1];
    m.centreError = std::sqrt(f.centreVar);
    m.normRadius = g.normRadius;
    m.cornerRadius = CornerRadius(f.model.centre[0], f.model.centre[1], g);
    auto fill = [&](ChannelFringe& c, const double* sk, bool cubic, double var) {
        c.scale = sk[0];
        c.cubic = cubic ? sk[1] : 0;
        c.hasCubic = cubic;
        c.scaleError = std::sqrt(var);
        c.cornerPx = (RadialScale(c, m.cornerRadius, m.normRadius) - 1) * m.cornerRadius;
    };
    fill(m.red, f.model.red, cubicRed, f.redVar);
    fill(m.blue, f.model.blue, cubicBlue, f.blueVar);

    // The spreads, on the tiles that agree, along the radius from the
    // measured centre. Colour kept at a lower resolution smears colour
    // edges in a way that depends on where they lie, so a spread is not
    // measured there.
    const Eigen::Vector2d centre(f.model.centre[0], f.model.centre[1]);
    m.spreadMeasured = plate.chromaStepX < 2 && plate.chromaStepY < 2;
    for (int side = 0; side < 2 && m.spreadMeasured; ++side) {
        // A few thousand areas pin the spread far below what can be seen;
        // of a large plate's, every few is taken.
        std::vector<const TileShift*>& all = agreeing[side];
        const size_t every = (all.size() + kSpreadAreas - 1) / kSpreadAreas;
        if (every > 1) {
            size_t kept = 0;
            for (size_t i = 0; i < all.size(); i += every)
                all[kept++] = all[i];
            all.resize(kept);
        }
        std::vector<SmearVote> smears(agreeing[side].size());
        std::vector<char> got(smears.size(), 0);
        std::atomic<size_t> next{0};
        auto work = [&]() {
            std::vector<int> pixels;
            for (size_t i; (i = next++) < smears.size();) {
                const TileShift& s = *agreeing[side][i];
                const Eigen::Vector2d d = s.red - centre;
                const double len = d.norm();
                if (len < kTile)
                    continue;
                const Eigen::Vector2d radial = d / len, tangential(-radial.y(), radial.x());
                const Eigen::Vector2d dir[2] = {
                    Eigen::Vector2d(radial.x() / (g.par * full.step), radial.y() / full.step),
                    Eigen::Vector2d(tangential.x() / (g.par * full.step), tangential.y() / full.step)};
                TilePixels(full, s.tile, pixels);
                const TileSmear t = SmearOfTile(full, side ? 2 : 0, pixels, s, dir);
                if (!t.ok)
                    continue;
                const Eigen::Matrix2d cov = t.cov + kFloorSmear * kFloorSmear * Eigen::Matrix2d::Identity();
                smears[i] = {len * len / (m.cornerRadius * m.cornerRadius), t.v, cov.inverse()};
                got[i] = smears[i].info.allFinite();
            }
        };
        OnThreads(work);
        std::vector<SmearVote> kept;
        for (size_t i = 0; i < smears.size(); ++i)
            if (got[i])
                kept.push_back(smears[i]);
        const SpreadFit sf = FitSpread(kept);
        ChannelFringe& c = side ? m.blue : m.red;
        if (!sf.ok)
            continue;
        c.spreadVarSeen = sf.k;
        c.spreadVarError = std::sqrt(sf.kVar);
        c.hasSpread = std::abs(sf.k) > 4 * c.spreadVarError && std::abs(sf.k) >= kNoSpreadPx * kNoSpreadPx;
        c.spreadVar = c.hasSpread ? sf.k : 0;
    }
    m.spread = m.red.hasSpread || m.blue.hasSpread;
    m.residualPx = std::sqrt(sq / agree);
    m.edgeAreas = agree;
    m.coverage = std::min(1.0, usable * kTile * kTile / (static_cast<double>(plate.frameWidth) * plate.frameHeight));
    m.fringe = std::max(std::abs(m.red.cornerPx), std::abs(m.blue.cornerPx)) >= kNoFringePx;
    return true;
}

std::string Describe(const Plate& plate, const Measurement& m)
{
    std::string s;
    auto line = [&](const std::string& l) { s += l + "\n"; };
    auto channel = [&](const char* name, const ChannelFringe& c) {
        std::string l = std::string("  ") + name + ": " + Px(c.cornerPx) + " px at the farthest corner (" +
                        (c.cornerPx >= 0 ? "outward" : "inward") + "), radial scale " + Px(c.scale, 6) + " +- " +
                        Px(c.scaleError, 6);
        if (c.hasCubic)
            l += ", cubic " + Px(c.cubic, 6) + " at half the diagonal";
        line(l);
    };
    if (!m.fringe) {
        line("Fringes: none measurable (under " + Px(kNoFringePx, 2) + " px at the farthest corner)");
    } else {
        char buf[200];
        std::snprintf(buf, sizeof buf, "Optical centre: %.2f,%.2f px (%.2f%%,%.2f%%) +- %.2f px", m.centreX,
                      m.centreY, 100 * m.centreX / plate.frameWidth, 100 * m.centreY / plate.frameHeight,
                      m.centreError);
        line(buf);
        line("Fringes against green, " + Px(m.cornerRadius, 1) + " px from the centre to the farthest corner:");
    }
    channel("Red", m.red);
    channel("Blue", m.blue);
    if (!m.spreadMeasured) {
        line("Spread: not measured (colour kept at a lower resolution smears colour edges by itself)");
    } else if (!m.spread) {
        line("Spread: none measurable (under " + Px(kNoSpreadPx, 2) + " px at the farthest corner)");
    } else {
        auto one = [&](const char* name, const ChannelFringe& c) {
            return std::string(name) + " " + Px(SpreadPx(c.spreadVarSeen), 2) + " px +- " +
                   Px(c.spreadVarError / (2 * std::max(std::sqrt(std::abs(c.spreadVarSeen)), kNoSpreadPx)), 2) +
                   (c.hasSpread ? "" : " (not counted)");
        };
        line("Spread along the radius against green, at the farthest corner: " + one("red", m.red) + ", " +
             one("blue", m.blue) + " (+ smeared more than green, - less)");
    }
    line("Fit: " + Px(m.residualPx) + " px residual across the edges, " + std::to_string(m.edgeAreas) +
         " edge areas agree, " + Px(100 * m.coverage, 1) + "% of the frame has usable edges");
    return s;
}

} // namespace prismatte::match
