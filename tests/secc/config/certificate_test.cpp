// Certificate checks against a P-256 chain (root, sub-CA, leaves) that the openssl command builds
// for each test run (make_test_chain.sh).
#include "../../common/test_paths.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "base64.h"
#include "config/certificate.h"

namespace {

// Set in SetUpTestSuite. The helpers below build their paths from it, so they work only in tests
// of that fixture.
std::string g_dir;  // the chain of this test process; the station root of the test

// A file that cannot be opened yields an empty string and no error, so a missing chain file shows
// up only as a failed check later.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Base64 text of the DER form of certificate `name`, as PaymentDetailsReq delivers it.
std::string Base64Der(const std::string& name) {
    const std::string der = ReadFile(g_dir + "/" + name + ".der");
    // The encoder's buffer belongs to the caller: it is copied into the string and then freed. A
    // null result becomes an empty text.
    char* text = base64_encode(reinterpret_cast<const unsigned char*>(der.data()), der.size());
    std::string result = text ? text : "";
    free(text);
    return result;
}

// ISO 15118-2 signature value (r || s, 32 bytes each) of `digest` with the key in `keyFile`.
std::vector<uint8_t> SignDigest(const std::string& keyFile, const uint8_t* digest) {
    // OpenSSL returns the signature in DER form, which is unpacked here into the fixed 64-byte
    // form. If the key cannot be read or signing fails, the result stays 64 zero bytes, which is
    // no valid signature.
    FILE* f = fopen((g_dir + "/" + keyFile).c_str(), "r");
    EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    std::vector<uint8_t> value(64, 0);
    EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    // A P-256 signature in DER form takes at most 72 bytes. derLength goes in as the buffer size
    // and comes back as the length used.
    unsigned char der[128];
    size_t derLength = sizeof der;
    if (ctx && EVP_PKEY_sign_init(ctx) == 1 &&
        EVP_PKEY_sign(ctx, der, &derLength, digest, SHA256_DIGEST_LENGTH) == 1) {
        const unsigned char* p = der;
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLength));
        // r and s are numbers and may have leading zero bytes; padding to 32 keeps s at offset 32
        // even when r is short.
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), value.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), value.data() + 32, 32);
        // Frees r and s too, since the get0 calls only lend them.
        ECDSA_SIG_free(sig);
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return value;
}

// The key chain is built once for the whole suite, so tests must leave its files as they found
// them.
class CertificateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/secc_cert_XXXXXX";
        g_dir = mkdtemp(pattern);
        // The environment variable takes precedence over the source path compiled into the test.
        const char* source = getenv("STATION_SOURCE_DIR");
        const std::string script =
            std::string(source ? source : STATION_TEST_SOURCE_DIR) +
            "/tests/secc/config/make_test_chain.sh";
        ASSERT_EQ(0, system(("sh " + script + " " + g_dir).c_str()));
        // The V2G root file lives below the station root, which this process reads once.
        setenv("STATION_ROOT", g_dir.c_str(), 1);
        const std::string conf = g_dir + "/ubi/conf/secc";
        ASSERT_EQ(0, system(("mkdir -p " + conf).c_str()));
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a test reads it.
        std::ofstream(conf + "/PKI-1_CRT_V2G_ROOT_VALID.pem") << ReadFile(g_dir + "/root.pem");
    }
    static void TearDownTestSuite() { (void)system(("rm -rf " + g_dir).c_str()); }
};

// Each row changes one thing against the good signature, so a wrong verdict points at the check
// concerned.
TEST_F(CertificateTest, VerifySignChecksTheContractKeySignatureOverTheDigest) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>("SignedInfo"), 10, digest);
    uint8_t otherDigest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>("SignedInfo!"), 11, otherDigest);
    const std::vector<uint8_t> good = SignDigest("leaf.key", digest);
    const std::vector<uint8_t> byOtherKey = SignDigest("other.key", digest);
    // Zeroes only the first 32 bytes, which are r; s stays genuine. ECDSA requires r to be at
    // least 1.
    std::vector<uint8_t> zeroR = good;
    std::fill(zeroR.begin(), zeroR.begin() + 32, 0);

    // The row with the odd length passes 63 bytes, the good signature without its last one.
    struct Row {
        const char* what;
        std::string cert;
        const uint8_t* digest;
        std::vector<uint8_t> signature;
        bool verified;
    } rows[] = {
        {"good signature", Base64Der("leaf"), digest, good, true},
        {"tampered digest", Base64Der("leaf"), otherDigest, good, false},
        {"signed with another key", Base64Der("leaf"), digest, byOtherKey, false},
        {"r is zero", Base64Der("leaf"), digest, zeroR, false},
        {"odd signature length", Base64Der("leaf"), digest, {good.begin(), good.end() - 1}, false},
        {"certificate is not EC", Base64Der("rsa"), digest, good, false},
        {"certificate text is not Base64 DER", "bm90IGEgY2VydGlmaWNhdGU=", digest, good, false},
        {"no certificate", "", digest, good, false},
    };
    for (const Row& row : rows) {
        PLC_Certificate cert;
        cert.Set(row.cert.c_str());
        EXPECT_EQ(row.verified, cert.VerifySign(row.digest, SHA256_DIGEST_LENGTH,
                                                row.signature.data(), row.signature.size()))
            << row.what;
    }
}

