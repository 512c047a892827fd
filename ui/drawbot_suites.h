// The four DRAWBOT suites a draw needs, acquired together for one event and
// released on every path.
#pragma once

#include "hostapi/drawbot_api.h"
#include "hostapi/suite_scope.h"

namespace prismatte {

struct DrawbotSuites {
    explicit DrawbotSuites(const PF_InData* in_data)
        : draw(in_data, kDRAWBOT_DrawSuite, kDRAWBOT_DrawSuite_Version1),
          supplier(in_data, kDRAWBOT_SupplierSuite, kDRAWBOT_SupplierSuite_Version1),
          surface(in_data, kDRAWBOT_SurfaceSuite, kDRAWBOT_SurfaceSuite_Version2),
          path(in_data, kDRAWBOT_PathSuite, kDRAWBOT_PathSuite_Version1)
    {
    }

    bool all() const { return draw && supplier && surface && path; }

    SuiteScope<DRAWBOT_DrawbotSuite1> draw;
    SuiteScope<DRAWBOT_SupplierSuite1> supplier;
    SuiteScope<DRAWBOT_SurfaceSuite2> surface;
    SuiteScope<DRAWBOT_PathSuite1> path;
};

// Objects made by the supplier, released when the draw ends.
class DrawbotObject {
public:
    explicit DrawbotObject(const DRAWBOT_SupplierSuite1* supplier) : supplier_(supplier) {}
    ~DrawbotObject()
    {
        if (ref_)
            supplier_->ReleaseObject(ref_);
    }
    DrawbotObject(const DrawbotObject&) = delete;
    DrawbotObject& operator=(const DrawbotObject&) = delete;

    DRAWBOT_ObjectRef* out() { return &ref_; }
    DRAWBOT_ObjectRef get() const { return ref_; }

private:
    const DRAWBOT_SupplierSuite1* supplier_;
    DRAWBOT_ObjectRef ref_ = nullptr;
};

} // namespace prismatte
