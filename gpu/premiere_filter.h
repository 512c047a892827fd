// The helper layer under a Premiere GPU filter: a base class that keeps the
// instance's suites and device description, and a module template that turns
// the filter table's C functions into calls on the instance's object.
#pragma once

#include <new>

#include "hostapi/premiere_gpu_api.h"

namespace prismatte {

class PrGPUFilterBase {
public:
    virtual ~PrGPUFilterBase() = default;

    // Keeps the instance's identity and suites and asks for the device's
    // description. Failures to acquire a suite are the host's to avoid.
    virtual prSuiteError Initialize(PrGPUFilterInstance* instance)
    {
        mSuites = instance->piSuites;
        mTimelineID = instance->inTimelineID;
        mNodeID = instance->inNodeID;
        mDeviceIndex = instance->inDeviceIndex;
        Acquire(kPrSDKGPUDeviceSuite, kPrSDKGPUDeviceSuiteVersion, &mGPUDeviceSuite);
        Acquire(kPrSDKGPUImageProcessingSuite, kPrSDKGPUImageProcessingSuiteVersion, &mGPUImageProcessingSuite);
        Acquire(kPrSDKMemoryManagerSuite, kPrSDKMemoryManagerSuiteVersion, &mMemoryManagerSuite);
        Acquire(kPrSDKPPixSuite, kPrSDKPPixSuiteVersion, &mPPixSuite);
        Acquire(kPrSDKPPix2Suite, kPrSDKPPix2SuiteVersion, &mPPix2Suite);
        Acquire(kPrSDKTransitionSuite, kPrSDKTransitionSuiteVersion, &mTransitionSuite);
        Acquire(kPrSDKVideoSegmentSuite, kPrSDKVideoSegmentSuiteVersion, &mVideoSegmentSuite);
        if (mGPUDeviceSuite && mGPUDeviceSuite->GetDeviceInfo)
            mGPUDeviceSuite->GetDeviceInfo(kPrSDKGPUDeviceSuiteVersion, mDeviceIndex, &mDeviceInfo);
        return suiteError_NoError;
    }

    virtual prSuiteError GetFrameDependencies(const PrGPUFilterRenderParams*, csSDK_int32*,
                                              PrGPUFilterFrameDependency*)
    {
        return suiteError_NotImplemented;
    }

    virtual prSuiteError Precompute(const PrGPUFilterRenderParams*, csSDK_int32, PPixHand)
    {
        return suiteError_NotImplemented;
    }

    virtual prSuiteError Render(const PrGPUFilterRenderParams* params, const PPixHand* frames, csSDK_size_t count,
                                PPixHand* outFrame) = 0;

protected:
    piSuitesPtr mSuites = nullptr;
    csSDK_int32 mTimelineID = 0;
    csSDK_int32 mNodeID = 0;
    csSDK_uint32 mDeviceIndex = 0;
    const PrSDKGPUDeviceSuite* mGPUDeviceSuite = nullptr;
    const void* mGPUImageProcessingSuite = nullptr; // kept, not used
    const void* mMemoryManagerSuite = nullptr;      // kept, not used
    const PrSDKPPixSuite* mPPixSuite = nullptr;
    const PrSDKPPix2Suite* mPPix2Suite = nullptr;
    const void* mTransitionSuite = nullptr;         // kept, not used
    const PrSDKVideoSegmentSuite* mVideoSegmentSuite = nullptr;
    PrGPUDeviceInfo mDeviceInfo{};

private:
    template <typename Suite>
    void Acquire(const char* name, A_long version, const Suite** out)
    {
        const void* suite = nullptr;
        SPBasicSuite* basic = mSuites ? mSuites->basic : nullptr;
        if (basic && basic->AcquireSuite && basic->AcquireSuite(name, version, &suite) == 0)
            *out = static_cast<const Suite*>(suite);
    }
};

// The filter table for a filter class: one object per instance, made and
// initialised by CreateInstance, reached through the private-data field.
template <typename Filter>
struct PrGPUFilterModule {
    static void Fill(PrGPUFilter* table)
    {
        table->CreateInstance = CreateInstance;
        table->DisposeInstance = DisposeInstance;
        table->GetFrameDependencies = GetFrameDependencies;
        table->Precompute = Precompute;
        table->Render = Render;
    }

    // No exception crosses into the host: anything thrown is a failure.
    static prSuiteError CreateInstance(PrGPUFilterInstance* instance)
    {
        Filter* filter = new (std::nothrow) Filter();
        if (!filter)
            return suiteError_Fail;
        prSuiteError err = suiteError_Fail;
        try {
            err = filter->Initialize(instance);
        } catch (...) {
        }
        if (err < 0) {
            delete filter;
            return err;
        }
        instance->ioPrivatePluginData = filter;
        return err;
    }

    static prSuiteError DisposeInstance(PrGPUFilterInstance* instance)
    {
        delete static_cast<Filter*>(instance->ioPrivatePluginData);
        instance->ioPrivatePluginData = nullptr;
        return suiteError_NoError;
    }

    static prSuiteError GetFrameDependencies(PrGPUFilterInstance* instance, const PrGPUFilterRenderParams* params,
                                             csSDK_int32* queryIndex, PrGPUFilterFrameDependency* dependency)
    {
        return From(instance)->GetFrameDependencies(params, queryIndex, dependency);
    }

    static prSuiteError Precompute(PrGPUFilterInstance* instance, const PrGPUFilterRenderParams* params,
                                   csSDK_int32 index, PPixHand frame)
    {
        return From(instance)->Precompute(params, index, frame);
    }

    static prSuiteError Render(PrGPUFilterInstance* instance, const PrGPUFilterRenderParams* params,
                               const PPixHand* frames, csSDK_size_t count, PPixHand* outFrame)
    {
        Filter* filter = From(instance);
        if (!filter)
            return suiteError_Fail;
        try {
            return filter->Render(params, frames, count, outFrame);
        } catch (...) {
            return suiteError_Fail;
        }
    }

private:
    static Filter* From(PrGPUFilterInstance* instance) { return static_cast<Filter*>(instance->ioPrivatePluginData); }
};

} // namespace prismatte
