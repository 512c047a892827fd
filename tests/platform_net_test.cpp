// HttpGet and Download against a real HTTPS server on 127.0.0.1.
#include <chrono>
#include <dirent.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/services.h"
#include "platform/settings.h"
#include "support/https_server.h"
#include "support/net_env.h"

namespace {

using prismatte::test::HttpsServer;
using prismatte::test::Net;
using prismatte::test::Entries;

// Measures on the monotonic clock, so the timing bounds below cannot be thrown off by wall-clock
// changes during a transfer.
double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A server the suite shares, as one test sees it: its log from the test's
// start.
class SharedServer {
public:
    // The suite's servers keep one log for all tests, so the log's length is taken here and Log()
    // and Connections() see only what came after this test's fixture was built.
    explicit SharedServer(const HttpsServer& server) : server_(server), start_(server.Log().size()) {}
    std::string Url(const std::string& path) const { return server_.Url(path); }
    std::string Host() const { return server_.Host(); }
    // Relies on the shared log only growing between construction and this call, so start_ is never
    // past its end.
    std::string Log() const { return server_.Log().substr(start_); }
    // Counts the server's "connection\n" markers in this test's window; stepping 11 characters,
    // the marker's length, keeps matches from overlapping.
    int Connections() const
    {
        const std::string log = Log();
        int n = 0;
        for (std::size_t at = 0; (at = log.find("connection\n", at)) != std::string::npos; at += 11)
            ++n;
        return n;
    }

private:
    // A reference to the fixture's static server, which lives until TearDownTestSuite and so
    // outlasts every test's SharedServer.
    const HttpsServer& server_;
    std::size_t start_;
};

class Network : public ::testing::Test {
protected:
    // Started once for the suite: starting them costs more than most tests.
    static void SetUpTestSuite()
    {
        // Both servers serve the same www tree; sPlain gets an empty certificate and key, which is
        // what makes it the plain HTTP server the fixture relies on.
        sServer = new HttpsServer(Net().server.CertPem(), Net().server.KeyPem(), Net().www);
        sPlain = new HttpsServer("", "", Net().www);
    }
    static void TearDownTestSuite()
    {
        delete sServer;
        delete sPlain;
        // Nulled after deletion so a later suite setup starts from empty pointers.
        sServer = sPlain = nullptr;
    }
    static HttpsServer* sServer;
    static HttpsServer* sPlain;
    // Built per test, after SetUpTestSuite, so each test's log window starts when that test
    // starts.
    SharedServer server{*sServer};
    SharedServer plain{*sPlain}; // plain HTTP: a redirect there must never be followed
};

HttpsServer* Network::sServer = nullptr;
HttpsServer* Network::sPlain = nullptr;

// The test server answers these paths with bodies of 'a' of the requested length. The limit is
// 65536 bytes: one byte more is refused whether the length is declared or chunked. An empty body
// and every status other than 200, including 204, fail. A redirect back to the HTTPS server is
// followed; one to plain HTTP is not.
TEST_F(Network, HttpGetTakesOnlyStatus200WithinTheFeedLimit)
{
    struct Row {
        std::string path;
        bool ok;
        std::size_t size;
    } rows[] = {
        {"/bytes/1", true, 1},
        {"/bytes/65536", true, 65536},
        {"/bytes/65537", false, 0},
        {"/chunked/65536", true, 65536},
        {"/chunked/65537", false, 0},
        {"/empty", false, 0},
        {"/status/404", false, 0},
        {"/status/500", false, 0},
        {"/status/204", false, 0},
        {"/redirect?to=" + server.Url("/bytes/10"), true, 10},
        {"/redirect?to=" + plain.Url("/bytes/10"), false, 0},
    };
    for (const Row& row : rows) {
        // Seeded so a failed fetch can be seen to leave the caller's string as it was, never
        // holding a partial body.
        std::string body = "untouched";
        EXPECT_EQ(platform::HttpGet(server.Url(row.path), body), row.ok) << row.path;
        if (row.ok)
            EXPECT_EQ(body, std::string(row.size, 'a')) << row.path;
        else
            EXPECT_EQ(body, "untouched") << row.path;
    }
    // No connection at all on the plain server shows the redirect was refused before any request
    // went out.
    EXPECT_EQ(plain.Connections(), 0) << plain.Log();
}

TEST_F(Network, OnlyHttpsUrlsAreFetchedAtAll)
{
    // Host and path with no scheme; the URLs below differ only in scheme and slashes, plus an
    // empty URL and a bare scheme, and each one must be refused by both calls.
    const std::string tail = server.Host() + "/bytes/10";
    for (const std::string& url : {"http://" + tail, "ftp://" + tail, "HTTPS://" + tail, "https:" + tail,
                                  "//" + tail, std::string(""), std::string("https://")}) {
        std::string body;
        EXPECT_FALSE(platform::HttpGet(url, body)) << url;
        EXPECT_FALSE(platform::Download(url, Net().root + "/tmp/x", 100)) << url;
    }
    // Zero connections: every refusal happens before any network traffic.
    EXPECT_EQ(server.Connections(), 0) << server.Log();
}

TEST_F(Network, SendsOneUserAgentMoruAndNoCookies)
{
    std::string body;
    ASSERT_TRUE(platform::HttpGet(server.Url("/bytes/5"), body));
    ASSERT_TRUE(platform::Download(server.Url("/bytes/5"), Net().root + "/tmp/ua", 5));
    const std::string log = server.Log();
    std::size_t count = 0;
    // One HttpGet and one Download were made, so exactly two User-Agent entries mean one such
    // header per request, with no duplicates.
    for (std::size_t at = 0; (at = log.find("'User-Agent'", at)) != std::string::npos; ++at)
        ++count;
    EXPECT_EQ(count, 2u) << log;
    EXPECT_NE(log.find("('User-Agent', 'Moru')"), std::string::npos) << log;
    // Neither request carries a Cookie or an Authorization header.
    EXPECT_EQ(log.find("Cookie"), std::string::npos) << log;
    EXPECT_EQ(log.find("Authorization"), std::string::npos) << log;
}

// Not a fixture test: each case starts its own server. One identity is issued by an unrelated CA
// for the right address; the other is issued by the trusted CA for a different DNS name.
TEST(NetworkTls, UntrustedCertificateOrWrongNameIsRefused)
{
    const prismatte::test::Identity otherCa = prismatte::test::MakeCa("Somebody Else");
    const prismatte::test::Identity untrusted = prismatte::test::MakeServer(otherCa, "IP:127.0.0.1");
    const prismatte::test::Identity wrongName = prismatte::test::MakeServer(Net().ca, "DNS:wrong.example");
    for (const prismatte::test::Identity* id : {&untrusted, &wrongName}) {
        HttpsServer server(id->CertPem(), id->KeyPem(), Net().www);
        std::string body = "untouched";
        EXPECT_FALSE(platform::HttpGet(server.Url("/bytes/10"), body));
        EXPECT_EQ(body, "untouched");
        const std::string path = Net().root + "/tmp/tls";
        EXPECT_FALSE(platform::Download(server.Url("/bytes/10"), path, 100));
        // A nonzero result from access means nothing exists at the path, so a refused download
        // leaves no file behind.
        EXPECT_NE(access(path.c_str(), F_OK), 0);
        // The handshake happened and went no further.
        EXPECT_GE(server.Connections(), 2);
        EXPECT_EQ(server.Log().find("GET"), std::string::npos);
    }
}

// The feed's limits, shortened for the test: 1 s to connect and between
// bytes (libcurl counts a stall in whole seconds), `total` in all.
class ShortLimits {
public:
    // Overrides the feed limits to 1000 ms for connecting and idling and totalMs overall; the
    // second limits pointer is left null.
    explicit ShortLimits(long long totalMs)
    {
        const platform::TransferLimits feed{1000, totalMs};
        platform::testing::SetTransferLimits(&feed, nullptr);
    }
    // Passes null for both when the object goes out of scope, so the override ends with the test
    // that made it.
    ~ShortLimits() { platform::testing::SetTransferLimits(nullptr, nullptr); }
};

// The feed fetch never waits longer than its limits: a server that says
// nothing is given up after the request limit, one that trickles after the
// resource limit.
TEST_F(Network, SilentServerIsCutOffByTheRequestLimit)
{
    // The total is 5000 ms, so an end between 0.9 and 4.5 s can only come from the 1 s idle limit.
    ShortLimits limits(5000);
    const auto start = std::chrono::steady_clock::now();
    std::string body;
    EXPECT_FALSE(platform::HttpGet(server.Url("/silent"), body));
    const double s = Seconds(start);
    EXPECT_GE(s, 0.9);
    EXPECT_LE(s, 4.5);
}

TEST(NetworkTimeouts, ListenerThatNeverHandshakesIsCutOff)
{
    ShortLimits limits(5000);
    prismatte::test::MuteListener mute;
    const auto start = std::chrono::steady_clock::now();
    std::string body;
    // The mute listener's port takes connections but never answers the handshake, so only the 1 s
    // limit ends the call.
    EXPECT_FALSE(platform::HttpGet("https://127.0.0.1:" + std::to_string(mute.Port()) + "/feed", body));
    const double s = Seconds(start);
    EXPECT_GE(s, 0.9);
    EXPECT_LE(s, 4.5);
}

TEST_F(Network, TricklingServerIsCutOffByTheResourceLimit)
{
    // The trickle keeps bytes arriving within the idle limit, so only the 2000 ms total can end
    // it: hence the 1.9 to 3.0 s window.
    ShortLimits limits(2000);
    const auto start = std::chrono::steady_clock::now();
    std::string body = "untouched";
    EXPECT_FALSE(platform::HttpGet(server.Url("/trickle"), body));
    const double s = Seconds(start);
    EXPECT_GE(s, 1.9);
    EXPECT_LE(s, 3.0);
    EXPECT_EQ(body, "untouched");
}

// A transfer under way ends within about a second of its stop flag being
// raised, long before its own limits (the build's: 5 s and 30 s idle).
TEST_F(Network, StopFlagEndsATransferUnderWay)
{
    // The file is never made beforehand, so the check after each attempt shows a stopped transfer
    // leaves nothing at the path.
    const std::string path = prismatte::test::MakeTempDir("prismatte-stop") + "/package.pkg";
    for (bool download : {false, true}) {
        // A fresh flag for each pass; the raiser sets it 300 ms in, and a 2.5 s bound is far below
        // the build's own limits.
        platform::StopFlag stop{false};
        std::thread raiser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop = true;
        });
        const auto start = std::chrono::steady_clock::now();
        std::string body;
        const bool ok = download ? platform::Download(server.Url("/silent"), path, 100, &stop)
                                 : platform::HttpGet(server.Url("/silent"), body, &stop);
        const double s = Seconds(start);
        // Joined before the next pass because the thread holds a reference to this pass's stop
        // flag.
        raiser.join();
        EXPECT_FALSE(ok) << download;
        EXPECT_LE(s, 2.5) << download;
        EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
}

