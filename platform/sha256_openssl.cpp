/*
 * Hashes a file's contents with SHA-256 through OpenSSL's EVP interface and returns 64 lower-case
 * hex characters, or an empty string on any failure. The path overload opens the file read-only,
 * hands the descriptor to the descriptor overload and closes it afterwards.
 */
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "platform/services.h"

namespace platform {

std::string Sha256File(int fd)
{
    // The deleter frees the context on every early return.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (fd < 0 || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return {};
    std::vector<unsigned char> buffer(65536);
    // By offset, so the file's position neither matters nor changes.
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0)
            return {};
        // The loop ends only when pread reports end of file, so short reads are simply continued
        // from the advanced offset.
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1)
            return {};
        at += n;
    }
    unsigned char digest[32];
    unsigned int len = 0;
    // The length check keeps the hex loop from reading digest bytes that were never written.
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != sizeof digest)
        return {};
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : digest) {
        // High nibble first, so byte 0x3c becomes "3c".
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}

std::string Sha256File(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string hex = Sha256File(fd);
    ::close(fd);
    return hex;
}

} // namespace platform
