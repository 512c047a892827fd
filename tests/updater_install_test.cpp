// The updater end to end, the update itself: verified packages downloaded
// from a real HTTPS server on 127.0.0.1 and handed to the installer, and
// what stopping, failing and offline applications do to it.
#include "updater_fixture.h"

namespace updater_tests {

// StartUpdate switches the state to Downloading before it returns. Once the worker is idle, the
// state is InstallerOpened and the verified file has been handed to the application's installer.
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
    // The first 7 characters of the folder name are "update-".
    EXPECT_EQ(folders[0].compare(0, 7, "update-"), 0) << folders[0];
    const std::string path = platform::DownloadDir() + "/" + folders[0] + "/Prismatte-1.4.0.pkg";
    EXPECT_EQ(app.Installers(), std::vector<std::string>{path});
    // The file handed over has the announced hash, byte for byte the published package.
    EXPECT_EQ(platform::Sha256File(path), hash);
    struct stat st{};
    ASSERT_EQ(stat((platform::DownloadDir() + "/" + folders[0]).c_str(), &st), 0);
    // Only the owner's permission bits are set.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A launched installer is not started twice.
    updater::StartUpdate();
    WaitForUpdate();
    // One package request in all shows that the second StartUpdate downloaded nothing.
    EXPECT_EQ(PackageRequests(), 1);
    EXPECT_TRUE(app.OpenedUrls().empty());
}

// Two processes updating at once, one to a genuine package and one to a
// forgery of the same name: each verifies and installs only its own file.
namespace twohosts {
// Index 0 of each pipe is its read end and index 1 its write end. gReady tells the parent the
// child has read the forged feed. gGo tells the child to start, sent from inside the parent's
// installer callback. gDone tells the parent the child's update has ended.
int gReady[2], gGo[2], gDone[2];
// The hash of the file this process's installer was given.
std::string gSeen;
// Used as run_installer in the parent instead of ScriptedApp. Returns 0 if either pipe step fails;
// otherwise it hashes the file it was given and returns 1.
int RunInstaller(void*, const char* path)
{
    // While this process's installer opens, the other process runs its
    // whole update.
    char c = 1;
    // Blocks until the child writes gDone, so the child's whole download and refusal happen while
    // this process's package sits in its folder.
    if (write(gGo[1], &c, 1) != 1 || read(gDone[0], &c, 1) != 1)
        return 0;
    gSeen = platform::Sha256File(path);
    return 1;
}
} // namespace twohosts

TEST_F(Updater, TwoProcessesUpdatingAtOnceEachInstallTheirOwnPackage)
{
    // Same subject as Vendor() but another identity, so only the signature tells the two packages
    // apart.
    const prismatte::test::Identity stranger = prismatte::test::MakeSigner("Developer ID Installer: Moru");
    mkdir((Net().www + "/pkg/forged").c_str(), 0700);
    const std::string forged = prismatte::test::BuildXar(prismatte::test::SampleFiles(), stranger).bytes;
    WriteFile(Net().www + "/pkg/forged/Prismatte-1.4.0.pkg", forged);
    // The feed announces the forgery with its own correct hash: the hash check passes and the
    // signature decides.
    Feed("{\"mac_version\":\"1.4.0\",\"mac_url\":\"" + Site("/pkg/forged/Prismatte-1.4.0.pkg") +
         "\",\"mac_sha256\":\"" + platform::Sha256File(Net().www + "/pkg/forged/Prismatte-1.4.0.pkg") + "\"}");
    ASSERT_EQ(pipe(twohosts::gReady), 0);
    ASSERT_EQ(pipe(twohosts::gGo), 0);
    ASSERT_EQ(pipe(twohosts::gDone), 0);
    // Flushed before fork so neither process writes the other's buffered output a second time.
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The other process: checks now, updates when told.
        updater::testing::Reset();
        const bool checked = FeedChecked();
        char c = 0;
        // Ready is sent only after the child has read the forged feed; then it waits for go.
        if (write(twohosts::gReady[1], &c, 1) != 1 || read(twohosts::gGo[0], &c, 1) != 1)
            _exit(2);
        updater::StartUpdate();
        updater::testing::WaitIdle(60);
        updater::testing::StopThreads(); // joined before _exit
        const updater::Status status = updater::Current().status;
        c = 1;
        if (write(twohosts::gDone[1], &c, 1) != 1)
            _exit(2);
        // Exits 0 only if the feed was read and the forged update ended Failed; _exit skips the
        // test framework's teardown in the child.
        _exit(checked && status == updater::Status::Failed ? 0 : 1);
    }
    char c = 0;
    // From here the feed is rewritten with the genuine package; the child already holds the forged
    // announcement under the same file name.
    ASSERT_EQ(read(twohosts::gReady[0], &c, 1), 1); // the child has read the forged feed
    const std::string genuine = PublishPackage(prismatte::test::BuildXar(prismatte::test::SampleFiles(), Vendor()).bytes);
    MoruAppServices app{};
    app.size = sizeof app;
    app.run_installer = &twohosts::RunInstaller;
    platform::SetAppServices(&app);
    ASSERT_TRUE(FeedChecked());
    updater::StartUpdate();
    WaitForUpdate();
    // Cleared before app, a local, goes out of scope.
    platform::SetAppServices(nullptr);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the forgery was refused";
    // The parent's installer saw the genuine package's hash, not the forgery that shared its name.
    EXPECT_EQ(twohosts::gSeen, genuine);
    EXPECT_EQ(updater::Current().status, updater::Status::InstallerOpened);
    // The refused forgery left nothing; the installed package stays.
    EXPECT_EQ(Entries(platform::DownloadDir()).size(), 1u);
    // All six pipe ends are closed, by the parent only.
    for (int fd : {twohosts::gReady[0], twohosts::gReady[1], twohosts::gGo[0], twohosts::gGo[1], twohosts::gDone[0],
                   twohosts::gDone[1]})
        close(fd);
}

