// A snapshot of the controls at the frame's time, in user units.
#pragma once

#include "hostapi/effect_api.h"
#include "look/look.h"

namespace prismatte {

// The look's input record as read from the host: the same fields and initial
// values, copied whole into the Controls of a frame.
using ControlValues = Controls;

// Checks out every control the look needs at in_data's current time. The
// first failing check-out or check-in stops the snapshot: later fields read 0
// and the error is returned, so a partial snapshot is never rendered.
PF_Err ReadControls(const PF_InData* in_data, ControlValues& values);

} // namespace prismatte
