// Plug-and-Charge: the DigestValue of the signed AuthorizationReq is SHA-256 of
// the AuthorizationReq encoded alone as an EXI fragment (header byte included),
// which is how the station checks a vehicle's signature; SignatureValue signs
// SignedInfo encoded alone as a fragment of the xmldsig schema.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <memory>

#include "exi_codec.hpp"
#include "exi_grammar.hpp"
#include "exi_signed_info.hpp"
#include "vector_file.hpp"

namespace {

TEST(PlugAndCharge, DigestValueIsSha256OfTheReencodedAuthorizationReqFragment) {
    std::vector<exitest::Record> records = exitest::load_vectors("vectors/pnc-examples.jsonl");
    const exitest::Record* message = nullptr;
    for (const auto& r : records) {
        if (r.get("schema") == "iso1") message = &r;
    }
    ASSERT_NE(message, nullptr);
    std::vector<uint8_t> bytes = exitest::from_hex(message->get("hex"));
    auto doc = std::make_unique<iso1EXIDocument>();
    exi_bitstream_t s;
    exi_bitstream_init(&s, bytes.data(), bytes.size(), 0);
    ASSERT_EQ(decode_iso1ExiDocument(&s, doc.get()), 0);
    const iso1MessageHeaderType& header = doc->V2G_Message.Header;
    ASSERT_TRUE(header.Signature_isUsed);
    const iso1ReferenceType& ref = header.Signature.SignedInfo.Reference.array[0];
    ASSERT_TRUE(ref.URI_isUsed);
    ASSERT_EQ(std::string(ref.URI.characters, ref.URI.charactersLen), "#ID1");
    ASSERT_TRUE(doc->V2G_Message.Body.AuthorizationReq_isUsed);
    const iso1AuthorizationReqType& req = doc->V2G_Message.Body.AuthorizationReq;
    ASSERT_EQ(std::string(req.Id.characters, req.Id.charactersLen), "ID1");

    // Build the fragment the way the station does: only the signed element.
    auto frag = std::make_unique<iso1EXIFragment>();
    init_iso1EXIFragment(frag.get());
    frag->AuthorizationReq_isUsed = 1;
    frag->AuthorizationReq = req;
    uint8_t buf[1024];
    exi_bitstream_init(&s, buf, sizeof buf, 0);
    ASSERT_EQ(encode_iso1ExiFragment(&s, frag.get()), 0);

    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(buf, s.pos, digest);
    ASSERT_EQ(ref.DigestValue.bytesLen, SHA256_DIGEST_LENGTH);
    EXPECT_EQ(exitest::to_hex(digest, sizeof digest),
              exitest::to_hex(ref.DigestValue.bytes, ref.DigestValue.bytesLen));

    // A changed challenge no longer matches the digest.
    frag->AuthorizationReq.GenChallenge.bytes[0] ^= 1;
    exi_bitstream_init(&s, buf, sizeof buf, 0);
    ASSERT_EQ(encode_iso1ExiFragment(&s, frag.get()), 0);
    SHA256(buf, s.pos, digest);
    EXPECT_NE(exitest::to_hex(digest, sizeof digest),
              exitest::to_hex(ref.DigestValue.bytes, ref.DigestValue.bytesLen));
}

// SignedInfo as the message schema holds it, re-encoded as an xmldsig fragment,
// gives the independent codec's bytes for every SignedInfo of the golden files:
// the example's and the xmldsig-fragment set (Id, Type, Transforms with XPath,
// HMACOutputLength, long DigestValues). The message-schema fragment of the same
// SignedInfo is another stream (its element codes come from a larger list).
TEST(PlugAndCharge, SignedInfoOfTheMessageSchemaEncodesAsTheXmldsigFragment) {
    std::vector<exitest::Record> records = exitest::load_vectors("vectors/xmldsig-fragment.jsonl");
    for (const auto& r : exitest::load_vectors("vectors/pnc-examples.jsonl")) {
        if (r.get("schema") == "xmldsig-fragment") records.push_back(r);
    }
    ASSERT_GE(records.size(), 2u);
    for (const auto& r : records) {
        SCOPED_TRACE(r.label());
        ASSERT_EQ(r.get("message"), "SignedInfo");
        auto frag = std::make_unique<iso1EXIFragment>();
        init_iso1EXIFragment(frag.get());
        ASSERT_EQ(exi::from_xml(iso1Schema, r.get("xml"), true, frag.get()), 0);
        ASSERT_TRUE(frag->SignedInfo_isUsed);

        uint8_t buf[2048];
        exi_bitstream_t s;
        exi_bitstream_init(&s, buf, sizeof buf, 0);
        ASSERT_EQ(encode_iso1SignedInfoXmldsigFragment(&s, &frag->SignedInfo), 0);
        EXPECT_EQ(exitest::to_hex(buf, s.pos), r.get("hex"));

        uint8_t other[2048];
        exi_bitstream_init(&s, other, sizeof other, 0);
        ASSERT_EQ(encode_iso1ExiFragment(&s, frag.get()), 0);
        EXPECT_NE(exitest::to_hex(other, s.pos), r.get("hex"));
    }
    // The example's first bytes (its message-schema form starts 80 d0 44 ad).
    const std::string example = records.back().get("hex");
    EXPECT_EQ(example.substr(0, 8), "808112b4");
}

// A buffer too small for SignedInfo is the codec's error, not a cut stream.
TEST(PlugAndCharge, SignedInfoFragmentInATooSmallBufferFails) {
    const std::vector<exitest::Record> records = exitest::load_vectors("vectors/pnc-examples.jsonl");
    const exitest::Record* example = nullptr;
    for (const auto& r : records) {
        if (r.get("schema") == "xmldsig-fragment") example = &r;
    }
    ASSERT_NE(example, nullptr);
    auto frag = std::make_unique<iso1EXIFragment>();
    init_iso1EXIFragment(frag.get());
    ASSERT_EQ(exi::from_xml(iso1Schema, example->get("xml"), true, frag.get()), 0);
    uint8_t buf[64];
    exi_bitstream_t s;
    exi_bitstream_init(&s, buf, sizeof buf, 0);
    EXPECT_EQ(encode_iso1SignedInfoXmldsigFragment(&s, &frag->SignedInfo), EXI_ERROR_BUFFER_FULL);
}

}  // namespace
