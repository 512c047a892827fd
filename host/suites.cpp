/*
 * Serves the After Effects callback suites an effect can acquire. A fixed table maps each name and
 * version pair to a static function table. Each function finds the instance state through the ref
 * it is passed, or through tCurrent when it has none. Calls are logged and can be failed by an
 * injected fault or a withheld suite. Handle memory is tracked in a process-wide owner map under a
 * mutex, so handles can be counted per instance and reclaimed when the instance goes away.
 */
#include "host/instance_impl.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "host/iterate_pool.h"

namespace prismatte::host {

namespace {

// Guards the owner map, which is shared by every instance.
std::mutex gHandlesLock;
std::map<PF_Handle, const void*> gHandleOwners; // owner: the instance's state

// The key used both in the log and in the per-suite held counts, so an acquire and its release
// meet on the same entry.
std::string SuiteKey(const char* name, A_long version) { return std::string(name) + "/" + std::to_string(version); }

} // namespace

// The function tables are static and shared by every instance; only each function's lookup of the
// state tells instances apart.
const PF_Iterate8Suite2 Instance::Impl::kIterate{Instance::Impl::IterateGeneric};
const PF_ParamUtilsSuite3 Instance::Impl::kParamUtils{Instance::Impl::UpdateParamUI,
                                                       Instance::Impl::GetKeyframeCount};
const PF_PixelFormatSuite1 Instance::Impl::kPixelFormat{Instance::Impl::ClearFormats, Instance::Impl::AddFormat,
                                                         Instance::Impl::GetPixelFormat};
const PF_UtilitySuite4 Instance::Impl::kUtility{Instance::Impl::WantsMatchingFormats};
const PF_WorldSuite2 Instance::Impl::kWorld{Instance::Impl::GetPixelFormat};
const PF_GPUDeviceSuite1 Instance::Impl::kGpuDevice{
    Instance::Impl::GetDeviceCount,  Instance::Impl::GetDeviceInfo,   Instance::Impl::CreateGpuWorld,
    Instance::Impl::DisposeGpuWorld, Instance::Impl::GetGpuWorldData, Instance::Impl::GetGpuWorldSize};
const PF_HandleSuite2 Instance::Impl::kHandle{Instance::Impl::NewHandle, Instance::Impl::DisposeHandle};

// Takes no ref, so it can log and fail only while tCurrent is set; otherwise it goes straight to
// the pool.
PF_Err Instance::Impl::IterateGeneric(A_long iterations, void* refcon, PF_IterateGenericFn fn)
{
    if (Impl* self = tCurrent) {
        self->log.iterateCalls++;
        if (self->faults.iterateError)
            return self->faults.iterateError;
    }
    return IterateOnPool(iterations, refcon, fn);
}

// Calls are numbered from 0, and the one numbered updateParamUiFailAt fails with the configured
// error before the arguments are checked. Only ui_flags is copied into the stored parameter.
PF_Err Instance::Impl::UpdateParamUI(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef* def)
{
    Impl* self = From(ref);
    int n = self->uiUpdateCalls++;
    if (n == self->faults.updateParamUiFailAt)
        return self->faults.updateParamUiError;
    if (!def || index < 0 || static_cast<std::size_t>(index) >= self->values.size())
        return PF_Err_INVALID_INDEX;
    self->log.uiUpdates.push_back({index, def->ui_flags});
    self->values[static_cast<std::size_t>(index)].ui_flags = def->ui_flags;
    return PF_Err_NONE;
}

// An animated parameter shows as two keyframes: enough to vary in time.
PF_Err Instance::Impl::GetKeyframeCount(PF_ProgPtr ref, PF_ParamIndex index, A_long* count)
{
    Impl* self = From(ref);
    if (self->faults.keyframeCountError)
        return self->faults.keyframeCountError;
    if (!count || index < 0 || static_cast<std::size_t>(index) >= self->values.size())
        return PF_Err_INVALID_INDEX;
    *count = self->animations[static_cast<std::size_t>(index)] ? 2 : 0;
    return PF_Err_NONE;
}

// Declared formats are only logged; clearing drops earlier declarations.
PF_Err Instance::Impl::ClearFormats(PF_ProgPtr ref)
{
    From(ref)->log.supportedFormats.clear();
    return PF_Err_NONE;
}

PF_Err Instance::Impl::AddFormat(PF_ProgPtr ref, PF_PixelFormat format)
{
    From(ref)->log.supportedFormats.push_back(format);
    return PF_Err_NONE;
}

// Has no ref, so it needs tCurrent. Outside a command it fails with PF_Err_BAD_CALLBACK_PARAM, as
// it does for a world that WorldFormat does not recognise.
PF_Err Instance::Impl::GetPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format)
{
    Impl* self = tCurrent;
    if (!self || !format)
        return PF_Err_BAD_CALLBACK_PARAM;
    if (self->faults.pixelFormatError)
        return self->faults.pixelFormatError;
    return self->WorldFormat(world, format) ? PF_Err_NONE : PF_Err_BAD_CALLBACK_PARAM;
}

