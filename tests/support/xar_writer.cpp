/*
 * Builds a signed xar archive in memory. File data is laid into a heap after slots for the table
 * checksum and the RSA signature. The table of contents is written as XML naming each file's
 * offset and checksum, then compressed with zlib, digested and signed, and a binary header goes in
 * front. The options can alter the XML before or after signing, giving a table whose checksum or
 * signature no longer matches. The returned offsets let tests find and damage the signature or the
 * data.
 */
#include "support/xar_writer.h"

#include <map>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <zlib.h>

namespace prismatte::test {
namespace {

std::string Digest(const std::string& name, const std::string& data)
{
    const EVP_MD* md = EVP_get_digestbyname(name.c_str());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Throws for an algorithm name OpenSSL does not know, so a bad XarOptions::digest fails
    // BuildXar at its first call.
    if (!md || !EVP_Digest(data.data(), data.size(), out, &len, md, nullptr))
        throw std::runtime_error("digest " + name);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hex(const std::string& bytes)
{
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    // Two lower-case hex characters per byte, high nibble first: byte 0xa5 gives "a5".
    for (unsigned char b : bytes) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

std::string Base64(const std::vector<unsigned char>& der)
{
    // EVP_EncodeBlock writes four characters per three input bytes plus a terminating NUL: 5 bytes
    // need 4*((5+2)/3)+1 = 9, and the returned 8 drops the NUL.
    std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(), static_cast<int>(der.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string Compress(const std::string& xml)
{
    // compressBound gives the worst-case size; compress2 at level 9 sets len to the bytes actually
    // written, which the resize keeps.
    uLongf len = compressBound(static_cast<uLong>(xml.size()));
    std::string out(len, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(xml.data()),
                  static_cast<uLong>(xml.size()), 9) != Z_OK)
        throw std::runtime_error("compress");
    out.resize(len);
    return out;
}

std::string Sign(const Identity& signer, const std::string& digestName, const std::string& digest)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(signer.key.get(), nullptr);
    std::size_t len = 0;
    std::string sig;
    // The digest is already computed, so it is signed directly with PKCS#1 v1.5 padding, naming
    // the algorithm it came from; the first EVP_PKEY_sign call only asks for the length.
    if (ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_get_digestbyname(digestName.c_str())) == 1 &&
        EVP_PKEY_sign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) ==
            1) {
        sig.resize(len);
        if (EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                          reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1)
            sig.clear();
        sig.resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    // Any failed step leaves sig empty, and that becomes an exception only after the context is
    // freed.
    if (sig.empty())
        throw std::runtime_error("signing failed");
    return sig;
}

void Put(std::string& out, unsigned long long v, int bytes)
{
    // Appends v big-endian in the given number of bytes: Put(s, 0x0102, 2) adds 0x01 then 0x02.
    for (int i = bytes - 1; i >= 0; --i)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
}

} // namespace

Xar BuildXar(const std::vector<XarFile>& files, const Identity& signer, const XarOptions& options)
{
    const std::string& alg = options.digest;
    // Only the length of this digest is used: the size of the checksum slot at the heap's start.
    const std::size_t digestSize = Digest(alg, "").size();
    // The signature slot is sized from the key, so the file offsets can be fixed before anything
    // is signed.
    const std::size_t sigSize = static_cast<std::size_t>(EVP_PKEY_get_size(signer.key.get()));
    std::vector<std::vector<unsigned char>> certs = options.certs;
    if (certs.empty())
        certs.push_back(signer.CertDer());

    // Heap: the table's checksum, the signature, then each file's data.
    std::string data;
    std::map<std::string, std::string> dirs; // directory -> its entries' XML
    std::string top;
    int id = 1;
    for (const XarFile& f : files) {
        // Offsets are relative to the heap and come after both slots: with sha1 and a 2048-bit
        // key, the first file starts at 20 + 256 = 276.
        const std::size_t offset = digestSize + sigSize + data.size();
        data += f.data;
        const std::string sum = Hex(Digest(alg, f.data));
        // Only the first slash splits, so "dir/a" becomes entry "a" under directory "dir". Data is
        // stored uncompressed, so length equals size and the archived and extracted checksums are
        // the same.
        const std::size_t slash = f.name.find('/');
        const std::string name = slash == std::string::npos ? f.name : f.name.substr(slash + 1);
        // Ids start at 2 and files take theirs first; directories are numbered after all files, in
        // the map's name order.
        std::string entry = "<file id=\"" + std::to_string(++id) + "\"><name>" + name +
                            "</name><type>file</type><data><length>" + std::to_string(f.data.size()) +
                            "</length><offset>" + std::to_string(offset) + "</offset><size>" +
                            std::to_string(f.data.size()) +
                            "</size><encoding style=\"application/octet-stream\"/><archived-checksum style=\"" + alg +
                            "\">" + sum + "</archived-checksum><extracted-checksum style=\"" + alg + "\">" + sum +
                            "</extracted-checksum></data></file>\n";
        if (slash == std::string::npos)
            top += entry;
        else
            dirs[f.name.substr(0, slash)] += entry;
    }
    for (const auto& [dir, entries] : dirs)
        top += "<file id=\"" + std::to_string(++id) + "\"><name>" + dir + "</name><type>directory</type>\n" +
               entries + "</file>\n";
    std::string keyInfo;
    for (const auto& der : certs)
        keyInfo += "<X509Certificate>" + Base64(der) + "</X509Certificate>";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar>\n <toc>\n"
                      "  <creation-time>2026-01-01T00:00:00</creation-time>\n"
                      "  <checksum style=\"" +
                      alg + "\"><offset>0</offset><size>" + std::to_string(digestSize) +
                      "</size></checksum>\n"
                      "  <signature style=\"RSA\"><offset>" +
                      std::to_string(digestSize) + "</offset><size>" + std::to_string(sigSize) +
                      "</size><KeyInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><X509Data>" + keyInfo +
                      "</X509Data></KeyInfo></signature>\n" + top + " </toc>\n</xar>\n";
    // rewriteToc runs before compression and signing, so the odd table it makes is still correctly
    // checksummed and signed.
    if (options.rewriteToc)
        options.rewriteToc(xml);

    std::string toc = Compress(xml);
    std::string tocDigest = Digest(alg, toc);
    const std::string signature = Sign(signer, alg, tocDigest);
    // The signature stays over the original table's digest. Without restamp the stored checksum is
    // also the original's, so it no longer matches the recompressed table; with restamp only the
    // signature is wrong.
    if (options.editToc) {
        options.editToc(xml);
        toc = Compress(xml);
        if (options.restamp)
            tocDigest = Digest(alg, toc);
    }

    std::string header;
    Put(header, 0x78617221, 4);
    std::string name;
    // The header's algorithm code is 1 for sha1, 2 for md5 and 3 for any other, in which case the
    // name follows the fixed fields.
    unsigned algCode = 3;
    if (alg == "sha1")
        algCode = 1;
    else if (alg == "md5")
        algCode = 2;
    else
        name = alg;
    // The fixed fields take 4+2+2+8+8+4 = 28 bytes; the name and its NUL are padded to a multiple
    // of four, so sha256 (6+1 rounded up to 8) gives 36.
    std::size_t headerSize = 28;
    if (algCode == 3)
        headerSize += (name.size() + 1 + 3) / 4 * 4;
    Put(header, headerSize, 2);
    Put(header, 1, 2);
    // Compressed then uncompressed table lengths, after the header size and a field written as 1.
    Put(header, toc.size(), 8);
    Put(header, xml.size(), 8);
    Put(header, algCode, 4);
    if (algCode == 3) {
        header += name;
        header.resize(headerSize, '\0');
    }

    Xar x;
    // The heap follows the header and the table; adding the slot sizes to it gives the absolute
    // offsets of the signature and the first file.
    x.heapStart = header.size() + toc.size();
    x.signatureOffset = x.heapStart + digestSize;
    x.signatureSize = signature.size();
    x.firstDataOffset = x.heapStart + digestSize + sigSize;
    // Header, compressed table, stored checksum, signature and file data, in the order the offsets
    // above assume.
    x.bytes = header + toc + tocDigest + signature + data;
    return x;
}

std::vector<XarFile> SampleFiles(const std::string& version, const std::string& identifier)
{
    // The payload is 70000 filler bytes followed by the 11-byte marker "payload end", and it sits
    // with PackageInfo in the one directory prismatte.pkg.
    return {{"Distribution", "<?xml version=\"1.0\"?><installer-gui-script minSpecVersion=\"2\"><product id=\"" +
                                 identifier + "\" version=\"" + version + "\"/></installer-gui-script>"},
            {"prismatte.pkg/PackageInfo",
             "<pkg-info identifier=\"" + identifier + ".plugin\" version=\"" + version + "\"/>"},
            {"prismatte.pkg/Payload", std::string(70000, 'p') + "payload end"}};
}

} // namespace prismatte::test
