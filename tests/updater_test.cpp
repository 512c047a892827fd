// The updater end to end, its settings and checks: the settings file, the
// automatic and interactive checks and what the feed says, against a real
// HTTPS server on 127.0.0.1.
#include "updater_fixture.h"

namespace updater_tests {

// With no settings file, the first header draw writes seen=1.3.0 and starts one feed request. The
// second draw before WaitIdle and the third after it add no requests. Keys are saved in sorted
// order, and latest_sha256 stays empty because the feed gave no hash.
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

// Each row starts with last_check at now, so no feed is fetched. The table fixes which seen
// strings count as older than 1.3.0: " 1.2.9x" and "0.9.12" do, while "1.3", "v1.2.0", "-1.0.0"
// and "1.2147483648.0" give no notice.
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
        // Showing the notice leaves seen as written; updated_from records the old value next to
        // it.
        EXPECT_NE(Settings().find("seen=" + row.seen + "\n"), std::string::npos) << row.seen;
        if (row.status == 2) {
            EXPECT_EQ(s.version, "1.3.0");
            EXPECT_EQ(s.url, Site("/changelog#prismatte"));
            EXPECT_NE(Settings().find("updated_from=" + row.seen + "\n"), std::string::npos);
        }
    }
    // FeedRequests is not reset by Restart, so zero here covers every row.
    EXPECT_EQ(FeedRequests(), 0);
}

// Versions are compared number by number, never as text ("1.10.0" is newer
// than "1.3.0").
TEST_F(Updater, LatestVersionDecidesTheOffer)
{
    // Status 1 rows are strictly newer than 1.3.0. Leading zeros are read as numbers, so "1.03.1"
    // is offered and "1.03.0", equal to 1.3.0, is not.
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

// The notice returns after a restart because seen still holds 1.2.5. Only dismissing it ends the
// notice.
TEST_F(Updater, UpdatedNoticeReturnsUntilDismissed)
{
    WriteFile(settingsPath, "last_check=" + std::to_string(kNow) + "\nseen=1.2.5\n");
    updater::OnHeaderShown();
    EXPECT_EQ(updater::Current().status, updater::Status::JustUpdated);
    Restart();
    updater::OnHeaderShown();
    EXPECT_EQ(updater::Current().status, updater::Status::JustUpdated);
    // Dismissing writes seen=1.3.0 and drops updated_from, which leaves the two keys checked
    // below.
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
    // auto=0 sorts first, and the untouched latest and seen show the file was read before it was
    // written.
    WriteFile(settingsPath, "last_check=" + std::to_string(kNow) + "\nlatest=1.4.0\nseen=1.3.0\n");
    updater::SetAutoCheck(false);
    EXPECT_EQ(Settings(), "auto=0\nlast_check=" + std::to_string(kNow) + "\nlatest=1.4.0\nseen=1.3.0\n");
}

// While auto=0, the stored latest is hidden rather than dropped. Switching on shows 1.4.0 and its
// stored URL at once, not the 1.5.0 the feed now offers.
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
    // A check is due once 86400 seconds have passed. A last_check up to a day ahead, such as
    // kNow+5, waits. One more than a day ahead, a negative one, an empty one or an unparsable one
    // starts a check.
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
    // expected grows by one for each row that checks, because the request count runs across
    // restarts.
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
        // Without a settings file each row is a first run, so the file afterwards shows exactly
        // what a failed check writes.
        std::remove(settingsPath.c_str());
        // An empty entry deletes the feed file from the server's web root, so the request itself
        // fails.
        if (*feed)
            Feed(feed);
        else
            std::remove((Net().www + "/updates/prismatte.json").c_str());
        updater::OnHeaderShown();
        ASSERT_TRUE(updater::testing::WaitIdle(30));
        // No last_check is stored, so a later start checks again instead of waiting a day.
        EXPECT_EQ(Settings(), "seen=1.3.0\n") << feed;
        EXPECT_EQ(updater::Current().status, updater::Status::None);
    }
}

