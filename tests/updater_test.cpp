// The updater end to end: settings file, automatic and interactive checks,
// the verified update, against a real HTTPS server on 127.0.0.1, with the
// embedding application's answers scripted and the clock injected.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/app_services.h"
#include "platform/services.h"
#include "platform/settings.h"
#include "support/https_server.h"
#include "support/net_env.h"
#include "support/scripted_app.h"
#include "support/xar_writer.h"
#include "updater/feed.h"
#include "updater/testing.h"
#include "updater/updater.h"

namespace {

using prismatte::test::Entries;
using prismatte::test::Net;
using prismatte::test::Slurp;
using prismatte::test::WriteFile;

constexpr long long kNow = 1800000000;

int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

std::vector<std::string> SortedEntries(const std::string& dir)
{
    std::vector<std::string> names = Entries(dir);
    std::sort(names.begin(), names.end());
    return names;
}

const prismatte::test::Identity& Vendor()
{
    static const prismatte::test::Identity id = prismatte::test::MakeSigner("Developer ID Installer: Moru");
    return id;
}

class Updater : public ::testing::Test {
protected:
    // One server for the suite: starting it costs more than most tests.
    static void SetUpTestSuite()
    {
        sServer = new prismatte::test::HttpsServer(Net().server.CertPem(), Net().server.KeyPem(), Net().www);
    }
    static void TearDownTestSuite()
    {
        delete sServer;
        sServer = nullptr;
    }
    void SetUp() override
    {
        server = sServer;
        logStart = server->Log().size();
        updater::testing::SetSiteHost(server->Host());
        updater::testing::SetClock([this] { return now.load(); });
        platform::testing::SetSigningPins({Vendor().Pin()});
        settingsPath = platform::SettingsDir() + "/settings.txt";
        std::remove(settingsPath.c_str());
        mkdir((Net().www + "/updates").c_str(), 0700);
        mkdir((Net().www + "/pkg").c_str(), 0700);
        std::remove((Net().www + "/updates/prismatte.json").c_str());
        for (const std::string& f : Entries(platform::DownloadDir()))
            std::filesystem::remove_all(platform::DownloadDir() + "/" + f);
        updater::testing::Reset();
    }
    void TearDown() override
    {
        EXPECT_TRUE(updater::testing::WaitIdle(60));
        updater::testing::Reset();
        updater::testing::SetClock(nullptr);
        updater::testing::SetSiteHost("");
    }
    // A new process start: the store is read again from the file.
    void Restart()
    {
        ASSERT_TRUE(updater::testing::WaitIdle(60));
        updater::testing::Reset();
    }
    void Feed(const std::string& json) { WriteFile(Net().www + "/updates/prismatte.json", json); }
    // What the server logged during this test.
    std::string Log() const { return server->Log().substr(logStart); }
    int Connections() const { return Count(Log(), "connection\n"); }
    int FeedRequests() const { return Count(Log(), "GET /updates/prismatte.json"); }
    int PackageRequests() const { return Count(Log(), "GET /pkg/"); }
    std::string Settings() const { return Slurp(settingsPath); }
    std::string Site(const std::string& path) const { return server->Url(path); }

    // A signed package on the server, announced by the feed as version 1.4.0.
    std::string PublishPackage(const std::string& bytes, const std::string& name = "Prismatte-1.4.0.pkg",
                               const std::string* announcedHash = nullptr)
    {
        WriteFile(Net().www + "/pkg/" + name, bytes);
        const std::string hash = announcedHash ? *announcedHash : platform::Sha256File(Net().www + "/pkg/" + name);
        Feed("{\"mac_version\":\"1.4.0\",\"mac_url\":\"" + Site("/pkg/" + name) + "\",\"mac_sha256\":\"" + hash +
             "\"}");
        return hash;
    }
    bool FeedChecked()
    {
        return updater::Fetch();
    }
    void WaitForUpdate()
    {
        ASSERT_TRUE(updater::testing::WaitIdle(60));
    }

