/*
 * Stands in for the host's basic suite, its sprintf callback and its generic iteration suite. The
 * constructor stores the instance in a file-wide pointer that every callback reads, so only one
 * may be alive at a time. Acquire hands out the iteration suite only for its exact name and
 * version. IterateGeneric logs each call as a Pass, then either returns the injected error or runs
 * the rows on RunRowPool with iterateThreads workers.
 */
#include "support/fake_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "cpu/render_cpu.h"
#include "cpu/row_scheduler.h"
#include "cpu/shade_fast.h"
#include "effect/render_worlds.h"

namespace prismatte::test {
namespace {

// Suite callbacks carry no context, so one fake host is active at a time.
FakeHost* gActive = nullptr;

// True only for the row functions listed: the shade and glow passes, plus the store pass for each
// pixel type named here.
bool IsShadingPass(RowFn fn)
{
    for (RowFn shading :
         {ShadeRow, GlowRowPass, GlowColPass, ShadeAndStoreRow<PF_Pixel>, ShadeAndStoreRow<PF_Pixel16>,
          ShadeAndStoreRow<PF_PixelFloat>, ShadeAndStoreRow<PrPixel8>, ShadeAndStoreRow<PrPixelF>})
        if (fn == shading)
            return true;
    return false;
}

// The host's callback and its refcon, run on the fake host's own pool; its
// errors come back unchanged.
struct HostCall {
    PF_IterateGenericFn fn;
    void* refcon;
};

RowStatus RunHostRow(void* call, int row)
{
    const HostCall& c = *static_cast<const HostCall*>(call);
    // Passes zero as the callback's second and fourth arguments, whichever worker runs the row.
    return c.fn(c.refcon, 0, row, 0);
}

PF_Err IterateGeneric(A_long iterations, void* refcon, PF_IterateGenericFn fn)
{
    gActive->iterateCalls++;
    // Only the effect's passes are sure to carry a whole job; other callers
    // may hand the suite a record of their own.
    FakeHost::Pass pass{nullptr, false, ShadeIsa::kBaseline, false, false};
    if (fn == HostPassRow) {
        const HostPass& hp = *static_cast<const HostPass*>(refcon);
        pass.fn = hp.fn;
        if (IsShadingPass(hp.fn)) {
            const CpuJob* job = static_cast<const CpuJob*>(hp.job);
            if (job->tables) {
                pass.tables = true;
                pass.isa = job->tables->isa;
                pass.spectralExact = job->tables->spectralExact;
                pass.glowRowExact = job->tables->glowRowExact;
            }
        }
    }
    // Logged before the error check, so a call that is made to fail still appears in passes.
    gActive->passes.push_back(pass);
    if (gActive->iterateError)
        return gActive->iterateError;
    HostCall call{fn, refcon};
    return RunRowPool(iterations, &call, RunHostRow, gActive->iterateThreads);
}

const PF_Iterate8Suite2 kIterate{IterateGeneric};

SPErr Acquire(const char* name, A_long version, const void** suite)
{
    *suite = nullptr;
    // A refused request returns 1 with *suite already null. acquired counts only grants, while
    // Release counts every call.
    if (std::strcmp(name, kPFIterate8Suite) == 0 && version == kPFIterate8SuiteVersion2 &&
        !gActive->withholdIterate) {
        *suite = &kIterate;
        gActive->acquired++;
        return 0;
    }
    return 1;
}

SPErr Release(const char*, A_long)
{
    gActive->released++;
    return 0;
}

int Sprintf(char* buffer, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Writes at most PF_MAX_EFFECT_MSG_LEN characters plus the terminator, and returns the
    // untruncated length that vsnprintf reports.
    int n = std::vsnprintf(buffer, PF_MAX_EFFECT_MSG_LEN + 1, format, args);
    va_end(args);
    return n;
}

} // namespace

FakeHost::FakeHost(bool premiere)
{
    if (gActive)
        throw std::logic_error("one FakeHost at a time");
    gActive = this;
    basic_.AcquireSuite = Acquire;
    basic_.ReleaseSuite = Release;
    utils_.ansi.sprintf = Sprintf;
    in.appl_id = premiere ? kAppIdPremiere : 0x46584545; // 'FXEE'
    in.pica_basicP = &basic_;
    in.utils = &utils_;
    // Unit downsample and pixel aspect, and a time step of 1/24.
    in.downsample_x = in.downsample_y = in.pixel_aspect_ratio = PF_RationalScale{1, 1};
    in.time_scale = 24;
    in.time_step = 1;
}

FakeHost::~FakeHost() { gActive = nullptr; }

} // namespace prismatte::test
