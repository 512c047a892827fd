// The updater's test fixture: a real HTTPS server on 127.0.0.1 for the
// suite, the embedding application's answers scripted and the clock injected.
#pragma once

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

namespace updater_tests {

using prismatte::test::Entries;
using prismatte::test::Net;
using prismatte::test::Slurp;
using prismatte::test::WriteFile;

// The start of the injected clock: SetUp points the updater's clock at the fixture's atomic now,
// which starts here, and a test moves it on by whole days (2 * 86400).
inline constexpr long long kNow = 1800000000;

// Counts occurrences that don't overlap: after each hit the search resumes past its end, so "aaaa"
// holds "aa" twice, not three times.
inline int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

// Sorted so a listing compares equal with an expected vector whatever order Entries returns.
inline std::vector<std::string> SortedEntries(const std::string& dir)
{
    std::vector<std::string> names = Entries(dir);
    std::sort(names.begin(), names.end());
    return names;
}

inline const prismatte::test::Identity& Vendor()
{
    // Made once, on first use. SetUp pins this identity and the tests sign their genuine packages
    // with it. A second MakeSigner under the same subject is another identity, and its packages
    // are expected to be refused.
    static const prismatte::test::Identity id = prismatte::test::MakeSigner("Developer ID Installer: Moru");
    return id;
}

class Updater : public ::testing::Test {
protected:
    // One server for the suite: starting it costs more than most tests.
    static void SetUpTestSuite()
    {
        // One server for the whole suite, serving Net().www, which the tests rewrite under
        // /updates and /pkg.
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
        // The server's log grows across the suite; Log() and the counters below read only what
        // follows this offset.
        logStart = server->Log().size();
        updater::testing::SetSiteHost(server->Host());
        updater::testing::SetClock([this] { return now.load(); });
        // Only packages signed by Vendor() pass the signature check.
        platform::testing::SetSigningPins({Vendor().Pin()});
        settingsPath = platform::SettingsDir() + "/settings.txt";
        // Each test starts with no settings file, so no stored "seen", "auto" or "last_check".
        std::remove(settingsPath.c_str());
        mkdir((Net().www + "/updates").c_str(), 0700);
        mkdir((Net().www + "/pkg").c_str(), 0700);
        // A test that never calls Feed finds no feed on the server.
        std::remove((Net().www + "/updates/prismatte.json").c_str());
        // Tests count the entries of DownloadDir, so earlier attempts' folders are cleared first.
        for (const std::string& f : Entries(platform::DownloadDir()))
            std::filesystem::remove_all(platform::DownloadDir() + "/" + f);
        // Reset after the files are cleared, so the state it starts from is empty.
        updater::testing::Reset();
    }
    void TearDown() override
    {
        EXPECT_TRUE(updater::testing::WaitIdle(60));
        updater::testing::Reset();
        // The clock lambda captures this; it is cleared before the fixture holding now is
        // destroyed.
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
    // The server logs one "connection" line per connection.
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
        // With announcedHash the feed announces that value instead of the file's own hash; either
        // way the announced hash is returned.
        const std::string hash = announcedHash ? *announcedHash : platform::Sha256File(Net().www + "/pkg/" + name);
        Feed("{\"mac_version\":\"1.4.0\",\"mac_url\":\"" + Site("/pkg/" + name) + "\",\"mac_sha256\":\"" + hash +
             "\"}");
        return hash;
    }
    bool FeedChecked()
    {
        // Returns whether the feed was read; tests assert it so that StartUpdate works from a
        // known feed.
        return updater::Fetch();
    }
    void WaitForUpdate()
    {
        ASSERT_TRUE(updater::testing::WaitIdle(60));
    }

    // An inline static, so every test file including this header shares one definition.
    inline static prismatte::test::HttpsServer* sServer;
    prismatte::test::HttpsServer* server = nullptr;
    std::size_t logStart = 0;
    // Atomic because updater threads call the clock while the test thread may move it on.
    std::atomic<long long> now{kNow};
    std::string settingsPath;
};

} // namespace updater_tests
