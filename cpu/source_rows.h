// A pass's source rows made on demand by the pass itself: before a row is
// shaded, every source row it can read is converted, by whichever workers
// ask first, each row exactly once. The conversion then runs beside the
// shading, on all workers, instead of as a pass of its own before it, and a
// row is read back while it is still in cache.
#pragma once

#include <atomic>
#include <memory>

#include "cpu/row_scheduler.h"

namespace prismatte {

class SourceRows {
public:
    // rows source rows, made by make(makeJob, r). Pass row j reads source rows
    // up to j + offset + reach, or up to floor when that is further (edges
    // repeated from the source's first rows). Throws std::bad_alloc.
    SourceRows(int rows, RowFn make, void* makeJob, int offset, int reach, int floor);

    // Makes every source row pass row j can read and every one before them,
    // waiting for rows other workers are making. Once a row has failed to be
    // made, every later call returns its status.
    RowStatus ForRow(int j);

    // The last source row pass row j can read; below 0 when none.
    int LastFor(int j) const;

private:
    const int rows_;
    const RowFn make_;
    void* const makeJob_;
    const int offset_, reach_, floor_;
    std::atomic<int> next_{0};  // the first row no worker has taken
    std::atomic<int> ready_{0}; // every row below it is made
    std::atomic<RowStatus> failed_{kRowDone};
    std::unique_ptr<std::atomic<unsigned char>[]> made_;
};

} // namespace prismatte
