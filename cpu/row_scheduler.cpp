#include "cpu/row_scheduler.h"

#include <atomic>
#include <new>
#include <system_error>
#include <vector>

#include "hostapi/suite_scope.h"

namespace prismatte {
namespace detail {
namespace {

std::thread StartStdThread(std::function<void()> body) { return std::thread(std::move(body)); }

} // namespace

PF_Err RunRowPool(int rows, CpuJob* job, RowFn fn, unsigned hardwareThreads, StartThreadFn start)
{
    if (!start)
        start = StartStdThread;
    unsigned n = hardwareThreads == 0 ? 1 : (hardwareThreads > 32 ? 32 : hardwareThreads);

    std::atomic<int32_t> next{0};
    std::atomic<PF_Err> failed{PF_Err_NONE};
    auto work = [&next, &failed, rows, job, fn] {
        for (;;) {
            int32_t r = next.fetch_add(1);
            if (r >= rows)
                return;
            if (PF_Err e = fn(job, 0, r, 0)) {
                // The first error is the frame's; no row starts after it.
                PF_Err none = PF_Err_NONE;
                failed.compare_exchange_strong(none, e);
                next.store(rows);
                return;
            }
        }
    };

    // Every worker started here is joined before this frame is left, on every
    // path: a running std::thread destroyed unjoined terminates the process.
    std::vector<std::thread> workers;
    PF_Err err = PF_Err_NONE;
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
        err = PF_Err_OUT_OF_MEMORY;
    } catch (...) {
        err = PF_Err_INTERNAL_STRUCT_DAMAGED;
    }
    if (err)
        next.store(rows); // the frame is lost: stop the started workers at their next row
    else
        work();
    for (std::thread& t : workers)
        t.join();
    return err ? err : failed.load();
}

} // namespace detail

PF_Err ForEachRow(const PF_InData* in_data, PF_OutData* out_data, int rows, CpuJob* job, RowFn fn)
{
    if (in_data->appl_id == kAppIdPremiere)
        return detail::RunRowPool(rows, job, fn, std::thread::hardware_concurrency());

    SuiteScope<PF_Iterate8Suite2> iterate(in_data, out_data, kPFIterate8Suite, kPFIterate8SuiteVersion2);
    if (rows <= 0)
        return PF_Err_NONE;
    return iterate->iterate_generic(rows, job, fn);
}

} // namespace prismatte
