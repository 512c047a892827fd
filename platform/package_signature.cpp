// The installer package's signature, checked by the same code on every
// platform. A flat package is a xar archive: a header, a zlib-compressed XML
// table of contents, then the heap. The table of contents names where in the
// heap its own checksum lies, the RSA signature over that checksum and the
// signing certificate; every file entry names its data and the checksum of
// those bytes. A package counts as ours only when all of that holds and the
// certificate's public key is one of the pinned ones.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "platform/services.h"
#include "platform/settings.h"

namespace platform {
namespace {

// Compared in Verify against the first four header bytes read big-endian; any other value refuses
// the file before anything else is read.
constexpr std::uint32_t kXarMagic = 0x78617221; // "xar!"
// Real tables of contents and descriptions are a few kilobytes; anything
// larger is refused before it is expanded or parsed, so a tiny file cannot
// cost seconds and gigabytes ahead of its signature check.
constexpr std::uint64_t kMaxToc = 1u << 20;
// Caps a Distribution or PackageInfo entry both as stored and as expanded, checked in FileBytes
// before any byte of it is read.
constexpr std::uint64_t kMaxDescription = 1u << 20;
// The RSA signature's stored size in bytes; FileBytes' sibling check in Verify also refuses a size
// of zero.
constexpr std::uint64_t kMaxSignature = 4096;

// Read-only access to the package through one descriptor, either opened here from a path or
// borrowed from the caller; all reads are positional, so the descriptor's own offset is never used
// or moved.
class File {
public:
    // A failed open leaves fd_ at -1, which Open then reports as false; nothing is checked here.
    explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), own_(true) {}
    // Borrows an open file.
    explicit File(int fd) : fd_(fd), own_(false) {}
    // Only a descriptor this object opened is closed; a borrowed one stays open for its owner.
    ~File()
    {
        if (own_ && fd_ >= 0)
            ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens nothing: it checks that the descriptor is valid and names a regular file and reports
    // its size, which Verify uses to bound every offset.
    bool Open(std::uint64_t& size) const
    {
        struct stat st{};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
            return false;
        size = static_cast<std::uint64_t>(st.st_size);
        return true;
    }
    // Loops because pread may return fewer bytes than asked; a zero return (end of file) or an
    // error fails the whole read, so a short file never yields a partly filled buffer.
    bool Read(std::uint64_t offset, std::size_t length, unsigned char* out) const
    {
        std::size_t done = 0;
        while (done < length) {
            ssize_t n = ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd_;
    bool own_;
};

// Reads `bytes` bytes most significant first; for example bytes 00 1C give 28.
std::uint64_t BigEndian(const unsigned char* p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | p[i];
    return v;
}

// The digests a package may use; anything weaker or unknown is refused.
const EVP_MD* Digest(const std::string& name)
{
    // Only these three names are accepted; the comparison is exact, so "SHA256" or an empty name
    // yields null and the caller refuses the package.
    if (name == "sha1")
        return EVP_sha1();
    if (name == "sha256")
        return EVP_sha256();
    if (name == "sha512")
        return EVP_sha512();
    return nullptr;
}

// Two lower-case digits per byte, high nibble first; for example 0xAB becomes "ab", matching the
// form DataMatches and KeyPinned compare against.
std::string Hex(const unsigned char* p, std::size_t n)
{
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 15];
    }
    return s;
}

using MdCtx = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

// The output is first sized to the largest possible digest and then cut to the length the digest
// reports, for example 32 bytes for SHA-256.
bool HashBytes(const EVP_MD* md, const unsigned char* p, std::size_t n, std::vector<unsigned char>& out)
{
    MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned int len = 0;
    out.assign(EVP_MAX_MD_SIZE, 0);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 || EVP_DigestUpdate(ctx.get(), p, n) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1)
        return false;
    out.resize(len);
    return true;
}

// Streams the range through the digest in 64 KiB pieces, so a large payload is hashed without
// holding it in memory; any failed read ends it with false.
bool HashRange(const File& file, std::uint64_t offset, std::uint64_t length, const EVP_MD* md, std::string& hex)
{
    MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        return false;
    std::vector<unsigned char> buffer(65536);
    while (length > 0) {
        // The last piece is whatever remains, for example 10 bytes after a full 65536-byte piece
        // of a 65546-byte range.
        std::size_t n = length < buffer.size() ? static_cast<std::size_t>(length) : buffer.size();
        if (!file.Read(offset, n, buffer.data()) || EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1)
            return false;
        offset += n;
        length -= n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
        return false;
    hex = Hex(digest, len);
    return true;
}

// The whole stream, exactly as long as announced.
bool Inflate(const std::vector<unsigned char>& in, std::uint64_t expanded, std::vector<unsigned char>& out)
{
    // Sizes here stay within kMaxToc or kMaxDescription, so the casts to size_t and uInt cannot
    // truncate.
    out.assign(static_cast<std::size_t>(expanded), 0);
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    z.next_in = const_cast<unsigned char*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_FINISH);
    // One Z_FINISH call must consume every input byte and fill the output exactly: a stream
    // announcing 5000 bytes that yields 4999 leaves avail_out at 1 and fails, as do trailing bytes
    // after the stream's end.
    bool ok = rc == Z_STREAM_END && z.avail_in == 0 && z.avail_out == 0;
    inflateEnd(&z);
    return ok;
}

// ---------------------------------------------------------------------------
// The XML table of contents

bool Named(const xmlNode* node, const char* name)
{
    // Only element nodes count; text, comments and a null node never match.
    return node && node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// A null parent gives null, so lookups can be chained as in FirstCertificate without checks
// between them.
const xmlNode* Child(const xmlNode* node, const char* name)
{
    const xmlNode* found = nullptr;
    for (const xmlNode* c = node ? node->children : nullptr; c; c = c->next) {
        if (Named(c, name)) {
            if (found)
                return nullptr; // a second one makes the entry ambiguous
            found = c;
        }
    }
    return found;
}

// The whole text content of the node, with leading and trailing spaces, tabs and line breaks
// removed; all-whitespace or a null node gives "".
std::string Text(const xmlNode* node)
{
    std::string s;
    if (!node)
        return s;
    xmlChar* t = xmlNodeGetContent(node);
    if (t) {
        s = reinterpret_cast<const char*>(t);
        xmlFree(t);
    }
    std::size_t a = s.find_first_not_of(" \t\r\n");
    std::size_t b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// A missing attribute and an empty one both give "", which callers treat as refused.
std::string Attribute(const xmlNode* node, const char* name)
{
    std::string s;
    xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (v) {
        s = reinterpret_cast<const char*>(v);
        xmlFree(v);
    }
    return s;
}

// At most 18 digits, so the largest accepted value, 999999999999999999, stays below 2^64 and the
// accumulation cannot overflow; signs, spaces inside the number or an empty text are refused.
bool Number(const xmlNode* node, std::uint64_t& value)
{
    const std::string s = Text(node);
    if (s.empty() || s.size() > 18)
        return false;
    value = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// Owns a parsed document and frees it when the scope ends, on every return path of its users.
struct Doc {
    xmlDoc* doc = nullptr;
    ~Doc()
    {
        if (doc)
            xmlFreeDoc(doc);
    }
};

// Parses a document that is plain data: no DTD (whose entities could make a
// small text expand), no network, nesting and sizes within libxml2's
// ordinary limits. Null when it is anything else.
xmlDoc* ParseData(const std::vector<unsigned char>& xml)
{
    // Refused as raw text before parsing, and again after parsing if libxml2 recorded an internal
    // subset.
    static const std::string kDoctype = "<!DOCTYPE";
    if (std::search(xml.begin(), xml.end(), kDoctype.begin(), kDoctype.end()) != xml.end())
        return nullptr;
    static std::once_flag xmlInit;
    std::call_once(xmlInit, [] { xmlInitParser(); });
    // The size fits an int because both callers pass at most 1 MiB; NOERROR and NOWARNING keep
    // libxml2 from printing about malformed input.
    xmlDoc* doc = xmlReadMemory(reinterpret_cast<const char*>(xml.data()), static_cast<int>(xml.size()), nullptr,
                                nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc && doc->intSubset) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

// Offsets in the table of contents are relative to heapStart, which lies right after the
// compressed table; heapSize is the rest of the file.
struct Package {
    const File* file = nullptr;
    std::uint64_t heapStart = 0;
    std::uint64_t heapSize = 0;

    bool InHeap(std::uint64_t offset, std::uint64_t length) const
    {
        // Written as a subtraction so that a huge offset plus length cannot wrap around: with
        // heapSize 100, offset 90 and length 10 pass, length 11 fails.
        return offset <= heapSize && length <= heapSize - offset;
    }
};

// A stretch of the heap named by <offset> and a length element.
bool HeapRange(const Package& pkg, const xmlNode* node, const char* lengthName, std::uint64_t& offset,
               std::uint64_t& length)
{
    return Number(Child(node, "offset"), offset) && Number(Child(node, lengthName), length) &&
           pkg.InHeap(offset, length);
}

// A file entry's data (or extended attribute) must hash to its stored
// checksum; the bytes are checked as stored, which the signed table fixes.
bool DataMatches(const Package& pkg, const xmlNode* data)
{
    // The range, the checksum style and the checksum text all come from the table of contents,
    // which Verify has already matched to its signature before calling FilesMatch.
    std::uint64_t offset = 0, length = 0;
    if (!HeapRange(pkg, data, "length", offset, length))
        return false;
    const xmlNode* sum = Child(data, "archived-checksum");
    const EVP_MD* md = sum ? Digest(Attribute(sum, "style")) : nullptr;
    if (!md)
        return false;
    // Lower-casing the stored hex lets an upper-case checksum compare equal to Hex's lower-case
    // output.
    std::string expected = Text(sum);
    for (char& c : expected)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    std::string actual;
    return HashRange(*pkg.file, pkg.heapStart + offset, length, md, actual) && actual == expected;
}

bool FilesMatch(const Package& pkg, const xmlNode* parent)
{
    // Recurses into each file entry, so data and extended attributes of nested directory entries
    // are checked too; the first mismatch stops the walk.
    for (const xmlNode* c = parent->children; c; c = c->next) {
        if (!Named(c, "file"))
            continue;
        for (const xmlNode* part = c->children; part; part = part->next) {
            if ((Named(part, "data") || Named(part, "ea")) && !DataMatches(pkg, part))
                return false;
        }
        if (!FilesMatch(pkg, c))
            return false;
    }
    return true;
}

// Whitespace is dropped first because certificates in the table are usually wrapped over lines;
// the cleaned text must be a whole number of 4-character groups and at most 1 MiB.
std::vector<unsigned char> Base64(const std::string& text)
{
    std::string clean;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            clean += c;
    if (clean.empty() || clean.size() % 4 != 0 || clean.size() > (1u << 20))
        return {};
    std::vector<unsigned char> out(clean.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                            static_cast<int>(clean.size()));
    if (n < 0)
        return {};
    // EVP_DecodeBlock counts padding as output bytes, so one byte is removed per trailing '='; for
    // example "TWE=" decodes to 3 bytes of which 2 remain.
    std::size_t pad = (clean.back() == '=') + (clean.size() >= 2 && clean[clean.size() - 2] == '=');
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// The first certificate in the signature's key info.
const xmlNode* FirstCertificate(const xmlNode* signature)
{
    // The signature's KeyInfo and X509Data must each appear once; within X509Data the first
    // certificate is taken and any further ones are ignored.
    const xmlNode* x509 = Child(Child(signature, "KeyInfo"), "X509Data");
    for (const xmlNode* c = x509 ? x509->children : nullptr; c; c = c->next)
        if (Named(c, "X509Certificate"))
            return c;
    return nullptr;
}

// The pin is the SHA-256 of the key's DER SubjectPublicKeyInfo as 64 hex digits, compared with
// each entry of SigningPins.
bool KeyPinned(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    if (len <= 0)
        return false;
    std::vector<unsigned char> digest;
    bool hashed = HashBytes(EVP_sha256(), der, static_cast<std::size_t>(len), digest);
    OPENSSL_free(der);
    if (!hashed)
        return false;
    const std::string pin = Hex(digest.data(), digest.size());
    for (const std::string& p : SigningPins())
        if (p == pin)
            return true;
    return false;
}

bool SignatureValid(EVP_PKEY* key, const EVP_MD* md, const std::vector<unsigned char>& digest,
                    const std::vector<unsigned char>& signature)
{
    // Only RSA keys are accepted, matching the style "RSA" that Verify requires on the signature
    // element.
    if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA)
        return false;
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key, nullptr), &EVP_PKEY_CTX_free);
    // PKCS#1 v1.5 verification over an already computed digest: with the signature digest set,
    // `digest` must be the table-of-contents hash itself, not the data it was taken from.
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

// The top-level file entry of that name.
const xmlNode* TopFile(const xmlNode* toc, const char* name)
{
    // The first top-level entry with that name wins; entries nested in directories are not
    // searched.
    for (const xmlNode* c = toc->children; c; c = c->next)
        if (Named(c, "file") && Text(Child(c, "name")) == name)
            return c;
    return nullptr;
}

// A file entry's bytes as stored, expanded when zlib-compressed; its checksum
// has been checked against the signed table already.
bool FileBytes(const Package& pkg, const xmlNode* entry, std::vector<unsigned char>& out)
{
    // Requires exactly one data element and a nonzero stored length; both the stored length and
    // the expanded size are capped before the bytes are read.
    const xmlNode* data = Child(entry, "data");
    std::uint64_t offset = 0, length = 0, size = 0;
    if (!data || !HeapRange(pkg, data, "length", offset, length) || !Number(Child(data, "size"), size) ||
        length > kMaxDescription || size > kMaxDescription || length == 0)
        return false;
    std::vector<unsigned char> stored(static_cast<std::size_t>(length));
    if (!pkg.file->Read(pkg.heapStart + offset, stored.size(), stored.data()))
        return false;
    const std::string encoding = Attribute(Child(data, "encoding"), "style");
    // An uncompressed entry must state a size equal to its stored length.
    if (encoding == "application/octet-stream") {
        if (size != length)
            return false;
        out = std::move(stored);
        return true;
    }
    // Any encoding other than these two, including a missing one, is refused.
    return encoding == "application/x-gzip" && size > 0 && Inflate(stored, size, out);
}

// The product's identifier and version from the package's own description:
// the distribution's <product id version>, or a component package's
// <pkg-info identifier version>.
bool Describe(const Package& pkg, const xmlNode* toc, PackageInfo& info)
{
    // A distribution takes precedence; a PackageInfo entry is read only when there is no
    // Distribution entry.
    const xmlNode* entry = TopFile(toc, "Distribution");
    const bool distribution = entry != nullptr;
    if (!entry)
        entry = TopFile(toc, "PackageInfo");
    std::vector<unsigned char> bytes;
    if (!entry || !FileBytes(pkg, entry, bytes))
        return false;
    Doc doc;
    doc.doc = ParseData(bytes);
    const xmlNode* root = doc.doc ? xmlDocGetRootElement(doc.doc) : nullptr;
    // The root element decides how the description is read; an unparsable document leaves root
    // null and fails either branch.
    if (distribution) {
        const xmlNode* product = Named(root, "installer-gui-script") ? Child(root, "product") : nullptr;
        if (!product)
            return false;
        info.identifier = Attribute(product, "id");
        info.version = Attribute(product, "version");
    } else {
        if (!Named(root, "pkg-info"))
            return false;
        info.identifier = Attribute(root, "identifier");
        info.version = Attribute(root, "version");
    }
    return !info.identifier.empty() && !info.version.empty();
}

// The certificate's common name, as the signing identity names it.
std::string CommonName(X509* cert)
{
    // Exactly one common name is required; a subject with none or with two gives "", which cannot
    // equal a nonempty identity.
    const X509_NAME* name = X509_get_subject_name(cert);
    const int at = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
    if (at < 0 || X509_NAME_get_index_by_NID(name, NID_commonName, at) >= 0)
        return {};
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    const int n = data ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
    if (n < 0)
        return {};
    std::string cn(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return cn;
}

// The order matters: the fixed header, the table's hash and its match with the stored checksum,
// the certificate's pin and the RSA signature are all checked before any offset from the table is
// used to hash payload data or read the description.
bool Verify(File& file, PackageInfo* info)
{
    std::uint64_t fileSize = 0;
    unsigned char header[64];
    if (!file.Open(fileSize) || fileSize < 28 || !file.Read(0, 28, header))
        return false;
    // Fixed header fields: size at bytes 4–5, version (must be 1) at 6–7, compressed and expanded
    // table sizes at 8–23, checksum algorithm at 24–27.
    const std::uint64_t headerSize = BigEndian(header + 4, 2);
    const std::uint64_t tocCompressed = BigEndian(header + 8, 8);
    const std::uint64_t tocExpanded = BigEndian(header + 16, 8);
    const std::uint64_t alg = BigEndian(header + 24, 4);
    // headerSize may not exceed the 64-byte buffer, so the algorithm name read below always fits;
    // the compressed table must also fit in the file after the header.
    if (BigEndian(header, 4) != kXarMagic || BigEndian(header + 6, 2) != 1 || headerSize < 28 ||
        headerSize > sizeof header || headerSize > fileSize || tocCompressed == 0 || tocCompressed > kMaxToc ||
        tocCompressed > fileSize - headerSize || tocExpanded == 0 || tocExpanded > kMaxToc)
        return false;
    std::string algName;
    // Algorithm 1 means SHA-1 and 3 a named digest; any other number leaves algName empty and
    // Digest refuses it.
    if (alg == 1) {
        algName = "sha1";
    } else if (alg == 3) {
        // The digest's name follows the fixed header, NUL-terminated.
        if (!file.Read(28, static_cast<std::size_t>(headerSize - 28), header + 28))
            return false;
        const char* name = reinterpret_cast<const char*>(header + 28);
        // strnlen stops at the first NUL or the end of the header, so an unterminated name still
        // stays within the bytes read.
        algName.assign(name, strnlen(name, static_cast<std::size_t>(headerSize - 28)));
    }
    const EVP_MD* md = Digest(algName);
    if (!md)
        return false;

    std::vector<unsigned char> toc(static_cast<std::size_t>(tocCompressed));
    std::vector<unsigned char> xml;
    std::vector<unsigned char> tocDigest;
    // The checksum covers the table as stored, compressed; it is taken before inflating so the
    // bytes hashed are exactly those read.
    if (!file.Read(headerSize, toc.size(), toc.data()) || !HashBytes(md, toc.data(), toc.size(), tocDigest) ||
        !Inflate(toc, tocExpanded, xml))
        return false;

    Doc doc;
    doc.doc = ParseData(xml);
    if (!doc.doc)
        return false;
    const xmlNode* root = xmlDocGetRootElement(doc.doc);
    const xmlNode* tocNode = Named(root, "xar") ? Child(root, "toc") : nullptr;
    const xmlNode* checksum = Child(tocNode, "checksum");
    const xmlNode* signature = Child(tocNode, "signature");
    // The checksum's style must name the same digest as the header, so the table cannot claim one
    // algorithm while the header uses another.
    if (!checksum || !signature || Attribute(checksum, "style") != algName || Attribute(signature, "style") != "RSA")
        return false;

    Package pkg;
    pkg.file = &file;
    // For example a 28-byte header and a 1000-byte table put the heap at offset 1028, and a
    // 5000-byte file leaves 3972 bytes of heap.
    pkg.heapStart = headerSize + tocCompressed;
    pkg.heapSize = fileSize - pkg.heapStart;

    std::uint64_t sumOffset = 0, sumSize = 0, sigOffset = 0, sigSize = 0;
    // The stored checksum must be exactly as long as the computed digest, for example 20 bytes for
    // SHA-1.
    if (!HeapRange(pkg, checksum, "size", sumOffset, sumSize) || sumSize != tocDigest.size() ||
        !HeapRange(pkg, signature, "size", sigOffset, sigSize) || sigSize == 0 || sigSize > kMaxSignature)
        return false;
    std::vector<unsigned char> stored(static_cast<std::size_t>(sumSize));
    std::vector<unsigned char> sig(static_cast<std::size_t>(sigSize));
    if (!file.Read(pkg.heapStart + sumOffset, stored.size(), stored.data()) || stored != tocDigest ||
        !file.Read(pkg.heapStart + sigOffset, sig.size(), sig.data()))
        return false;

    const std::vector<unsigned char> der = Base64(Text(FirstCertificate(signature)));
    const unsigned char* p = der.data();
    std::unique_ptr<X509, void (*)(X509*)> cert(
        der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
    // The decoder must consume every byte, so trailing data after the certificate is refused.
    if (!cert || p != der.data() + der.size())
        return false;
    // The key stays owned by the certificate and is not freed here.
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    const std::string identity = SigningIdentity();
    // An empty SigningIdentity skips the common-name comparison; the pin and signature checks
    // always apply.
    if (!key || !KeyPinned(key) || !SignatureValid(key, md, tocDigest, sig) ||
        (!identity.empty() && CommonName(cert.get()) != identity))
        return false;
    if (!FilesMatch(pkg, tocNode))
        return false;
    // Without `info` the description is not required; with it, Describe must succeed and fills it.
    return !info || Describe(pkg, tocNode, *info);
}

} // namespace

bool SignedByMoru(const std::string& path)
{
    // Any exception, such as memory exhaustion while reading the table, becomes a plain false.
    try {
        File file(path);
        return Verify(file, nullptr);
    } catch (...) {
        return false;
    }
}

// The caller keeps ownership of `fd`; File only borrows it and reads with pread, so the
// descriptor's position is left as it was.
bool SignedByMoru(int fd, PackageInfo* info)
{
    try {
        File file(fd);
        return Verify(file, info);
    } catch (...) {
        return false;
    }
}

} // namespace platform