// Three calls on purpose: a valid signature, the same one over a changed digest, and a certificate
// object that was never set.
TEST_F(CertificateTest, VerifySignLogsOkOrFault) {
    uint8_t digest[SHA256_DIGEST_LENGTH] = {1, 2, 3};
    const std::vector<uint8_t> good = SignDigest("leaf.key", digest);
    PLC_Certificate cert;
    cert.Set(Base64Der("leaf").c_str());
    testing::internal::CaptureStdout();
    cert.VerifySign(digest, sizeof digest, good.data(), good.size());
    // Flipping one bit turns the first byte from 1 to 0, enough for the signature not to match any
    // more.
    digest[0] ^= 1;
    cert.VerifySign(digest, sizeof digest, good.data(), good.size());
    PLC_Certificate empty;
    empty.VerifySign(digest, sizeof digest, good.data(), good.size());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("ECDSA_verify OK!\n"));
    EXPECT_NE(std::string::npos, out.find("ECDSA_verify Fault!\n"));
    // Two verifications were made; the one without a certificate logs nothing.
    size_t count = 0;
    for (size_t at = out.find("ECDSA_verify"); at != std::string::npos;
         at = out.find("ECDSA_verify", at + 1)) {
        ++count;
    }
    EXPECT_EQ(2u, count);
}

// Verify returns 1 for a valid chain and -1 for one that was checked and rejected; 0, for a check
// that could not start, is the next test's subject. The sub-CA passes without helpers because the
// root signed it directly.
TEST_F(CertificateTest, VerifyChecksTheChainAgainstTheV2GRoot) {
    struct Row {
        const char* what;
        const char* leaf;
        std::vector<const char*> subCAs;
        int result;
    } rows[] = {
        {"leaf with its sub-CA", "leaf", {"sub"}, 1},
        {"leaf without the sub-CA it needs", "leaf", {}, -1},
        {"expired leaf", "expired", {"sub"}, -1},
        {"leaf of an unknown root", "stranger", {"sub"}, -1},
        {"the sub-CA itself", "sub", {}, 1},
    };
    for (const Row& row : rows) {
        PLC_Certificate cert;
        cert.Set(Base64Der(row.leaf).c_str());
        for (const char* sub : row.subCAs) ASSERT_TRUE(cert.AddSubCA(Base64Der(sub).c_str()));
        // Captured per row, so the text searched below belongs to this certificate. It is added to
        // the failure message because captured output is not printed.
        testing::internal::CaptureStdout();
        const int result = cert.Verify();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(row.result, result) << row.what << "\n" << out;
        EXPECT_NE(std::string::npos,
                  out.find(row.result == 1 ? "OK\n" : "error : verification failed\n"))
            << row.what;
    }
}

TEST_F(CertificateTest, VerifyCannotStartWithoutRootFileOrCertificate) {
    PLC_Certificate none;
    EXPECT_EQ(0, none.Verify());  // nothing to parse
    PLC_Certificate badSub;
    badSub.Set(Base64Der("leaf").c_str());
    // AddSubCA does not parse its text, as the limits test shows by adding "x", so a bad sub-CA
    // comes to light only in Verify.
    badSub.AddSubCA("AAAA");
    EXPECT_EQ(0, badSub.Verify());

    const std::string root = g_dir + "/ubi/conf/secc/PKI-1_CRT_V2G_ROOT_VALID.pem";
    // The root file is moved aside rather than deleted. Between here and the rename back there are
    // only EXPECT checks, which do not leave the test, so a failure cannot keep the file from the
    // other tests.
    ASSERT_EQ(0, rename(root.c_str(), (root + ".away").c_str()));
    PLC_Certificate cert;
    cert.Set(Base64Der("leaf").c_str());
    cert.AddSubCA(Base64Der("sub").c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, cert.Verify());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Error loading file " + root));
    ASSERT_EQ(0, rename((root + ".away").c_str(), root.c_str()));
}

// Needs no chain files, hence no fixture: the texts are only stored, never verified.
TEST(CertificateLimits, FourSubCAsAndTwentyRootIDs) {
    PLC_Certificate cert;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(cert.AddSubCA("x"));
    EXPECT_FALSE(cert.AddSubCA("fifth"));
    // Clear must also reset the count of sub-CAs, or the next four would be refused.
    cert.Clear();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(cert.AddSubCA("y"));

    PLC_CertificateManage manage;
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(manage.AddRootCertificateID("id"));
    EXPECT_FALSE(manage.AddRootCertificateID("21st"));

    // The flat copy cuts each text to what its 800-character field holds, with its NUL.
    PLC_Certificate longCert;
    // 1000 characters are cut to 799, which leaves the last of the 800 bytes for the NUL.
    longCert.Set(std::string(1000, 'A').c_str());
    longCert.AddSubCA("B");
    const CertificatesChainType chain = longCert.GetCertChain();
    EXPECT_EQ(799u, strlen(chain.cert));
    EXPECT_STREQ("B", chain.subCaCert[0]);
    EXPECT_EQ(1, chain.subCaCertCount);
}

}  // namespace
