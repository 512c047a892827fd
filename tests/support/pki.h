// Keys and certificates made at test time: a CA, server certificates it
// signs, and installer signing identities.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "support/files.h"

namespace prismatte::test {

struct Identity {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> cert;

    std::string KeyPem() const;
    std::string CertPem() const;
    std::vector<unsigned char> CertDer() const;
    // SHA-256 of the public key's DER SubjectPublicKeyInfo, lower-case hex.
    std::string Pin() const;
};

// A self-signed CA (EC P-256).
Identity MakeCa(const std::string& commonName);
// A server certificate for the given subjectAltName ("IP:127.0.0.1"),
// signed by `issuer` (EC P-256).
Identity MakeServer(const Identity& issuer, const std::string& altNames);
// A self-signed RSA identity for signing installer packages.
Identity MakeSigner(const std::string& commonName, int bits = 2048);


} // namespace prismatte::test
