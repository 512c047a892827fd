// The CPU passes of a frame over packed float buffers: the shade pass and
// the two glow passes, each one row at a time.
#pragma once

#include "cpu/cpu_job.h"
#include "cpu/row_scheduler.h"

namespace prismatte {

// The shading passes over one buffer row: the fast path when job->tables is
// set, the reference otherwise.
RowStatus ShadeRow(void* job, int row);
RowStatus GlowRowPass(void* job, int row);
RowStatus GlowColPass(void* job, int row);

// The per-pixel references of the three passes, straight from the shade header.
RowStatus ShadeRowReference(void* job, int row);
RowStatus GlowRowPassReference(void* job, int row);
RowStatus GlowColPassReference(void* job, int row);

} // namespace prismatte
