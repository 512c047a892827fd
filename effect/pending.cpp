// Stand-ins for the custom UI, which is built separately. The dispatch already
// routes to them, so wiring it in later changes no command handling.
#include "effect/effect.h"

namespace prismatte {

// The overlay and the header panel draw nothing yet.
PF_Err OverlayEvent(PF_InData*, PF_OutData*, PF_ParamList, PF_EventExtra*) { return PF_Err_NONE; }

PF_Err HeaderEvent(PF_InData*, PF_OutData*, PF_EventExtra*) { return PF_Err_NONE; }

} // namespace prismatte
