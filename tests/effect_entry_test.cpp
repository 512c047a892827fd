// Registration, global set-up, About and the exception boundary, through the
// loaded module.
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "support/loaded_module.h"

namespace prismatte::test {
namespace {

using host::HostApp;
using host::HostSuite;
using host::Instance;

// The key/value pairs of the property list's registration dictionary.
std::map<std::string, std::string> PlistRegistration()
{
    // Finds the PluginRegistration key, then takes each following key together with the text of
    // the element after it.
    std::string text = Slurp(PRISMATTE_PLIST);
    std::map<std::string, std::string> values;
    std::size_t pos = text.find("<key>PluginRegistration</key>");
    while (pos != std::string::npos) {
        std::size_t key = text.find("<key>", pos + 1);
        if (key == std::string::npos)
            break;
        std::size_t keyEnd = text.find("</key>", key);
        // Skips the six characters of "</key>", finds the next '<' that opens the value element,
        // then the '>' that ends its tag.
        std::size_t open = text.find('>', text.find('<', keyEnd + 6));
        std::size_t close = text.find("</", open);
        if (keyEnd == std::string::npos || open == std::string::npos || close == std::string::npos)
            break;
        // key + 5 skips "<key>". The value is the text between the value tag and the next closing
        // tag.
        values[text.substr(key + 5, keyEnd - key - 5)] = text.substr(open + 1, close - open - 1);
        // The walk goes on after this value and stops only when no further key, value tag or
        // closing tag is found.
        pos = close;
    }
    return values;
}

TEST(Registration, PassesTheEffectsValuesToTheCallbackOnce)
{
    host::Registration r;
    ASSERT_EQ(LoadedModule().Register(&r), PF_Err_NONE);
    // The registration callback runs once per call to Register.
    EXPECT_EQ(r.callbackCalls, 1);
    EXPECT_EQ(r.name, "MORU Prismatte");
    EXPECT_EQ(r.matchName, "Moru Prismatte");
    EXPECT_EQ(r.category, "MORU");
    EXPECT_EQ(r.entryPoint, "EffectMain");
    EXPECT_EQ(r.kind, 0x65464B54);
    EXPECT_EQ(r.apiVersion, 13);
    EXPECT_EQ(r.apiSubVersion, 29);
    EXPECT_EQ(r.reservedInfo, 8);
    // Only the shape of the support address is checked: it starts with the scheme, it ends with
    // this path, and no other slash follows the scheme, so there is one host and one path segment.
    const std::string scheme = "https://", path = "/prismatte";
    ASSERT_GT(r.supportUrl.size(), scheme.size() + path.size()) << r.supportUrl;
    EXPECT_EQ(r.supportUrl.substr(0, scheme.size()), scheme);
    EXPECT_EQ(r.supportUrl.substr(r.supportUrl.size() - path.size()), path);
    EXPECT_EQ(r.supportUrl.find('/', scheme.size()), r.supportUrl.size() - path.size()) << "one host, one path";
}

TEST(Registration, AgreesWithTheBundlePropertyList)
{
    host::Registration r;
    ASSERT_EQ(LoadedModule().Register(&r), PF_Err_NONE);
    auto plist = PlistRegistration();
    ASSERT_FALSE(plist.empty()) << "no PluginRegistration in " << PRISMATTE_PLIST;
    EXPECT_EQ(plist["Name"], r.name);
    EXPECT_EQ(plist["MatchName"], r.matchName);
    EXPECT_EQ(plist["Category"], r.category);
    EXPECT_EQ(plist["EntryPoint"], r.entryPoint);
    EXPECT_EQ(plist["APIVersion"], std::to_string(r.apiVersion));
    EXPECT_EQ(plist["APISubVersion"], std::to_string(r.apiSubVersion));
    EXPECT_EQ(plist["ReservedInfo"], std::to_string(r.reservedInfo));
    EXPECT_EQ(plist["SupportURL"], r.supportUrl);
    EXPECT_EQ(plist["Version"], "1.3.0");

    // The flags come from a set-up instance and are compared as decimal text.
    auto fx = SetUpInstance();
    EXPECT_EQ(plist["OutFlags"], std::to_string(fx->OutData().out_flags));
    EXPECT_EQ(plist["OutFlags2"], std::to_string(fx->OutData().out_flags2));
}

TEST(Registration, TheModuleExportsOnlyItsTwoEntryPoints)
{
    // Lists the module's dynamic symbols that it defines. Each output line ends with a type
    // letter, a space and the name.
    std::string command = "nm -D --defined-only '" + LoadedModule().path() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> symbols;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string s(line);
        // The name is everything after the last space, and the type letter is the character just
        // before that space.
        std::size_t last = s.find_last_of(' ');
        std::string name = s.substr(last + 1);
        name.erase(name.find_last_not_of("\r\n") + 1);
        char type = last >= 1 ? s[last - 1] : '?';
        // Text, data, bss, weak and read-only symbols count as exported; every other type letter
        // is skipped.
        if (type == 'T' || type == 'D' || type == 'B' || type == 'W' || type == 'V' || type == 'R')
            symbols.insert(name);
    }
    // A non-zero exit from nm fails the test.
    ASSERT_EQ(pclose(pipe), 0);
    // Beside the hosts' entry points, the door through which an embedding
    // application supplies its user interface.
    EXPECT_EQ(symbols, (std::set<std::string>{"EffectMain", "PluginDataEntryFunction2", "xGPUFilterEntry",
                                              "MoruPrismatteSetAppServices"}));
}

TEST(GlobalSetup, FlagsAndVersionForBothHosts)
{
    struct Row {
        HostApp app;
        A_long outFlags2;
    };
    // Each host expects its own out_flags2, while the version and out_flags are the same for both.
    for (Row row : {Row{HostApp::AfterEffects, 0x2A001409}, Row{HostApp::Premiere, 0x08001409}}) {
        // A bare Instance on which only GlobalSetup runs, with no parameter set-up.
        Instance fx(LoadedModule(), row.app);
        ASSERT_EQ(fx.GlobalSetup(), PF_Err_NONE);
        EXPECT_EQ(fx.OutData().my_version, 0x98001u);
        EXPECT_EQ(fx.OutData().out_flags, 0x06008004);
        EXPECT_EQ(fx.OutData().out_flags2, row.outFlags2);
    }
}

TEST(GlobalSetup, PremiereGetsFloatThenEightBitAndMatchingFrames)
{
    Instance fx(LoadedModule(), HostApp::Premiere);
    ASSERT_EQ(fx.GlobalSetup(), PF_Err_NONE);
    // The float format is offered before the 8-bit one.
    EXPECT_EQ(fx.Log().supportedFormats,
              (std::vector<PF_PixelFormat>{PrPixelFormat_BGRA_4444_32f, PrPixelFormat_BGRA_4444_8u}));
    EXPECT_EQ(fx.Log().wantsMatchingFormats, 1);
    // Every suite acquired during set-up is released.
    EXPECT_EQ(fx.Log().suitesAcquired.size(), fx.Log().suitesReleased.size());

    Instance ae(LoadedModule(), HostApp::AfterEffects);
    ASSERT_EQ(ae.GlobalSetup(), PF_Err_NONE);
    // Global set-up under AfterEffects acquires no suites at all.
    EXPECT_TRUE(ae.Log().suitesAcquired.empty());
}

TEST(GlobalSetup, PremiereWithoutUtilitySuiteGoesOnSilently)
{
    Instance fx(LoadedModule(), HostApp::Premiere);
    fx.Withhold(HostSuite::Utility);
    // Without the utility suite, both formats are still registered and only the matching-frames
    // request is skipped.
    EXPECT_EQ(fx.GlobalSetup(), PF_Err_NONE);
    EXPECT_EQ(fx.Log().supportedFormats.size(), 2u);
    EXPECT_EQ(fx.Log().wantsMatchingFormats, 0);
}

TEST(GlobalSetup, MissingPixelFormatSuiteIsError13WithMessage)
{
    Instance fx(LoadedModule(), HostApp::Premiere);
    fx.Withhold(HostSuite::PixelFormat);
    // Without the pixel-format suite, set-up fails with a message the host is asked to show, and
    // registers no formats.
    EXPECT_EQ(fx.GlobalSetup(), 13);
    EXPECT_STREQ(fx.OutData().return_msg, "Not able to acquire AEFX Suite.");
    EXPECT_TRUE(fx.OutData().out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE);
    EXPECT_TRUE(fx.Log().supportedFormats.empty());
}

TEST(About, NamesTheEffectAndItsVersion)
{
    Instance fx(LoadedModule(), HostApp::AfterEffects);
    std::string text;
    ASSERT_EQ(fx.About(&text), PF_Err_NONE);
    // rfind at position 0 tests for a prefix, so text may follow the name and version.
    EXPECT_EQ(text.rfind("MORU Prismatte v1.3.0", 0), 0u) << text;
}

TEST(Dispatch, UnhandledAndOutOfRangeCommandsReturnZeroAndTouchNothing)
{
    auto fx = SetUpInstance();
    // Two commands the module leaves unhandled, plus plain numbers that include 1000 and -1.
    for (PF_Cmd cmd : std::vector<PF_Cmd>{PF_Cmd_SEQUENCE_SETUP, PF_Cmd_GLOBAL_SETDOWN, 2, 34, 1000, -1}) {
        fx->Log() = host::HostLog{};
        PF_OutData before = fx->OutData();
        EXPECT_EQ(fx->Command(cmd), PF_Err_NONE) << cmd;
        // The whole out-data struct must be identical byte for byte, so any write to it fails.
        EXPECT_EQ(std::memcmp(&before, &fx->OutData(), sizeof before), 0) << cmd;
        EXPECT_TRUE(fx->Log().paramCheckouts.empty()) << cmd;
        EXPECT_TRUE(fx->Log().suitesAcquired.empty()) << cmd;
    }
}

TEST(Dispatch, ExceptionsBecomeErrorCodes)
{
    auto fx = SetUpInstance();
    fx->Faults().throwAtCheckoutParam = 36; // read by the dynamic-flags query
    // A thrown int is returned as the error code unchanged.
    fx->Faults().throwInt = 77;
    EXPECT_EQ(fx->QueryDynamicFlags(), 77);
    fx->Faults().throwInt = 0; // anything but an int
    EXPECT_EQ(fx->QueryDynamicFlags(), PF_Err_INTERNAL_STRUCT_DAMAGED);
}

} // namespace
} // namespace prismatte::test
