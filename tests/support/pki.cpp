/*
 * Generates throwaway X.509 identities with OpenSSL for tests: self-signed P-256 CAs, P-256 server
 * certificates they sign, and self-signed RSA signers. Each is a key and a certificate in shared
 * pointers that free them. Identity turns them into PEM, DER or a hex public-key pin.
 */
#include "support/pki.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

namespace prismatte::test {
namespace {

// The new key gets EVP_PKEY_free as its deleter, and a null key from generation becomes an
// exception.
std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* k)
{
    if (!k)
        throw std::runtime_error("key generation failed");
    return {k, &EVP_PKEY_free};
}

// Copies the memory BIO's contents and then frees the BIO, so the caller hands over ownership.
std::string FromBio(BIO* bio)
{
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return s;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error("certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Identity Make(const std::shared_ptr<EVP_PKEY>& key, const std::string& cn, const Identity* issuer, bool ca,
              const std::string& altNames)
{
    // The counter is atomic, so certificates made concurrently still get distinct serials within
    // the process.
    static std::atomic<long> serial{1};
    std::shared_ptr<X509> cert(X509_new(), &X509_free);
    X509* x = cert.get();
    // Version value 2 means X.509 v3, which extensions need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Valid from an hour ago to a day ahead, so small clock differences do not make it not yet
    // valid.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // With no issuer, the certificate names itself as issuer and is signed below with its own key.
    X509* issuerCert = issuer ? issuer->cert.get() : x;
    X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
    AddExtension(x, issuerCert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    AddExtension(x, issuerCert, NID_subject_key_identifier, "hash");
    if (ca)
        AddExtension(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (!altNames.empty()) {
        AddExtension(x, issuerCert, NID_subject_alt_name, altNames.c_str());
        // A certificate with alternative names is also marked for server authentication.
        AddExtension(x, issuerCert, NID_ext_key_usage, "serverAuth");
    }
    if (!X509_sign(x, issuer ? issuer->key.get() : key.get(), EVP_sha256()))
        throw std::runtime_error("certificate signing failed");
    return {key, cert};
}

} // namespace

std::string Identity::KeyPem() const
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return FromBio(bio);
}

std::string Identity::CertPem() const
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    return FromBio(bio);
}

std::vector<unsigned char> Identity::CertDer() const
{
    unsigned char* der = nullptr;
    int n = i2d_X509(cert.get(), &der);
    std::vector<unsigned char> v(der, der + n);
    OPENSSL_free(der);
    return v;
}

std::string Identity::Pin() const
{
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key.get(), &der);
    unsigned char digest[32];
    unsigned int len = 0;
    // A SHA-256 of the DER public key info: 32 bytes written as 64 lowercase hex digits, high
    // nibble first.
    EVP_Digest(der, static_cast<std::size_t>(n), digest, &len, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        s += kHex[digest[i] >> 4];
        s += kHex[digest[i] & 15];
    }
    return s;
}

Identity MakeCa(const std::string& commonName)
{
    // The CA has no alternative names, so it gets no server-authentication extensions.
    return Make(Own(EVP_EC_gen("P-256")), commonName, nullptr, true, "");
}

Identity MakeServer(const Identity& issuer, const std::string& altNames)
{
    return Make(Own(EVP_EC_gen("P-256")), "test server", &issuer, false, altNames);
}

Identity MakeSigner(const std::string& commonName, int bits)
{
    // bits go straight to EVP_RSA_gen, and the result is a self-signed certificate with CA:FALSE.
    return Make(Own(EVP_RSA_gen(static_cast<unsigned>(bits))), commonName, nullptr, false, "");
}

} // namespace prismatte::test
