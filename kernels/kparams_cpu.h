// The kernel records alone, for C++ code that fills them without shading.
#pragma once

#include <cstddef>

namespace prismatte {

#include "kparams.h"

// The GPU receives these records byte for byte: guard the layout.
static_assert(sizeof(KParams) == 264, "KParams is 66 four-byte fields");
static_assert(sizeof(KParams) < 512, "KParams must stay under 512 bytes");
static_assert(sizeof(ConvertParams) == 32, "ConvertParams is eight ints");
static_assert(offsetof(KParams, radial) == 9 * 4, "KParams layout");
static_assert(offsetof(KParams, wR0) == 18 * 4, "KParams layout");
static_assert(offsetof(KParams, samples) == 28 * 4, "KParams layout");
static_assert(offsetof(KParams, mix) == 33 * 4, "KParams layout");
static_assert(offsetof(KParams, srcPitch) == 34 * 4, "KParams layout");
static_assert(offsetof(KParams, tmpPitch) == 44 * 4, "KParams layout");
static_assert(offsetof(KParams, sx) == 45 * 4, "KParams layout");
static_assert(offsetof(KParams, repeat) == 49 * 4, "KParams layout");
static_assert(offsetof(KParams, mapMode) == 54 * 4, "KParams layout");
static_assert(offsetof(KParams, mapOffY) == 62 * 4, "KParams layout");
static_assert(offsetof(KParams, glowTaps) == 65 * 4, "KParams layout");
static_assert(offsetof(ConvertParams, unpremultiply) == 7 * 4, "ConvertParams layout");

} // namespace prismatte
