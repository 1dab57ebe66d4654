// Encoding refuses values outside their type's range and content the grammar
// cannot place, with a negative code and never a silent truncation.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "exi_codec.hpp"

namespace {

// A valid supportedAppProtocolReq with one entry, changed by each case.
std::unique_ptr<appHandEXIDocument> valid_request() {
    auto doc = std::make_unique<appHandEXIDocument>();
    init_appHandEXIDocument(doc.get());
    doc->supportedAppProtocolReq_isUsed = 1;
    auto& list = doc->supportedAppProtocolReq.AppProtocol;
    list.arrayLen = 1;
    const std::string ns = "urn:din:70121:2012:MsgDef";
    // No terminator is written: the length set below, 25 for this namespace, tells the encoder
    // where the text ends.
    std::copy(ns.begin(), ns.end(), list.array[0].ProtocolNamespace.characters);
    list.array[0].ProtocolNamespace.charactersLen = static_cast<uint16_t>(ns.size());
    list.array[0].VersionNumberMajor = 2;
    list.array[0].SchemaID = 1;
    list.array[0].Priority = 1;
    return doc;
}

// Returns only the codec's code and drops the bytes. The default 256 bytes hold the valid request,
// so a test that wants a full buffer passes a smaller size.
int encode(const appHandEXIDocument& doc, size_t size = 256) {
    std::vector<uint8_t> buf(size);
    exi_bitstream_t s;
    exi_bitstream_init(&s, buf.data(), buf.size(), 0);
    return encode_appHandExiDocument(&s, &doc);
}

// One change to a valid request and the code it must lead to, 0 meaning success. As the rest of
// the document stays valid, the code can be traced to that change.
struct EncodeCase {
    const char* name;
    std::function<void(appHandEXIDocument&)> change;
    int expected;
};

// The unchanged row proves that the base request encodes, without which the error rows would show
// little. Priority is tested just outside its range of 1 to 20. In the UTF-8 row, 0xC3 opens a
// two-byte sequence, but the next character is the 'd' of "din", which cannot continue it.
const EncodeCase kCases[] = {
    {"unchanged", [](appHandEXIDocument&) {}, 0},
    {"Priority 0 below its range", [](appHandEXIDocument& d) { d.supportedAppProtocolReq.AppProtocol.array[0].Priority = 0; },
     EXI_ERROR_INTEGER_RANGE},
    {"Priority 21 above its range",
     [](appHandEXIDocument& d) { d.supportedAppProtocolReq.AppProtocol.array[0].Priority = 21; },
     EXI_ERROR_INTEGER_RANGE},
    {"no AppProtocol although one is required",
     [](appHandEXIDocument& d) { d.supportedAppProtocolReq.AppProtocol.arrayLen = 0; }, EXI_ERROR_CONTENT},
    {"21 AppProtocol entries",
     [](appHandEXIDocument& d) { d.supportedAppProtocolReq.AppProtocol.arrayLen = 21; }, EXI_ERROR_ARRAY_BOUNDS},
    {"string length over its buffer",
     [](appHandEXIDocument& d) {
         // Only the length changes, to one more than the buffer holds, so the encoder must refuse
         // it before it reads that many characters.
         d.supportedAppProtocolReq.AppProtocol.array[0].ProtocolNamespace.charactersLen =
             appHandAppProtocolType_ProtocolNamespace_CHARACTERS_SIZE + 1;
     },
     EXI_ERROR_STRING_TOO_LONG},
    {"101 characters where 100 are allowed",
     [](appHandEXIDocument& d) {
         // Here the characters are really written, so the buffer must have room for 101 of them;
         // the limit being tested is the type's 100, not the size of the buffer.
         auto& ns = d.supportedAppProtocolReq.AppProtocol.array[0].ProtocolNamespace;
         std::fill(ns.characters, ns.characters + 101, 'a');
         ns.charactersLen = 101;
     },
     EXI_ERROR_STRING_TOO_LONG},
    {"malformed UTF-8",
     [](appHandEXIDocument& d) { d.supportedAppProtocolReq.AppProtocol.array[0].ProtocolNamespace.characters[3] = '\xC3'; },
     EXI_ERROR_BAD_CHARACTER},
    {"no root element", [](appHandEXIDocument& d) { d.supportedAppProtocolReq_isUsed = 0; }, EXI_ERROR_NO_ELEMENT},
    {"two root elements", [](appHandEXIDocument& d) { d.supportedAppProtocolRes_isUsed = 1; }, EXI_ERROR_NO_ELEMENT},
};

// GoogleTest finds this function through the parameter's namespace and prints the case name
// instead of the raw bytes of the struct.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeErrors : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeErrors, GiveTheirCode) {
    // Each case gets a fresh document, so no change carries over to the next.
    auto doc = valid_request();
    GetParam().change(*doc);
    EXPECT_EQ(encode(*doc), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(AppHand, EncodeErrors, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EncodeCase>& info) {
                             // Test names may hold only letters, digits and underscores, which the
                             // case names break with their spaces. The index is used instead:
                             // case0 is the unchanged request, and a new row in the middle
                             // renumbers those after it.
                             return "case" + std::to_string(info.index);
                         });

TEST(EncodeErrors, ResponseEnumerationOutOfRangeAndBufferTooSmall) {
    auto doc = std::make_unique<appHandEXIDocument>();
    init_appHandEXIDocument(doc.get());
    doc->supportedAppProtocolRes_isUsed = 1;
    // The valid codes are 0 to 2, so 3 is the first one outside. The same document then encodes
    // with a valid code, which shows that the enumeration alone was refused.
    doc->supportedAppProtocolRes.ResponseCode = static_cast<appHandresponseCodeType>(3);
    EXPECT_EQ(encode(*doc), EXI_ERROR_ENUM_RANGE);
    doc->supportedAppProtocolRes.ResponseCode = appHandresponseCodeType_OK_SuccessfulNegotiation;
    EXPECT_EQ(encode(*doc), 0);
    // Four bytes cannot hold the request, whose namespace alone has 25 characters.
    EXPECT_EQ(encode(*valid_request(), 4), EXI_ERROR_BUFFER_FULL);
}

// Builds a DIN CurrentDemandRes that encodes, then spoils one field at a time.
TEST(EncodeErrors, DinBooleanOtherThanZeroOrOneAndSignedRange) {
    auto doc = std::make_unique<dinEXIDocument>();
    init_dinEXIDocument(doc.get());
    doc->V2G_Message_isUsed = 1;
    doc->V2G_Message.Header.SessionID.bytesLen = 8;
    auto& body = doc->V2G_Message.Body;
    body.CurrentDemandRes_isUsed = 1;
    auto& res = body.CurrentDemandRes;
    res.ResponseCode = dinresponseCodeType_OK;
    res.DC_EVSEStatus.EVSEStatusCode = dinDC_EVSEStatusCodeType_EVSE_Ready;
    res.DC_EVSEStatus.EVSENotification = dinEVSENotificationType_None;
    res.EVSEPresentVoltage.Unit = dinunitSymbolType_V;
    res.EVSEPresentCurrent.Unit = dinunitSymbolType_A;
    std::vector<uint8_t> buf(512);
    exi_bitstream_t s;
    exi_bitstream_init(&s, buf.data(), buf.size(), 0);
    // This must succeed first, or the refusals below could come from some other field.
    ASSERT_EQ(encode_dinExiDocument(&s, doc.get()), 0);

    res.EVSECurrentLimitAchieved = 2;
    // The stream is set up again before each encoding, because the previous one has moved its
    // position.
    exi_bitstream_init(&s, buf.data(), buf.size(), 0);
    EXPECT_EQ(encode_dinExiDocument(&s, doc.get()), EXI_ERROR_BAD_BOOLEAN);
    // The flag goes back to a valid value, so that the next refusal can only come from the
    // multiplier.
    res.EVSECurrentLimitAchieved = 1;
    res.EVSEPresentVoltage.Multiplier = 4;  // unitMultiplierType is -3..3
    exi_bitstream_init(&s, buf.data(), buf.size(), 0);
    EXPECT_EQ(encode_dinExiDocument(&s, doc.get()), EXI_ERROR_INTEGER_RANGE);
}

}  // namespace
