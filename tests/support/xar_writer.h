// Builds small signed flat installer packages (xar archives) for the tests,
// with hooks to break them in the ways an attacker or a bad transfer would.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/pki.h"

namespace prismatte::test {

struct XarFile {
    std::string name; // "a" or "dir/a" (one level of directories)
    std::string data;
};

struct XarOptions {
    std::string digest = "sha1"; // table and file checksums: sha1, sha256, sha512, md5
    // Certificates carried in the table, first one the signer's; empty: the
    // signing identity's own.
    std::vector<std::vector<unsigned char>> certs;
    // Edits the XML after it has been signed; the stored checksum is then
    // recomputed when `restamp` is set (so only the signature is wrong), else
    // left as signed (so the checksum is wrong).
    std::function<void(std::string&)> editToc;
    bool restamp = false;
    // Replaces the XML before signing (a well-signed but odd table).
    std::function<void(std::string&)> rewriteToc;
};

struct Xar {
    std::string bytes;
    std::size_t heapStart = 0;
    std::size_t signatureOffset = 0; // absolute
    std::size_t signatureSize = 0;
    std::size_t firstDataOffset = 0; // absolute
};

Xar BuildXar(const std::vector<XarFile>& files, const Identity& signer, const XarOptions& options = {});

// A typical package's contents: a distribution naming the product and its
// version, and one component package.
std::vector<XarFile> SampleFiles(const std::string& version = "1.4.0",
                                 const std::string& identifier = "studio.moru.prismatte");

} // namespace prismatte::test
