// The settings store, the update status, the feed check and the update
// worker. One lock guards the store and the update step; it is never held
// while the network is used.
#include "updater/updater.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics/diagnostics.h"
#include "platform/app_services.h"
#include "platform/services.h"
#include "platform/settings.h"
#include "resources/build_settings.h"
#include "updater/feed.h"
#include "updater/testing.h"

namespace updater {

const char kVersion[] = PRISMATTE_VERSION_TEXT;

namespace {

constexpr long long kDay = 86400;
constexpr long long kPackageLimit = 536870912;

using Store = std::map<std::string, std::string>;

std::mutex gLock;
Store gSettings;
// What this process changed since its last save (no value: erased). Only
// these are written over what another process may have saved meanwhile.
std::map<std::string, std::optional<std::string>> gChanged;
bool gLoaded = false;
bool gStarted = false;
std::atomic<bool> gChecking{false};
std::atomic<int> gWorkers{0}; // update workers running (tests wait for them)
// The update started in this process.
enum class Step { None, Downloading, InstallerOpened, Failed };
Step gStep = Step::None;
std::string gStepVersion;

// Raised when the module goes away: every transfer and step of ours stops.
platform::StopFlag gStop{false};

// The threads the updater starts. Hosts unload the module and quit whenever
// they like, and a thread of ours running after that would execute unmapped
// code or touch destroyed state; so each one is tracked, and at unload and at
// exit all are told to stop and joined before anything they use goes away.
class Threads {
    struct StopAtUnload {
        ~StopAtUnload() { TheThreads().StopAll(); }
    };

public:
    // Runs `body` on a new thread; false when stopping or when no thread
    // could be made.
    bool Start(std::function<void()> body)
    {
        std::call_once(prepared_, [] {
            // Whatever registers exit handlers of its own does so before ours,
            // so that ours, which stop the threads, run first.
            platform::PrepareNetwork();
            (void)DebugLogPath();
            // A static object of this module: its destructor runs at unload as
            // well as at exit.
            static const StopAtUnload stopper;
            (void)stopper;
        });
        std::lock_guard<std::mutex> lock(lock_);
        Reap();
        if (stopped_)
            return false;
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            running_.push_back({std::thread([body = std::move(body), done] {
                                    try {
                                        body();
                                    } catch (...) {
                                    }
                                    done->store(true);
                                }),
                                done});
        } catch (...) {
            return false;
        }
        return true;
    }

    void StopAll()
    {
        gStop.store(true);
        std::list<Entry> joining;
        {
            std::lock_guard<std::mutex> lock(lock_);
            stopped_ = true;
            joining.swap(running_);
        }
        for (Entry& e : joining)
            e.thread.join();
    }

    // Tests only, with nothing running: threads may start again.
    void Restart()
    {
        std::lock_guard<std::mutex> lock(lock_);
        Reap();
        stopped_ = false;
        gStop.store(false);
    }

