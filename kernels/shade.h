/* The pixel algorithm, compiled unchanged as C++, OpenCL C and Metal.
   Rules: every helper takes the record first (KPARAMS p) and buffers as
   read-only BUF_DECL pointers; memory is read only through LOAD, vectors are
   built only through F4, maths goes only through the K_ macros. Pixels are
   float4 (x = blue, y = green, z = red, w = alpha), premultiplied, addressed
   as row * pitch + column with the pitch in pixels. Float-to-int conversions
   are applied only to values that were floored first. */
#ifndef PRISMATTE_SHADE_H
#define PRISMATTE_SHADE_H

KFN float SmoothStepK(float e0, float e1, float x)
{
    float t = K_MIN(K_MAX((x - e0) / (e1 - e0), 0.0f), 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

/* x, y in downsampled layer px; transparent outside the source buffer. */
KFN float4 FetchTexel(KPARAMS p, BUF_DECL src, int x, int y)
{
    x -= p.srcOx;
    y -= p.srcOy;
    if (x < 0 || y < 0 || x >= p.srcW || y >= p.srcH)
        return F4(0.0f, 0.0f, 0.0f, 0.0f);
    return LOAD(src, y * p.srcPitch + x);
}

/* Bilinear sample at a square-space position. Without Repeat Edges the
   picture fades out over half a texel beyond its border. */
KFN float4 SampleK(KPARAMS p, BUF_DECL src, float x, float y)
{
    float fx = x * p.sx - 0.5f;
    float fy = y * p.sy - 0.5f;
    if (p.repeat != 0) {
        fx = K_MIN(K_MAX(fx, p.minX), p.maxX);
        fy = K_MIN(K_MAX(fy, p.minY), p.maxY);
    }
    float flx = K_FLOOR(fx);
    float fly = K_FLOOR(fy);
    int ix = (int)flx;
    int iy = (int)fly;
    float tx = fx - flx;
    float ty = fy - fly;
    float4 a = FetchTexel(p, src, ix, iy);
    float4 b = FetchTexel(p, src, ix + 1, iy);
    float4 c = FetchTexel(p, src, ix, iy + 1);
    float4 d = FetchTexel(p, src, ix + 1, iy + 1);
    float w00 = (1.0f - tx) * (1.0f - ty);
    float w10 = tx * (1.0f - ty);
    float w01 = (1.0f - tx) * ty;
    float w11 = tx * ty;
    return F4(a.x * w00 + b.x * w10 + c.x * w01 + d.x * w11,
              a.y * w00 + b.y * w10 + c.y * w01 + d.y * w11,
              a.z * w00 + b.z * w10 + c.z * w01 + d.z * w11,
              a.w * w00 + b.w * w10 + c.w * w01 + d.w * w11);
}

/* Amount-map strength 0..1 at a square-space position; the map layer is
   stretched over the effect's frame and clamped to its edge texels. */
KFN float MapStrength(KPARAMS p, BUF_DECL map, float x, float y)
{
    if (p.mapMode == 0)
        return 1.0f;
    float mx = x * p.sx * p.mapScaleX + p.mapOffX - 0.5f;
    float my = y * p.sy * p.mapScaleY + p.mapOffY - 0.5f;
    /* max first, so a NaN position lands on 0 */
    mx = K_MIN(K_MAX(mx, 0.0f), (float)(p.mapW - 1));
    my = K_MIN(K_MAX(my, 0.0f), (float)(p.mapH - 1));
    float flx = K_FLOOR(mx);
    float fly = K_FLOOR(my);
    int ix = (int)flx;
    int iy = (int)fly;
    int ix1 = ix + 1 < p.mapW ? ix + 1 : ix;
    int iy1 = iy + 1 < p.mapH ? iy + 1 : iy;
    float tx = mx - flx;
    float ty = my - fly;
    float4 a = LOAD(map, iy * p.mapPitch + ix);
    float4 b = LOAD(map, iy * p.mapPitch + ix1);
    float4 c = LOAD(map, iy1 * p.mapPitch + ix);
    float4 d = LOAD(map, iy1 * p.mapPitch + ix1);
    float w00 = (1.0f - tx) * (1.0f - ty);
    float w10 = tx * (1.0f - ty);
    float w01 = (1.0f - tx) * ty;
    float w11 = tx * ty;
    float v;
    if (p.mapMode == 2) {
        v = a.w * w00 + b.w * w10 + c.w * w01 + d.w * w11;
    } else {
        float la = 0.0722f * a.x + 0.7152f * a.y + 0.2126f * a.z;
        float lb = 0.0722f * b.x + 0.7152f * b.y + 0.2126f * b.z;
        float lc = 0.0722f * c.x + 0.7152f * c.y + 0.2126f * c.z;
        float ld = 0.0722f * d.x + 0.7152f * d.y + 0.2126f * d.z;
        v = la * w00 + lb * w10 + lc * w01 + ld * w11;
    }
    v = K_MIN(K_MAX(v, 0.0f), 1.0f);
    if (p.mapInvert != 0)
        v = 1.0f - v;
    return v;
}

KFN float HighlightW(KPARAMS p, float4 s)
{
    if (p.hiOn == 0)
        return 1.0f;
    return SmoothStepK(p.hiLo, p.hiHi, 0.0722f * s.x + 0.7152f * s.y + 0.2126f * s.z);
}

KFN float4 Scale4(float4 s, float k)
{
    return F4(s.x * k, s.y * k, s.z * k, s.w * k);
}

/* The effect output for dst pixel (i, j). Each output channel is gathered
   along the displacement line from spectrum position 0 (base - D, pushed
   outward) through 0.5 (base) to 1 (base + D, pushed inward), and carries the
   alpha of what it gathered; the pixel takes the largest channel alpha so a
   fringe over transparency shows as solid colour. */
/* The weights of spectral tap n of ShadePixel's spectrum as a pixel's
   channels lie (x blue, y green, z red), and in w the tap's place t along
   the split, from +1 to -1. last is samples - 1. */
KFN float4 SpectralTap(KPARAMS p, int n, float last, float inv2s2)
{
    float l = (float)n / last;
    float d1 = l - 0.5f;
    float d2 = l - 1.0f;
    float g0 = K_EXP(-(l * l) * inv2s2);
    float g1 = K_EXP(-(d1 * d1) * inv2s2);
    float g2 = K_EXP(-(d2 * d2) * inv2s2);
    return F4(p.wB0 * g0 + p.wB1 * g1 + p.wB2 * g2,
              p.wG0 * g0 + p.wG1 * g1 + p.wG2 * g2,
              p.wR0 * g0 + p.wR1 * g1 + p.wR2 * g2,
              1.0f - 2.0f * l);
}

KFN float4 ShadePixel(KPARAMS p, BUF_DECL src, BUF_DECL map, int i, int j)
{
    float x = ((float)(i + p.dstOx) + 0.5f) * p.kx;
    float y = ((float)(j + p.dstOy) + 0.5f) * p.ky;

    /* Lens distortion; dividing by (1 + k) pins the farthest corner, so the
       picture always fills the frame. */
    float vx = x - p.cx;
    float vy = y - p.cy;
    float r2 = (vx * vx + vy * vy) * p.invRadius * p.invRadius;
    float k = (1.0f + p.distort * r2) / (1.0f + p.distort);
    float bx = p.cx + vx * k;
    float by = p.cy + vy * k;
    float len = K_SQRT(vx * vx + vy * vy);
    float r = len * p.invRadius;

    float fdx = x - p.fx;
    float fdy = y - p.fy;
    float fu = fdx * p.fcos + fdy * p.fsin;
    float fv = (fdy * p.fcos - fdx * p.fsin) * p.fAspect;
    float w = SmoothStepK(p.ramp0, p.ramp1, K_SQRT(fu * fu + fv * fv) * p.invFRadius);
    w *= MapStrength(p, map, x, y);

    float Dx = 0.0f;
    float Dy = 0.0f;
    if (p.radial != 0) {
        /* grows with the radius like lateral aberration, capped at the corner */
        float s = K_MIN(r, 1.0f) * w * p.amount;
        if (len > 0.0f) {
            Dx = vx / len * s;
            Dy = vy / len * s;
        }
    } else {
        Dx = p.dirX * p.amount * w;
        Dy = p.dirY * p.amount * w;
    }
    Dx *= p.anaX;
    Dy *= p.anaY;

    float4 base = SampleK(p, src, bx, by);
    float hBase = HighlightW(p, base);
    float spread = 2.0f * K_SQRT(Dx * Dx + Dy * Dy);

    float accR = 0.0f, accG = 0.0f, accB = 0.0f;
    float aR = 0.0f, aG = 0.0f, aB = 0.0f;
    if (p.spectral == 0 || p.sigma * spread < 0.5f || spread < 0.001f) {
        /* too little spread for a visible spectrum: three crisp copies */
        float4 s0 = F4(0.0f, 0.0f, 0.0f, 0.0f);
        float4 s2 = F4(0.0f, 0.0f, 0.0f, 0.0f);
        if (p.wR0 + p.wG0 + p.wB0 > 0.0f)
            s0 = SampleK(p, src, bx - Dx, by - Dy);
        if (p.wR2 + p.wG2 + p.wB2 > 0.0f)
            s2 = SampleK(p, src, bx + Dx, by + Dy);
        s0 = Scale4(s0, HighlightW(p, s0));
        float4 s1 = Scale4(base, hBase);
        s2 = Scale4(s2, HighlightW(p, s2));
        accR = p.wR0 * s0.z + p.wR1 * s1.z + p.wR2 * s2.z;
        accG = p.wG0 * s0.y + p.wG1 * s1.y + p.wG2 * s2.y;
        accB = p.wB0 * s0.x + p.wB1 * s1.x + p.wB2 * s2.x;
        aR = p.wR0 * s0.w + p.wR1 * s1.w + p.wR2 * s2.w;
        aG = p.wG0 * s0.w + p.wG1 * s1.w + p.wG2 * s2.w;
        aB = p.wB0 * s0.w + p.wB1 * s1.w + p.wB2 * s2.w;
    } else {
        float inv2s2 = 1.0f / (2.0f * p.sigma * p.sigma);
        float last = (float)(p.samples - 1);
        float WR = 0.0f, WG = 0.0f, WB = 0.0f;
        for (int n = 0; n < p.samples; ++n) {
            float4 tap = SpectralTap(p, n, last, inv2s2);
            float kR = tap.z;
            float kG = tap.y;
            float kB = tap.x;
            WR += kR;
            WG += kG;
            WB += kB;
            if (K_MAX(kR, K_MAX(kG, kB)) < 0.0001f)
                continue;
            float t = tap.w;
            float4 s = SampleK(p, src, bx - t * Dx, by - t * Dy);
            s = Scale4(s, HighlightW(p, s));
            accR += kR * s.z;
            aR += kR * s.w;
            accG += kG * s.y;
            aG += kG * s.w;
            accB += kB * s.x;
            aB += kB * s.w;
        }
        float nR = WR > 0.0f ? 1.0f / WR : 0.0f;
        float nG = WG > 0.0f ? 1.0f / WG : 0.0f;
        float nB = WB > 0.0f ? 1.0f / WB : 0.0f;
        accR *= nR;
        aR *= nR;
        accG *= nG;
        aG *= nG;
        accB *= nB;
        aB *= nB;
    }

    /* what lies outside the highlights stays where it was */
    float4 rest = Scale4(base, 1.0f - hBase);
    float outA = rest.w + K_MAX(aR, K_MAX(aG, aB));
    /* a bright part that moved away must not leave a hole: coverage never
       drops below the untouched base */
    if (p.hiOn != 0)
        outA = K_MAX(outA, base.w);
    outA = K_MIN(outA, 1.0f);
    float4 res = F4(rest.x + accB, rest.y + accG, rest.z + accR, outA);

    /* a partial mix shows the undistorted layer under the distorted one */
    float4 orig = base;
    if (p.distort != 0.0f)
        orig = SampleK(p, src, x, y);
    return F4(orig.x + (res.x - orig.x) * p.mix,
              orig.y + (res.y - orig.y) * p.mix,
              orig.z + (res.z - orig.z) * p.mix,
              orig.w + (res.w - orig.w) * p.mix);
}

/* What the shade pass added over the untouched source texel, alpha 0. */
KFN float4 Fringe(KPARAMS p, BUF_DECL src, BUF_DECL dst, int i, int j)
{
    float4 o = FetchTexel(p, src, i + p.dstOx, j + p.dstOy);
    float4 c = LOAD(dst, j * p.dstPitch + i);
    return F4(K_MAX(c.x - o.x, 0.0f), K_MAX(c.y - o.y, 0.0f), K_MAX(c.z - o.z, 0.0f), 0.0f);
}

/* The fringe blurred along the row. Taps past the row end still count in the
   weight total, so the glow fades toward the frame's sides. */
KFN float4 GlowRow(KPARAMS p, BUF_DECL src, BUF_DECL dst, int i, int j)
{
    float inv2s2 = 1.0f / (2.0f * p.glowSigma * p.glowSigma);
    float sB = 0.0f, sG = 0.0f, sR = 0.0f, ws = 0.0f;
    for (int t = -p.glowTaps; t <= p.glowTaps; ++t) {
        float g = K_EXP(-(float)(t * t) * inv2s2);
        ws += g;
        if (i + t >= 0 && i + t < p.dstW) {
            float4 f = Fringe(p, src, dst, i + t, j);
            sB += g * f.x;
            sG += g * f.y;
            sR += g * f.z;
        }
    }
    return F4(sB / ws, sG / ws, sR / ws, 0.0f);
}

/* dst pixel (i, j) with the column blur of the glow added. Colour is not
   clamped; alpha combines like a screen. */
/* A shaded pixel c with its glow added; the glow covers as much as its
   brightest channel. */
KFN float4 AddGlow(float4 c, float gB, float gG, float gR)
{
    float ga = K_MIN(K_MAX(gR, K_MAX(gG, gB)), 1.0f);
    return F4(c.x + gB, c.y + gG, c.z + gR, K_MIN(c.w + ga * (1.0f - c.w), 1.0f));
}

KFN float4 GlowCol(KPARAMS p, BUF_DECL tmp, BUF_DECL dst, int i, int j)
{
    float inv2s2 = 1.0f / (2.0f * p.glowSigma * p.glowSigma);
    float sB = 0.0f, sG = 0.0f, sR = 0.0f, ws = 0.0f;
    for (int t = -p.glowTaps; t <= p.glowTaps; ++t) {
        float g = K_EXP(-(float)(t * t) * inv2s2);
        ws += g;
        if (j + t >= 0 && j + t < p.dstH) {
            float4 f = LOAD(tmp, (j + t) * p.tmpPitch + i);
            sB += g * f.x;
            sG += g * f.y;
            sR += g * f.z;
        }
    }
    float gB = p.glow * sB / ws;
    float gG = p.glow * sG / ws;
    float gR = p.glow * sR / ws;
    return AddGlow(LOAD(dst, j * p.dstPitch + i), gB, gG, gR);
}

#endif
