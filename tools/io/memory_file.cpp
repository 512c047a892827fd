/*
 * Creates an anonymous in-memory file with memfd_create and gives it a /proc/self/fd path, so a
 * library can open it by name. Bytes reads back whatever was written into it. A failed creation is
 * kept as the error, and Bytes reports it again.
 */
#include "tools/io/memory_file.h"

#include <cerrno>
#include <cstring>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace prismatte::tool {
namespace {

std::string CannotWrite(const std::string& path, int err)
{
    return "cannot write '" + path + "': " + std::strerror(err);
}

} // namespace

MemoryFile::MemoryFile(const std::string& target) : target_(target)
{
    // MFD_CLOEXEC keeps the descriptor out of child processes; the name passed is only a label.
    fd_ = memfd_create("prismatte-render", MFD_CLOEXEC);
    if (fd_ < 0)
        error_ = CannotWrite(target, errno);
    else
        name_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile()
{
    if (fd_ >= 0)
        close(fd_);
}

bool MemoryFile::Bytes(std::vector<unsigned char>& bytes, std::string& error) const
{
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
        error = fd_ < 0 ? error_ : CannotWrite(target_, errno);
        return false;
    }
    // The size comes from fstat on the shared file, so bytes written through a separate opening by
    // name are counted.
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            error = CannotWrite(target_, n < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace prismatte::tool
