/*
 * Runs a test body in a re-executed copy of the test binary through googletest's death-test
 * machinery. The child's exit code is mapped back onto the calling test: 0 passes, 77 skips, and
 * anything else fails.
 */
#include "support/fresh_process.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace prismatte::test {
namespace {

// An exit code distinct from pass (0) and fail (1), which carries a GTEST_SKIP out of the child.
constexpr int kSkipped = 77;

} // namespace

void InFreshProcess(const std::function<void()>& body)
{
    // Re-executes the binary instead of forking: the child has none of this
    // process's threads or once-per-process state.
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    int status = -1;
    // The predicate records the raw status for the skip check below, and tells EXPECT_EXIT which
    // exits count as success.
    auto finished = [&status](int s) {
        status = s;
        return WIFEXITED(s) && (WEXITSTATUS(s) == 0 || WEXITSTATUS(s) == kSkipped);
    };
    EXPECT_EXIT(
        {
            body();
            std::fflush(nullptr);
            const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
            const bool skipped = info && info->result()->Skipped();
            std::_Exit(::testing::Test::HasFailure() ? 1 : skipped ? kSkipped : 0);
        },
        finished, "");
    // A skip in the child is otherwise lost with its process, so it is replayed here in the
    // caller.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipped)
        GTEST_SKIP() << "skipped in the fresh process";
}

} // namespace prismatte::test
