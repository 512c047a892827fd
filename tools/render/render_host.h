// The render library's own view of the host, for the tools in this tree that
// drive the host themselves beside it (prismatte-render's lists, saved
// settings and overlay picture). Other front doors use render.h alone.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "tools/looks/looks.h"
#include "tools/render/render.h"

namespace prismatte::render {

// The pixel format the host renders in at a depth of 8, 16 or 32 bits
// (Premiere's CPU formats are 8 and 32 bits).
PF_PixelFormat RenderFormat(HostApp host, int depth);

host::HostApp ToHostApp(HostApp host);

// The steps of a checked look, in the order they apply; null when empty.
struct CheckedLook::Steps {
    tool::Look look;
};
const CheckedLook::Steps* StepsOf(const CheckedLook& look);

// The loaded module behind an Effect.
host::Module& ModuleOf(Effect& effect);

// A fresh instance set up as a host sets up a new effect; null with error.
std::unique_ptr<host::Instance> NewInstance(Effect& effect, std::string& error);

// Steps a front door may take part in while a frame renders.
struct RenderSteps {
    // Once the instance for this frame is ready and at the frame's time,
    // before the input is handed over: its pixels may still change.
    std::function<void(host::Instance& instance)> prepared;
    // Once the input and map are in the host's hands: their memory may go.
    std::function<void()> inputTaken;
    // After a render that succeeded, while the instance still holds the
    // frame's layers; result is the host's output world. False with error
    // set fails the render.
    std::function<bool(host::Instance& instance, const host::Image& result, std::string& error)> rendered;
    // Where the output of this size goes, asked for once the host has let go
    // of the input.
    std::function<Frame(int width, int height)> output;
};

// Renderer::Render in steps.
bool RenderWith(Renderer& renderer, const Frame& input, const Frame* map, const FrameSettings& settings,
                const RenderSteps& steps, std::string& error);

} // namespace prismatte::render
