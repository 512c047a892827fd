#include <atomic>
#include <cstring>
#include <set>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/row_scheduler.h"
#include "effect/render_worlds.h"
#include "support/fake_host.h"

namespace prismatte {
namespace {

struct RowLog {
    std::vector<std::atomic<int>> hits;
    std::mutex lock;
    std::set<std::thread::id> threads;
    explicit RowLog(int rows) : hits(static_cast<size_t>(rows > 0 ? rows : 0)) {}
};

RowLog* gLog = nullptr;

RowStatus CountRow(void* job, int row)
{
    EXPECT_EQ(job, static_cast<void*>(gLog));
    gLog->hits.at(static_cast<size_t>(row))++;
    std::lock_guard<std::mutex> hold(gLog->lock);
    gLog->threads.insert(std::this_thread::get_id());
    return kRowDone;
}

void ExpectEachRowOnce(const RowLog& log, const std::string& what)
{
    for (size_t r = 0; r < log.hits.size(); ++r)
        EXPECT_EQ(log.hits[r].load(), 1) << what << " row " << r;
}

TEST(ForEachRow, EveryRowExactlyOnceUnderBothHosts)
{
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
                if (!premiere) {
                    EXPECT_EQ(host.acquired.load(), host.released.load()) << what;
                }
            }
        }
    }
}

std::atomic<int> gStarts{0};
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
    gStarts++;
    return std::thread(std::move(body));
}

TEST(RowPool, ThreadCountFollowsTheHardwareUpToThirtyTwo)
{
    struct Row { unsigned hardware; int started; } rows[] = {{0, 0}, {1, 0}, {2, 1}, {8, 7}, {64, 31}};
    for (const Row& r : rows) {
        gStarts = 0;
        gFailAfter = -1;
        RowLog log(100);
        gLog = &log;
        RunRowPool(100, &log, CountRow, r.hardware, CountingStart);
        EXPECT_EQ(gStarts.load(), r.started) << "hardware " << r.hardware;
        ExpectEachRowOnce(log, "hardware " + std::to_string(r.hardware));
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
            EXPECT_EQ(gStarts.load(), failAfter) << what;
            if (r.status == kRowDone)
                ExpectEachRowOnce(log, what);
            for (size_t row = 0; row < log.hits.size(); ++row)
                ASSERT_LE(log.hits[row].load(), 1) << what << " row " << row;
        }
    }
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
        ForEachRow(&host.in, &host.out, 4, &log, CountRow);
        FAIL() << "expected the missing-suite error";
    } catch (int err) {
        EXPECT_EQ(err, 13);
    }
    EXPECT_STREQ(host.out.return_msg, "Not able to acquire AEFX Suite.");
    EXPECT_TRUE(host.out.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE);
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
    EXPECT_EQ(host.acquired.load(), 1);
    EXPECT_EQ(host.released.load(), 1);
}

RowStatus gRowStatus = kRowDone;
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

} // namespace
} // namespace prismatte
