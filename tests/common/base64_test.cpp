// Base64 against the RFC 4648 test vectors, the 72-column line feeds and bad input; the shared
// coder's line widths against OpenSSL's encoder and its strict reading.
#include "base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

std::string Encode(const std::string& data) {
    std::unique_ptr<char, FreeDeleter> text(
        base64_encode(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
    return text ? std::string(text.get()) : std::string("<null>");
}

// Decoded bytes, or "<null>" when refused.
std::string Decode(const char* text) {
    size_t len = 99;
    std::unique_ptr<unsigned char, FreeDeleter> bytes(base64_decode(text, &len));
    if (!bytes) {
        EXPECT_EQ(len, 0u);
        return "<null>";
    }
    return std::string(reinterpret_cast<const char*>(bytes.get()), len);
}

struct Vector {
    const char* plain;
    const char* encoded;
};

TEST(Base64, Rfc4648Vectors) {
    const Vector vectors[] = {
        {"", ""},
        {"f", "Zg==\n"},
        {"fo", "Zm8=\n"},
        {"foo", "Zm9v\n"},
        {"foob", "Zm9vYg==\n"},
        {"fooba", "Zm9vYmE=\n"},
        {"foobar", "Zm9vYmFy\n"},
        {"abc", "YWJj\n"},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.plain);
        EXPECT_EQ(Encode(v.plain), v.encoded);
        if (*v.plain != '\0') {
            EXPECT_EQ(Decode(v.encoded), v.plain);
        }
    }
}

TEST(Base64, LineFeedAfterEvery72Characters) {
    const std::string line(72, 'A');  // zero bytes encode as 'A'
    EXPECT_EQ(Encode(std::string(54, '\0')), line + "\n");
    EXPECT_EQ(Encode(std::string(55, '\0')), line + "\n" + "AA==\n");
    EXPECT_EQ(Encode(std::string(108, '\0')), line + "\n" + line + "\n");
}

TEST(Base64, RoundTripOfAllLengthsAndByteValues) {
    std::string data;
    for (int len = 0; len <= 300; ++len) {
        SCOPED_TRACE(len);
        const std::string text = Encode(data);
        if (len > 0) {
            EXPECT_EQ(Decode(text.c_str()), data);
        }
        data.push_back(static_cast<char>((len * 37 + 11) & 0xFF));
    }
}

struct BadInput {
    const char* name;
    const char* text;
};

TEST(Base64, RefusesBadInput) {
    const BadInput cases[] = {
        {"empty text", ""},
        {"only characters outside the alphabet", "!!\n -"},
        {"three characters", "YWJ"},
        {"five characters", "YWJjZ"},
        {"three pad characters", "Y==="},
        {"four pad characters", "===="},
        {"data after a pad inside a group", "YW=j"},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Decode(c.text), "<null>");
    }
    size_t len = 0;
    EXPECT_EQ(base64_decode(nullptr, &len), nullptr);
}

TEST(Base64, DecodeIgnoresForeignCharactersAndStopsAfterPadding) {
    EXPECT_EQ(Decode("Zm9v\nYmFy\n"), "foobar");
    EXPECT_EQ(Decode(" Zm 9v\tYm Fy "), "foobar");
    EXPECT_EQ(Decode("YQ==YWJj"), "a");  // the padded group is the last one decoded
}

// The 64-column form is the one OpenSSL's Base64 filter writes (EVP_Encode*: a line feed after
// every 64 characters and at the end); no line width gives one line.
TEST(Base64, LineWidthsMatchOpenSsl) {
    std::vector<uint8_t> data;
    for (int len = 0; len <= 200; ++len) {
        SCOPED_TRACE(len);
        std::string expected(static_cast<size_t>(len) * 2 + 80, '\0');
        EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
        ASSERT_NE(ctx, nullptr);
        EVP_EncodeInit(ctx);
        int n = 0, total = 0;
        if (len > 0) {
            ASSERT_EQ(EVP_EncodeUpdate(ctx, reinterpret_cast<unsigned char*>(&expected[0]), &n, data.data(), len), 1);
        }
        total = n;
        EVP_EncodeFinal(ctx, reinterpret_cast<unsigned char*>(&expected[total]), &n);
        total += n;
        EVP_ENCODE_CTX_free(ctx);
        expected.resize(static_cast<size_t>(total));
        EXPECT_EQ(Base64Encode(data.data(), data.size(), 64), expected);
        std::string oneLine = expected;
        oneLine.erase(std::remove(oneLine.begin(), oneLine.end(), '\n'), oneLine.end());
        EXPECT_EQ(Base64Encode(data.data(), data.size(), 0), oneLine);
        data.push_back(static_cast<uint8_t>((len * 53 + 7) & 0xFF));
    }
}

// The strict reading: blanks skipped, anything else outside the alphabet refused, nothing but "="
// after "=", an unpadded tail decoded to its whole bytes.
TEST(Base64, StrictRules) {
    struct Case {
        const char* text;
        bool ok;
        const char* bytes;
    } cases[] = {
        {"Zm9vYmFy", true, "foobar"},
        {" Zm9v\r\nYmFy\t", true, "foobar"},
        {"Zm8", true, "fo"},
        {"Zm8=", true, "fo"},
        {"Zg=", true, "f"},
        {"", true, ""},
        {"Zm9v!", false, ""},
        {"Zg==Zg==", false, ""},
        {"Z=g", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<uint8_t> out{1, 2};
        EXPECT_EQ(Base64Decode(c.text, std::strlen(c.text), Base64Rules::kStrict, &out), c.ok);
        EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes);
    }
}

}  // namespace
