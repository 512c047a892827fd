// HTTPS requests and downloads over libcurl. Each call has an easy handle of
// its own, so no connection, cookie, cache or credential outlives it.
#include <cstdio>
#include <mutex>
#include <string>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/app_services.h"
#include "platform/services.h"
#include "platform/settings.h"

namespace platform {
namespace {

constexpr long long kFeedLimit = 65536;

struct Limits {
    long idleSeconds;  // connect, and no byte for this long
    long totalSeconds; // the whole transfer
};
// The request time-out of the feed fetch and the download (idle and connect),
// then the resource time-out (the whole transfer).
constexpr Limits kGetLimits{5, 10};
constexpr Limits kDownloadLimits{30, 600};

bool HttpsUrl(const std::string& url)
{
    return url.compare(0, 8, "https://") == 0 && url.size() > 8;
}

struct Sink {
    long long limit = 0;
    long long received = 0;
    std::string* memory = nullptr;
    int fd = -1;
    bool failed = false;
};

// libcurl's own size limit trusts Content-Length, which a chunked answer does
// not have, so the limit is counted here as the bytes arrive.
std::size_t Receive(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    sink->received += static_cast<long long>(n);
    if (sink->received > sink->limit) {
        sink->failed = true;
        return 0; // aborts the transfer
    }
    if (sink->memory) {
        // Nothing may be thrown through libcurl's C frames.
        try {
            sink->memory->append(data, n);
        } catch (...) {
            sink->failed = true;
            return 0;
        }
        return n;
    }
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(sink->fd, data + done, n - done);
        if (w <= 0) {
            sink->failed = true;
            return 0;
        }
        done += static_cast<std::size_t>(w);
    }
    return n;
}

void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
};

// Runs one GET into the sink; true when it completed with status 200.
bool Fetch(const std::string& url, const Limits& limits, Sink& sink)
{
    if (!HttpsUrl(url) || Offline())
        return false;
    GlobalInit();
    CURL* curl = curl_easy_init();
    if (!curl)
        return false;
    const std::string caFile = CaFile();
    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(curl, option, value) == CURLE_OK; };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 5L);
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty())
        set(CURLOPT_CAINFO, caFile.c_str());
    // The one header of our own; libcurl's default Accept stays.
    set(CURLOPT_USERAGENT, "Moru");
    set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT, limits.idleSeconds);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, limits.idleSeconds);
    set(CURLOPT_TIMEOUT, limits.totalSeconds);
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
    set(CURLOPT_WRITEFUNCTION, &Receive);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
    long status = 0;
    if (ok && curl_easy_perform(curl) == CURLE_OK && !sink.failed)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return status == 200 && sink.received >= 1;
}

} // namespace

bool HttpGet(const std::string& url, std::string& body)
{
    std::string received;
    Sink sink;
    sink.limit = kFeedLimit;
    sink.memory = &received;
    if (!Fetch(url, kGetLimits, sink))
        return false;
    body = std::move(received);
    return true;
}

bool Download(const std::string& url, const std::string& path, long long maxBytes)
{
    if (path.empty() || maxBytes < 1 || !HttpsUrl(url) || Offline())
        return false;
    // A stale file must never pass for the new one.
    ::unlink(path.c_str());
    // Received beside the target, so the final rename stays on one file
    // system, and moved into place only when complete.
    std::string temp = path + ".part-XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    Sink sink;
    sink.limit = maxBytes;
    sink.fd = fd;
    bool ok = Fetch(url, kDownloadLimits, sink);
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temp.c_str());
    return false;
}

} // namespace platform
