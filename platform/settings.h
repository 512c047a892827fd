// What the platform layer reads from the build's settings, and the seam
// through which tests point it elsewhere. The shipped module keeps these
// hidden and never calls the setters.
#pragma once

#include <string>
#include <vector>

namespace platform {

// CA bundle for HTTPS; "" means the system's trust store.
std::string CaFile();
// SHA-256 of the signing certificate's public key (DER SubjectPublicKeyInfo),
// lower-case hex; a package verifies only against one of these.
std::vector<std::string> SigningPins();
// The installer signing identity: the signing certificate's common name must
// be this one. "" accepts any name (the pinned key alone decides).
std::string SigningIdentity();

// How long a transfer may take: `idleMs` to connect and between bytes,
// `totalMs` for the whole of it.
struct TransferLimits {
    long long idleMs;
    long long totalMs;
};
// The feed fetch (5 s and 10 s) and the package download (30 s and 600 s).
TransferLimits FeedLimits();
TransferLimits DownloadLimits();

namespace testing {
void SetCaFile(const std::string& path);
void SetSigningPins(const std::vector<std::string>& pins);
void SetSigningIdentity(const std::string& identity);
// Both limits of both kinds of transfer; null restores the build's.
void SetTransferLimits(const TransferLimits* feed, const TransferLimits* download);
} // namespace testing

} // namespace platform