// A line without '=' is dropped, and the value is everything after the first '='. The later
// duplicate wins (key=2), a trailing CR stays in the value and an empty key is kept. Output is
// sorted byte-wise with a final newline.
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
    // A regular file at the XDG_CONFIG_HOME path leaves no place for a settings directory, so
    // nothing can be saved.
    WriteFile(blocked, "a file where the directory should be");
    setenv("XDG_CONFIG_HOME", blocked.c_str(), 1);
    Feed("{\"mac_version\":\"1.4.0\"}");
    updater::OnHeaderShown();
    ASSERT_TRUE(updater::testing::WaitIdle(30));
    updater::SetAutoCheck(false);
    EXPECT_FALSE(updater::AutoCheck());
    updater::SetAutoCheck(true);
    EXPECT_EQ(updater::Current().status, updater::Status::UpdateAvailable);
    // With the usual config home back, the checks below find no settings file and the blocking
    // file unchanged.
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    EXPECT_EQ(FeedRequests(), 1);
    EXPECT_EQ(Slurp(blocked), "a file where the directory should be");
    EXPECT_NE(access(settingsPath.c_str(), F_OK), 0);
}

// A save that cannot complete (here: the file size limit, as a full disk
// would) leaves the previous settings whole and no temporary file behind.
TEST_F(Updater, FailedSaveKeepsThePreviousFile)
{
    // The 3000-byte notes value makes any rewrite exceed the 1000-byte limit set below.
    const std::string before = "auto=1\nlast_check=" + std::to_string(kNow) + "\nnotes=" + std::string(3000, 'n') +
                               "\nseen=1.3.0\n";
    WriteFile(settingsPath, before);
    updater::OnHeaderShown();
    ASSERT_EQ(Settings(), before);
    // With SIGXFSZ ignored, going over the limit gives a write error instead of a signal that
    // would end the test process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    updater::SetAutoCheck(false);
    setrlimit(RLIMIT_FSIZE, &old);
    // The new value holds in memory although the save failed.
    EXPECT_FALSE(updater::AutoCheck());
    EXPECT_EQ(Settings(), before);
    // Only the lock and the settings file remain, so the failed save left no temporary file.
    EXPECT_EQ(SortedEntries(platform::SettingsDir()), (std::vector<std::string>{"settings.lock", "settings.txt"}));
}

// Another host changed the file since this one read it: saving applies only
// what this host changed, and the store takes what the other one saved.
TEST_F(Updater, TwoHostsKeepEachOthersSettings)
{
    WriteFile(settingsPath, "last_check=" + std::to_string(kNow) + "\nseen=1.2.5\n");
    updater::OnHeaderShown();
    ASSERT_EQ(updater::Current().status, updater::Status::JustUpdated);
    // Flushing stdio before fork keeps buffered output from being written by both processes.
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The other host, a process of its own, switches automatic checks off.
        updater::testing::Reset();
        updater::SetAutoCheck(false);
        // _exit skips atexit handlers and test teardown in the child; the exit code reports
        // whether auto stayed off.
        _exit(updater::AutoCheck() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // This host's store still says "on" until it next saves.
    updater::DismissUpdatedNotice();
    // The file now holds the child's auto=0 together with this host's seen=1.3.0.
    EXPECT_EQ(Settings(), "auto=0\nlast_check=" + std::to_string(kNow) + "\nseen=1.3.0\n");
    EXPECT_FALSE(updater::AutoCheck());
    EXPECT_EQ(updater::Current().status, updater::Status::None);
    EXPECT_EQ(SortedEntries(platform::SettingsDir()), (std::vector<std::string>{"settings.lock", "settings.txt"}));
}

TEST_F(Updater, FeedMembersAndWhatIsStored)
{
    // The package URL is stored only when it is https on this server's host with a path; otherwise
    // the download page is stored. mac_url and mac_sha256 count only with mac_version, and version
    // is used when mac_version is missing or empty. The first textual "mac_version" is taken even
    // as a value, giving 2.0.0. A raw control character, a hash other than 64 hex digits, or a
    // malformed or out-of-range version rejects the whole feed.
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
        // A rejected feed leaves the file untouched and auto still on.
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

// JsonString returns the raw characters between the quotes without decoding escapes, and the first
// '"' ends the value even after a backslash. A non-string, unterminated or absent value gives an
// empty string. A key matches only as a whole quoted name, so "ab" is skipped when looking for
// "a".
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

} // namespace updater_tests
