// One frame on the CPU over host worlds: host pixels to premultiplied float,
// the shade pass, the two glow passes when the glow is on, and back to host
// pixels, each pass on the host's own workers under After Effects and on a
// pool of our own under Premiere Pro.
#pragma once

#include "cpu/cpu_job.h"
#include "cpu/row_scheduler.h"
#include "hostapi/effect_api.h"

namespace prismatte {

// Calls fn exactly once for each row 0 .. rows - 1 and returns when all are
// done, with the pass's status as a host error. Throws the missing-suite
// error when After Effects lacks its iteration suite.
PF_Err ForEachRow(const PF_InData* in_data, PF_OutData* out_data, int rows, void* job, RowFn fn);

// The host's error for a pass's status.
PF_Err HostError(RowStatus status);

// What the host's iteration suite is handed for a pass: HostPassRow with a
// HostPass as its refcon.
struct HostPass {
    void* job;
    RowFn fn;
};
PF_Err HostPassRow(void* pass, A_long thread, A_long row, A_long iterations);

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

// A world's rows, for the conversion passes.
PixelRows RowsOf(const PF_LayerDef& world);

// Conversion rows between a host world (job->rows) and a packed float buffer
// (job->pixels, pitch = width).
template <typename Pixel>
RowStatus ToFloatRow(void* job, int row);
template <typename Pixel>
RowStatus FromFloatRow(void* job, int row);

// The shade pass and the conversion out of one row in one pass, for frames
// whose shaded rows are final (no glow, nothing cropped): job->rows is the
// output world, job->pixels the shaded buffer.
template <typename Pixel>
RowStatus ShadeAndStoreRow(void* job, int row);

} // namespace prismatte
