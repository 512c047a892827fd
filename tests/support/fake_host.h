// A minimal stand-in for the host's in-data and suites, for tests that drive
// the CPU path directly.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "cpu/shade_fast.h"
#include "hostapi/effect_api.h"

namespace prismatte::test {

class FakeHost {
public:
    explicit FakeHost(bool premiere = false);
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    PF_InData in{};
    PF_OutData out{};

    unsigned iterateThreads = 2;     // workers of the fake iteration suite
    bool withholdIterate = false;    // AcquireSuite reports it missing
    PF_Err iterateError = 0;         // iterate_generic fails with this, running nothing
    std::atomic<int> iterateCalls{0};
    // Each pass handed to the iteration suite (fn: the effect's row function,
    // null for other callbacks); for the shading passes, the
    // shade tables their job carried (none: the per-pixel reference ran).
    struct Pass {
        RowFn fn;
        bool tables;
        ShadeIsa isa;
        bool spectralExact, glowRowExact;
    };
    std::vector<Pass> passes;
    std::atomic<int> acquired{0};
    std::atomic<int> released{0};

private:
    SPBasicSuite basic_{};
    PF_UtilCallbacks utils_{};
};

} // namespace prismatte::test