// Before each row a stale file is written at the target. On success it must be replaced by exactly
// the downloaded file, with no other files left; on failure the directory must be empty, so even
// the stale file is gone. The limit is 100 bytes, so 101 is refused.
TEST_F(Network, DownloadKeepsOnlyCompleteFilesWithinTheLimit)
{
    const std::string dir = prismatte::test::MakeTempDir("prismatte-dl");
    const std::string path = dir + "/package.pkg";
    struct Row {
        std::string path;
        long long max;
        std::size_t size; // 0: refused
    } rows[] = {
        {"/bytes/100", 100, 100},
        {"/chunked/100", 100, 100},
        {"/bytes/1", 100, 1},
        {"/bytes/101", 100, 0},
        {"/chunked/101", 100, 0},
        {"/empty", 100, 0},
        {"/status/404", 100, 0},
        {"/redirect?to=" + plain.Url("/bytes/10"), 100, 0},
        {"/redirect?to=" + server.Url("/bytes/10"), 100, 10},
    };
    for (const Row& row : rows) {
        // A stale file from an earlier attempt must never survive.
        prismatte::test::WriteFile(path, "stale");
        const bool ok = platform::Download(server.Url(row.path), path, row.max);
        EXPECT_EQ(ok, row.size != 0) << row.path;
        const std::vector<std::string> left = Entries(dir);
        if (row.size != 0) {
            ASSERT_EQ(left, std::vector<std::string>{"package.pkg"}) << row.path;
            EXPECT_EQ(prismatte::test::Slurp(path), std::string(row.size, 'a')) << row.path;
        } else {
            EXPECT_TRUE(left.empty()) << row.path << ": " << (left.empty() ? "" : left[0]);
        }
    }
    // A target in a directory that does not exist fails.
    EXPECT_FALSE(platform::Download(server.Url("/bytes/10"), dir + "/missing/package.pkg", 100));
    EXPECT_EQ(plain.Connections(), 0) << plain.Log();
}

} // namespace
