/*
 * Holds the shared default options and violation handler for test host instances, and the
 * instance's checks run after each command. One mutex guards both globals; Report logs a violation
 * in the instance and passes it to the current handler. AuditCommand reports and then clears
 * parameter check-outs, suite acquisitions and pixel check-outs still open, reports GPU worlds the
 * effect still owns, and checks the row padding of the input, map and output worlds. Host worlds
 * are padded by NextPad's rotating pixel counts and filled with kPadFill, so any byte written past
 * a row's width shows up.
 */
#include "host/instance_impl.h"

#include <cstring>
#include <mutex>

namespace prismatte::host {

namespace {

// Guards both gDefaultOptions and gViolationHandler.
std::mutex gChecksLock;
HostOptions gDefaultOptions;
ViolationHandler gViolationHandler;

std::string CommandName(PF_Cmd cmd)
{
    switch (cmd) {
    case PF_Cmd_ABOUT: return "ABOUT";
    case PF_Cmd_GLOBAL_SETUP: return "GLOBAL_SETUP";
    case PF_Cmd_PARAMS_SETUP: return "PARAMS_SETUP";
    case PF_Cmd_RENDER: return "RENDER";
    case PF_Cmd_USER_CHANGED_PARAM: return "USER_CHANGED_PARAM";
    case PF_Cmd_UPDATE_PARAMS_UI: return "UPDATE_PARAMS_UI";
    case PF_Cmd_EVENT: return "EVENT";
    case PF_Cmd_QUERY_DYNAMIC_FLAGS: return "QUERY_DYNAMIC_FLAGS";
    case PF_Cmd_SMART_PRE_RENDER: return "SMART_PRE_RENDER";
    case PF_Cmd_SMART_RENDER: return "SMART_RENDER";
    case PF_Cmd_SMART_RENDER_GPU: return "SMART_RENDER_GPU";
    case PF_Cmd_GPU_DEVICE_SETUP: return "GPU_DEVICE_SETUP";
    case PF_Cmd_GPU_DEVICE_SETDOWN: return "GPU_DEVICE_SETDOWN";
    // An unlisted command is named by its number, e.g. "command 42".
    default: return "command " + std::to_string(cmd);
    }
}

} // namespace

void SetDefaultOptions(const HostOptions& options)
{
    std::lock_guard<std::mutex> lock(gChecksLock);
    gDefaultOptions = options;
}

HostOptions DefaultOptions()
{
    std::lock_guard<std::mutex> lock(gChecksLock);
    return gDefaultOptions;
}

ViolationHandler SetViolationHandler(ViolationHandler handler)
{
    std::lock_guard<std::mutex> lock(gChecksLock);
    // After the swap, handler holds the previous one, which is returned so a caller can restore
    // it.
    std::swap(gViolationHandler, handler);
    return handler;
}

// Options are copied once at construction, so a later SetDefaultOptions leaves existing instances
// unchanged. The random engine is seeded from options.seed, so equal seeds give equal random
// choices.
Instance::Impl::Impl(Module& m, HostApp a) : module(m), app(a), options(DefaultOptions()), rng(options.seed) {}

void Instance::Impl::Report(const std::string& what)
{
    log.violations.push_back(what);
    // The handler is copied under the lock but called outside it, so a handler that calls
    // SetViolationHandler does not deadlock on the non-recursive mutex.
    ViolationHandler handler;
    {
        std::lock_guard<std::mutex> lock(gChecksLock);
        handler = gViolationHandler;
    }
    if (handler)
        handler(what);
}

void Instance::Impl::AuditCommand(PF_Cmd cmd)
{
    const std::string during = " during " + CommandName(cmd);
    // Every entry still outstanding counts as a violation; the map is then cleared so the next
    // command starts from nothing.
    for (const auto& [record, index] : outstanding)
        Report("parameter " + std::to_string(index) + " checked out and never checked in" + during);
    outstanding.clear();
    for (const auto& [suite, held] : suitesHeld) {
        // A positive count is a suite left acquired; a negative count is a suite released too
        // often.
        if (held > 0)
            Report("suite " + suite + " acquired and not released" + during);
        else if (held < 0)
            Report("suite " + suite + " released more often than acquired" + during);
    }
    suitesHeld.clear();
    for (const auto& [id, held] : pixelsHeld)
        if (held > 0)
            Report("layer pixels of check-out " + std::to_string(id) + " never checked in" + during);
    pixelsHeld.clear();
    for (const auto& world : gpuWorlds)
        if (world->effectOwned)
            Report("GPU world " + std::to_string(world->def.width) + "x" + std::to_string(world->def.height) +
                   " never disposed" + during);
    if (haveInputLayer)
        CheckPadding(inputLayer, "the input layer", cmd);
    if (haveMapLayer)
        CheckPadding(mapLayer, "the map layer", cmd);
    if (outputData)
        CheckPadding(output, "the output world", cmd);
}

int Instance::Impl::NextPad()
{
    // Pixel counts that leave the padding in bytes no multiple of a row's.
    static constexpr int kPads[] = {3, 1, 6, 2, 5, 4, 7};
    // The counter cycles through seven widths: the eighth call returns 3 again.
    return kPads[nextPad++ % (sizeof kPads / sizeof kPads[0])];
}

Image Instance::Impl::HostWorld(const Image& image) { return Padded(image, NextPad(), kPadFill); }

void Instance::Impl::RefillPadding(Image& world)
{
    // row is the pixel bytes of one row, and stride - row is the padding that gets refilled.
    const std::size_t row = static_cast<std::size_t>(world.width()) * StorageBytes(world.format());
    const std::size_t stride = static_cast<std::size_t>(world.def().rowbytes);
    for (int y = 0; y < world.height(); ++y)
        std::memset(world.Row(y) + row, kPadFill, stride - row);
}

Image Instance::Impl::BlankWorld(PF_PixelFormat format, int width, int height)
{
    return BlankImage(format, width, height, NextPad(), kPadFill);
}

void Instance::Impl::CheckPadding(Image& world, const char* what, PF_Cmd cmd)
{
    // PaddingHolds is called with the same fill byte the worlds were padded with.
    if (PaddingHolds(world, kPadFill))
        return;
    Report(std::string("bytes written past the width of ") + what + " during " + CommandName(cmd));
    // Once, not again at every later command.
    const std::size_t row = static_cast<std::size_t>(world.width()) * StorageBytes(world.format());
    for (int y = 0; y < world.height(); ++y)
        std::memset(world.Row(y) + row, kPadFill, static_cast<std::size_t>(world.def().rowbytes) - row);
}

// Chance(4) is true with probability 1/4. oneIn must be at least 1, or the distribution's range is
// empty.
bool Instance::Impl::Chance(int oneIn) { return std::uniform_int_distribution<int>(0, oneIn - 1)(rng) == 0; }

} // namespace prismatte::host
