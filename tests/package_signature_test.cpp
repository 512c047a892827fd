// SignedByMoru on packages built here with keys made here, and Sha256File.
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "platform/services.h"
#include "platform/settings.h"
#include "support/pki.h"
#include "support/xar_writer.h"

namespace {

using prismatte::test::BuildXar;
using prismatte::test::Identity;
using prismatte::test::Xar;
using prismatte::test::XarOptions;

// A function-local static is built on the first call, so every test in the process shares this one
// identity; SetUp's pins and the packages built by each test all come from it.
const Identity& Vendor()
{
    static const Identity id = prismatte::test::MakeSigner("Developer ID Installer: Moru");
    return id;
}

// A second identity from its own MakeSigner call, carrying the same subject name as Vendor's. Any
// refusal of its packages therefore has to come from its key, not its name.
const Identity& Stranger()
{
    static const Identity id = prismatte::test::MakeSigner("Developer ID Installer: Moru");
    return id;
}

class Signature : public ::testing::Test {
protected:
    // Two pins are configured and Vendor's is the second, so a package must verify against any
    // listed pin and not only the first one.
    void SetUp() override
    {
        dir = prismatte::test::MakeTempDir("prismatte-sig");
        // A retired key first: several pins may be configured at once.
        platform::testing::SetSigningPins({Stranger().Pin().replace(0, 4, "0000"), Vendor().Pin()});
    }
    // Each call writes to a new numbered file (p1.pkg, p2.pkg, ...), so no earlier package is
    // overwritten while SignedByMoru reads by path.
    bool Check(const std::string& bytes)
    {
        const std::string path = dir + "/p" + std::to_string(++n) + ".pkg";
        prismatte::test::WriteFile(path, bytes);
        return platform::SignedByMoru(path);
    }
    std::string dir;
    // The counter shared by Check and by the "d" files of DescriptionNamesTheProductAndVersion,
    // which keeps every path in the directory distinct.
    int n = 0;
};

TEST_F(Signature, VendorPackagesVerifyWithEachDigest)
{
    for (const char* digest : {"sha1", "sha256", "sha512"}) {
        XarOptions o;
        o.digest = digest;
        EXPECT_TRUE(Check(BuildXar(prismatte::test::SampleFiles(), Vendor(), o).bytes)) << digest;
    }
}

// Even Vendor's own package is refused once the pin list is empty, so verification rests on the
// pins and not on the certificate alone.
TEST_F(Signature, NothingVerifiesWithoutPins)
{
    platform::testing::SetSigningPins({});
    EXPECT_FALSE(Check(BuildXar(prismatte::test::SampleFiles(), Vendor()).bytes));
}

TEST_F(Signature, ForgedOrDamagedPackagesAreRefused)
{
    const Xar good = BuildXar(prismatte::test::SampleFiles(), Vendor());
    // Builds options that set editToc and choose whether the checksum is restamped; the two rows
    // that use it differ only in restamp.
    auto edit = [](std::function<void(std::string&)> f, bool restamp) {
        XarOptions o;
        o.editToc = std::move(f);
        o.restamp = restamp;
        return o;
    };
    // Builds options that set only rewriteToc, leaving restamp and the other options at their
    // defaults.
    auto rewrite = [](std::function<void(std::string&)> f) {
        XarOptions o;
        o.rewriteToc = std::move(f);
        return o;
    };
    // The ASSERT_NE inside this void lambda ends only the lambda, but it still fails the test, so
    // a row whose marker text is missing is reported rather than passing with an untouched table.
    auto replace = [](const std::string& from, const std::string& to) {
        return [from, to](std::string& xml) {
            const std::size_t at = xml.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            xml.replace(at, from.size(), to);
        };
    };
    // The certificate list holds only Vendor's certificate while the signature is made with
    // Stranger's key.
    XarOptions vendorCertStrangerKey;
    vendorCertStrangerKey.certs = {Vendor().CertDer()};
    // Stranger's certificate comes before Vendor's. Refusal here means the vendor's certificate
    // being present somewhere in the list is not enough.
    XarOptions strangerFirst;
    strangerFirst.certs = {Stranger().CertDer(), Vendor().CertDer()};
    // MD5 checksums must be refused, while sha1, sha256 and sha512 all verify in
    // VendorPackagesVerifyWithEachDigest.
    XarOptions md5;
    md5.digest = "md5";

    // Each row builds its bytes lazily, so no row is built before the ASSERT on the good package
    // has passed.
    struct Row {
        const char* name;
        std::function<std::string()> bytes;
    } rows[] = {
        {"signed by a foreign key", [&] { return BuildXar(prismatte::test::SampleFiles(), Stranger()).bytes; }},
        {"vendor certificate, foreign signature",
         [&] { return BuildXar(prismatte::test::SampleFiles(), Stranger(), vendorCertStrangerKey).bytes; }},
        {"vendor certificate second", [&] { return BuildXar(prismatte::test::SampleFiles(), Vendor(), strangerFirst).bytes; }},
        {"broken signature",
         [&] {
             std::string b = good.bytes;
             // Flips one bit in the middle of the stored signature bytes.
             b[good.signatureOffset + good.signatureSize / 2] ^= 0x01;
             return b;
         }},
        {"file inside tampered",
         [&] {
             std::string b = good.bytes;
             b[b.size() - 3] ^= 0x20;
             return b;
         }},
        {"first file tampered",
         [&] {
             std::string b = good.bytes;
             // Flips one bit in the first byte of the first stored file's data.
             b[good.firstDataOffset] ^= 0x01;
             return b;
         }},
        {"truncated in the payload", [&] { return good.bytes.substr(0, good.bytes.size() - 100); }},
        {"truncated in the table", [&] { return good.bytes.substr(0, good.heapStart - 5); }},
        {"header only", [&] { return good.bytes.substr(0, 28); }},
        {"table changed after signing",
         [&] { return BuildXar(prismatte::test::SampleFiles(), Vendor(), edit(replace("Payload", "Payloaf"), false)).bytes; }},
        {"table changed and checksum restamped",
         [&] { return BuildXar(prismatte::test::SampleFiles(), Vendor(), edit(replace("Payload", "Payloaf"), true)).bytes; }},
        {"md5 checksums", [&] { return BuildXar(prismatte::test::SampleFiles(), Vendor(), md5).bytes; }},
        {"signed data beyond the end",
         [&] { return BuildXar(prismatte::test::SampleFiles(), Vendor(), rewrite(replace("<length>70011</length>", "<length>99999999</length>"))).bytes; }},
        {"signed file checksum missing",
         [&] {
             return BuildXar(prismatte::test::SampleFiles(), Vendor(),
                             rewrite(replace("archived-checksum style", "unchecked-checksum style"))).bytes;
         }},
        {"signed table with a DTD",
         [&] {
             return BuildXar(prismatte::test::SampleFiles(), Vendor(),
                             rewrite(replace("<xar>", "<!DOCTYPE xar [<!ENTITY e \"x\">]><xar>"))).bytes;
         }},
        {"signed table without a signature element",
         [&] { return BuildXar(prismatte::test::SampleFiles(), Vendor(), rewrite(replace("<signature style", "<signatur style"))).bytes; }},
        {"two checksum elements",
         [&] {
             return BuildXar(prismatte::test::SampleFiles(), Vendor(),
                             rewrite(replace("<signature", "<checksum style=\"sha1\"><offset>0</offset><size>20</size></checksum><signature"))).bytes;
         }},
        {"empty file", [] { return std::string(); }},
        {"not a package", [] { return std::string(4096, 'x'); }},
        {"magic then noise", [] { return std::string("xar!\0\x1c\0\x01", 8) + std::string(64, '\xff'); }},
    };
    // A sanity check that the fixture verifies before it is broken.
    ASSERT_TRUE(Check(good.bytes));
    // Every row goes through Check, so each one lands in its own file.
    for (const Row& row : rows)
        EXPECT_FALSE(Check(row.bytes())) << row.name;
    // A missing path and a directory are refused too, not treated as errors that pass.
    EXPECT_FALSE(platform::SignedByMoru(dir + "/missing.pkg"));
    EXPECT_FALSE(platform::SignedByMoru(dir));
}

// The product and version come from the package's own description, which
// the signature covers; without one that names both, the package does not
// describe itself.
TEST_F(Signature, DescriptionNamesTheProductAndVersion)
{
    // The component-package row uses this as the data of its Payload file.
    const std::string payload(1000, 'p');
    struct Row {
        const char* name;
        std::vector<prismatte::test::XarFile> files;
        bool described;
        const char* identifier;
        const char* version;
    } rows[] = {
        {"distribution", prismatte::test::SampleFiles("2.10.3"), true, "studio.moru.prismatte", "2.10.3"},
        {"component package",
         {{"PackageInfo", "<pkg-info identifier=\"studio.moru.prismatte\" version=\"1.5.0\"/>"}, {"Payload", payload}},
         true, "studio.moru.prismatte", "1.5.0"},
        {"distribution without a product",
         {{"Distribution", "<installer-gui-script/>"}, {"PackageInfo", "<pkg-info identifier=\"a\" version=\"1\"/>"}},
         false, "", ""},
        {"product without a version",
         {{"Distribution", "<installer-gui-script><product id=\"studio.moru.prismatte\"/></installer-gui-script>"}},
         false, "", ""},
        {"description only inside a component", {{"a.pkg/PackageInfo", "<pkg-info identifier=\"a\" version=\"1\"/>"}},
         false, "", ""},
        {"description with a DTD",
         {{"Distribution", "<!DOCTYPE x [<!ENTITY v \"1.4.0\">]><installer-gui-script><product id=\"i\" "
                           "version=\"&v;\"/></installer-gui-script>"}},
         false, "", ""},
        {"not XML", {{"Distribution", "product id=i version=1.4.0"}}, false, "", ""},
    };
    for (const Row& row : rows) {
        const std::string path = dir + "/d" + std::to_string(++n) + ".pkg";
        prismatte::test::WriteFile(path, BuildXar(row.files, Vendor()).bytes);
        // All rows are signed by Vendor, so the path check passes; only the descriptor overload
        // below, which also fills info, depends on the description.
        EXPECT_TRUE(platform::SignedByMoru(path)) << row.name << ": the signature holds either way";
        const int fd = open(path.c_str(), O_RDONLY);
        platform::PackageInfo info;
        // With an info pointer the result also requires a readable description. The DTD row is
        // refused even though its entity would supply a version.
        EXPECT_EQ(platform::SignedByMoru(fd, &info), row.described) << row.name;
        if (row.described) {
            EXPECT_EQ(info.identifier, row.identifier) << row.name;
            EXPECT_EQ(info.version, row.version) << row.name;
        }
        // The descriptor is closed here, inside the loop, so one descriptor is open at a time.
        close(fd);
    }
}

// Real tables of contents are a few kilobytes: one that expands beyond a
// mebibyte (here a well-signed one padded by a comment, which compresses to
// almost nothing) is refused before it is expanded or parsed.
TEST_F(Signature, TableOfContentsBeyondAMebibyteIsRefused)
{
    // Inserts a comment of the given number of spaces before <xar>. Spaces compress to almost
    // nothing, so only the expanded size grows.
    auto padded = [](std::size_t bytes) {
        XarOptions o;
        o.rewriteToc = [bytes](std::string& xml) {
            xml.insert(xml.find("<xar>"), "<!--" + std::string(bytes, ' ') + "-->");
        };
        return o;
    };
    // 900u << 10 is 921600 bytes of padding, which stays under a mebibyte (1048576) together with
    // the rest of the table; 1100u << 10 is 1126400, which goes over.
    const Xar small = BuildXar(prismatte::test::SampleFiles(), Vendor(), padded(900u << 10));
    const Xar large = BuildXar(prismatte::test::SampleFiles(), Vendor(), padded(1100u << 10));
    // On disk the large table stays under 20000 bytes, so its refusal must come from the expanded
    // size.
    EXPECT_LT(large.heapStart, 20000u) << "the table is small on disk";
    EXPECT_TRUE(Check(small.bytes));
    EXPECT_FALSE(Check(large.bytes));
}

// The pinned key decides; the signing identity setting also names whose
// certificate it must be.
TEST_F(Signature, SignerMustCarryTheSigningIdentity)
{
    // This identity's pin is accepted below, yet its package is still refused while the identity
    // setting names the vendor.
    const Identity other = prismatte::test::MakeSigner("Developer ID Installer: Somebody Else");
    platform::testing::SetSigningPins({Vendor().Pin(), other.Pin()});
    const std::string otherPackage = BuildXar(prismatte::test::SampleFiles(), other).bytes;
    EXPECT_FALSE(Check(otherPackage));
    EXPECT_TRUE(Check(BuildXar(prismatte::test::SampleFiles(), Vendor()).bytes));
    // With an empty identity setting, the same package verifies on its pin alone.
    platform::testing::SetSigningIdentity("");
    EXPECT_TRUE(Check(otherPackage)) << "no identity set: the pin alone decides";
    // Puts the vendor's name back as the signing identity, so tests run after this one see it set.
    platform::testing::SetSigningIdentity("Developer ID Installer: Moru");
}

// With SHA-1 checksums the header has no padding, so every byte of the
// package is covered by some check: any one changed byte must fail it.
TEST_F(Signature, AnyChangedByteIsRefused)
{
    // Every byte up to 64 past the first data offset is changed, then every 251st byte, then the
    // last byte, which the stride could skip.
    const Xar good = BuildXar(prismatte::test::SampleFiles(), Vendor());
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < good.firstDataOffset + 64; ++i)
        positions.push_back(i);
    for (std::size_t i = good.firstDataOffset + 64; i < good.bytes.size(); i += 251)
        positions.push_back(i);
    positions.push_back(good.bytes.size() - 1);
    for (std::size_t at : positions) {
        std::string b = good.bytes;
        // XOR with 0x5a flips four bits of the byte, so it always changes.
        b[at] = static_cast<char>(b[at] ^ 0x5a);
        EXPECT_FALSE(Check(b)) << "byte " << at;
    }
}

