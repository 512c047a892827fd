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

namespace testing {
void SetCaFile(const std::string& path);
void SetSigningPins(const std::vector<std::string>& pins);
} // namespace testing

} // namespace platform