// StartUpdate races itself from two threads; one download and one installer call follow.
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

// Each row is a separate attempt after Restart. Every row ends Failed with the download page as
// its url. Only the open-refused row, whose package verified, reaches the installer and leaves its
// folder.
TEST_F(Updater, EveryFailedVerificationEndsAtTheDownloadPage)
{
    const prismatte::test::Identity stranger = prismatte::test::MakeSigner("Developer ID Installer: Moru");
    const prismatte::test::Xar good = prismatte::test::BuildXar(prismatte::test::SampleFiles(), Vendor());
    std::string brokenSignature = good.bytes;
    // Flips one bit of the eighth byte of the signature.
    brokenSignature[good.signatureOffset + 7] ^= 0x10;
    std::string tampered = good.bytes;
    // Flips the last byte, leaving the signature as built, so the signed content no longer matches
    // it.
    tampered[tampered.size() - 1] ^= 0x01;
    // Sixty-four '0' characters: a well-formed SHA-256 hex string that is not the package's.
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
        // Restart waits for the previous row's worker and resets the state. DownloadDir is not
        // emptied, so the open-refused row, which leaves a folder, comes last.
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
        // The open-refused row passed verification, so its installer was called once.
        EXPECT_EQ(app.Installers().size(), row.acceptInstaller ? 0u : 1u) << row.name;
        // A package that fails verification is removed with its folder.
        EXPECT_EQ(Entries(platform::DownloadDir()).size(), row.acceptInstaller ? 0u : 1u) << row.name;
    }
    // From the failed state a new attempt may start, and succeed.
    prismatte::test::ScriptedApp app;
    // No Restart here: the new attempt starts from the Failed state left by the last row.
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
    // The hash is never checked, because the download is stopped before it ends.
    Feed("{\"mac_version\":\"1.4.0\",\"mac_url\":\"" + Site("/silent/Prismatte-1.4.0.pkg") +
         "\",\"mac_sha256\":\"" + std::string(64, 'a') + "\"}");
    ASSERT_TRUE(FeedChecked());
    updater::StartUpdate();
    // Polls for up to 1000 × 10 ms until the request is logged, so StopThreads meets a download
    // under way.
    for (int i = 0; i < 1000 && Count(Log(), "GET /silent/") == 0; ++i)
        usleep(10000);
    ASSERT_EQ(Count(Log(), "GET /silent/"), 1);
    const auto start = std::chrono::steady_clock::now();
    updater::testing::StopThreads();
    // 2.5 s allows for the worker's stop against the 30 s idle limit.
    EXPECT_LE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.5);
    // A zero wait: the worker must already be idle when StopThreads returns.
    EXPECT_TRUE(updater::testing::WaitIdle(0));
    EXPECT_EQ(updater::Current().status, updater::Status::Failed);
    EXPECT_TRUE(app.Installers().empty());
    EXPECT_TRUE(Entries(platform::DownloadDir()).empty());
    // Nothing starts any more.
    updater::testing::Reset();
    // With seen=1.3.0 stored and the threads stopped, OnHeaderShown starts no check; the one feed
    // request is FeedChecked's.
    WriteFile(settingsPath, "seen=1.3.0\n");
    updater::testing::StopThreads();
    updater::OnHeaderShown();
    EXPECT_TRUE(updater::testing::WaitIdle(0));
    EXPECT_EQ(FeedRequests(), 1);
}