    static prismatte::test::HttpsServer* sServer;
    prismatte::test::HttpsServer* server = nullptr;
    std::size_t logStart = 0;
    std::atomic<long long> now{kNow};
    std::string settingsPath;
};

prismatte::test::HttpsServer* Updater::sServer = nullptr;

TEST_F(Updater, FirstRunWritesSeenAndChecksOncePerProcess)
{
    Feed("{\"mac_version\":\"1.4.0\"}");
    updater::OnHeaderShown();
    updater::OnHeaderShown();
    ASSERT_TRUE(updater::testing::WaitIdle(30));
    updater::OnHeaderShown();
    ASSERT_TRUE(updater::testing::WaitIdle(30));
    EXPECT_EQ(FeedRequests(), 1);
    EXPECT_EQ(Settings(), "last_check=" + std::to_string(kNow) + "\nlatest=1.4.0\nlatest_sha256=\nlatest_url=" +
                              Site("/download#prismatte") + "\nseen=1.3.0\n");
    const updater::State s = updater::Current();
    EXPECT_EQ(s.status, updater::Status::UpdateAvailable);
    EXPECT_EQ(s.version, "1.4.0");
    EXPECT_EQ(s.url, Site("/download#prismatte"));
}

TEST_F(Updater, SeenVersionDecidesTheUpdatedNotice)
{
    struct Row {
        std::string seen;
        int status; // 2: the "Updated to" notice
    } rows[] = {{"1.2.5", 2},   {"0.9.12", 2}, {"1.3.0", 0},  {"2.0.0", 0},   {"1.3", 0},
                {"v1.2.0", 0},  {" 1.2.9x", 2}, {"1.10.0", 0}, {"1.03.0", 0},  {"1.2.10", 2},
                {"0.10.10", 2}, {"1.3.10", 0},  {"10.0.0", 0}, {"-1.0.0", 0},  {"1.2147483648.0", 0}};
    for (const Row& row : rows) {
        Restart();
        WriteFile(settingsPath, "last_check=" + std::to_string(kNow) + "\nseen=" + row.seen + "\n");
        updater::OnHeaderShown();
        const updater::State s = updater::Current();
        EXPECT_EQ(s.status, row.status == 2 ? updater::Status::JustUpdated : updater::Status::None) << row.seen;
        EXPECT_NE(Settings().find("seen=" + row.seen + "\n"), std::string::npos) << row.seen;
        if (row.status == 2) {
            EXPECT_EQ(s.version, "1.3.0");
            EXPECT_EQ(s.url, Site("/changelog#prismatte"));
            EXPECT_NE(Settings().find("updated_from=" + row.seen + "\n"), std::string::npos);
        }
    }
    EXPECT_EQ(FeedRequests(), 0);
}

// Versions are compared number by number, never as text ("1.10.0" is newer
// than "1.3.0").
TEST_F(Updater, LatestVersionDecidesTheOffer)
{
    struct Row {
        std::string latest;
        int status; // 1: offered
    } rows[] = {{"1.4.0", 1},  {"1.10.0", 1}, {"1.3.10", 1}, {"10.0.0", 1},  {"1.03.1", 1},  {"1.3.0", 0},
                {"1.03.0", 0}, {"1.2.99", 0}, {"0.99.99", 0}, {"1.2.10", 0}, {"0.10.0", 0}};
    for (const Row& row : rows) {
        Restart();
        WriteFile(settingsPath, "last_check=" + std::to_string(kNow) + "\nlatest=" + row.latest + "\nseen=1.3.0\n");
        updater::OnHeaderShown();
        EXPECT_EQ(updater::Current().status,
                  row.status == 1 ? updater::Status::UpdateAvailable : updater::Status::None)
            << row.latest;
    }
}

TEST_F(Updater, UpdatedNoticeReturnsUntilDismissed)
{
    WriteFile(settingsPath, "last_check=" + std::to_string(kNow) + "\nseen=1.2.5\n");
    updater::OnHeaderShown();
    EXPECT_EQ(updater::Current().status, updater::Status::JustUpdated);
    Restart();
    updater::OnHeaderShown();
    EXPECT_EQ(updater::Current().status, updater::Status::JustUpdated);
    updater::DismissUpdatedNotice();
    EXPECT_EQ(updater::Current().status, updater::Status::None);
    EXPECT_EQ(Settings(), "last_check=" + std::to_string(kNow) + "\nseen=1.3.0\n");
    Restart();
    updater::OnHeaderShown();
    EXPECT_EQ(updater::Current().status, updater::Status::None);
}

// A menu choice that saves before the first header draw keeps every other
// setting (the store is read before it is written).
TEST_F(Updater, SavingBeforeTheFirstDrawKeepsTheFile)
{
    WriteFile(settingsPath, "last_check=" + std::to_string(kNow) + "\nlatest=1.4.0\nseen=1.3.0\n");
    updater::SetAutoCheck(false);
    EXPECT_EQ(Settings(), "auto=0\nlast_check=" + std::to_string(kNow) + "\nlatest=1.4.0\nseen=1.3.0\n");
}

TEST_F(Updater, AutoOffStopsChecksAndHidesAKnownUpdate)
{
    Feed("{\"mac_version\":\"1.5.0\"}");
    WriteFile(settingsPath, "auto=0\nlatest=1.4.0\nlatest_url=" + Site("/pkg/a.pkg") + "\nseen=1.3.0\n");
    updater::OnHeaderShown();
    EXPECT_FALSE(updater::AutoCheck());
    EXPECT_EQ(updater::Current().status, updater::Status::None);
    updater::SetAutoCheck(true);
    EXPECT_TRUE(updater::AutoCheck());
    const updater::State s = updater::Current();
    EXPECT_EQ(s.status, updater::Status::UpdateAvailable);
    EXPECT_EQ(s.version, "1.4.0");
    EXPECT_EQ(s.url, Site("/pkg/a.pkg"));
    EXPECT_NE(Settings().find("auto=1\n"), std::string::npos);
    // Switching on does not start a check in this process.
    updater::OnHeaderShown();
    ASSERT_TRUE(updater::testing::WaitIdle(30));
    EXPECT_EQ(FeedRequests(), 0);
    updater::SetAutoCheck(false);
    EXPECT_NE(Settings().find("auto=0\n"), std::string::npos);
}

TEST_F(Updater, AutomaticCheckWaitsADay)
{
    Feed("{\"mac_version\":\"1.4.0\"}");
    struct Row {
        std::string lastCheck;
        bool checks;
    } rows[] = {{std::to_string(kNow - 86399), false},
                {std::to_string(kNow - 86400), true},
                {std::to_string(kNow + 5), false},
                {"", true},
                {"yesterday", true},
                // Out of range: a check is due rather than never again.
                {std::to_string(kNow + 86401), true},
                {"99999999999", true},
                {"9223372036854775807", true},
                {"-9223372036854775808", true},
                {"-5", true}};
    int expected = 0;
    for (const Row& row : rows) {
        Restart();
        WriteFile(settingsPath, "last_check=" + row.lastCheck + "\nseen=1.3.0\n");
        updater::OnHeaderShown();
        ASSERT_TRUE(updater::testing::WaitIdle(30));
        expected += row.checks ? 1 : 0;
        EXPECT_EQ(FeedRequests(), expected) << row.lastCheck;
    }
}

TEST_F(Updater, FailedBackgroundCheckStoresNothing)
{
    for (const char* feed : {"", "{\"mac_version\":\"1.4\"}", "{}"}) {
        Restart();
        std::remove(settingsPath.c_str());
        if (*feed)
            Feed(feed);
        else
            std::remove((Net().www + "/updates/prismatte.json").c_str());
        updater::OnHeaderShown();
        ASSERT_TRUE(updater::testing::WaitIdle(30));
        EXPECT_EQ(Settings(), "seen=1.3.0\n") << feed;
        EXPECT_EQ(updater::Current().status, updater::Status::None);
    }
}

TEST_F(Updater, SettingsFileKeepsOddLinesAsSpecified)
{
    WriteFile(settingsPath, "last_check=" + std::to_string(kNow) +
                                "\nlatest_url=https://x/a?b=c=d\nno equals sign\nempty=\nkey=1\nkey=2\ncr=value\r\n"
                                "=nokey\nseen=1.3.0");
    updater::OnHeaderShown();
    EXPECT_EQ(Settings(), "=nokey\ncr=value\r\nempty=\nkey=2\nlast_check=" + std::to_string(kNow) +
                              "\nlatest_url=https://x/a?b=c=d\nseen=1.3.0\n");
}

TEST_F(Updater, WithoutASettingsDirectoryEverythingStaysInMemory)
{
    const std::string config = Net().root + "/config";
    const std::string blocked = Net().root + "/blocked";
    WriteFile(blocked, "a file where the directory should be");
    setenv("XDG_CONFIG_HOME", blocked.c_str(), 1);
    Feed("{\"mac_version\":\"1.4.0\"}");
    updater::OnHeaderShown();
    ASSERT_TRUE(updater::testing::WaitIdle(30));
    updater::SetAutoCheck(false);
    EXPECT_FALSE(updater::AutoCheck());
    updater::SetAutoCheck(true);
    EXPECT_EQ(updater::Current().status, updater::Status::UpdateAvailable);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    EXPECT_EQ(FeedRequests(), 1);
    EXPECT_EQ(Slurp(blocked), "a file where the directory should be");
    EXPECT_NE(access(settingsPath.c_str(), F_OK), 0);
}

// A save that cannot complete (here: the file size limit, as a full disk
// would) leaves the previous settings whole and no temporary file behind.
TEST_F(Updater, FailedSaveKeepsThePreviousFile)
{
    const std::string before = "auto=1\nlast_check=" + std::to_string(kNow) + "\nnotes=" + std::string(3000, 'n') +
                               "\nseen=1.3.0\n";
    WriteFile(settingsPath, before);
    updater::OnHeaderShown();
    ASSERT_EQ(Settings(), before);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    updater::SetAutoCheck(false);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(updater::AutoCheck());
    EXPECT_EQ(Settings(), before);
    EXPECT_EQ(SortedEntries(platform::SettingsDir()), (std::vector<std::string>{"settings.lock", "settings.txt"}));
}

// Another host changed the file since this one read it: saving applies only
// what this host changed, and the store takes what the other one saved.
TEST_F(Updater, TwoHostsKeepEachOthersSettings)
{
    WriteFile(settingsPath, "last_check=" + std::to_string(kNow) + "\nseen=1.2.5\n");
    updater::OnHeaderShown();
    ASSERT_EQ(updater::Current().status, updater::Status::JustUpdated);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The other host, a process of its own, switches automatic checks off.
        updater::testing::Reset();
        updater::SetAutoCheck(false);
        _exit(updater::AutoCheck() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // This host's store still says "on" until it next saves.
    updater::DismissUpdatedNotice();
    EXPECT_EQ(Settings(), "auto=0\nlast_check=" + std::to_string(kNow) + "\nseen=1.3.0\n");
    EXPECT_FALSE(updater::AutoCheck());
    EXPECT_EQ(updater::Current().status, updater::Status::None);
    EXPECT_EQ(SortedEntries(platform::SettingsDir()), (std::vector<std::string>{"settings.lock", "settings.txt"}));
}

TEST_F(Updater, FeedMembersAndWhatIsStored)
{
    const std::string pkg = Site("/pkg/Prismatte-1.4.0.pkg");
    const std::string hash(64, 'a');
    const std::string page = Site("/download#prismatte");
    struct Row {
        std::string json;
        bool ok;
        std::string latest, url, sha;
    } rows[] = {
        {"{\"mac_version\":\"1.4.0\",\"mac_url\":\"" + pkg + "\",\"mac_sha256\":\"" + hash + "\"}", true, "1.4.0",
         pkg, hash},
        {"{\"version\":\"1.5.0\",\"mac_url\":\"" + pkg + "\",\"mac_sha256\":\"" + hash + "\"}", true, "1.5.0", page,
         ""},
        {"{\"mac_version\":\"\",\"version\":\"1.6.0\"}", true, "1.6.0", page, ""},
        {"{\"mac_version\":\"1.4.0\",\"mac_url\":\"https://elsewhere.example/p.pkg\"}", true, "1.4.0", page, ""},
        {"{\"mac_version\":\"1.4.0\",\"mac_url\":\"http://" + server->Host() + "/pkg/p.pkg\"}", true, "1.4.0", page,
         ""},
        {"{\"mac_version\":\"1.4.0\",\"mac_url\":\"https://" + server->Host() + "\"}", true, "1.4.0", page, ""},
        {"{\"info\":\"mac_version\",\"other\":\"2.0.0\",\"mac_version\":\"1.4.0\"}", true, "2.0.0", page, ""},
        {"{\"mac_version\":\"1.4.0\",\"mac_sha256\":\"" + std::string(64, 'A') + "\"}", true, "1.4.0", page,
         std::string(64, 'A')},
        {"{\"mac_version\":\"1.4\"}", false, "", "", ""},
        {"{\"mac_version\":1.4.0}", false, "", "", ""},
        {"not json at all", false, "", "", ""},
        // A hostile feed: values that would become lines of their own, and
        // hashes and versions out of shape or range.
        {"{\"mac_version\":\"1.4.0\",\"mac_url\":\"" + pkg + "\nauto=0\nlast_check=99999999999\"}", false, "", "",
         ""},
        {"{\"mac_version\":\"1.4.0\\nauto=0\"}", true, "1.4.0", page, ""},
        {"{\"mac_version\":\"1.4.0\nauto=0\"}", false, "", "", ""},
        {"{\"mac_version\":\"1.4.0\",\"mac_sha256\":\"" + hash + "\rauto=0\"}", false, "", "", ""},
        {"{\"mac_version\":\"1.4.0\",\"mac_url\":\"" + pkg + "\t\"}", false, "", "", ""},
        {"{\"mac_version\":\"1.4.0\",\"mac_sha256\":\"abc\"}", false, "", "", ""},
        {"{\"mac_version\":\"1.4.0\",\"mac_url\":\"" + pkg + "\",\"mac_sha256\":\"" + std::string(63, 'a') + "\"}",
         false, "", "", ""},
        {"{\"mac_version\":\"1.4.0\",\"mac_sha256\":\"" + std::string(64, 'g') + "\"}", false, "", "", ""},
        {"{\"version\":\"1.4.0\x7f\"}", false, "", "", ""},
        {"{\"mac_version\":\"-1.4.0\"}", false, "", "", ""},
        {"{\"mac_version\":\"1.-4.0\"}", false, "", "", ""},
        {"{\"mac_version\":\"2147483648.0.0\"}", false, "", "", ""},
        {"{\"mac_version\":\"1.99999999999999999999.0\"}", false, "", "", ""},
    };
    for (const Row& row : rows) {
        Restart();
        WriteFile(settingsPath, "seen=1.3.0\n");
        Feed(row.json);
        updater::OnHeaderShown();
        ASSERT_TRUE(updater::testing::WaitIdle(30));
        const std::string s = Settings();
        if (!row.ok) {
            EXPECT_EQ(s, "seen=1.3.0\n") << row.json;
            EXPECT_TRUE(updater::AutoCheck()) << row.json;
            continue;
        }
        EXPECT_EQ(s, "last_check=" + std::to_string(kNow) + "\nlatest=" + row.latest + "\nlatest_sha256=" + row.sha +
                         "\nlatest_url=" + row.url + "\nseen=1.3.0\n")
            << row.json;
    }
}

TEST(JsonString, ReadsTheFirstTextualOccurrenceVerbatim)
{
    struct Row {
        const char* json;
        const char* key;
        const char* value;
    } rows[] = {
        {"{\"a\":\"x\"}", "a", "x"},
        {"{ \"a\" :  \"x y\" }", "a", "x y"},
        {"{\"a\":\"esc\\\"aped\"}", "a", "esc\\"},
        {"{\"a\":\"\\u0041\"}", "a", "\\u0041"},
        {"{\"ab\":\"1\",\"a\":\"2\"}", "a", "2"},
        {"{\"a\":1}", "a", ""},
        {"{\"a\":\"unterminated}", "a", ""},
        {"{\"b\":\"x\"}", "a", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(updater::JsonString(row.json, row.key), row.value) << row.json;
}

TEST_F(Updater, HappyPathOpensTheVerifiedPackage)
{
    prismatte::test::ScriptedApp app;
    const std::string bytes = prismatte::test::BuildXar(prismatte::test::SampleFiles(), Vendor()).bytes;
    const std::string hash = PublishPackage(bytes);
    ASSERT_TRUE(FeedChecked());
    updater::StartUpdate();
    EXPECT_EQ(updater::Current().status, updater::Status::Downloading);
    EXPECT_EQ(updater::Current().version, "1.4.0");
    WaitForUpdate();
    const updater::State s = updater::Current();
    EXPECT_EQ(s.status, updater::Status::InstallerOpened);
    EXPECT_EQ(s.version, "1.4.0");
    // In a private folder of this attempt's own.
    const std::vector<std::string> folders = Entries(platform::DownloadDir());
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].compare(0, 7, "update-"), 0) << folders[0];
    const std::string path = platform::DownloadDir() + "/" + folders[0] + "/Prismatte-1.4.0.pkg";
    EXPECT_EQ(app.Installers(), std::vector<std::string>{path});
    EXPECT_EQ(platform::Sha256File(path), hash);
    struct stat st{};
    ASSERT_EQ(stat((platform::DownloadDir() + "/" + folders[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A launched installer is not started twice.
    updater::StartUpdate();
    WaitForUpdate();
    EXPECT_EQ(PackageRequests(), 1);
    EXPECT_TRUE(app.OpenedUrls().empty());
}

// Two processes updating at once, one to a genuine package and one to a
// forgery of the same name: each verifies and installs only its own file.
namespace twohosts {
int gReady[2], gGo[2], gDone[2];
std::string gSeen;
int RunInstaller(void*, const char* path)
{
    // While this process's installer opens, the other process runs its
    // whole update.
    char c = 1;
    if (write(gGo[1], &c, 1) != 1 || read(gDone[0], &c, 1) != 1)
        return 0;
    gSeen = platform::Sha256File(path);
    return 1;
}
} // namespace twohosts

TEST_F(Updater, TwoProcessesUpdatingAtOnceEachInstallTheirOwnPackage)
{
    const prismatte::test::Identity stranger = prismatte::test::MakeSigner("Developer ID Installer: Moru");
    mkdir((Net().www + "/pkg/forged").c_str(), 0700);
    const std::string forged = prismatte::test::BuildXar(prismatte::test::SampleFiles(), stranger).bytes;
    WriteFile(Net().www + "/pkg/forged/Prismatte-1.4.0.pkg", forged);
    Feed("{\"mac_version\":\"1.4.0\",\"mac_url\":\"" + Site("/pkg/forged/Prismatte-1.4.0.pkg") +
         "\",\"mac_sha256\":\"" + platform::Sha256File(Net().www + "/pkg/forged/Prismatte-1.4.0.pkg") + "\"}");
    ASSERT_EQ(pipe(twohosts::gReady), 0);
    ASSERT_EQ(pipe(twohosts::gGo), 0);
    ASSERT_EQ(pipe(twohosts::gDone), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The other process: checks now, updates when told.
        updater::testing::Reset();
        const bool checked = FeedChecked();
        char c = 0;
        if (write(twohosts::gReady[1], &c, 1) != 1 || read(twohosts::gGo[0], &c, 1) != 1)
            _exit(2);
        updater::StartUpdate();
        updater::testing::WaitIdle(60);
        updater::testing::StopThreads(); // joined before _exit
        const updater::Status status = updater::Current().status;
        c = 1;
        if (write(twohosts::gDone[1], &c, 1) != 1)
            _exit(2);
        _exit(checked && status == updater::Status::Failed ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(read(twohosts::gReady[0], &c, 1), 1); // the child has read the forged feed
    const std::string genuine = PublishPackage(prismatte::test::BuildXar(prismatte::test::SampleFiles(), Vendor()).bytes);
    MoruAppServices app{};
    app.size = sizeof app;
    app.run_installer = &twohosts::RunInstaller;
    platform::SetAppServices(&app);
    ASSERT_TRUE(FeedChecked());
    updater::StartUpdate();
    WaitForUpdate();
    platform::SetAppServices(nullptr);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the forgery was refused";
    EXPECT_EQ(twohosts::gSeen, genuine);
    EXPECT_EQ(updater::Current().status, updater::Status::InstallerOpened);
    // The refused forgery left nothing; the installed package stays.
    EXPECT_EQ(Entries(platform::DownloadDir()).size(), 1u);
    for (int fd : {twohosts::gReady[0], twohosts::gReady[1], twohosts::gGo[0], twohosts::gGo[1], twohosts::gDone[0],
                   twohosts::gDone[1]})
        close(fd);
}

TEST_F(Updater, TwoQuickClicksStartOneDownload)
{
    prismatte::test::ScriptedApp app;
    PublishPackage(prismatte::test::BuildXar(prismatte::test::SampleFiles(), Vendor()).bytes);
    ASSERT_TRUE(FeedChecked());
    std::thread other(updater::StartUpdate);
    updater::StartUpdate();
    other.join();
    WaitForUpdate();
    EXPECT_EQ(PackageRequests(), 1);
    EXPECT_EQ(app.Installers().size(), 1u);
    EXPECT_EQ(updater::Current().status, updater::Status::InstallerOpened);
}

TEST_F(Updater, EveryFailedVerificationEndsAtTheDownloadPage)
{
    const prismatte::test::Identity stranger = prismatte::test::MakeSigner("Developer ID Installer: Moru");
    const prismatte::test::Xar good = prismatte::test::BuildXar(prismatte::test::SampleFiles(), Vendor());
    std::string brokenSignature = good.bytes;
    brokenSignature[good.signatureOffset + 7] ^= 0x10;
    std::string tampered = good.bytes;
    tampered[tampered.size() - 1] ^= 0x01;
    const std::string otherHash(64, '0');
    struct Row {
        std::string name;
        std::string bytes;
        const std::string* hash; // announced hash when not the package's own
        bool published;
        bool acceptInstaller;
    } rows[] = {
        {"hash mismatch", good.bytes, &otherHash, true, true},
        {"foreign key", prismatte::test::BuildXar(prismatte::test::SampleFiles(), stranger).bytes, nullptr, true, true},
        {"broken signature", brokenSignature, nullptr, true, true},
        {"file inside tampered", tampered, nullptr, true, true},
        {"truncated", good.bytes.substr(0, good.bytes.size() / 2), nullptr, true, true},
        // Well signed, but not the package offered: the feed is not signed,
        // the package's own description is.
        {"old package offered as new", prismatte::test::BuildXar(prismatte::test::SampleFiles("1.0.0"), Vendor()).bytes,
         nullptr, true, true},
        {"another version", prismatte::test::BuildXar(prismatte::test::SampleFiles("1.4.1"), Vendor()).bytes, nullptr, true,
         true},
        {"another product",
         prismatte::test::BuildXar(prismatte::test::SampleFiles("1.4.0", "studio.moru.other"), Vendor()).bytes, nullptr, true,
         true},
        {"no description", prismatte::test::BuildXar({{"Payload", "p"}}, Vendor()).bytes, nullptr, true, true},
        {"download failure", good.bytes, nullptr, false, true},
        {"open refused", good.bytes, nullptr, true, false},
    };
    for (const Row& row : rows) {
        Restart();
        prismatte::test::ScriptedApp app;
        app.acceptInstaller = row.acceptInstaller;
        PublishPackage(row.bytes, "Prismatte-1.4.0.pkg", row.hash);
        if (!row.published)
            std::remove((Net().www + "/pkg/Prismatte-1.4.0.pkg").c_str());
        ASSERT_TRUE(FeedChecked()) << row.name;
        updater::StartUpdate();
        WaitForUpdate();
        const updater::State s = updater::Current();
        EXPECT_EQ(s.status, updater::Status::Failed) << row.name;
        EXPECT_EQ(s.version, "1.4.0") << row.name;
        EXPECT_EQ(s.url, Site("/download#prismatte")) << row.name;
        EXPECT_EQ(app.Installers().size(), row.acceptInstaller ? 0u : 1u) << row.name;
        // A package that fails verification is removed with its folder.
        EXPECT_EQ(Entries(platform::DownloadDir()).size(), row.acceptInstaller ? 0u : 1u) << row.name;
    }
    // From the failed state a new attempt may start, and succeed.
    prismatte::test::ScriptedApp app;
    PublishPackage(good.bytes);
    ASSERT_TRUE(FeedChecked());
    updater::StartUpdate();
    WaitForUpdate();
    EXPECT_EQ(updater::Current().status, updater::Status::InstallerOpened);
}

// What unloading the module or quitting does to an update under way: the
// download stops within about a second (its own idle limit is 30 s), the
// worker ends as failed, and no part of the package is left.
TEST_F(Updater, StoppingTheThreadsEndsADownloadUnderWay)
{
    prismatte::test::ScriptedApp app;
    Feed("{\"mac_version\":\"1.4.0\",\"mac_url\":\"" + Site("/silent/Prismatte-1.4.0.pkg") +
         "\",\"mac_sha256\":\"" + std::string(64, 'a') + "\"}");
    ASSERT_TRUE(FeedChecked());
    updater::StartUpdate();
    for (int i = 0; i < 1000 && Count(Log(), "GET /silent/") == 0; ++i)
        usleep(10000);
    ASSERT_EQ(Count(Log(), "GET /silent/"), 1);
    const auto start = std::chrono::steady_clock::now();
    updater::testing::StopThreads();
    EXPECT_LE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.5);
    EXPECT_TRUE(updater::testing::WaitIdle(0));
    EXPECT_EQ(updater::Current().status, updater::Status::Failed);
    EXPECT_TRUE(app.Installers().empty());
    EXPECT_TRUE(Entries(platform::DownloadDir()).empty());
    // Nothing starts any more.
    updater::testing::Reset();
    WriteFile(settingsPath, "seen=1.3.0\n");
    updater::testing::StopThreads();
    updater::OnHeaderShown();
    EXPECT_TRUE(updater::testing::WaitIdle(0));
    EXPECT_EQ(FeedRequests(), 1);
}

TEST_F(Updater, PackagesThatCannotBeInstalledDirectlyOpenTheDownloadPage)
{
    prismatte::test::ScriptedApp app;
    const std::string hash(64, 'a');
    const std::string page = Site("/download#prismatte");
    for (const std::string& feed :
         {"{\"mac_version\":\"1.4.0\",\"mac_url\":\"" + Site("/pkg/P.PKG") + "\",\"mac_sha256\":\"" + hash + "\"}",
          "{\"mac_version\":\"1.4.0\",\"mac_url\":\"" + Site("/pkg/P.pkg") + "\",\"mac_sha256\":\"" +
              std::string(64, 'A') + "\"}",
          "{\"mac_version\":\"1.4.0\",\"mac_url\":\"https://elsewhere.example/P.pkg\",\"mac_sha256\":\"" + hash +
              "\"}",
          "{\"mac_version\":\"1.4.0\",\"mac_url\":\"" + Site("/pkg/") + "\",\"mac_sha256\":\"" + hash + "\"}",
          std::string("{\"version\":\"1.4.0\"}")}) {
        Feed(feed);
        ASSERT_TRUE(FeedChecked()) << feed;
        updater::StartUpdate();
        EXPECT_EQ(updater::Current().status, updater::Status::UpdateAvailable) << feed;
    }
    // Nothing newer: nothing happens at all.
    Feed("{\"mac_version\":\"1.3.0\"}");
    ASSERT_TRUE(FeedChecked());
    updater::StartUpdate();
    WaitForUpdate();
    EXPECT_EQ(app.OpenedUrls(), std::vector<std::string>(5, page));
    EXPECT_EQ(PackageRequests(), 0);
}

TEST_F(Updater, PackageNamesNeverLeaveTheDownloadDirectory)
{
    prismatte::test::ScriptedApp app;
    const std::string hash(64, 'a');
    for (const std::string& name : {std::string("a:b.pkg"), std::string("..\\..\\evil.pkg"), std::string(".pkg")}) {
        Restart();
        Feed("{\"mac_version\":\"1.4.0\",\"mac_url\":\"" + Site("/pkg/" + name) + "\",\"mac_sha256\":\"" + hash +
             "\"}");
        ASSERT_TRUE(FeedChecked());
        updater::StartUpdate();
        WaitForUpdate();
        EXPECT_EQ(updater::Current().status, updater::Status::Failed) << name;
    }
    // ".pkg" is a plain name inside the directory: fetched (and refused by
    // its hash); the others are never requested.
    EXPECT_EQ(PackageRequests(), 1);
    EXPECT_TRUE(Entries(platform::DownloadDir()).empty());
    EXPECT_TRUE(app.Installers().empty());
}

TEST_F(Updater, InteractiveCheckAnswersWithOneMessage)
{
    const std::string title = "MORU Prismatte";
    struct Row {
        std::string feed; // "" = the feed is missing
        bool pressOk;
        std::string text;
        bool cancel;
        std::vector<std::string> opened;
    } rows[] = {
        {"", true,
         "Couldn't reach " + server->Host() + " to check for updates. Check your connection and try again.", false,
         {}},
        {"{\"version\":\"1.4.0\"}", true, "Prismatte 1.4.0 is available (you have 1.3.0).\n\nUpdate now?", true,
         {Site("/download#prismatte")}},
        {"{\"version\":\"1.4.0\"}", false, "Prismatte 1.4.0 is available (you have 1.3.0).\n\nUpdate now?", true, {}},
        {"{\"mac_version\":\"1.3.0\"}", true, "You have the latest version, 1.3.0.", false, {}},
        {"{\"mac_version\":\"1.2.0\"}", true, "You have the latest version, 1.3.0.", false, {}},
    };
    for (const Row& row : rows) {
        Restart();
        // The interactive check ignores "auto".
        WriteFile(settingsPath, "auto=0\nseen=1.3.0\n");
        if (row.feed.empty())
            std::remove((Net().www + "/updates/prismatte.json").c_str());
        else
            Feed(row.feed);
        prismatte::test::ScriptedApp app;
        app.pressOk = row.pressOk;
        updater::OnHeaderShown();
        updater::CheckNowInteractive();
        const std::vector<prismatte::test::MessageCall> m = app.Messages();
        ASSERT_EQ(m.size(), 1u) << row.feed;
        EXPECT_EQ(m[0].title, title);
        EXPECT_EQ(m[0].text, row.text);
        EXPECT_EQ(m[0].cancel, row.cancel) << row.text;
        EXPECT_EQ(app.OpenedUrls(), row.opened) << row.feed;
    }
}

// The background check, an interactive check that starts the update and the
// update worker, all at once; ThreadSanitizer watches this one.
TEST_F(Updater, ChecksAndUpdateRunTogether)
{
    prismatte::test::ScriptedApp app;
    PublishPackage(prismatte::test::BuildXar(prismatte::test::SampleFiles(), Vendor()).bytes);
    WriteFile(settingsPath, "seen=1.3.0\n");
    ASSERT_TRUE(FeedChecked());
    now += 2 * 86400;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            (void)updater::Current();
            (void)updater::AutoCheck();
        }
    });
    updater::OnHeaderShown(); // starts the background check
    std::thread interactive(updater::CheckNowInteractive);
    updater::StartUpdate();
    interactive.join();
    WaitForUpdate();
    done = true;
    reader.join();
    EXPECT_EQ(updater::Current().status, updater::Status::InstallerOpened);
    EXPECT_EQ(PackageRequests(), 1);
    EXPECT_EQ(app.Installers().size(), 1u);
    EXPECT_EQ(FeedRequests(), 3);
    EXPECT_NE(Settings().find("last_check=" + std::to_string(kNow + 2 * 86400) + "\n"), std::string::npos);
}

TEST_F(Updater, OfflineApplicationKeepsItOffTheNetworkAndTheFile)
{
    MoruAppServices offline{};
    offline.size = sizeof offline;
    offline.offline = 1;
    platform::SetAppServices(&offline);
    Feed("{\"mac_version\":\"1.4.0\"}");
    updater::OnHeaderShown();
    updater::SetAutoCheck(true);
    ASSERT_TRUE(updater::testing::WaitIdle(30));
    EXPECT_FALSE(updater::Fetch());
    std::string body;
    EXPECT_FALSE(platform::HttpGet(Site("/updates/prismatte.json"), body));
    EXPECT_FALSE(platform::Download(Site("/updates/prismatte.json"), platform::DownloadDir() + "/x", 100));
    platform::SetAppServices(nullptr);
    EXPECT_EQ(Connections(), 0);
    EXPECT_NE(access(settingsPath.c_str(), F_OK), 0);
}

// An offline application may have the header show a step of an update that
// cannot run offline; anyone else gets the real state, and nothing acts on it.
TEST_F(Updater, OfflinePreviewIsShownOnlyOfflineAndStartsNothing)
{
    PublishPackage(prismatte::test::BuildXar(prismatte::test::SampleFiles(), Vendor()).bytes);
    ASSERT_TRUE(FeedChecked());
    ASSERT_EQ(updater::Current().status, updater::Status::UpdateAvailable);
    const std::string saved = Settings();
    const int connections = Connections();

    const unsigned long full = sizeof(MoruAppServices);
    const unsigned long before = offsetof(MoruAppServices, preview_status);
    struct Row {
        const char* name;
        unsigned long size;
        int offline, status;
        std::string version;
        int shown;
        const char* shownVersion;
    } rows[] = {
        {"downloading", full, 1, 3, "2.0.0", 3, "2.0.0"},
        {"restart, version as parsed", full, 1, 4, " 2.00.1-beta", 4, "2.0.1"},
        {"not offline", full, 0, 3, "2.0.0", 1, "1.4.0"},
        {"a step an offline run reaches itself", full, 1, 5, "2.0.0", 1, "1.4.0"},
        {"no version", full, 1, 3, "2.0", 1, "1.4.0"},
        {"unterminated version", full, 1, 3, std::string(32, '1'), 1, "1.4.0"},
        {"application built before the preview", before, 1, 3, "2.0.0", 1, "1.4.0"},
    };
    for (const Row& row : rows) {
        MoruAppServices app{};
        app.size = row.size;
        app.offline = row.offline;
        app.preview_status = row.status;
        std::memcpy(app.preview_version, row.version.data(), std::min(row.version.size(), sizeof app.preview_version));
        platform::SetAppServices(&app);
        const updater::State s = updater::Current();
        EXPECT_EQ(static_cast<int>(s.status), row.shown) << row.name;
        EXPECT_EQ(s.version, row.shownVersion) << row.name;
    }

    // While it shows "Downloading", starting the update does nothing.
    MoruAppServices app{};
    app.size = sizeof app;
    app.offline = 1;
    app.preview_status = 3;
    std::strcpy(app.preview_version, "2.0.0");
    platform::SetAppServices(&app);
    updater::StartUpdate();
    updater::CheckNowInteractive();
    WaitForUpdate();
    platform::SetAppServices(nullptr);
    EXPECT_EQ(updater::Current().status, updater::Status::UpdateAvailable) << "no update was started underneath";
    EXPECT_EQ(Connections(), connections);
    EXPECT_EQ(Settings(), saved);
}

TEST(AppServices, WithoutAnApplicationTheUiRefusesAndUrlsGoToTheDesktopOpener)
{
    EXPECT_EQ(platform::ShowMenu({{"A", true}, {"B", false}}), -1);
    EXPECT_FALSE(platform::Message("t", "x", true));
    EXPECT_FALSE(platform::RunInstaller("/tmp/x.pkg"));
    // A stand-in xdg-open that records its arguments, one per line.
    const std::string bin = prismatte::test::MakeTempDir("prismatte-bin");
    const std::string record = bin + "/args";
    WriteFile(bin + "/xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + record + ".tmp\nmv " +
                                     record + ".tmp " + record + "\n");
    chmod((bin + "/xdg-open").c_str(), 0700);
    const char* oldPath = std::getenv("PATH");
    const std::string saved = oldPath ? oldPath : "";
    setenv("PATH", (bin + ":" + saved).c_str(), 1);
    const std::string url = "https://moru.invalid/a b?x=1;touch " + bin + "/pwned&y=$(id)";
    platform::OpenUrl(url);
    setenv("PATH", saved.c_str(), 1);
    for (int i = 0; i < 500 && access(record.c_str(), F_OK) != 0; ++i)
        usleep(10000);
    EXPECT_EQ(Slurp(record), url + "\n");
    EXPECT_NE(access((bin + "/pwned").c_str(), F_OK), 0);
}

TEST(AppServices, TheApplicationAnswersMenusAndMessages)
{
    prismatte::test::ScriptedApp app;
    app.menuChoice = 3;
    EXPECT_EQ(platform::ShowMenu({{"A", true}, {"B", false}, {"", false}, {"C", false}}), 3);
    EXPECT_EQ(app.MenuTitles(), (std::vector<std::string>{"A", "B", "", "C"}));
    EXPECT_EQ(app.MenuChecks(), (std::vector<int>{1, 0, 0, 0}));
    app.menuChoice = 4; // out of range counts as dismissed
    EXPECT_EQ(platform::ShowMenu({{"A", false}}), -1);
    app.pressOk = false;
    EXPECT_FALSE(platform::Message("T", "X", true));
    app.pressOk = true;
    EXPECT_TRUE(platform::Message("T", "X", false));
    ASSERT_EQ(app.Messages().size(), 2u);
    EXPECT_TRUE(app.Messages()[0].cancel);
    EXPECT_FALSE(app.Messages()[1].cancel);
    platform::OpenUrl("https://moru.invalid/prismatte");
    EXPECT_EQ(app.OpenedUrls(), std::vector<std::string>{"https://moru.invalid/prismatte"});
}

} // namespace
