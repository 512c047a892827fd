#include "tools/io/staged_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "tools/io/file_names.h"

namespace prismatte::tool {

const char* const kTempPrefix = ".prismatte-render-";

namespace {

// The mode new files get: what the process's umask leaves of 0666. Read once,
// before any worker thread runs, because reading the umask changes it briefly.
mode_t NewFileMode()
{
    static const mode_t mode = [] {
        mode_t mask = umask(0);
        umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

// Writes all of size bytes at offset (or at the file position when offset
// is negative); errno is set when it fails.
bool WriteAll(int fd, const void* data, size_t size, off_t offset = -1)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = offset < 0 ? write(fd, p, size) : pwrite(fd, p, size, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        if (offset >= 0)
            offset += n;
    }
    return true;
}

// A rename is on disk once its directory is.
void SyncDirectory(const std::string& dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// The temporary files that exist now, for the interrupt handler: a slot is
// claimed (1), filled, then published (2); the handler reads published slots
// only, with nothing but async-signal-safe calls.
constexpr int kTempSlots = 128;
struct TempSlot {
    std::atomic<int> state{0};
    char path[PATH_MAX];
};
TempSlot gTemps[kTempSlots];

// Rewrites in place in progress: a signal then waits for them to end.
std::atomic<int> gInPlace{0};
// Set once, before any write, by --no-clobber.
std::atomic<bool> gNoClobber{false};
std::atomic<int> gPendingSignal{0};

int PublishTemp(const std::string& path)
{
    if (path.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < kTempSlots; ++i) {
        int expected = 0;
        if (gTemps[i].state.compare_exchange_strong(expected, 1)) {
            std::memcpy(gTemps[i].path, path.c_str(), path.size() + 1);
            gTemps[i].state.store(2);
            return i;
        }
    }
    return -1; // more writes at once than slots: that one is not cleaned on interrupt
}

// The interrupt note in two buffers: a new one is written into the buffer
// the handler is not pointed at, then published.
char gNotes[2][4096];
std::atomic<int> gNoteLength[2];
std::atomic<int> gNote{-1};

void RemoveTempsAndReraiseNow(int sig)
{
    for (TempSlot& slot : gTemps)
        if (slot.state.load() == 2)
            unlink(slot.path);
    if (const int note = gNote.load(); note >= 0 && gNoteLength[note].load() > 0)
        WriteAll(STDERR_FILENO, gNotes[note], static_cast<size_t>(gNoteLength[note].load()));
    signal(sig, SIG_DFL);
    raise(sig);
}

extern "C" void RemoveTempsAndReraise(int sig)
{
    if (gInPlace.load() > 0) {
        gPendingSignal.store(sig);
        return;
    }
    RemoveTempsAndReraiseNow(sig);
}

// The file a write to path replaces, following symbolic links; st is filled
// when it exists. A dangling link, a directory or another special file, or
// a file the user could not open for writing is refused.
bool ResolveTarget(const std::string& path, std::string& resolved, bool& exists, struct stat& st,
                   std::string& error)
{
    resolved = path;
    exists = false;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        error = CannotWrite(path, errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        char buf[PATH_MAX];
        if (!realpath(path.c_str(), buf)) {
            error = errno == ENOENT ? "cannot write " + Quoted(path) + ": it is a symbolic link to a file that "
                                                                        "does not exist (not writing through it)"
                                    : CannotWrite(path, errno);
            return false;
        }
        resolved = buf;
        if (stat(resolved.c_str(), &st) != 0) {
            error = CannotWrite(path, errno);
            return false;
        }
    }
    if (S_ISDIR(st.st_mode)) {
        error = "cannot write " + Quoted(path) + ": it is a directory";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "cannot write " + Quoted(path) + ": not a regular file";
        return false;
    }
    // As cp would: only a file the user may open for writing is replaced.
    int fd = open(resolved.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = CannotWrite(path, errno);
        return false;
    }
    close(fd);
    exists = true;
    return true;
}

std::mutex gCleanedLock;
std::set<std::string> gCleaned; // directories already rid of stale temporaries

void CleanOnce(const std::string& dir)
{
    {
        std::lock_guard<std::mutex> hold(gCleanedLock);
        if (!gCleaned.insert(dir).second)
            return;
    }
    RemoveStaleTemporaries(dir);
}

} // namespace

TempFile::TempFile(const std::string& target, const struct stat* like) : target_(target)
{
    std::string dir = Directory(target);
    std::string name = (dir == "/" ? "" : dir) + "/" + kTempPrefix + "XXXXXX";
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) {
        error_ = CannotWrite(target, errno);
        return;
    }
    path_ = buf.data();
    slot_ = PublishTemp(path_);
    fd_ = fd;
    if (like) {
        // The replacement keeps the file's owner where the user may give it
        // (root replacing another's file), else at least its group; then its
        // permission bits, which a change of owner would have cleared.
        if (fchown(fd, like->st_uid, like->st_gid) != 0)
            (void)!fchown(fd, static_cast<uid_t>(-1), like->st_gid);
        fchmod(fd, like->st_mode & 0777);
    } else {
        fchmod(fd, NewFileMode());
    }
}

TempFile::~TempFile()
{
    if (fd_ >= 0)
        close(fd_);
    if (!path_.empty())
        unlink(path_.c_str());
    if (slot_ >= 0)
        gTemps[slot_].state.store(0);
}

bool TempFile::Fail(int err)
{
    error_ = CannotWrite(target_, err);
    return false;
}

bool TempFile::Write(const void* data, size_t size)
{
    if (fd_ < 0)
        return false;
    return WriteAll(fd_, data, size) || Fail(errno);
}

bool TempFile::Commit()
{
    if (path_.empty() || fd_ < 0)
        return false;
    if (fsync(fd_) != 0)
        return Fail(errno);
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0)
        return Fail(errno);
    if (gNoClobber.load()) {
        // A file that appeared since the check stays: the new name is made
        // only where there is none, in one step.
        int err = renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
        if (err == EINVAL || err == ENOSYS) { // a filesystem without it: a hard link is made as atomically
            err = link(path_.c_str(), target_.c_str()) == 0 ? 0 : errno;
            if (err == 0)
                unlink(path_.c_str());
        }
        if (err == EEXIST) {
            error_ = Quoted(target_) + " appeared while rendering and is left as it is (--no-clobber)";
            return false;
        }
        if (err != 0)
            return Fail(err);
    } else if (rename(path_.c_str(), target_.c_str()) != 0) {
        return Fail(errno);
    }
    path_.clear();
    SyncDirectory(Directory(target_));
    return true;
}

StagedFile::~StagedFile() = default;

bool StagedFile::Stage(const std::string& target, const std::vector<unsigned char>& bytes, std::string& error)
{
    target_ = target;
    staged_ = false;
    temp_.reset();
    inPlace_.clear();
    bool exists = false;
    struct stat st {};
    if (!ResolveTarget(target, resolved_, exists, st, error))
        return false;
    if (exists && gNoClobber.load()) {
        error = Quoted(target) + " exists and is left as it is (--no-clobber)";
        return false;
    }
    CleanOnce(Directory(resolved_));
    if (exists && st.st_nlink > 1) {
        inPlace_ = bytes; // written at Commit, where the old file stops counting
        staged_ = true;
        return true;
    }
    temp_ = std::make_unique<TempFile>(resolved_, exists ? &st : nullptr);
    if (!temp_->ok() || !temp_->Write(bytes.data(), bytes.size())) {
        error = temp_->error();
        temp_.reset();
        return false;
    }
    staged_ = true;
    return true;
}

bool StagedFile::Commit(std::string& error)
{
    if (!staged_)
        return false;
    staged_ = false;
    if (temp_) {
        bool ok = temp_->Commit();
        if (!ok)
            error = temp_->error();
        temp_.reset();
        return ok;
    }
    // A file with other hard links is rewritten where it is, so all its names
    // see the new image; the space is reserved first, and signals wait.
    int fd = open(resolved_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        error = CannotWrite(target_, errno);
        return false;
    }
    const off_t size = static_cast<off_t>(inPlace_.size());
    if (size > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP) {
        error = CannotWrite(target_, errno);
        close(fd);
        return false;
    }
    gInPlace.fetch_add(1);
    bool ok = WriteAll(fd, inPlace_.data(), inPlace_.size(), 0) && ftruncate(fd, size) == 0 && fsync(fd) == 0;
    int err = errno;
    ok = close(fd) == 0 && ok;
    if (gInPlace.fetch_sub(1) == 1 && gPendingSignal.load() != 0)
        RemoveTempsAndReraiseNow(gPendingSignal.load());
    if (!ok) {
        error = CannotWrite(target_, err) + " (the file is incomplete)";
        return false;
    }
    inPlace_.clear();
    return true;
}

void SetNoClobber(bool on) { gNoClobber.store(on); }

void RemoveTemporariesOnInterrupt()
{
    NewFileMode(); // read the umask now, while only one thread runs
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        signal(sig, RemoveTempsAndReraise);
}

void SetInterruptNote(const std::string& line)
{
    const int next = gNote.load() == 0 ? 1 : 0;
    const size_t length = std::min(line.size(), sizeof gNotes[next] - 1);
    std::memcpy(gNotes[next], line.data(), length);
    gNoteLength[next].store(static_cast<int>(length));
    gNote.store(next);
}

void RemoveStaleTemporaries(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    const size_t prefix = std::strlen(kTempPrefix);
    const time_t dayAgo = std::time(nullptr) - 24 * 60 * 60;
    while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (std::strncmp(name, kTempPrefix, prefix) != 0 || std::strlen(name) != prefix + 6)
            continue;
        struct stat st {};
        if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid() && st.st_mtime < dayAgo)
            unlinkat(dirfd(d), name, 0);
    }
    closedir(d);
}

bool CheckWritable(const std::string& path, std::string& error)
{
    std::string resolved;
    bool exists = false;
    struct stat st {};
    if (!ResolveTarget(path, resolved, exists, st, error))
        return false;
    TempFile probe(resolved);
    error = probe.error();
    return probe.ok();
}

} // namespace prismatte::tool
