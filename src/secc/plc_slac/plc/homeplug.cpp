/*
 * Writes the headers that open a HomePlug frame and turns message types and raw bytes into text.
 * Each header writer returns its own length, so a caller advances a pointer from the Ethernet
 * header through the message header to the body. The name lookup and the mode lookup split one
 * type value between them: the upper bits select the table row, the low two bits the mode. Only
 * constant data is shared, so calls do not affect one another.
 */
#include "homeplug.h"

#include <cstring>

// The extern declarations in homeplug.h give these constants external linkage; without that
// include, const at namespace scope would make them local to this source file.
const uint8_t kQualcommOUI[3] = {0x00, 0xB0, 0x52};
// The channel template in plc_channel.cpp spells out the same six bytes as its peer, so a change
// here has to be made there too.
const uint8_t local_mac[kEtherAddrLen] = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x01};
const uint8_t broadcast[kEtherAddrLen] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t zero_mac[kEtherAddrLen] = {0, 0, 0, 0, 0, 0};

size_t EthernetHeader(uint8_t* at, const uint8_t destination[kEtherAddrLen],
                      const uint8_t source[kEtherAddrLen], uint16_t ethertype) {
    std::memcpy(at + kOffDestination, destination, kEtherAddrLen);
    std::memcpy(at + kOffSource, source, kEtherAddrLen);
    // Network order, unlike the MMTYPE that follows: 0x88E1 is stored as 88 at offset 12 and E1 at
    // offset 13.
    at[kOffEthertype] = static_cast<uint8_t>(ethertype >> 8);
    at[kOffEthertype + 1] = static_cast<uint8_t>(ethertype & 0xFF);
    return kOffMMV;
}

size_t HomePlugHeader1(uint8_t* at, uint8_t mmv, uint16_t mmtype) {
    // Indexes count from the MMV byte at frame offset 14, so `at` must already be past the
    // Ethernet header.
    at[0] = mmv;
    // Low byte first: a CM_SET_KEY request, 0x6008, is stored as 08 60.
    PutLE16(at + 1, mmtype);
    at[3] = 0;  // FMSN: the message is not fragmented
    at[4] = 0;  // FMID
    // 19 - 14 = 5, which puts the caller's pointer on the first body byte.
    return kHomePlugBody - kOffMMV;
}

size_t QualcommHeader(uint8_t* at, uint8_t mmv, uint16_t mmtype) {
    at[0] = mmv;
    PutLE16(at + 1, mmtype);
    // The three OUI bytes occupy frame offsets 17 to 19, where the other header has two fragment
    // bytes, so a vendor body starts one byte later.
    std::memcpy(at + 3, kQualcommOUI, sizeof kQualcommOUI);
    return kVendorBody - kOffMMV;
}

