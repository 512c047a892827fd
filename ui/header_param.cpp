// The header parameter's size and flags, set at parameter set-up: a control
// row of its own in Premiere Pro, the title row in After Effects.
#include "effect/effect.h"

namespace prismatte {

void HeaderParamUI(const PF_InData* in_data, PF_ParamDef& def)
{
    if (in_data->appl_id == kAppIdPremiere) {
        def.ui_flags = PF_PUI_CONTROL;
        def.ui_width = 440;
        def.ui_height = 22;
    } else {
        def.ui_flags = PF_PUI_TOPIC | PF_PUI_DONT_ERASE_TOPIC;
    }
}

} // namespace prismatte
