// HTTPS requests and downloads over libcurl. Each call has an easy handle of
// its own, so no connection, cookie, cache or credential outlives it.
#include <cstdio>
#include <mutex>
#include <string>

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/app_services.h"
#include "platform/services.h"
#include "platform/settings.h"

namespace platform {
namespace {

constexpr long long kFeedLimit = 65536;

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
    const StopFlag* stop = nullptr;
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

// libcurl calls this at least once a second, also while nothing arrives.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* sink = static_cast<const Sink*>(user);
    return sink->stop && sink->stop->load() ? 1 : 0;
}

// libcurl stays mapped once used: a name lookup it started may still finish
// on a thread of its own after the module that asked has been unloaded.
void KeepLoaded()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&curl_easy_init), &info) != 0 && info.dli_fname)
        dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

} // namespace

void PrepareNetwork()
{
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        KeepLoaded();
    });
}

namespace {

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
};

// Runs one GET into the sink; true when it completed with status 200.
bool Fetch(const std::string& url, const TransferLimits& limits, Sink& sink)
{
    if (!HttpsUrl(url) || Offline())
        return false;
    PrepareNetwork();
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
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.idleMs));
    // libcurl counts a stalled transfer in whole seconds.
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.idleMs < 1000 ? 1 : (limits.idleMs + 999) / 1000));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalMs));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &Progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&sink));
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

bool HttpGet(const std::string& url, std::string& body, const StopFlag* stop)
{
    std::string received;
    Sink sink;
    sink.limit = kFeedLimit;
    sink.memory = &received;
    sink.stop = stop;
    if (!Fetch(url, FeedLimits(), sink))
        return false;
    body = std::move(received);
    return true;
}

bool Download(const std::string& url, const std::string& path, long long maxBytes, const StopFlag* stop)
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
    sink.stop = stop;
    bool ok = Fetch(url, DownloadLimits(), sink);
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temp.c_str());
    return false;
}

} // namespace platform
