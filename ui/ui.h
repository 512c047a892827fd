// The effect's own drawing: the header panel at the top of its controls and
// the clean-zone rings over the composition. Both draw through the host's
// DRAWBOT suites and keep nothing between events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostapi/drawbot_api.h"

namespace prismatte {

// The header's right-hand status label and what clicking it opens.
struct Label {
    std::string text; // UTF-8; empty: no label
    std::string url;  // may be empty
};

Label RightLabel();

// UTF-8 to 0-terminated UTF-16 for DrawString (Basic Multilingual Plane only).
std::vector<DRAWBOT_UTF16Char> Utf16(const std::string& s);

// The drawing reference of the event's context; false when there is none.
bool GetDrawingRef(PF_InData* in_data, PF_ContextH context, DRAWBOT_DrawRef* ref);

// Drawn size of the wordmark: 13 pixels high, this wide.
constexpr float kWordmarkHeight = 13.0f;
constexpr float kWordmarkWidth = 181.59999f;

constexpr DRAWBOT_ColorRGBA kSignal{212 / 255.0f, 1.0f, 58 / 255.0f, 1.0f};
constexpr DRAWBOT_ColorRGBA kPremierePanel{29 / 255.0f, 29 / 255.0f, 29 / 255.0f, 1.0f};
constexpr DRAWBOT_ColorRGBA kRing{212 / 255.0f, 1.0f, 58 / 255.0f, 0.9f};
constexpr DRAWBOT_ColorRGBA kRingFaint{212 / 255.0f, 1.0f, 58 / 255.0f, 0.35f};

} // namespace prismatte
