// Tests that need a process of their own: the module fixes its diagnostics
// paths at first use, and an OpenCL runtime does not survive a fork.
#pragma once

#include <functional>

namespace prismatte::test {

// Runs body in this test binary executed afresh with only the calling test
// selected (googletest's re-executing death-test style), and fails the
// calling test when body failed an expectation there or died; a GTEST_SKIP
// in body skips the calling test. Call it first in the test: everything the
// test does before the call is done again in the fresh process.
void InFreshProcess(const std::function<void()>& body);

} // namespace prismatte::test