namespace {

// One row of the name table. The base has to be a multiple of four, because the lookup clears the
// low two bits first and would never match a row that had them set.
struct MMEntry {
    uint16_t base;  // MMTYPE with the mode bits clear
    const char* name;
};

// Base types of HomePlug AV 1.1 / Green PHY and the Qualcomm Atheros vendor messages that the
// station's logs may meet. Kept sorted by type for the binary search below.
constexpr MMEntry kNames[] = {
    {0x0000, "CC_CCO_APPOINT"},
    {0x0004, "CC_BACKUP_APPOINT"},
    {0x0008, "CC_LINK_INFO"},
    {0x000C, "CC_HANDOVER"},
    {0x0010, "CC_HANDOVER_INFO"},
    {0x0014, "CC_DISCOVER_LIST"},
    {0x0018, "CC_LINK_NEW"},
    {0x001C, "CC_LINK_MOD"},
    {0x0020, "CC_LINK_SQZ"},
    {0x0024, "CC_LINK_REL"},
    {0x0028, "CC_DETECT_REPORT"},
    {0x002C, "CC_WHO_RU"},
    {0x0030, "CC_ASSOC"},
    {0x0034, "CC_LEAVE"},
    {0x0038, "CC_SET_TEI_MAP"},
    {0x003C, "CC_RELAY"},
    {0x0040, "CC_BEACON_RELIABILITY"},
    {0x0044, "CC_ALLOC_MOVE"},
    {0x0048, "CC_ACCESS_NEW"},
    {0x004C, "CC_ACCESS_REL"},
    {0x0050, "CC_DCPPC"},
    {0x0054, "CC_HP1_DET"},
    {0x0058, "CC_BLE_UPDATE"},
    {0x2000, "CP_PROXY_APPOINT"},
    {0x2004, "PH_PROXY_APPOINT"},
    {0x2008, "CP_PROXY_WAKE"},
    {0x4000, "NN_INL"},
    {0x4004, "NN_NEW_NET"},
    {0x4008, "NN_ADD_ALLOC"},
    {0x400C, "NN_REL_ALLOC"},
    {0x4010, "NN_REL_NET"},
    {0x6000, "CM_UNASSOCIATED_STA"},
    {0x6004, "CM_ENCRYPTED_PAYLOAD"},
    {0x6008, "CM_SET_KEY"},
    {0x600C, "CM_GET_KEY"},
    {0x6010, "CM_SC_JOIN"},
    {0x6014, "CM_CHAN_EST"},
    {0x6018, "CM_TM_UPDATE"},
    {0x601C, "CM_AMP_MAP"},
    {0x6020, "CM_BRG_INFO"},
    {0x6024, "CM_CONN_NEW"},
    {0x6028, "CM_CONN_REL"},
    {0x602C, "CM_CONN_MOD"},
    {0x6030, "CM_CONN_INFO"},
    {0x6034, "CM_STA_CAP"},
    {0x6038, "CM_NW_INFO"},
    {0x603C, "CM_GET_BEACON"},
    {0x6040, "CM_HFID"},
    {0x6044, "CM_MME_ERROR"},
    {0x6048, "CM_NW_STATS"},
    {0x604C, "CM_LINK_STATS"},
    {0x6050, "CM_ROUTE_INFO"},
    {0x6054, "CM_UNREACHABLE"},
    {0x6058, "CM_MH_CONN_NEW"},
    {0x605C, "CM_EXTENDED_TONEMASK"},
    {0x6060, "CM_STA_IDENTIFY"},
    {0x6064, "CM_SLAC_PARAM"},
    {0x6068, "CM_START_ATTEN_CHAR"},
    {0x606C, "CM_ATTEN_CHAR"},
    {0x6070, "CM_PKCS_CERT"},
    {0x6074, "CM_MNBC_SOUND"},
    {0x6078, "CM_VALIDATE"},
    {0x607C, "CM_SLAC_MATCH"},
    {0x6080, "CM_SLAC_USER_DATA"},
    {0x6084, "CM_ATTEN_PROFILE"},
    {0xA000, "VS_SW_VER"},
    {0xA004, "VS_WR_MEM"},
    {0xA008, "VS_RD_MEM"},
    {0xA00C, "VS_ST_MAC"},
    {0xA010, "VS_GET_NVM"},
    {0xA01C, "VS_RS_DEV"},
    {0xA020, "VS_WR_MOD"},
    {0xA024, "VS_RD_MOD"},
    {0xA028, "VS_MOD_NVM"},
    {0xA02C, "VS_WD_RPT"},
    {0xA030, "VS_LNK_STATS"},
    {0xA034, "VS_SNIFFER"},
    {0xA038, "VS_NW_INFO"},
    {0xA040, "VS_CP_RPT"},
    {0xA044, "VS_ARPC"},
    {0xA050, "VS_SET_KEY"},
    {0xA054, "VS_MFG_STRING"},
    {0xA058, "VS_RD_CBLOCK"},
    {0xA05C, "VS_SET_SDRAM"},
    {0xA060, "VS_HOST_ACTION"},
    {0xA068, "VS_OP_ATTRIBUTES"},
    {0xA06C, "VS_ENET_SETTINGS"},
    {0xA070, "VS_TONE_MAP_CHAR"},
    {0xA074, "VS_NW_INFO_STATS"},
    {0xA078, "VS_SLAVE_MEM"},
    {0xA07C, "VS_FAC_DEFAULTS"},
    {0xA084, "VS_MULTICAST_INFO"},
    {0xA088, "VS_CLASSIFICATION"},
    {0xA090, "VS_RX_TONE_MAP_CHAR"},
    {0xA094, "VS_SET_LED_BEHAVIOR"},
    {0xA098, "VS_WRITE_AND_EXECUTE_APPLET"},
    {0xA09C, "VS_MDIO_COMMAND"},
    {0xA0A0, "VS_SLAVE_REG"},
    {0xA0A4, "VS_BANDWIDTH_LIMITING"},
    {0xA0A8, "VS_SNID_OPERATION"},
    {0xA0AC, "VS_NN_MITIGATE"},
    {0xA0B0, "VS_MODULE_OPERATION"},
    {0xA0B4, "VS_DIAG_NETWORK_PROBE"},
    {0xA0B8, "VS_PL_LNK_STATUS"},
    {0xA0BC, "VS_GPIO_STATE_CHANGE"},
    {0xA0C0, "VS_CONN_ADD"},
    {0xA0C4, "VS_CONN_MOD"},
    {0xA0C8, "VS_CONN_REL"},
    {0xA0CC, "VS_CONN_INFO"},
    {0xA0D0, "VS_MULTIPORT_LNK_STA"},
    {0xA0DC, "VS_EM_ID_TABLE"},
    {0xA0E0, "VS_STANDBY"},
    {0xA0E4, "VS_SLEEPSCHEDULE"},
    {0xA0E8, "VS_SLEEPSCHEDULE_NOTIFICATION"},
    {0xA0F0, "VS_MICROCONTROLLER_DIAG"},
    {0xA0F8, "VS_GET_PROPERTY"},
    {0xA100, "VS_SET_PROPERTY"},
    {0xA104, "VS_PHYSWITCH_MDIO"},
    {0xA10C, "VS_SELFTEST_ONETIME_CONFIG"},
    {0xA110, "VS_SELFTEST_RESULTS"},
    {0xA114, "VS_MDU_TRAFFIC_STATS"},
    {0xA118, "VS_FORWARD_CONFIG"},
};

}  // namespace