TEST(Sha256File, HashesWholeFilesInLowerCaseHex)
{
    const std::string dir = prismatte::test::MakeTempDir("prismatte-sha");
    // 200001 bytes of a pattern that i / 65536 shifts every 65536 bytes, so a long file is hashed
    // with no repeating blocks.
    std::string big(200001, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 65536);
    unsigned char digest[32];
    unsigned int len = 0;
    // The expected digest is computed by OpenSSL directly and hex-encoded in lower case by the
    // loop below.
    EVP_Digest(big.data(), big.size(), digest, &len, EVP_sha256(), nullptr);
    std::string bigHex;
    for (unsigned char b : digest) {
        static const char kHex[] = "0123456789abcdef";
        bigHex += kHex[b >> 4];
        bigHex += kHex[b & 15];
    }
    struct Row {
        std::string content;
        std::string hash;
    } rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {big, bigHex},
    };
    for (const Row& row : rows) {
        prismatte::test::WriteFile(dir + "/f", row.content);
        EXPECT_EQ(platform::Sha256File(dir + "/f"), row.hash) << row.content.size();
        // An open file is hashed whole, wherever its position is.
        const int fd = open((dir + "/f").c_str(), O_RDONLY);
        // The descriptor is left mid-file, yet Sha256File must still hash the whole content; for
        // the empty file this seeks to 0.
        lseek(fd, static_cast<off_t>(row.content.size() / 2), SEEK_SET);
        EXPECT_EQ(platform::Sha256File(fd), row.hash) << row.content.size();
        close(fd);
    }
    // A bad descriptor, a missing path and a directory each give an empty string instead of a
    // hash.
    EXPECT_EQ(platform::Sha256File(-1), "");
    EXPECT_EQ(platform::Sha256File(dir + "/missing"), "");
    EXPECT_EQ(platform::Sha256File(dir), "");
}

} // namespace
