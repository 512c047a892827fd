/* Kernel parameter records, shared by the C++ build and every GPU dialect.
   Rule: only 4-byte scalars (float or 32-bit int) and no arrays or pointers,
   so the layout is the same in every dialect (HLSL constant-buffer packing
   included) and the record stays under 512 bytes. The field order is the
   layout: the host copies the record byte for byte. */
#ifndef PRISMATTE_KPARAMS_H
#define PRISMATTE_KPARAMS_H

struct KParams {
    /* look, written by the look model; positions and lengths in square space */
    float cx;
    float cy;
    float dirX;
    float dirY;
    float amount;
    float invRadius;
    float anaX;
    float anaY;
    float distort;
    int radial;
    float fx;
    float fy;
    float fcos;
    float fsin;
    float fAspect;
    float invFRadius;
    float ramp0;
    float ramp1;
    float wR0;
    float wR1;
    float wR2;
    float wG0;
    float wG1;
    float wG2;
    float wB0;
    float wB1;
    float wB2;
    float sigma;
    int samples;
    int spectral;
    int hiOn;
    float hiLo;
    float hiHi;
    float mix;
    /* buffer geometry, written by whoever owns the buffers; downsampled px */
    int srcPitch;
    int srcW;
    int srcH;
    int srcOx;
    int srcOy;
    int dstPitch;
    int dstW;
    int dstH;
    int dstOx;
    int dstOy;
    int tmpPitch;
    /* space, edge and map selection, written by the render set-up */
    float sx;
    float sy;
    float kx;
    float ky;
    int repeat;
    float minX;
    float minY;
    float maxX;
    float maxY;
    int mapMode;
    int mapInvert;
    int mapPitch;
    int mapW;
    int mapH;
    float mapScaleX;
    float mapScaleY;
    float mapOffX;
    float mapOffY;
    /* glow */
    float glow;
    float glowSigma;
    int glowTaps;
};

/* Parameters of ConvertKernel, which copies a frame between Premiere's format
   (straight alpha, float or half BGRA) and the premultiplied float4 that the
   passes work in. */
struct ConvertParams {
    int inPitch;
    int outPitch;
    int width;
    int height;
    int inHalf;
    int outHalf;
    int premultiply;
    int unpremultiply;
};

#endif
