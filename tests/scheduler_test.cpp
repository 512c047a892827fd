/*
 * Checks that ForEachRow, RunRowPool and SourceRows hand every row to a callback exactly once,
 * across thread counts and both fake hosts, and turn row or start failures into the right status
 * or host error. Row callbacks report through the global gLog, so each test must point it at its
 * own RowLog before running rows. CountingStart takes the place of thread creation to count
 * workers and, through gFailAfter and gFailure, to throw on a chosen start. The SourceRows tests
 * have a reader pass pull lazily made source rows and check that each was built once before it was
 * read.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <set>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/row_scheduler.h"
#include "cpu/source_rows.h"
#include "effect/render_worlds.h"
#include "support/fake_host.h"

namespace prismatte {
namespace {

// hits are atomic because workers bump them concurrently; threads is guarded by lock. A negative
// row count gives an empty log.
struct RowLog {
    std::vector<std::atomic<int>> hits;
    std::mutex lock;
    std::set<std::thread::id> threads;
    explicit RowLog(int rows) : hits(static_cast<size_t>(rows > 0 ? rows : 0)) {}
};

// CountRow has no other way to find the log, so it is a precondition that this points at the live
// RowLog.
RowLog* gLog = nullptr;

RowStatus CountRow(void* job, int row)
{
    EXPECT_EQ(job, static_cast<void*>(gLog));
    // at() throws on a row outside the log instead of writing past the vector.
    gLog->hits.at(static_cast<size_t>(row))++;
    std::lock_guard<std::mutex> hold(gLog->lock);
    gLog->threads.insert(std::this_thread::get_id());
    return kRowDone;
}

// A count of 0 means a skipped row and 2 means a duplicated one; both fail here.
void ExpectEachRowOnce(const RowLog& log, const std::string& what)
{
    for (size_t r = 0; r < log.hits.size(); ++r)
        EXPECT_EQ(log.hits[r].load(), 1) << what << " row " << r;
}

TEST(ForEachRow, EveryRowExactlyOnceUnderBothHosts)
{
    // 24 combinations: 0 rows is the empty case, and 40 threads against 7 rows gives more threads
    // than work.
    for (bool premiere : {false, true}) {
        for (int rows : {0, 1, 7, 1000}) {
            for (unsigned threads : {1u, 3u, 40u}) {
                test::FakeHost host(premiere);
                host.iterateThreads = threads;
                RowLog log(rows);
                gLog = &log;
                std::string what = std::string(premiere ? "premiere" : "ae") + " rows " + std::to_string(rows);
                EXPECT_EQ(ForEachRow(&host.in, &host.out, rows, &log, CountRow), PF_Err_NONE) << what;
                ExpectEachRowOnce(log, what);
                // Suite acquire and release counts are compared only on the non-Premiere path.
                if (!premiere) {
                    EXPECT_EQ(host.acquired.load(), host.released.load()) << what;
                }
            }
        }
    }
}

std::atomic<int> gStarts{0};
// -1 disables failure; otherwise a start throws once gFailAfter threads exist, so with 2 two
// workers start and the third throws.
int gFailAfter = -1;
enum class Failure { System, Memory, Other } gFailure = Failure::System;

std::thread CountingStart(std::function<void()> body)
{
    if (gFailAfter >= 0 && gStarts.load() >= gFailAfter) {
        switch (gFailure) {
        case Failure::System:
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        case Failure::Memory:
            throw std::bad_alloc();
        case Failure::Other:
            throw std::runtime_error("no worker");
        }
    }
    // Counted only after the failure check, so gStarts is the number of threads actually created.
    gStarts++;
    return std::thread(std::move(body));
}

TEST(RowPool, ThreadCountFollowsTheHardwareUpToThirtyTwo)
{
    // Started workers come to one less than the hardware count, capped at 31: for 64 that is 31
    // workers plus the calling thread, 32 in all. Hardware 0 or 1 starts none.
    struct Row { unsigned hardware; int started; } rows[] = {{0, 0}, {1, 0}, {2, 1}, {8, 7}, {64, 31}};
    for (const Row& r : rows) {
        gStarts = 0;
        gFailAfter = -1;
        RowLog log(100);
        gLog = &log;
        RunRowPool(100, &log, CountRow, r.hardware, CountingStart);
        EXPECT_EQ(gStarts.load(), r.started) << "hardware " << r.hardware;
        ExpectEachRowOnce(log, "hardware " + std::to_string(r.hardware));
        // With no workers, the calling thread must have run all 100 rows itself.
        if (r.started == 0) {
            ASSERT_EQ(log.threads.size(), 1u);
            EXPECT_EQ(*log.threads.begin(), std::this_thread::get_id());
        }
    }
}

TEST(RowPool, MoreWorkersThanRowsAndNoRows)
{
    for (int rows : {0, 1, 3}) {
        gStarts = 0;
        gFailAfter = -1;
        RowLog log(rows);
        gLog = &log;
        EXPECT_EQ(RunRowPool(rows, &log, CountRow, 16, CountingStart), kRowDone);
        EXPECT_EQ(gStarts.load(), 15) << "workers start even with nothing to do";
        ExpectEachRowOnce(log, "rows " + std::to_string(rows));
    }
}

// A worker that cannot be started: the ones already running are joined (an
// unjoined std::thread would terminate the test). The system refusing a
// thread only costs speed; any other failure loses the frame with an error.
TEST(RowPool, WorkerThatCannotStartLeavesNoThreadBehind)
{
    struct Row {
        Failure failure;
        RowStatus status;
    };
    // Only a refused thread is tolerated; bad_alloc maps to kRowOutOfMemory and any other
    // exception to kRowFailed.
    for (Row r : {Row{Failure::System, kRowDone}, Row{Failure::Memory, kRowOutOfMemory},
                  Row{Failure::Other, kRowFailed}}) {
        for (int failAfter : {0, 2}) {
            const std::string what =
                "failure " + std::to_string(static_cast<int>(r.failure)) + " after " + std::to_string(failAfter);
            gStarts = 0;
            gFailAfter = failAfter;
            gFailure = r.failure;
            RowLog log(500);
            gLog = &log;
            EXPECT_EQ(RunRowPool(500, &log, CountRow, 8, CountingStart), r.status) << what;
            // The start that throws is not counted, so exactly failAfter workers ran and all of
            // them were joined.
            EXPECT_EQ(gStarts.load(), failAfter) << what;
            if (r.status == kRowDone)
                ExpectEachRowOnce(log, what);
            // A failed run may leave rows undone, but no row may run twice.
            for (size_t row = 0; row < log.hits.size(); ++row)
                ASSERT_LE(log.hits[row].load(), 1) << what << " row " << row;
        }
    }
    // Reset so later tests that use CountingStart start no failures.
    gFailAfter = -1;
    gFailure = Failure::System;
}

TEST(ForEachRow, MissingIterationSuiteThrowsWithMessage)
{
    test::FakeHost host;
    host.withholdIterate = true;
    RowLog log(4);
    gLog = &log;
    try {
        // The missing suite is reported by throwing an int, after return_msg and the display-error
        // flag are set.
        ForEachRow(&host.in, &host.out, 4, &log, CountRow);
        FAIL() << "expected the missing-suite error";
    } catch (int err) {
        EXPECT_EQ(err, 13);
    }
    EXPECT_STREQ(host.out.return_msg, "Not able to acquire AEFX Suite.");
    EXPECT_TRUE(host.out.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE);
    // Nothing was acquired, so nothing may be released, and no row may have run.
    EXPECT_EQ(host.released.load(), 0);
    EXPECT_EQ(log.hits[0].load(), 0);
}

TEST(ForEachRow, HostIterationErrorIsReturnedAndSuiteReleased)
{
    test::FakeHost host;
    host.iterateError = PF_Err_OUT_OF_MEMORY;
    RowLog log(4);
    gLog = &log;
    EXPECT_EQ(ForEachRow(&host.in, &host.out, 4, &log, CountRow), PF_Err_OUT_OF_MEMORY);
    // The suite is released exactly once even when iteration returns an error.
    EXPECT_EQ(host.acquired.load(), 1);
    EXPECT_EQ(host.released.load(), 1);
}

RowStatus gRowStatus = kRowDone;
// With 10 rows, row 3 always runs; the job is nullptr because it is never read.
RowStatus FailRowThree(void*, int row) { return row == 3 ? gRowStatus : kRowDone; }

// A row's status reaches either host as its error.
TEST(ForEachRow, RowStatusReachesTheHostAsItsError)
{
    struct Row {
        RowStatus status;
        PF_Err err;
    } rows[] = {{kRowDone, PF_Err_NONE},
                {kRowOutOfMemory, PF_Err_OUT_OF_MEMORY},
                {kRowFailed, PF_Err_INTERNAL_STRUCT_DAMAGED}};
    for (bool premiere : {false, true}) {
        for (const Row& r : rows) {
            test::FakeHost host(premiere);
            gRowStatus = r.status;
            EXPECT_EQ(ForEachRow(&host.in, &host.out, 10, nullptr, FailRowThree), r.err)
                << (premiere ? "premiere" : "ae") << " status " << r.status;
        }
    }
}

// Source rows made by the pass that reads them: under many workers taking
// pass rows in any order, each source row is made once, and a pass row
// finds every row it can read made.
struct Made {
    // times counts how often each source row was made; failAt -1 means no row fails.
    std::vector<std::atomic<int>> times;
    int failAt = -1;
    explicit Made(int rows) : times(static_cast<size_t>(rows)) {}
};

// Slow enough that readers come while rows are being made.
RowStatus MakeRow(void* job, int row)
{
    Made& m = *static_cast<Made*>(job);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    m.times.at(static_cast<size_t>(row))++;
    // A failing row is still counted, so the no-repeat check also covers it.
    return row == m.failAt ? kRowOutOfMemory : kRowDone;
}

struct Reading {
    SourceRows* source;
    Made* made;
    int passRows;
    bool reversed;
};

// Maps the pool row to pass row j, reversing it when asked so rows are demanded from the end
// first. A nonzero status from ForRow passes straight through. Every source row from 0 through
// LastFor(j) must then show exactly one make, or the row reports kRowFailed.
RowStatus ReadRow(void* job, int row)
{
    const Reading& r = *static_cast<const Reading*>(job);
    const int j = r.reversed ? r.passRows - 1 - row : row;
    if (RowStatus s = r.source->ForRow(j))
        return s;
    for (int k = 0; k <= r.source->LastFor(j); ++k)
        if (r.made->times[static_cast<size_t>(k)].load() != 1)
            return kRowFailed;
    return kRowDone;
}

TEST(SourceRows, EachRowIsMadeOnceBeforeARowThatReadsIt)
{
    struct Row {
        int rows, offset, reach, floor;
        unsigned threads;
        bool reversed;
    } rows[] = {{200, 0, 3, INT_MIN, 8, false}, {200, 0, 3, INT_MIN, 8, true}, {200, -50, 0, INT_MIN, 3, false},
                {200, 30, 200, INT_MIN, 8, false}, {200, -300, 2, 10, 4, false}, {1, 0, 0, INT_MIN, 2, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.offset) + " reach " + std::to_string(r.reach) + " threads " +
                     std::to_string(r.threads) + (r.reversed ? " reversed" : ""));
        Made made(r.rows);
        SourceRows source(r.rows, MakeRow, &made, r.offset, r.reach, r.floor);
        Reading reading{&source, &made, 150, r.reversed};
        // Each case reads its source with a 150-row pass.
        EXPECT_EQ(RunRowPool(150, &reading, ReadRow, r.threads), kRowDone);
        // Rows up to the larger of the first and last pass rows' LastFor must be made once; rows
        // beyond it must never be made.
        const int last = std::max(source.LastFor(0), source.LastFor(149));
        for (int k = 0; k < r.rows; ++k)
            EXPECT_EQ(made.times[static_cast<size_t>(k)].load(), k <= last ? 1 : 0) << "row " << k;
    }
}

TEST(SourceRows, ARowThatFailsFailsThePass)
{
    Made made(100);
    // MakeRow returns kRowOutOfMemory for row 40, and that status must become the pass result.
    made.failAt = 40;
    SourceRows source(100, MakeRow, &made, 0, 5, INT_MIN);
    Reading reading{&source, &made, 100, false};
    EXPECT_EQ(RunRowPool(100, &reading, ReadRow, 4), kRowOutOfMemory);
    // Even after the failure, no source row is made twice.
    for (int k = 0; k < 100; ++k)
        EXPECT_LE(made.times[static_cast<size_t>(k)].load(), 1) << "row " << k;
}

} // namespace
} // namespace prismatte
