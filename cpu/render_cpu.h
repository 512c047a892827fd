// One frame on the CPU: host pixels to premultiplied float, the shade pass,
// the two glow passes when the glow is on, and back to host pixels.
#pragma once

#include "cpu/row_scheduler.h"

namespace prismatte {

// Everything one frame's render needs. Made by the render set-up, read-only
// in the render.
struct FrameInfo {
    KParams params;
    PF_LRect layerRect; // input layer extent, downsampled px
    PF_LRect mapRect;   // amount map extent in its own px; all zero without a map
    A_long mapMode;     // equals params.mapMode
    // Where the glow gathers its fringe: the whole extent the effect can
    // produce, downsampled px. A render of part of it shades the fringe
    // around its output too, so every part glows as the whole frame does.
    // All zero: the output world alone (Premiere renders whole frames).
    PF_LRect glowRect;
};

// The part of the glow frame that a render of output (downsampled px) shades:
// the output grown by the glow's reach, within glowRect, never less than the
// output itself; the output alone while the glow is off or glowRect empty.
PF_LRect GlowWindow(const KParams& p, const PF_LRect& glowRect, const PF_LRect& output);

// The worlds hold pixels of type Pixel (all worlds of one render share the
// format). input and map may be null; output must be valid.
template <typename Pixel>
PF_Err RenderCpu(const PF_InData* in_data, PF_OutData* out_data, const FrameInfo& frame,
                 PF_LayerDef* input, PF_LayerDef* map, PF_LayerDef* output);

// Conversion rows between a host world (job->layer) and a packed float buffer
// (job->pixels, pitch = width).
template <typename Pixel>
PF_Err ToFloatRow(void* job, A_long thread, A_long row, A_long iterations);
template <typename Pixel>
PF_Err FromFloatRow(void* job, A_long thread, A_long row, A_long iterations);

// The shade pass and the conversion out of one row in one pass, for frames
// whose shaded rows are final (no glow, nothing cropped): job->layer is the
// output world, job->pixels the shaded buffer.
template <typename Pixel>
PF_Err ShadeAndStoreRow(void* job, A_long thread, A_long row, A_long iterations);

// The shading passes over one buffer row: the fast path when job->tables is
// set, the reference otherwise.
PF_Err ShadeRow(void* job, A_long thread, A_long row, A_long iterations);
PF_Err GlowRowPass(void* job, A_long thread, A_long row, A_long iterations);
PF_Err GlowColPass(void* job, A_long thread, A_long row, A_long iterations);

// The per-pixel references of the three passes, straight from the shade header.
PF_Err ShadeRowReference(void* job, A_long thread, A_long row, A_long iterations);
PF_Err GlowRowPassReference(void* job, A_long thread, A_long row, A_long iterations);
PF_Err GlowColPassReference(void* job, A_long thread, A_long row, A_long iterations);

} // namespace prismatte
