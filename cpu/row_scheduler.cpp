#include "cpu/row_scheduler.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <system_error>
#include <vector>

namespace prismatte {
namespace {

std::thread StartStdThread(std::function<void()> body) { return std::thread(std::move(body)); }

} // namespace

RowStatus RunRowPool(int rows, void* job, RowFn fn, unsigned hardwareThreads, StartThreadFn start)
{
    if (!start)
        start = StartStdThread;
    unsigned n = hardwareThreads == 0 ? 1 : (hardwareThreads > 32 ? 32 : hardwareThreads);

    std::atomic<int32_t> next{0};
    std::atomic<RowStatus> failed{kRowDone};
    auto work = [&next, &failed, rows, job, fn] {
        for (;;) {
            int32_t r = next.fetch_add(1);
            if (r >= rows)
                return;
            if (RowStatus e = fn(job, r)) {
                // The first error is the frame's; no row starts after it.
                RowStatus none = kRowDone;
                failed.compare_exchange_strong(none, e);
                next.store(rows);
                return;
            }
        }
    };

    // Every worker started here is joined before this frame is left, on every
    // path: a running std::thread destroyed unjoined terminates the process.
    std::vector<std::thread> workers;
    RowStatus err = kRowDone;
    try {
        workers.reserve(n - 1);
        for (unsigned w = 1; w < n; ++w) {
            try {
                workers.push_back(start(work));
            } catch (const std::system_error&) {
                break; // fewer threads: the caller and the started workers take the remaining rows
            }
        }
    } catch (const std::bad_alloc&) {
        err = kRowOutOfMemory;
    } catch (...) {
        err = kRowFailed;
    }
    if (err)
        next.store(rows); // the frame is lost: stop the started workers at their next row
    else
        work();
    for (std::thread& t : workers)
        t.join();
    return err ? err : failed.load();
}

} // namespace prismatte
