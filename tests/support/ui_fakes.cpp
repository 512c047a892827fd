/*
 * Stands in for the updater and platform functions the effect's header calls, routing each to one
 * global FakeUpdater that holds the answers and records the calls. It also builds a UiHost whose
 * in-data basic suite serves DRAWBOT suites from the host's DrawbotHost. Suite callbacks reach the
 * host through a global pointer, so one UiHost is live at a time: constructing one resets the fake
 * and points the callbacks at it, and destroying it clears the pointer.
 */
#include "support/ui_fakes.h"

#include "effect/effect.h"

namespace prismatte::test {
namespace {

FakeUpdater gUpdater;
UiHost* gHost = nullptr; // suite callbacks carry no context

std::string Key(const char* name, A_long version) { return std::string(name) + "/" + std::to_string(version); }

// An unknown suite, or no live host, answers a nonzero error with a null suite and counts nothing;
// each success adds one under "name/version", such as "Foo/2".
SPErr Acquire(const char* name, A_long version, const void** suite)
{
    *suite = gHost ? gHost->drawbot.Suite(name, version) : nullptr;
    if (!*suite)
        return 1;
    gHost->held[Key(name, version)]++;
    return 0;
}

SPErr Release(const char* name, A_long version)
{
    // Decrements without checking, so releasing more than was acquired leaves a negative count,
    // which Balanced reports as unbalanced.
    gHost->held[Key(name, version)]--;
    return 0;
}

} // namespace

FakeUpdater& Updater() { return gUpdater; }

UiHost::UiHost(bool premiere, host::Canvas* canvas) : drawbot(canvas)
{
    // Resetting here keeps the calls and answers of one test out of the next.
    gUpdater = FakeUpdater{};
    gHost = this;
    basic_.AcquireSuite = Acquire;
    basic_.ReleaseSuite = Release;
    in.pica_basicP = &basic_;
    in.appl_id = premiere ? kAppIdPremiere : 0x46585443;
    in.time_scale = 24;
    in.pixel_aspect_ratio = {1, 1};
}

UiHost::~UiHost() { gHost = nullptr; }

bool UiHost::Balanced() const
{
    for (const auto& [name, count] : held)
        if (count != 0)
            return false;
    return true;
}

PF_EventExtra UiHost::Event(PF_EventType type, const PF_LRect& frame, int x, PF_EffectArea area,
                            PF_WindowType window)
{
    PF_EventExtra e{};
    e.contextH = drawbot.Context(window);
    e.e_type = type;
    e.effect_win.index = 1;
    e.effect_win.area = area;
    e.effect_win.current_frame = frame;
    // The click lands at column x, centred vertically in the frame: top 10 and bottom 30 give y
    // 20.
    e.u.do_click.screen_point = {x, (frame.top + frame.bottom) / 2};
    return e;
}

PF_Err UiHost::Header(PF_EventExtra& extra)
{
    // The DRAWBOT host is active only while this Activation lives, that is, for the one event.
    host::DrawbotHost::Activation active(drawbot);
    return HeaderEvent(&in, &out, &extra);
}

PF_Err UiHost::Overlay(PF_ParamList params, PF_EventExtra& extra)
{
    host::DrawbotHost::Activation active(drawbot);
    return OverlayEvent(&in, &out, params, &extra);
}

} // namespace prismatte::test

// The updater and platform calls the header makes, answered from the fake.
namespace updater {

const char kVersion[] = "1.3.0";
// Each hook appends a fixed string to calls, so a test can check their order and arguments, for
// example "SetAutoCheck 0".
void OnHeaderShown() { prismatte::test::gUpdater.calls.push_back("OnHeaderShown"); }
State Current() { return prismatte::test::gUpdater.state; }
bool AutoCheck() { return prismatte::test::gUpdater.autoCheck; }
void SetAutoCheck(bool on)
{
    prismatte::test::gUpdater.autoCheck = on;
    prismatte::test::gUpdater.calls.push_back(on ? "SetAutoCheck 1" : "SetAutoCheck 0");
}
void DismissUpdatedNotice() { prismatte::test::gUpdater.calls.push_back("DismissUpdatedNotice"); }
void CheckNowInteractive() { prismatte::test::gUpdater.calls.push_back("CheckNowInteractive"); }
void StartUpdate() { prismatte::test::gUpdater.calls.push_back("StartUpdate"); }
std::string SiteHost() { return "moru.example"; }
std::string SiteUrl(const std::string& path) { return "https://moru.example" + path; }

} // namespace updater

namespace platform {

void OpenUrl(const std::string& url) { prismatte::test::gUpdater.calls.push_back("OpenUrl " + url); }
// Keeps the last items shown, counts each menu, and returns the preset choice, which is -1 unless
// the test sets it.
int ShowMenu(const std::vector<MenuItem>& items)
{
    prismatte::test::gUpdater.menu = items;
    prismatte::test::gUpdater.menusShown++;
    return prismatte::test::gUpdater.menuChoice;
}

} // namespace platform
