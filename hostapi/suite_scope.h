// Scoped access to host suites: acquired at the start of an operation and
// released on every path, exceptions included.
#pragma once

#include "effect_api.h"

namespace prismatte {

// A required suite that the host does not provide: tell the user through the
// host's message field, then unwind to the entry point's exception boundary.
[[noreturn]] inline void ThrowMissingSuite(const PF_InData* in_data, PF_OutData* out_data)
{
    if (out_data) {
        out_data->out_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
        if (in_data && in_data->utils && in_data->utils->ansi.sprintf)
            in_data->utils->ansi.sprintf(out_data->return_msg, "%s", "Not able to acquire AEFX Suite.");
    }
    throw int(A_Err_MISSING_SUITE);
}

template <typename Suite>
class SuiteScope {
public:
    // Optional acquisition: get() is null when the host lacks the suite.
    SuiteScope(const PF_InData* in_data, const char* name, A_long version)
        : basic_(in_data ? in_data->pica_basicP : nullptr), name_(name), version_(version)
    {
        const void* suite = nullptr;
        if (basic_ && basic_->AcquireSuite && basic_->AcquireSuite(name, version, &suite) == 0 && suite)
            suite_ = static_cast<const Suite*>(suite);
    }

    // Required acquisition: a missing suite throws the missing-suite error.
    SuiteScope(const PF_InData* in_data, PF_OutData* out_data, const char* name, A_long version)
        : SuiteScope(in_data, name, version)
    {
        if (!suite_)
            ThrowMissingSuite(in_data, out_data);
    }

    ~SuiteScope()
    {
        if (suite_ && basic_->ReleaseSuite)
            basic_->ReleaseSuite(name_, version_);
    }

    SuiteScope(const SuiteScope&) = delete;
    SuiteScope& operator=(const SuiteScope&) = delete;

    const Suite* get() const { return suite_; }
    const Suite* operator->() const { return suite_; }
    explicit operator bool() const { return suite_ != nullptr; }

private:
    SPBasicSuite* basic_;
    const char* name_;
    A_long version_;
    const Suite* suite_ = nullptr;
};

} // namespace prismatte