// Feeds with no package that can be installed directly: an uppercase extension, an uppercase hash,
// a URL on another host, a URL with no file name, and a feed with only "version". StartUpdate
// leaves the state UpdateAvailable and opens the download page.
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
    // One opened page per feed above; the 1.3.0 feed opens none.
    EXPECT_EQ(app.OpenedUrls(), std::vector<std::string>(5, page));
    // None of the five feeds led to a download.
    EXPECT_EQ(PackageRequests(), 0);
}

TEST_F(Updater, PackageNamesNeverLeaveTheDownloadDirectory)
{
    prismatte::test::ScriptedApp app;
    const std::string hash(64, 'a');
    // A name with a colon, one that climbs up with backslashes, and a bare ".pkg".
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
    // The refused ".pkg" left no folder behind.
    EXPECT_TRUE(Entries(platform::DownloadDir()).empty());
    EXPECT_TRUE(app.Installers().empty());
}

// One message per check. A missing feed gives the connection message, with no cancel. A newer
// "version" asks, with cancel, and opens the download page only on OK. An equal or older
// mac_version reports the installed 1.3.0.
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
        // Exactly one message, whatever the outcome.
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
    // Two days after the first check, the background check started by OnHeaderShown is due; the
    // last_check it writes carries this time.
    now += 2 * 86400;
    std::atomic<bool> done{false};
    // Reads the shared state without pause while the checks and the worker write it.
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
    // Three feed reads: FeedChecked, the background check and the interactive check.
    EXPECT_EQ(FeedRequests(), 3);
    EXPECT_NE(Settings().find("last_check=" + std::to_string(kNow + 2 * 86400) + "\n"), std::string::npos);
}

// With offline set, no connection is made and no settings file is written, even by
// SetAutoCheck(true). Fetch, HttpGet and Download all return false.
TEST_F(Updater, OfflineApplicationKeepsItOffTheNetworkAndTheFile)
{
    MoruAppServices offline{};
    offline.size = sizeof offline;
    offline.offline = 1;
    platform::SetAppServices(&offline);
    Feed("{\"mac_version\":\"1.4.0\"}");
    updater::OnHeaderShown();
    updater::SetAutoCheck(true);
    // Lets any work OnHeaderShown might start end before the direct calls.
    ASSERT_TRUE(updater::testing::WaitIdle(30));
    EXPECT_FALSE(updater::Fetch());
    std::string body;
    EXPECT_FALSE(platform::HttpGet(Site("/updates/prismatte.json"), body));
    EXPECT_FALSE(platform::Download(Site("/updates/prismatte.json"), platform::DownloadDir() + "/x", 100));
    platform::SetAppServices(nullptr);
    EXPECT_EQ(Connections(), 0);
    // The settings file still does not exist.
    EXPECT_NE(access(settingsPath.c_str(), F_OK), 0);
}

