// A file that lives in memory only: for writers that insist on a file name,
// so the bytes they make still reach the disk through one checked, atomic
// write of our own.
#pragma once

#include <string>
#include <vector>

namespace prismatte::tool {

class MemoryFile {
public:
    // target names the file the bytes are meant for, in messages.
    explicit MemoryFile(const std::string& target);
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    // The name a library opens it by (as a new, separate opening).
    const std::string& name() const { return name_; }
    // Everything written into it so far.
    bool Bytes(std::vector<unsigned char>& bytes, std::string& error) const;

private:
    std::string target_, name_, error_;
    int fd_ = -1;
};

} // namespace prismatte::tool