    // Never destroyed: the exit handler and late callers still find it. It
    // lives in the module's own storage, not on the heap, so that unloading
    // the module leaves no allocation behind.
    static Threads& TheThreads()
    {
        alignas(Threads) static unsigned char storage[sizeof(Threads)];
        static Threads* const threads = new (storage) Threads;
        return *threads;
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Caller holds lock_.
    void Reap()
    {
        for (auto it = running_.begin(); it != running_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = running_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::once_flag prepared_;
    std::mutex lock_;
    std::list<Entry> running_;
    bool stopped_ = false;
};

// The seam's values; guarded by their own lock, read by any thread.
std::mutex gSeamLock;
std::string gHostOverride;
std::function<long long()> gClock;

long long Now()
{
    std::function<long long()> clock;
    {
        std::lock_guard<std::mutex> lock(gSeamLock);
        clock = gClock;
    }
    return clock ? clock() : static_cast<long long>(std::time(nullptr));
}

std::string SiteRoot()
{
    return "https://" + SiteHost() + "/";
}

std::string DownloadPage()
{
    return SiteUrl("/download#prismatte");
}

std::string ChangelogPage()
{
    return SiteUrl("/changelog#prismatte");
}

// Looking up never inserts, so absent keys stay out of the file.
const std::string& Get(const std::string& key)
{
    static const std::string kEmpty;
    const auto it = gSettings.find(key);
    return it == gSettings.end() ? kEmpty : it->second;
}

// Caller holds gLock.
void Set(const std::string& key, const std::string& value)
{
    gSettings[key] = value;
    gChanged[key] = value;
}

void Erase(const std::string& key)
{
    gSettings.erase(key);
    gChanged[key] = std::nullopt;
}

// Three numbers separated by dots, each optionally preceded by white space,
// text after the third ignored. A sign or a number beyond int makes it no
// version at all.
bool ParseVersion(const std::string& s, int v[3])
{
    const char* p = s.c_str();
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (*p != '.')
                return false;
            ++p;
        }
        while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
            ++p;
        if (*p < '0' || *p > '9')
            return false;
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(p, &end, 10);
        if (errno == ERANGE || n > INT_MAX)
            return false;
        v[i] = static_cast<int>(n);
        p = end;
    }
    return true;
}

// A feed value the store can take: no control characters, which would
// become lines of their own in the settings file.
bool Printable(const std::string& s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// Empty, or 64 hexadecimal digits.
bool HashShape(const std::string& s)
{
    if (s.empty())
        return true;
    if (s.size() != 64)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

// The time of the last check as stored; one that is no number, negative or
// more than a day ahead of the clock reads as 0, so a check is due.
long long LastCheck(long long now)
{
    const std::string& text = Get("last_check");
    errno = 0;
    char* end = nullptr;
    const long long t = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || t < 0 || t > now + kDay)
        return 0;
    return t;
}

// True only when both parse and a is newer than b.
bool Newer(const std::string& a, const std::string& b)
{
    int x[3], y[3];
    if (!ParseVersion(a, x) || !ParseVersion(b, y))
        return false;
    for (int i = 0; i < 3; ++i)
        if (x[i] != y[i])
            return x[i] > y[i];
    return false;
}

bool OurUrl(const std::string& url)
{
    const std::string root = SiteRoot();
    return url.compare(0, root.size(), root) == 0;
}

std::string SettingsPath()
{
    const std::string dir = platform::SettingsDir();
    return dir.empty() ? std::string() : dir + "/settings.txt";
}

// Every line holding a "=" is an entry; a later line wins.
Store ReadStore(const std::string& path)
{
    Store store;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (in && std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos)
            store[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return store;
}

// The file is replaced by rename, so a full disk or a crash leaves the
// previous settings, never half of them.
bool WriteStore(const std::string& path, const Store& store)
{
    std::string text;
    for (const auto& [key, value] : store) {
        // An entry that would not read back as itself is never written.
        if (key.find_first_of("=\n") != std::string::npos || value.find('\n') != std::string::npos)
            continue;
        text += key + "=" + value + "\n";
    }
    std::string temp = path + ".tmp-XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    bool ok = true;
    for (std::size_t done = 0; ok && done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temp.c_str());
    return false;
}

// Serialises the settings file between processes (two hosts at once).
class FileLock {
public:
    explicit FileLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FileLock()
    {
        if (fd_ >= 0)
            ::close(fd_); // releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

// Caller holds gLock. Another host may have saved since this one read the
// file: under the file lock, the file is read again, only the keys this
// process changed are applied to it, and the result is both written and
// taken as the store.
void Save()
{
    if (platform::Offline())
        return;
    const std::string dir = platform::SettingsDir();
    if (dir.empty())
        return;
    const std::string path = dir + "/settings.txt";
    FileLock lock(dir + "/settings.lock");
    Store merged = ReadStore(path);
    for (const auto& [key, value] : gChanged) {
        if (value)
            merged[key] = *value;
        else
            merged.erase(key);
    }
    if (WriteStore(path, merged))
        gChanged.clear();
    gSettings = std::move(merged);
}

// Caller holds gLock.
void Load()
{
    gLoaded = true;
    const std::string path = SettingsPath();
    if (!path.empty()) {
        for (auto& [key, value] : ReadStore(path))
            gSettings[key] = value;
    }
    const std::string seen = Get("seen");
    if (seen.empty())
        Set("seen", kVersion);
    else if (Newer(kVersion, seen))
        Set("updated_from", seen);
    Save();
}

// Every use of the store reads the file first, so a change made before the
// first header draw can never overwrite the settings with a near-empty store.
void EnsureLoaded()
{
    if (!gLoaded)
        Load();
}

// The step an offline application asked the header to show, with a version
// that parses; the real state underneath is left as it is.
bool Preview(State& s)
{
    int status = 0;
    std::string version;
    int v[3];
    if (!platform::PreviewStep(&status, &version) || !ParseVersion(version, v))
        return false;
    s.status = static_cast<Status>(status);
    s.version = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
    s.url = DownloadPage();
    return true;
}

bool Installable(const std::string& url, const std::string& sha256)
{
    if (!OurUrl(url) || url.size() < 4 || url.compare(url.size() - 4, 4, ".pkg") != 0 || sha256.size() != 64)
        return false;
    for (char c : sha256)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

void Finish(const std::string& version, bool opened)
{
    std::lock_guard<std::mutex> lock(gLock);
    gStep = opened ? Step::InstallerOpened : Step::Failed;
    gStepVersion = version;
}

// A folder of this attempt's own, removed with what it holds unless the
// package in it went to the installer.
class AttemptDir {
public:
    explicit AttemptDir(const std::string& parent) : path_(parent + "/update-XXXXXX")
    {
        if (parent.empty() || !::mkdtemp(path_.data()))
            path_.clear();
    }
    ~AttemptDir()
    {
        if (path_.empty() || keep_)
            return;
        if (!file_.empty())
            ::unlink((path_ + "/" + file_).c_str());
        ::rmdir(path_.c_str());
    }
    AttemptDir(const AttemptDir&) = delete;
    AttemptDir& operator=(const AttemptDir&) = delete;

    const std::string& path() const { return path_; }
    std::string File(const std::string& name)
    {
        file_ = name;
        return path_ + "/" + name;
    }
    void Keep() { keep_ = true; }

private:
    std::string path_;
    std::string file_;
    bool keep_ = false;
};

// The package is what it claims to be: ours, and the very version offered,
// which must be newer than this one. Its signature alone would let any
// package ever signed be offered as any version.
bool Describes(const platform::PackageInfo& info, const std::string& version)
{
    int a[3], b[3];
    return info.identifier == prismatte::build::kBundleId && ParseVersion(info.version, a) &&
           ParseVersion(version, b) && a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && Newer(version, kVersion);
}

// Downloads into a private folder of this attempt, checks the open file and
// hands that same file to the installer; another process updating at the
// same time has a folder of its own.
bool Install(const std::string& version, const std::string& url, const std::string& sha256)
{
    if (platform::SigningPins().empty()) {
        // Nothing could verify, so nothing is downloaded.
        DebugLog("updates disabled: no signing key pinned");
        return false;
    }
    const std::size_t slash = url.rfind('/');
    const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/:\\") != std::string::npos)
        return false;
    AttemptDir dir(platform::DownloadDir());
    if (dir.path().empty())
        return false;
    const std::string path = dir.File(name);
    if (!platform::Download(url, path, kPackageLimit, &gStop) || gStop.load())
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    platform::PackageInfo info;
    struct stat opened{}, named{};
    bool ok = platform::Sha256File(fd) == sha256 && !gStop.load() && platform::SignedByMoru(fd, &info) &&
              Describes(info, version) && !gStop.load() && ::fstat(fd, &opened) == 0 &&
              ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
    if (ok) {
        // The installer may still read the file after we return.
        dir.Keep();
        ok = platform::RunInstaller(path);
    }
    ::close(fd);
    return ok;
}

void RunUpdate(std::string version, std::string url, std::string sha256)
{
    bool opened = false;
    try {
        opened = Install(version, url, sha256);
    } catch (...) {
    }
    Finish(version, opened);
    gWorkers.fetch_sub(1);
}

void StartBackgroundCheck()
{
    if (!Threads::TheThreads().Start([] {
            try {
                Fetch();
            } catch (...) {
            }
            gChecking.store(false);
        }))
        gChecking.store(false);
}

} // namespace

std::string JsonString(const std::string& json, const std::string& key)
{
    const std::size_t at = json.find("\"" + key + "\"");
    if (at == std::string::npos)
        return {};
    const std::size_t colon = json.find(':', at);
    if (colon == std::string::npos)
        return {};
    const std::size_t open = json.find('"', colon);
    if (open == std::string::npos)
        return {};
    const std::size_t close = json.find('"', open + 1);
    if (close == std::string::npos)
        return {};
    return json.substr(open + 1, close - open - 1);
}

bool Fetch()
{
    std::string body;
    if (!platform::HttpGet(SiteUrl("/updates/prismatte.json"), body, &gStop))
        return false;
    std::string version = JsonString(body, "mac_version");
    std::string url = JsonString(body, "mac_url");
    std::string sha256 = JsonString(body, "mac_sha256");
    if (version.empty()) {
        version = JsonString(body, "version");
        url.clear();
        sha256.clear();
    }
    // A hostile or broken feed is refused whole: nothing of it reaches the
    // store, and through it the settings file.
    int v[3];
    if (!ParseVersion(version, v) || !Printable(version) || !Printable(url) || !HashShape(sha256))
        return false;
    const std::string latest = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
    std::lock_guard<std::mutex> lock(gLock);
    EnsureLoaded();
    Set("latest", latest);
    Set("latest_url", OurUrl(url) ? url : DownloadPage());
    Set("latest_sha256", sha256);
    Set("last_check", std::to_string(Now()));
    Save();
    return true;
}

std::string SiteHost()
{
    std::lock_guard<std::mutex> lock(gSeamLock);
    return gHostOverride.empty() ? std::string(prismatte::build::kVendorHost) : gHostOverride;
}

std::string SiteUrl(const std::string& path)
{
    return "https://" + SiteHost() + path;
}

void OnHeaderShown()
{
    std::lock_guard<std::mutex> lock(gLock);
    EnsureLoaded();
    if (gStarted)
        return;
    gStarted = true;
    if (Get("auto") == "0")
        return;
    const long long now = Now();
    if (now - LastCheck(now) < kDay)
        return;
    bool idle = false;
    if (!gChecking.compare_exchange_strong(idle, true))
        return;
    StartBackgroundCheck();
}

State Current()
{
    std::lock_guard<std::mutex> lock(gLock);
    EnsureLoaded();
    State s;
    if (Preview(s))
        return s;
    if (gStep != Step::None) {
        s.status = gStep == Step::Downloading       ? Status::Downloading
                   : gStep == Step::InstallerOpened ? Status::InstallerOpened
                                                    : Status::Failed;
        s.version = gStepVersion;
        s.url = DownloadPage();
    } else if (!Get("updated_from").empty()) {
        s.status = Status::JustUpdated;
        s.version = kVersion;
        s.url = ChangelogPage();
    } else if (Get("auto") != "0" && Newer(Get("latest"), kVersion)) {
        s.status = Status::UpdateAvailable;
        s.version = Get("latest");
        const std::string& url = Get("latest_url");
        s.url = OurUrl(url) ? url : DownloadPage();
    }
    return s;
}

bool AutoCheck()
{
    std::lock_guard<std::mutex> lock(gLock);
    EnsureLoaded();
    return Get("auto") != "0";
}

void SetAutoCheck(bool on)
{
    std::lock_guard<std::mutex> lock(gLock);
    EnsureLoaded();
    Set("auto", on ? "1" : "0");
    Save();
}

void DismissUpdatedNotice()
{
    std::lock_guard<std::mutex> lock(gLock);
    EnsureLoaded();
    Erase("updated_from");
    Set("seen", kVersion);
    Save();
}

void CheckNowInteractive()
{
    const std::string title = "MORU Prismatte";
    if (!Fetch()) {
        platform::Message(title,
                          "Couldn't reach " + SiteHost() +
                              " to check for updates. Check your connection and try again.",
                          false);
        return;
    }
    std::string latest;
    {
        std::lock_guard<std::mutex> lock(gLock);
        EnsureLoaded();
        latest = Get("latest");
    }
    if (Newer(latest, kVersion)) {
        if (platform::Message(title,
                              "Prismatte " + latest + " is available (you have " + kVersion + ").\n\nUpdate now?",
                              true))
            StartUpdate();
        return;
    }
    platform::Message(title, std::string("You have the latest version, ") + kVersion + ".", false);
}

void StartUpdate()
{
    std::string version, url, sha256;
    {
        std::lock_guard<std::mutex> lock(gLock);
        EnsureLoaded();
        State shown;
        // Nothing starts while the header says one is already under way.
        if (gStep == Step::Downloading || gStep == Step::InstallerOpened || Preview(shown))
            return;
        version = Get("latest");
        url = Get("latest_url");
        sha256 = Get("latest_sha256");
        if (!Newer(version, kVersion))
            return;
        if (Installable(url, sha256)) {
            gStep = Step::Downloading;
            gStepVersion = version;
        } else {
            url.clear();
        }
    }
    if (url.empty()) {
        platform::OpenUrl(DownloadPage());
        return;
    }
    gWorkers.fetch_add(1);
    if (!Threads::TheThreads().Start([version, url, sha256] { RunUpdate(version, url, sha256); })) {
        gWorkers.fetch_sub(1);
        Finish(version, false);
    }
}

namespace testing {

void SetSiteHost(const std::string& host)
{
    std::lock_guard<std::mutex> lock(gSeamLock);
    gHostOverride = host;
}

void SetClock(std::function<long long()> now)
{
    std::lock_guard<std::mutex> lock(gSeamLock);
    gClock = std::move(now);
}

void StopThreads()
{
    Threads::TheThreads().StopAll();
}

void Reset()
{
    Threads::TheThreads().Restart();
    std::lock_guard<std::mutex> lock(gLock);
    gSettings.clear();
    gChanged.clear();
    gLoaded = false;
    gStarted = false;
    gStep = Step::None;
    gStepVersion.clear();
}

bool WaitIdle(double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (gChecking.load() || gWorkers.load() != 0) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace testing
} // namespace updater
