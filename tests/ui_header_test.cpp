// The header panel in-process: what it draws (from the DRAWBOT calls it
// makes), what a click or the menu does for each update status, and its
// behaviour when the host lacks a suite or a call fails.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effect/effect.h"
#include "support/ui_fakes.h"
#include "ui/ui.h"
#include "ui/wordmark.h"

namespace prismatte::test {
namespace {

using host::DrawCall;

// Width of the wordmark as drawn, 13 times the table's largest x (checked in the Wordmark test);
// the version's x, the Premiere label's x and the Premiere hit edge are all measured from it.
constexpr float kMarkW = 181.59999f;

// Returns pointers into the recorded call list, in recording order. Comparing two of them
// therefore compares the order of the calls. They stay valid only while that list is left
// unchanged.
std::vector<const DrawCall*> Named(const host::DrawbotHost& d, const std::string& name)
{
    std::vector<const DrawCall*> out;
    for (const DrawCall& c : d.Calls())
        if (c.name == name)
            out.push_back(&c);
    return out;
}

// Checks each channel with gtest's float tolerance and tags any failure with `what`, so a wrong
// channel names the colour it belongs to.
void ExpectColour(const DRAWBOT_ColorRGBA& c, float r, float g, float b, float a, const char* what)
{
    EXPECT_FLOAT_EQ(c.red, r) << what;
    EXPECT_FLOAT_EQ(c.green, g) << what;
    EXPECT_FLOAT_EQ(c.blue, b) << what;
    EXPECT_FLOAT_EQ(c.alpha, a) << what;
}

// Casts a raw number straight to the status enum. The tests use 0 to 5, whose meanings the
// RightLabel table spells out.
updater::State Status(int status, const std::string& version = "", const std::string& url = "")
{
    updater::State s;
    s.status = static_cast<updater::Status>(status);
    s.version = version;
    s.url = url;
    return s;
}

// Runs once per height because the vertical centring floors: the mark is 13 tall, so its top is
// frame.top + (height - 13) / 2, rounded down.
TEST(HeaderDraw, PlacesWordmarkVersionAndLabelInAfterEffects)
{
    // Heights 20 and 21: the wordmark's top is rounded down to a whole pixel.
    for (int height : {20, 21}) {
        SCOPED_TRACE(height);
        UiHost h;
        Updater().state = Status(1, "2.0.0", "https://moru.example/p.pkg");
        // Left 22, top 2, right 503. The bottom follows the height, so only the vertical placement
        // changes between the two runs.
        const PF_LRect frame{22, 2, 503, 2 + height};
        // After Effects draws a topic parameter's own UI in its title row.
        PF_EventExtra e = h.Event(PF_Event_DRAW, frame, 0, PF_EA_PARAM_TITLE);
        ASSERT_EQ(h.Header(e), PF_Err_NONE);
        EXPECT_EQ(e.evt_out_flags, PF_EO_HANDLED_EVENT);
        // The updater hears about each drawn header exactly once, before anything else is recorded
        // from it.
        EXPECT_EQ(Updater().calls, std::vector<std::string>{"OnHeaderShown"});
        const float top = height == 20 ? 5.0f : 6.0f; // floor(2 + 3.5), floor(2 + 4)

        EXPECT_TRUE(Named(h.drawbot, "PaintRect").empty()) << "After Effects paints its own panel";
        auto fills = Named(h.drawbot, "FillPath");
        ASSERT_EQ(fills.size(), 1u);
        const DrawCall& mark = *fills[0];
        EXPECT_EQ(mark.fill, kDRAWBOT_FillType_Winding);
        const PF_App_Color text = host::DrawbotHost::TextColour();
        // The host's application colours use 16 bits per channel. Dividing by 65535 gives
        // DRAWBOT's 0..1 range.
        ExpectColour(mark.colour, text.red / 65535.0f, text.green / 65535.0f, text.blue / 65535.0f, 1, "text");
        // One recorded path operation per entry of the operation table.
        ASSERT_EQ(mark.path.size(), kWordmarkOpCount);
        // Every point of the table, in order, scaled by 13 and moved to the origin.
        std::size_t k = 0;
        for (const host::PathOp& op : mark.path)
            for (const DRAWBOT_PointF32& p : op.points) {
                // The table's last x,y pair is never emitted, so k must stay below count - 1 while
                // points are consumed.
                ASSERT_LT(k + 1, kWordmarkPointCount);
                // x is the table value times 13 plus the frame's left (22). For example, a table x
                // of 1 lands at 35.
                EXPECT_FLOAT_EQ(p.x, 13 * kWordmarkPoints[2 * k] + 22);
                EXPECT_FLOAT_EQ(p.y, 13 * kWordmarkPoints[2 * k + 1] + top);
                ++k;
            }
        EXPECT_EQ(k + 1, kWordmarkPointCount) << "all points but the trailing pair";

        auto strings = Named(h.drawbot, "DrawString");
        ASSERT_EQ(strings.size(), 2u);
        const DrawCall& version = *strings[0];
        EXPECT_EQ(version.text, u"1.3.0");
        // 22 + 181.59999 + 8 = 211.6: the version sits 8 pixels right of the mark. Its baseline is
        // 12.5 below the mark's top.
        EXPECT_FLOAT_EQ(version.origin.x, 22 + kMarkW + 8);
        EXPECT_FLOAT_EQ(version.origin.y, top + 12.5f);
        EXPECT_EQ(version.align, kDRAWBOT_TextAlignment_Left);
        EXPECT_EQ(version.truncate, kDRAWBOT_TextTruncation_None);
        EXPECT_EQ(version.truncationWidth, 0.0f);
        const PF_App_Color dim = host::DrawbotHost::DimColour();
        ExpectColour(version.colour, dim.red / 65535.0f, dim.green / 65535.0f, dim.blue / 65535.0f, 1, "dim");
        const DrawCall& label = *strings[1];
        EXPECT_EQ(label.text, u"Update to 2.0.0  \u203a");
        // Right-aligned with its anchor 8 pixels inside the right edge: 503 - 8 = 495.
        EXPECT_FLOAT_EQ(label.origin.x, 503 - 8);
        EXPECT_FLOAT_EQ(label.origin.y, top + 12.5f);
        EXPECT_EQ(label.align, kDRAWBOT_TextAlignment_Right);
        EXPECT_EQ(label.truncate, kDRAWBOT_TextTruncation_None);
        // The label's accent colour is fixed as 8-bit components (212, 255, 58). It does not come
        // from the host.
        ExpectColour(label.colour, 212 / 255.0f, 1, 58 / 255.0f, 1, "signal");
        EXPECT_EQ(version.size, h.drawbot.DefaultFontSize());

        // Zero live objects means every brush, font and path the draw created was released before
        // Header returned.
        EXPECT_EQ(h.drawbot.LiveObjects(), 0) << "brushes, font and path released";
        EXPECT_TRUE(h.Balanced());
    }
}

// In Premiere the header is a control that paints its own background. A label, when present, is
// drawn where the version would be, so only one string appears.
TEST(HeaderDraw, PremierePaintsItsPanelAndTheLabelTakesTheVersionsPlace)
{
    for (bool withLabel : {false, true}) {
        SCOPED_TRACE(withLabel);
        UiHost h(true);
        if (withLabel)
            Updater().state = Status(5, "2.0.0", "https://moru.example/download#prismatte");
        const PF_LRect frame{0, 0, 440, 22};
        PF_EventExtra e = h.Event(PF_Event_DRAW, frame);
        ASSERT_EQ(h.Header(e), PF_Err_NONE);
        ASSERT_FALSE(h.drawbot.Calls().empty());
        auto paints = Named(h.drawbot, "PaintRect");
        ASSERT_EQ(paints.size(), 1u);
        EXPECT_EQ(paints[0]->rect.left, 0);
        EXPECT_EQ(paints[0]->rect.top, 0);
        EXPECT_EQ(paints[0]->rect.width, 440);
        EXPECT_EQ(paints[0]->rect.height, 22);
        // 29/255 grey fills the whole control frame, 440 by 22.
        ExpectColour(paints[0]->colour, 29 / 255.0f, 29 / 255.0f, 29 / 255.0f, 1, "panel");
        auto fill = Named(h.drawbot, "FillPath");
        ASSERT_EQ(fill.size(), 1u);
        // The panel's call pointer is lower in the recorded list than the fill's, so the panel was
        // painted first and the wordmark lies over it.
        EXPECT_LT(&*paints[0], &*fill[0]) << "the panel first, under the wordmark";
        auto strings = Named(h.drawbot, "DrawString");
        ASSERT_EQ(strings.size(), 1u);
        if (withLabel) {
            EXPECT_EQ(strings[0]->text, u"Update failed  \u00b7  Download page  \u203a");
            // The label starts 10 pixels after the mark, left-aligned. The version in the other
            // run starts 8 pixels after it.
            EXPECT_FLOAT_EQ(strings[0]->origin.x, kMarkW + 10);
            EXPECT_EQ(strings[0]->align, kDRAWBOT_TextAlignment_Left);
            ExpectColour(strings[0]->colour, 212 / 255.0f, 1, 58 / 255.0f, 1, "signal");
        } else {
            EXPECT_EQ(strings[0]->text, u"1.3.0");
            EXPECT_FLOAT_EQ(strings[0]->origin.x, kMarkW + 8);
        }
        EXPECT_FLOAT_EQ(strings[0]->origin.y, 4 + 12.5f); // floor((22 - 13) / 2) = 4
    }
}

// Both failure routes for the application colours must give the same fixed greys. A failing
// default-font-size query must give 11.
TEST(HeaderDraw, FallsBackToGreysAndTheDefaultSizeWhenTheHostCannotSay)
{
    for (bool withhold : {false, true}) {
        SCOPED_TRACE(withhold);
        UiHost h;
        // Withholding the application suite and making its colour call fail are the two cases run.
        if (withhold)
            h.drawbot.Withhold(kPFAppSuite, kPFAppSuiteVersion1);
        else
            h.drawbot.Faults().appColourError = PF_Err_BAD_CALLBACK_PARAM;
        h.drawbot.Faults().defaultFontSizeError = 1;
        PF_EventExtra e = h.Event(PF_Event_DRAW, {0, 0, 400, 20});
        ASSERT_EQ(h.Header(e), PF_Err_NONE);
        // 0.8 grey replaces the host's text colour on the wordmark.
        ExpectColour(Named(h.drawbot, "FillPath").at(0)->colour, 0.8f, 0.8f, 0.8f, 1, "text");
        const DrawCall& version = *Named(h.drawbot, "DrawString").at(0);
        ExpectColour(version.colour, 0.45f, 0.45f, 0.45f, 1, "dim");
        EXPECT_EQ(version.size, 11.0f);
        EXPECT_TRUE(h.Balanced());
    }
}

TEST(HeaderDraw, UsesTheHostsFontSize)
{
    UiHost h;
    h.drawbot.SetDefaultFontSize(12.5f);
    PF_EventExtra e = h.Event(PF_Event_DRAW, {0, 0, 400, 20});
    ASSERT_EQ(h.Header(e), PF_Err_NONE);
    EXPECT_EQ(Named(h.drawbot, "NewDefaultFont").at(0)->size, 12.5f);
    EXPECT_EQ(Named(h.drawbot, "DrawString").at(0)->size, 12.5f);
}

// Any missing DRAWBOT suite, or a drawing reference that is null or refused, makes the draw a
// quiet no-op. The call still returns no error, but the event is not marked handled.
TEST(HeaderDraw, DrawsNothingWithoutASuiteOrADrawingReference)
{
    struct Row {
        const char* what;
        const char* suite;
        A_long version;
        bool noRef;
        PF_Err refError;
    };
    const Row rows[] = {
        {"draw suite", kDRAWBOT_DrawSuite, kDRAWBOT_DrawSuite_Version1, false, 0},
        {"supplier suite", kDRAWBOT_SupplierSuite, kDRAWBOT_SupplierSuite_Version1, false, 0},
        {"surface suite", kDRAWBOT_SurfaceSuite, kDRAWBOT_SurfaceSuite_Version2, false, 0},
        {"path suite", kDRAWBOT_PathSuite, kDRAWBOT_PathSuite_Version1, false, 0},
        {"null reference", nullptr, 0, true, 0},
        {"reference refused", nullptr, 0, false, PF_Err_BAD_CALLBACK_PARAM},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        UiHost h;
        if (row.suite)
            h.drawbot.Withhold(row.suite, row.version);
        h.drawbot.Faults().noDrawingRef = row.noRef;
        h.drawbot.Faults().drawingRefError = row.refError;
        PF_EventExtra e = h.Event(PF_Event_DRAW, {0, 0, 400, 20});
        // The failure is swallowed, not returned, yet evt_out_flags stays 0 so the host knows
        // nothing was drawn.
        EXPECT_EQ(h.Header(e), PF_Err_NONE);
        EXPECT_EQ(e.evt_out_flags, 0);
        // Asking for the reference is the only recorded call allowed. No suite object or path may
        // be created afterwards.
        for (const DrawCall& c : h.drawbot.Calls())
            EXPECT_EQ(c.name, "GetDrawingReference") << "nothing drawn";
        // The updater is notified even when nothing can be drawn.
        EXPECT_EQ(Updater().calls, std::vector<std::string>{"OnHeaderShown"}) << "the updater still gets its turn";
        EXPECT_TRUE(h.Balanced());
    }
    // Without the custom UI suite in either version there is no reference.
    UiHost h;
    h.drawbot.Withhold(kPFEffectCustomUISuite, kPFEffectCustomUISuiteVersion2);
    // The reference starts non-null so the later check can see a failed GetDrawingRef set it to
    // nullptr.
    DRAWBOT_DrawRef ref = reinterpret_cast<DRAWBOT_DrawRef>(&h);
    // With version 2 of the custom UI suite withheld, version 1 still yields a reference.
    EXPECT_TRUE(GetDrawingRef(&h.in, h.drawbot.Context(PF_Window_EFFECT), &ref)) << "version 1 is enough";
    h.drawbot.Withhold(kPFEffectCustomUISuite, kPFEffectCustomUISuiteVersion1);
    EXPECT_FALSE(GetDrawingRef(&h.in, h.drawbot.Context(PF_Window_EFFECT), &ref));
    EXPECT_EQ(ref, nullptr);
    EXPECT_TRUE(h.Balanced());
}

// Unlike a missing suite, an error from getting the supplier or the surface is returned to the
// host as the call's result, and nothing is filled.
TEST(HeaderDraw, ReturnsTheErrorsOfGetSupplierAndGetSurface)
{
    for (int which : {0, 1}) {
        UiHost h;
        (which ? h.drawbot.Faults().getSurfaceError : h.drawbot.Faults().getSupplierError) = 7;
        PF_EventExtra e = h.Event(PF_Event_DRAW, {0, 0, 400, 20});
        EXPECT_EQ(h.Header(e), 7) << which;
        EXPECT_TRUE(Named(h.drawbot, "FillPath").empty());
        EXPECT_TRUE(h.Balanced());
    }
}

// Draw, click and cursor events in the NONE or LAYER areas, and a drag in the header's own area,
// must leave every output untouched. That means no drawing, no updater calls, no menu and no
// out_flags.
TEST(HeaderEvents, IgnoresOtherAreasAndEvents)
{
    UiHost h;
    for (PF_EffectArea area : {PF_EA_NONE, PF_EA_LAYER})
        for (PF_EventType type : {PF_Event_DRAW, PF_Event_DO_CLICK, PF_Event_ADJUST_CURSOR}) {
            PF_EventExtra e = h.Event(type, {0, 0, 400, 20}, 10, area);
            EXPECT_EQ(h.Header(e), PF_Err_NONE);
            EXPECT_EQ(e.evt_out_flags, 0);
        }
    PF_EventExtra e = h.Event(PF_Event_DRAG, {0, 0, 400, 20});
    EXPECT_EQ(h.Header(e), PF_Err_NONE);
    EXPECT_EQ(e.evt_out_flags, 0);
    EXPECT_TRUE(h.drawbot.Calls().empty());
    EXPECT_TRUE(Updater().calls.empty());
    EXPECT_EQ(Updater().menusShown, 0);
    EXPECT_EQ(h.out.out_flags, 0);
}

// The pointing hand applies at x = 3, far from any label, in both the title-row and control areas.
TEST(HeaderEvents, CursorIsThePointingHandOverTheWholeHeader)
{
    UiHost h;
    for (PF_EffectArea area : {PF_EA_PARAM_TITLE, PF_EA_CONTROL}) {
        PF_EventExtra e = h.Event(PF_Event_ADJUST_CURSOR, {0, 0, 400, 20}, 3, area);
        ASSERT_EQ(h.Header(e), PF_Err_NONE);
        EXPECT_EQ(e.u.adjust_cursor.set_cursor, PF_Cursor_FINGER_POINTER);
        EXPECT_EQ(e.evt_out_flags, PF_EO_HANDLED_EVENT);
    }
}

// A click at x = 430 in a 0..440 frame hits the label in both hosts. In After Effects the edge is
// 440 - trunc(0.45 * 440) = 242. In Premiere it is 181.59999 + 10 - 4 = 187.6.
TEST(HeaderClick, ActsOnTheLabelByStatus)
{
    struct Row {
        int status;
        const char* url;
        std::vector<std::string> calls;
    };
    const std::string download = "https://moru.example/download#prismatte";
    const Row rows[] = {
        {1, "https://moru.example/p.pkg", {"StartUpdate"}},
        {2, "https://moru.example/changelog#prismatte",
         {"DismissUpdatedNotice", "OpenUrl https://moru.example/changelog#prismatte"}},
        {3, "", {}},
        {4, "", {}},
        {5, "https://moru.example/download#prismatte", {"OpenUrl https://moru.example/download#prismatte"}},
    };
    for (bool premiere : {false, true})
        for (const Row& row : rows) {
            SCOPED_TRACE(std::to_string(row.status) + (premiere ? " premiere" : " after effects"));
            UiHost h(premiere);
            Updater().state = Status(row.status, "2.0.0", row.url);
            PF_EventExtra e = h.Event(PF_Event_DO_CLICK, {0, 0, 440, 22}, 430);
            ASSERT_EQ(h.Header(e), PF_Err_NONE);
            EXPECT_EQ(Updater().calls, row.calls);
            EXPECT_EQ(Updater().menusShown, 0);
            EXPECT_EQ(e.evt_out_flags, PF_EO_HANDLED_EVENT);
            // Every click requests a UI refresh, even one that called nothing.
            EXPECT_NE(h.out.out_flags & PF_OutFlag_REFRESH_UI, 0);
        }
}

TEST(HeaderClick, LabelHitAreaInBothHosts)
{
    struct Row {
        bool premiere;
        PF_LRect frame;
        int x;
        bool hitsLabel;
    };
    // The edge differs per host: a share of the frame's width in After Effects, and a fixed offset
    // after the wordmark in Premiere.
    const Row rows[] = {
        // After Effects: x >= R - trunc(0.45 (R - L)); 0.45 x 482 = 216.9 -> 216.
        {false, {22, 2, 504, 22}, 287, false},
        {false, {22, 2, 504, 22}, 288, true},
        {false, {22, 2, 504, 22}, 60, false},
        {false, {0, 0, 100, 20}, 54, false},
        {false, {0, 0, 100, 20}, 55, true},
        // Premiere: x >= L + 181.59999 + 10 - 4, as floats.
        {true, {0, 0, 440, 22}, 187, false},
        {true, {0, 0, 440, 22}, 188, true},
        {true, {10, 0, 450, 22}, 197, false},
        {true, {10, 0, 450, 22}, 198, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.x) + (row.premiere ? " premiere" : " after effects"));
        UiHost h(row.premiere);
        Updater().state = Status(5, "2.0.0", "https://moru.example/download#prismatte");
        PF_EventExtra e =
            h.Event(PF_Event_DO_CLICK, row.frame, row.x, row.premiere ? PF_EA_CONTROL : PF_EA_PARAM_TITLE);
        ASSERT_EQ(h.Header(e), PF_Err_NONE);
        // A miss opens the menu instead. A hit on the status-5 label makes exactly one updater
        // call, the URL opening.
        EXPECT_EQ(Updater().menusShown, row.hitsLabel ? 0 : 1);
        EXPECT_EQ(Updater().calls.size(), row.hitsLabel ? 1u : 0u);
    }
}

// With no status set the label is empty, so even x = 399, next to the right edge, opens the menu.
TEST(HeaderClick, WithoutALabelEveryClickOpensTheMenu)
{
    for (int x : {0, 200, 399}) {
        UiHost h;
        PF_EventExtra e = h.Event(PF_Event_DO_CLICK, {0, 0, 400, 20}, x);
        ASSERT_EQ(h.Header(e), PF_Err_NONE);
        EXPECT_EQ(Updater().menusShown, 1) << x;
        EXPECT_NE(h.out.out_flags & PF_OutFlag_REFRESH_UI, 0);
        EXPECT_EQ(e.evt_out_flags, PF_EO_HANDLED_EVENT);
    }
}

// The choice is an index into the four items. Item 0 sets automatic checking to the opposite of
// its current value, item 2 (the separator) and -1 (menu dismissed) do nothing, and every outcome
// still refreshes and is handled.
TEST(HeaderMenu, ItemsAndWhatChoosingThemDoes)
{
    struct Row {
        bool autoCheck;
        int choice;
        std::vector<std::string> calls;
    };
    const Row rows[] = {
        {true, 0, {"SetAutoCheck 0"}},
        {false, 0, {"SetAutoCheck 1"}},
        {true, 1, {"CheckNowInteractive"}},
        {true, 2, {}}, // the separator
        {true, 3, {"OpenUrl https://moru.example/prismatte"}},
        {false, -1, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.choice);
        UiHost h;
        Updater().autoCheck = row.autoCheck;
        Updater().menuChoice = row.choice;
        PF_EventExtra e = h.Event(PF_Event_DO_CLICK, {0, 0, 400, 20}, 5);
        ASSERT_EQ(h.Header(e), PF_Err_NONE);
        const auto& m = Updater().menu;
        ASSERT_EQ(m.size(), 4u);
        EXPECT_EQ(m[0].title, "Check for Updates Automatically");
        // Only the first item carries a check mark, and it mirrors the current automatic-check
        // setting.
        EXPECT_EQ(m[0].checked, row.autoCheck);
        EXPECT_EQ(m[1].title, "Check for Updates Now");
        EXPECT_EQ(m[2].title, "");
        EXPECT_EQ(m[3].title, "Open moru.example");
        EXPECT_FALSE(m[1].checked || m[2].checked || m[3].checked);
        EXPECT_EQ(Updater().calls, row.calls);
        EXPECT_NE(h.out.out_flags & PF_OutFlag_REFRESH_UI, 0);
        EXPECT_EQ(e.evt_out_flags, PF_EO_HANDLED_EVENT);
    }
}

// The URL survives only for the clickable statuses 1, 2 and 5. Status 0 has no text at all.
TEST(RightLabel, TextAndUrlForEachStatus)
{
    struct Row {
        int status;
        const char* text;
        bool keepsUrl;
    };
    const Row rows[] = {
        {0, "", false},
        {1, "Update to 2.1.0  \u203a", true},
        {2, "Updated to 2.1.0  \u00b7  What's new  \u203a", true},
        {3, "Downloading 2.1.0\u2026", false},
        {4, "Restart to load 2.1.0", false},
        {5, "Update failed  \u00b7  Download page  \u203a", true},
    };
    UiHost h;
    for (const Row& row : rows) {
        Updater().state = Status(row.status, "2.1.0", "https://moru.example/x");
        const Label l = RightLabel();
        EXPECT_EQ(l.text, row.text) << row.status;
        EXPECT_EQ(l.url, row.keepsUrl ? "https://moru.example/x" : "") << row.status;
    }
}

// The output always ends with a 0 terminator, even for empty input. A multibyte sequence cut off
// at the end of the input is dropped along with everything after its lead byte, while earlier
// characters are kept.
TEST(Utf16, DecodesTheLabelsAndStopsAtACutSequence)
{
    struct Row {
        std::string in;
        std::u16string out;
    };
    const Row rows[] = {
        {"1.3.0", u"1.3.0"},
        {"Update to 2.0.0  \u203a", u"Update to 2.0.0  \u203a"},
        {"a \u00b7 b", u"a \u00b7 b"},
        {"Downloading 2.0.0\u2026", u"Downloading 2.0.0\u2026"},
        {"", u""},
        {"ab\xE2\x80", u"ab"},      // a three-byte sequence cut after two
        {"ab\xE2", u"ab"},
        {"ab\xC2", u"ab"},          // a two-byte sequence cut after one
        {"\xC2\xB7" "c", u"\u00b7c"},
    };
    for (const Row& row : rows) {
        std::vector<DRAWBOT_UTF16Char> got = Utf16(row.in);
        // Never empty, because the terminator is always appended.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), 0) << "terminated";
        EXPECT_EQ(std::u16string(got.begin(), got.end() - 1), row.out) << row.in;
    }
}

// Premiere gets a 440 by 22 control. Any other application id gets a topic whose title row is not
// erased, with no size of its own.
TEST(HeaderParamUI, ControlInPremiereTitleRowInAfterEffects)
{
    PF_InData in{};
    PF_ParamDef def{};
    in.appl_id = kAppIdPremiere;
    HeaderParamUI(&in, def);
    EXPECT_EQ(def.ui_flags, PF_PUI_CONTROL);
    EXPECT_EQ(def.ui_width, 440);
    EXPECT_EQ(def.ui_height, 22);
    def = PF_ParamDef{};
    in.appl_id = 0x46585443;
    HeaderParamUI(&in, def);
    EXPECT_EQ(def.ui_flags, PF_PUI_TOPIC | PF_PUI_DONT_ERASE_TOPIC);
    EXPECT_EQ(def.ui_width, 0);
    EXPECT_EQ(def.ui_height, 0);
}

// Op codes are bounded by Close. A curve consumes three points, Close none and every other op one.
// One extra zero pair trails the points, and the coordinates span x from 0 and y exactly 0..1, so
// scaling by 13 makes a 13-pixel-tall mark.
TEST(Wordmark, TablesAgreeWithTheirOperations)
{
    ASSERT_GT(kWordmarkOpCount, 0u);
    EXPECT_EQ(kWordmarkOps[0], kWordmarkMoveTo);
    EXPECT_EQ(kWordmarkOps[kWordmarkOpCount - 1], kWordmarkClose);
    std::size_t points = 0;
    for (std::size_t i = 0; i < kWordmarkOpCount; ++i) {
        ASSERT_LE(kWordmarkOps[i], kWordmarkClose) << i;
        // Counts the points each operation consumes, to compare with the length of the point
        // table.
        points += kWordmarkOps[i] == kWordmarkCurveTo ? 3 : kWordmarkOps[i] == kWordmarkClose ? 0 : 1;
    }
    ASSERT_EQ(points + 1, kWordmarkPointCount);
    // The pair after the last consumed point is zero, matching the pair the draw test skips.
    EXPECT_EQ(kWordmarkPoints[2 * points], 0.0f);
    EXPECT_EQ(kWordmarkPoints[2 * points + 1], 0.0f);
    float minX = 1e9f, maxX = -1e9f, minY = 1e9f, maxY = -1e9f;
    for (std::size_t i = 0; i < points; ++i) {
        minX = std::min(minX, kWordmarkPoints[2 * i]);
        maxX = std::max(maxX, kWordmarkPoints[2 * i]);
        minY = std::min(minY, kWordmarkPoints[2 * i + 1]);
        maxY = std::max(maxY, kWordmarkPoints[2 * i + 1]);
    }
    EXPECT_EQ(minX, 0.0f);
    // Ties the layout constant to the table, so a redrawn wordmark breaks this test before the
    // layout silently drifts.
    EXPECT_FLOAT_EQ(13 * maxX, kMarkW) << "the width the layout is built around";
    EXPECT_EQ(minY, 0.0f);
    EXPECT_EQ(maxY, 1.0f);
}

} // namespace
} // namespace prismatte::test
