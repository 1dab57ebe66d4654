// Frame headers, the message-name table, hex text and the received-frame check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plc.h"
#include "plc_test_util.h"
#include "slac_messages.h"

using plctest::FromHex;
using plctest::ToHex;

// Each writer returns the number of bytes it wrote, and `at` adds them up, so a wrong return value
// fails here even when the bytes are right. The adjacent hex literals join into one string without
// spaces. Message types go out low byte first: CM_SLAC_PARAM with the CNF bit is 0x6065 and
// appears as "6560".
TEST(PlcHeaders, WriteTheFixedLayout) {
    uint8_t frame[64] = {};
    const uint8_t host[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    size_t at = EthernetHeader(frame, local_mac, host, kEthertypeHomePlug);
    EXPECT_EQ(at, 14u);
    at += HomePlugHeader1(frame + at, kMMVHomePlugAV, CM_SLAC_PARAM | MMTYPE_CNF);
    EXPECT_EQ(at, kHomePlugBody);
    EXPECT_EQ(ToHex(frame, at), "00B052000001" "021122334455" "88E1" "01" "6560" "0000");

    uint8_t vendor[64] = {};
    at = EthernetHeader(vendor, local_mac, host, kEthertypeHomePlug);
    at += QualcommHeader(vendor + at, kMMVVendor, VS_PL_LNK_STATUS | MMTYPE_REQ);
    EXPECT_EQ(at, kVendorBody);
    // In a vendor frame the type is followed directly by the three bytes 00B052, where the frame
    // above has two zero bytes. Here 0xA0B8 reads "B8A0" after the MMV byte 00.
    EXPECT_EQ(ToHex(vendor + 14, 6), "00B8A000B052");
}

TEST(PlcNames, NameAndModeOfEveryStationMessage) {
    struct Row {
        uint16_t mmtype;
        const char* name;
        const char* mode;
    };
    // The low two bits of the type choose the mode: 0 REQ, 1 CNF, 2 IND, 3 RSP. The name belongs
    // to the type without them, so 0x6064 and 0x6065 share one. A type with no name still has a
    // mode: 0xFFFF ends in binary 11 and gives RSP.
    const Row rows[] = {
        {0x0036, "CC_LEAVE", "IND"},          {0x6008, "CM_SET_KEY", "REQ"},
        {0x6009, "CM_SET_KEY", "CNF"},        {0x601C, "CM_AMP_MAP", "REQ"},
        {0x601D, "CM_AMP_MAP", "CNF"},        {0x6062, "CM_STA_IDENTIFY", "IND"},
        {0x6063, "CM_STA_IDENTIFY", "RSP"},   {0x6064, "CM_SLAC_PARAM", "REQ"},
        {0x6065, "CM_SLAC_PARAM", "CNF"},     {0x606A, "CM_START_ATTEN_CHAR", "IND"},
        {0x606E, "CM_ATTEN_CHAR", "IND"},     {0x606F, "CM_ATTEN_CHAR", "RSP"},
        {0x6076, "CM_MNBC_SOUND", "IND"},     {0x6078, "CM_VALIDATE", "REQ"},
        {0x6079, "CM_VALIDATE", "CNF"},       {0x607C, "CM_SLAC_MATCH", "REQ"},
        {0x607D, "CM_SLAC_MATCH", "CNF"},     {0x6086, "CM_ATTEN_PROFILE", "IND"},
        {0xA062, "VS_HOST_ACTION", "IND"},    {0xA0B8, "VS_PL_LNK_STATUS", "REQ"},
        {0xA0B9, "VS_PL_LNK_STATUS", "CNF"},  {0x0000, "CC_CCO_APPOINT", "REQ"},
        {0xA118, "VS_FORWARD_CONFIG", "REQ"}, {0x7000, "UNKNOWN", "REQ"},
        {0xFFFF, "UNKNOWN", "RSP"},           {0xA14E, "UNKNOWN", "IND"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.mmtype);
        EXPECT_STREQ(MMEName(r.mmtype), r.name);
        EXPECT_STREQ(MMEMode(r.mmtype), r.mode);
    }
}

TEST(PlcHexString, FitsTheBufferAndAlwaysEnds) {
    const uint8_t mac[6] = {0x00, 0xB0, 0x52, 0x00, 0x0A, 0xFF};
    struct Row {
        size_t size;
        size_t extent;
        const char* text;
    };
    // Each byte needs three characters, two digits and a colon, and the last colon's place goes to
    // the terminator. Six bytes thus need 18. With 17 only five fit, which is 14 characters and
    // the terminator.
    const Row rows[] = {
        {18, 6, "00:B0:52:00:0A:FF"},  // exactly enough
        {64, 6, "00:B0:52:00:0A:FF"},
        {17, 6, "00:B0:52:00:0A"},     // one short: the last byte is left out whole
        {3, 6, "00"},
        {2, 6, ""},
        {1, 6, ""},
        {64, 0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.size);
        // Four spare characters keep the check of buf[r.size] inside the vector, and the '#' fill
        // makes a stray write visible.
        std::vector<char> buf(r.size + 4, '#');
        EXPECT_EQ(hexstring(buf.data(), r.size, mac, r.extent), buf.data());
        EXPECT_STREQ(buf.data(), r.text);
        EXPECT_EQ(buf[r.size], '#') << "wrote past the buffer";
    }
    // With size 0 there is no room even for the terminator, so nothing may be written.
    char untouched = '#';
    hexstring(&untouched, 0, mac, 6);
    EXPECT_EQ(untouched, '#');
}

TEST(PlcCheckMessage, AcceptsOnlyWellFormedFramesOfTheAskedMMV) {
    std::vector<uint8_t> good(60, 0);
    good[12] = 0x88;
    good[13] = 0xE1;
    good[14] = 0x01;
    good[15] = 0x64;
    good[16] = 0x60;
    struct Row {
        const char* name;
        size_t length;
        size_t patchAt;
        uint8_t patch;
        uint8_t mmv;
        int type;
    };
    // A patchAt of 0 means no patch. Lengths 60 and 1518 are both still accepted. The "MMV 2
    // asked" row shows that agreement between frame and caller is not enough, since that version
    // is refused even when both name it.
    const Row rows[] = {
        {"60 bytes", 60, 0, 0, 1, 0x6064},
        {"1518 bytes", 1518, 0, 0, 1, 0x6064},
        {"59 bytes", 59, 0, 0, 1, 0},
        {"1519 bytes", 1519, 0, 0, 1, 0},
        {"other ethertype", 60, 13, 0xE2, 1, 0},
        {"MMV differs", 60, 0, 0, 0, 0},
        {"MMV 2 asked", 60, 14, 0x02, 2, 0},
        {"vendor frame", 60, 14, 0x00, 0, 0x6064},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> f = good;
        // The length changes before the patch is applied; bytes added beyond the first 60 are
        // zero.
        f.resize(r.length, 0);
        if (r.patchAt != 0) f[r.patchAt] = r.patch;
        EXPECT_EQ(plc::CheckMessage(f.data(), f.size(), r.mmv), r.type);
    }
    const uint8_t other[6] = {1, 2, 3, 4, 5, 6};
    std::vector<uint8_t> f = good;
    // The source address fills bytes 6 to 11. The same frame passes for its true sender and gives
    // 0 when another address is asked for.
    std::memcpy(f.data() + 6, other, 6);
    EXPECT_EQ(plc::CheckMessageWithOSA(f.data(), f.size(), 1, other), 0x6064);
    EXPECT_EQ(plc::CheckMessageWithOSA(f.data(), f.size(), 1, broadcast), 0);
}