// Sets matchFormats for the instance; repeated calls are counted.
PF_Err Instance::Impl::WantsMatchingFormats(PF_ProgPtr ref)
{
    Impl* self = From(ref);
    self->log.wantsMatchingFormats++;
    self->matchFormats = true;
    return PF_Err_NONE;
}

// Handle memory: the handle points at the pointer to a zeroed block. Each
// handle is owned by the instance whose command made it, wherever it is
// disposed; what an instance's module never disposed goes with the instance.
PF_Handle Instance::Impl::NewHandle(A_u_longlong size)
{
    Impl* self = tCurrent;
    if (self && self->faults.newHandleFails)
        return nullptr;
    // A zero size still gets a one-byte block, so the handle never points at null.
    void* block = std::calloc(1, size ? static_cast<std::size_t>(size) : 1);
    if (!block)
        return nullptr;
    auto* handle = new void*(block);
    // A handle made outside a command gets no owner. LiveHandles does not count it and no instance
    // frees it; only DisposeHandle does.
    if (self) {
        self->log.handlesCreated++;
        std::lock_guard<std::mutex> lock(gHandlesLock);
        gHandleOwners[handle] = self;
    }
    return handle;
}

void Instance::Impl::DisposeHandle(PF_Handle handle)
{
    if (!handle)
        return;
    if (Impl* self = tCurrent)
        self->log.handlesDisposed++;
    {
        // The entry is removed whichever instance made the handle; then the block and the pointer
        // cell are freed.
        std::lock_guard<std::mutex> lock(gHandlesLock);
        gHandleOwners.erase(handle);
    }
    std::free(*handle);
    delete handle;
}

// Counts this instance's handles that have not yet been disposed of.
int Instance::Impl::LiveHandles() const
{
    std::lock_guard<std::mutex> lock(gHandlesLock);
    int n = 0;
    for (const auto& [handle, owner] : gHandleOwners)
        n += owner == this;
    return n;
}

// Frees, under the lock, every handle this state still owns and removes it from the map.
Instance::Impl::~Impl()
{
    std::lock_guard<std::mutex> lock(gHandlesLock);
    for (auto it = gHandleOwners.begin(); it != gHandleOwners.end();) {
        if (it->second != this) {
            ++it;
            continue;
        }
        std::free(*it->first);
        delete it->first;
        it = gHandleOwners.erase(it);
    }
}

// Looks up name and version together. An unknown pair, a withheld suite, a null name or no current
// instance all give 1 and a null suite. Both ParamUtils versions return the same table. Each
// success is logged and counted in suitesHeld.
SPErr Instance::Impl::AcquireSuite(const char* name, A_long version, const void** suite)
{
    *suite = nullptr;
    Impl* self = tCurrent;
    if (!self || !name)
        return 1;
    struct Entry {
        const char* name;
        A_long version;
        HostSuite which;
        const void* suite;
    };
    const Entry table[] = {
        {kPFIterate8Suite, kPFIterate8SuiteVersion2, HostSuite::Iterate8, &kIterate},
        {kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3, HostSuite::ParamUtils3, &kParamUtils},
        {kPFParamUtilsSuite, kPFParamUtilsSuiteVersion2, HostSuite::ParamUtils2, &kParamUtils},
        {kPFPixelFormatSuite, kPFPixelFormatSuiteVersion1, HostSuite::PixelFormat, &kPixelFormat},
        {kPFUtilitySuite, kPFUtilitySuiteVersion4, HostSuite::Utility, &kUtility},
        {kPFWorldSuite, kPFWorldSuiteVersion2, HostSuite::World, &kWorld},
        {kPFGPUDeviceSuite, kPFGPUDeviceSuiteVersion1, HostSuite::GpuDevice, &kGpuDevice},
        {kPFHandleSuite, kPFHandleSuiteVersion2, HostSuite::Handle, &kHandle},
    };
    for (const Entry& e : table) {
        if (std::strcmp(e.name, name) != 0 || e.version != version)
            continue;
        if (self->withheld[static_cast<int>(e.which)])
            return 1;
        *suite = e.suite;
        self->log.suitesAcquired.push_back(SuiteKey(name, version));
        self->suitesHeld[SuiteKey(name, version)]++;
        return 0;
    }
    return 1;
}

// Always succeeds, and without a current instance nothing is counted. A release of a suite never
// acquired drives its count below zero.
SPErr Instance::Impl::ReleaseSuite(const char* name, A_long version)
{
    if (Impl* self = tCurrent) {
        self->log.suitesReleased.push_back(SuiteKey(name, version));
        self->suitesHeld[SuiteKey(name, version)]--;
    }
    return 0;
}

} // namespace prismatte::host