// An offline application may have the header show a step of an update that
// cannot run offline; anyone else gets the real state, and nothing acts on it.
TEST_F(Updater, OfflinePreviewIsShownOnlyOfflineAndStartsNothing)
{
    PublishPackage(prismatte::test::BuildXar(prismatte::test::SampleFiles(), Vendor()).bytes);
    ASSERT_TRUE(FeedChecked());
    // The real state, UpdateAvailable, is status 1 in the rows below.
    ASSERT_EQ(updater::Current().status, updater::Status::UpdateAvailable);
    const std::string saved = Settings();
    const int connections = Connections();

    const unsigned long full = sizeof(MoruAppServices);
    // A size that ends where preview_status begins, as for an application struct without the
    // preview fields.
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
        // Copies at most the array's size and adds no terminator; app{} zeroed the rest.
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
    // Status 3 with a valid version is the "downloading" row's preview, which an offline
    // application is shown.
    std::strcpy(app.preview_version, "2.0.0");
    platform::SetAppServices(&app);
    updater::StartUpdate();
    updater::CheckNowInteractive();
    WaitForUpdate();
    platform::SetAppServices(nullptr);
    // Underneath the preview nothing ran: the real state, the connection count and the settings
    // file are unchanged.
    EXPECT_EQ(updater::Current().status, updater::Status::UpdateAvailable) << "no update was started underneath";
    EXPECT_EQ(Connections(), connections);
    EXPECT_EQ(Settings(), saved);
}

// With no application services set, ShowMenu returns -1 and Message and RunInstaller return false.
// OpenUrl runs the xdg-open it finds on PATH.
TEST(AppServices, WithoutAnApplicationTheUiRefusesAndUrlsGoToTheDesktopOpener)
{
    EXPECT_EQ(platform::ShowMenu({{"A", true}, {"B", false}}), -1);
    EXPECT_FALSE(platform::Message("t", "x", true));
    EXPECT_FALSE(platform::RunInstaller("/tmp/x.pkg"));
    // A stand-in xdg-open that records its arguments, one per line.
    const std::string bin = prismatte::test::MakeTempDir("prismatte-bin");
    const std::string record = bin + "/args";
    // The script writes to a .tmp file and renames it, so record appears only when complete and
    // the poll below never reads half a file.
    WriteFile(bin + "/xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + record + ".tmp\nmv " +
                                     record + ".tmp " + record + "\n");
    chmod((bin + "/xdg-open").c_str(), 0700);
    const char* oldPath = std::getenv("PATH");
    const std::string saved = oldPath ? oldPath : "";
    // Prepended so this xdg-open is found first; PATH is restored right after OpenUrl.
    setenv("PATH", (bin + ":" + saved).c_str(), 1);
    // A space, ';', '&' and '$(...)' would split the URL or run commands if it passed through a
    // shell.
    const std::string url = "https://moru.invalid/a b?x=1;touch " + bin + "/pwned&y=$(id)";
    platform::OpenUrl(url);
    setenv("PATH", saved.c_str(), 1);
    // Polls for up to 500 × 10 ms, since the opener may finish after OpenUrl returns.
    for (int i = 0; i < 500 && access(record.c_str(), F_OK) != 0; ++i)
        usleep(10000);
    // Exactly one argument arrived, the URL unchanged, and the file named after ';' was never
    // created.
    EXPECT_EQ(Slurp(record), url + "\n");
    EXPECT_NE(access((bin + "/pwned").c_str(), F_OK), 0);
}

TEST(AppServices, TheApplicationAnswersMenusAndMessages)
{
    prismatte::test::ScriptedApp app;
    // ShowMenu returns this zero-based index: 3 is "C", the fourth item.
    app.menuChoice = 3;
    EXPECT_EQ(platform::ShowMenu({{"A", true}, {"B", false}, {"", false}, {"C", false}}), 3);
    EXPECT_EQ(app.MenuTitles(), (std::vector<std::string>{"A", "B", "", "C"}));
    // Each item's checked flag reaches the application as 1 or 0, and the empty title is passed
    // like any other.
    EXPECT_EQ(app.MenuChecks(), (std::vector<int>{1, 0, 0, 0}));
    app.menuChoice = 4; // out of range counts as dismissed
    EXPECT_EQ(platform::ShowMenu({{"A", false}}), -1);
    app.pressOk = false;
    EXPECT_FALSE(platform::Message("T", "X", true));
    app.pressOk = true;
    EXPECT_TRUE(platform::Message("T", "X", false));
    // Both calls are recorded, each with the cancel flag it was given.
    ASSERT_EQ(app.Messages().size(), 2u);
    EXPECT_TRUE(app.Messages()[0].cancel);
    EXPECT_FALSE(app.Messages()[1].cancel);
    platform::OpenUrl("https://moru.invalid/prismatte");
    EXPECT_EQ(app.OpenedUrls(), std::vector<std::string>{"https://moru.invalid/prismatte"});
}

} // namespace updater_tests