const char* MMEName(uint16_t mmtype) {
    // All four modes of a message share one row: 0x6065 becomes 0x6064 and finds CM_SLAC_PARAM.
    const uint16_t base = static_cast<uint16_t>(mmtype & ~MMTYPE_MODE);
    size_t lo = 0;
    size_t hi = sizeof kNames / sizeof kNames[0];
    // The candidates are the rows from lo up to but not including hi. Each pass shrinks that
    // range, so a type in a gap, such as 0xA014, ends with lo equal to hi.
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (kNames[mid].base == base) return kNames[mid].name;
        if (kNames[mid].base < base) {
            lo = mid + 1;
        } else {
            // Row mid is already ruled out, and hi is exclusive, so mid itself is the new bound.
            hi = mid;
        }
    }
    return "UNKNOWN";
}

const char* MMEMode(uint16_t mmtype) {
    static const char* const kModes[4] = {"REQ", "CNF", "IND", "RSP"};
    // The mask limits the index to 0..3, so any type value is in range; 0x607D gives CNF.
    return kModes[mmtype & MMTYPE_MODE];
}

char* hexstring(char* buffer, size_t size, const void* memory, size_t extent) {
    static const char kDigits[] = "0123456789ABCDEF";
    // With no room even for the NUL, nothing is written.
    if (buffer == nullptr || size == 0) return buffer;
    const uint8_t* bytes = static_cast<const uint8_t*>(memory);
    size_t out = 0;
    // A null `memory` skips the loop and yields an empty string.
    for (size_t i = 0; bytes != nullptr && i < extent; ++i) {
        const size_t need = (i == 0 ? 2 : 3);  // separator, then two digits
        // For three bytes and size 8, the first two pairs bring out to 5; the third needs 5 + 3 +
        // 1 = 9, so the text stops after two pairs. HexTextSize(3) gives the 9 required.
        if (out + need + 1 > size) break;      // keep room for the NUL
        if (i > 0) buffer[out++] = ':';
        buffer[out++] = kDigits[bytes[i] >> 4];
        buffer[out++] = kDigits[bytes[i] & 0x0F];
    }
    // The check in the loop keeps out at size - 1 or less, so the NUL always fits.
    buffer[out] = '\0';
    return buffer;
}
