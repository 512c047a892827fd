// Files replaced whole: a new file's bytes go to a temporary beside the
// target and take its name in one step; an interrupt removes the temporaries.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace prismatte::tool {

// The bytes of a file on their way to replacing a target whole. Stage writes
// them to a temporary beside the target and flushes them to disk; Commit
// renames it over the target, which is then either the old file or the whole
// new one. A symbolic link is written through to its target; an existing
// target keeps its permission bits and owner, and one with other hard links
// is rewritten in place (space reserved first) so the links stay. Dropped
// without Commit, the temporary goes.
class StagedFile {
public:
    StagedFile() = default;
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    bool Stage(const std::string& target, const std::vector<unsigned char>& bytes, std::string& error);
    bool Commit(std::string& error);
    bool staged() const { return staged_; }

private:
    std::string target_;   // as the user named it, for messages
    std::string resolved_; // the file that is replaced
    std::unique_ptr<class TempFile> temp_;
    std::vector<unsigned char> inPlace_; // bytes for a hard-linked target
    bool staged_ = false;
};

// From now on every StagedFile refuses a target that exists: at Stage, and
// again at Commit, where the new file only takes a name that is still free
// (a file that appeared meanwhile stays as it is).
void SetNoClobber(bool on);

// Temporaries are named with this prefix and six random characters, so a
// later run knows its own leftovers.
extern const char* const kTempPrefix;

// A temporary file beside a target, created empty and open, with the mode a
// new file gets (or the permission bits and owner of like). It is removed
// when the object ends unless Commit renamed it over the target, and also
// when the process is interrupted (see RemoveTemporariesOnInterrupt).
class TempFile {
public:
    explicit TempFile(const std::string& target, const struct stat* like = nullptr);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }
    // Appends bytes; every short write and error is checked.
    bool Write(const void* data, size_t size);
    // Flushes the file to disk and renames it over the target.
    bool Commit();

private:
    bool Fail(int err);
    std::string target_, path_, error_;
    int fd_ = -1;
    int slot_ = -1;
};

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary files of writes in
// progress before the signal ends the process as it would have.
void RemoveTemporariesOnInterrupt();

// A line for standard error when such a signal ends the process, after the
// temporaries are gone (empty: none). Callers take turns; each call replaces
// the line, which is cut at 4095 bytes.
void SetInterruptNote(const std::string& line);

// Removes this renderer's temporaries older than a day from dir (left by a
// run that was killed); only regular files the user owns.
void RemoveStaleTemporaries(const std::string& dir);

// Checks, before any work, that path can be written: not a directory or
// other special file, writable if it exists (as the user could open it), and
// in a directory where a file can be created.
bool CheckWritable(const std::string& path, std::string& error);

} // namespace prismatte::tool
