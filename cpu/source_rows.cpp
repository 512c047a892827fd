#include "cpu/source_rows.h"

#include <algorithm>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace prismatte {
namespace {

// A row another worker is making takes microseconds; a worker the system
// has put aside takes longer, so the wait soon gives the core away.
void Wait(int& spins)
{
    if (++spins < 256) {
#if defined(__SSE2__)
        _mm_pause();
#endif
        return;
    }
    std::this_thread::yield();
}

} // namespace

SourceRows::SourceRows(int rows, RowFn make, void* makeJob, int offset, int reach, int floor)
    : rows_(std::max(rows, 0)), make_(make), makeJob_(makeJob), offset_(offset), reach_(reach), floor_(floor),
      made_(new std::atomic<unsigned char>[static_cast<std::size_t>(std::max(rows, 1))])
{
    for (int r = 0; r < rows_; ++r)
        made_[static_cast<std::size_t>(r)].store(0, std::memory_order_relaxed);
}

int SourceRows::LastFor(int j) const
{
    const long long last = std::max(static_cast<long long>(j) + offset_ + reach_, static_cast<long long>(floor_));
    return static_cast<int>(std::min<long long>(last, rows_ - 1));
}

RowStatus SourceRows::ForRow(int j)
{
    const int last = LastFor(j);
    int ready = ready_.load(std::memory_order_acquire);
    if (last < ready)
        return failed_.load(std::memory_order_relaxed);
    // Rows are taken in order, so every row up to last is taken before this
    // worker waits for any, and a row is never waited for by its maker.
    for (int r = next_.load(std::memory_order_relaxed); r <= last;) {
        if (!next_.compare_exchange_weak(r, r + 1, std::memory_order_relaxed))
            continue;
        if (RowStatus e = make_(makeJob_, r)) {
            RowStatus none = kRowDone;
            failed_.compare_exchange_strong(none, e);
        }
        made_[static_cast<std::size_t>(r)].store(1, std::memory_order_release);
        r = next_.load(std::memory_order_relaxed);
    }
    int spins = 0;
    while (ready <= last) {
        if (made_[static_cast<std::size_t>(ready)].load(std::memory_order_acquire))
            ++ready;
        else
            Wait(spins);
    }
    int seen = ready_.load(std::memory_order_relaxed);
    while (seen < ready && !ready_.compare_exchange_weak(seen, ready, std::memory_order_release))
        ;
    return failed_.load(std::memory_order_acquire);
}

} // namespace prismatte
