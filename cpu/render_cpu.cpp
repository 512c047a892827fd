/*
 * Row functions for the CPU shade and glow passes, shaped as RowFn for the row pool. Each reads
 * the shared CpuJob and writes one row, taking the fast path when the job's tables are set and the
 * per-pixel reference otherwise. Shade fills dst, the glow row pass writes tmp from src and dst,
 * and the column pass adds tmp into dst.
 */
#include "cpu/render_cpu.h"

#include <cstddef>

#include "cpu/shade_fast.h"

namespace prismatte {
namespace {

// The pool hands over the record as void*, so it must point to a CpuJob that stays alive for the
// whole pass.
const CpuJob& Job(void* job) { return *static_cast<const CpuJob*>(job); }

} // namespace

RowStatus ShadeRowReference(void* job, int row)
{
    const CpuJob& c = Job(job);
    const KParams& p = c.params;
    // Pitch counts float4s; widening row before the multiply keeps large frames from overflowing
    // int.
    float4* out = c.dst + static_cast<std::ptrdiff_t>(row) * p.dstPitch;
    for (int i = 0; i < p.dstW; ++i)
        out[i] = ShadePixel(p, c.src, c.map, i, row);
    return kRowDone;
}

RowStatus ShadeRow(void* job, int row)
{
    const CpuJob& c = Job(job);
    if (c.tables)
        return ShadeRowFast(c, row);
    return ShadeRowReference(job, row);
}

RowStatus GlowRowPass(void* job, int row)
{
    const CpuJob& c = Job(job);
    if (c.tables)
        return GlowRowFast(c, row);
    return GlowRowPassReference(job, row);
}

RowStatus GlowColPass(void* job, int row)
{
    const CpuJob& c = Job(job);
    if (c.tables)
        return GlowColFast(c, row);
    return GlowColPassReference(job, row);
}

RowStatus GlowRowPassReference(void* job, int row)
{
    const CpuJob& c = Job(job);
    const KParams& p = c.params;
    float4* out = c.tmp + static_cast<std::ptrdiff_t>(row) * p.tmpPitch;
    for (int i = 0; i < p.dstW; ++i)
        out[i] = GlowRow(p, c.src, c.dst, i, row);
    return kRowDone;
}

RowStatus GlowColPassReference(void* job, int row)
{
    const CpuJob& c = Job(job);
    const KParams& p = c.params;
    float4* out = c.dst + static_cast<std::ptrdiff_t>(row) * p.dstPitch;
    // In place: each pixel reads only its own dst value and the scratch rows.
    for (int i = 0; i < p.dstW; ++i)
        out[i] = GlowCol(p, c.tmp, c.dst, i, row);
    return kRowDone;
}

} // namespace prismatte
