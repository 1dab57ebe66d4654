// HomePlug AV / Green PHY management messages (MMEs) on raw Ethernet, ethertype 0x88E1.
//
// This is the station's own layer for the frame headers, the message-name table and the hex text
// of bytes that the SLAC threads use. A frame is always handled as a byte buffer with fixed
// offsets (no packed structs), so a short or odd frame can never be read past its end by a cast.
//
// Frame layout (offsets from the first byte of the frame):
//    0  6  destination address
//    6  6  source address (OSA)
//   12  2  ethertype 0x88E1, high byte first
//   14  1  MMV: 0x01 HomePlug AV 1.1 messages, 0x00 the modem vendor's (Qualcomm Atheros) messages
//   15  2  MMTYPE, little-endian
//   17  2  FMSN, FMID (MMV 0x01; 0, 0 on sent frames)     17  3  OUI 00 B0 52 (MMV 0x00)
//   19     body of a HomePlug message                      20     body of a vendor message
// Multi-byte numbers inside the bodies are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t kEthertypeHomePlug = 0x88E1;
constexpr size_t kEtherAddrLen = 6;
// Shortest Ethernet frame without FCS; shorter frames are padded with zeros before sending.
constexpr size_t kEtherMinFrame = 60;
// Longest untagged Ethernet frame without FCS: the size of every frame buffer.
constexpr size_t kEtherMaxFrame = 1514;
// Longest length that the received-frame check accepts (room for a trailing FCS or VLAN tag).
constexpr size_t kEtherMaxCheck = 1518;

constexpr size_t kOffDestination = 0;
constexpr size_t kOffSource = 6;
constexpr size_t kOffEthertype = 12;
constexpr size_t kOffMMV = 14;
constexpr size_t kOffMMTYPE = 15;
constexpr size_t kOffFMI = 17;
constexpr size_t kOffOUI = 17;
constexpr size_t kHomePlugBody = 19;  // first body byte of an MMV 0x01 message
constexpr size_t kVendorBody = 20;    // first body byte of an MMV 0x00 message

constexpr uint8_t kMMVHomePlugAV = 0x01;
constexpr uint8_t kMMVVendor = 0x00;

// The low two bits of MMTYPE are the mode of the message.
constexpr uint16_t MMTYPE_REQ = 0x0000;
constexpr uint16_t MMTYPE_CNF = 0x0001;
constexpr uint16_t MMTYPE_IND = 0x0002;
constexpr uint16_t MMTYPE_RSP = 0x0003;
constexpr uint16_t MMTYPE_MODE = 0x0003;

// Message types that the station sends or reads (base type | mode).
constexpr uint16_t CC_LEAVE = 0x0034;
constexpr uint16_t CM_SET_KEY = 0x6008;
constexpr uint16_t CM_AMP_MAP = 0x601C;
constexpr uint16_t CM_STA_IDENTIFY = 0x6060;
constexpr uint16_t CM_SLAC_PARAM = 0x6064;
constexpr uint16_t CM_START_ATTEN_CHAR = 0x6068;
constexpr uint16_t CM_ATTEN_CHAR = 0x606C;
constexpr uint16_t CM_MNBC_SOUND = 0x6074;
constexpr uint16_t CM_VALIDATE = 0x6078;
constexpr uint16_t CM_SLAC_MATCH = 0x607C;
constexpr uint16_t CM_ATTEN_PROFILE = 0x6084;
constexpr uint16_t VS_HOST_ACTION = 0xA060;
constexpr uint16_t VS_PL_LNK_STATUS = 0xA0B8;

// The Qualcomm Atheros OUI of the vendor messages.
extern const uint8_t kQualcommOUI[3];
// The local management address of the station's own modem (the channel's peer).
extern const uint8_t local_mac[kEtherAddrLen];
extern const uint8_t broadcast[kEtherAddrLen];
extern const uint8_t zero_mac[kEtherAddrLen];

// Header writers. Each writes its header at `at` and returns the number of bytes written, so a
// message is built as  p += EthernetHeader(p, ...); p += HomePlugHeader1(p, ...); body at p.
// Ethernet header: destination, source, ethertype (high byte first); 14 bytes.
size_t EthernetHeader(uint8_t* at, const uint8_t destination[kEtherAddrLen],
                      const uint8_t source[kEtherAddrLen], uint16_t ethertype);
// HomePlug AV 1.1 header: MMV, MMTYPE (little-endian), FMSN 0, FMID 0; 5 bytes.
size_t HomePlugHeader1(uint8_t* at, uint8_t mmv, uint16_t mmtype);
// Vendor header: MMV, MMTYPE (little-endian), the Qualcomm Atheros OUI; 6 bytes.
size_t QualcommHeader(uint8_t* at, uint8_t mmv, uint16_t mmtype);

// Little-endian field access inside message bodies.
inline uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void PutLE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// The MMTYPE of a frame of at least kHomePlugBody bytes.
inline uint16_t FrameMMTYPE(const uint8_t* frame) { return GetLE16(frame + kOffMMTYPE); }

// Name of a message type without its mode ("CM_SLAC_PARAM"); "UNKNOWN" for a type not in the
// table. MMV 0x01 and vendor types share one number space (vendor types are 0xA000 and above).
const char* MMEName(uint16_t mmtype);
// Mode of a message type: "REQ", "CNF", "IND" or "RSP".
const char* MMEMode(uint16_t mmtype);

// Hex text of `extent` bytes as upper-case pairs joined by ':' ("00:B0:52:00:00:01") into
// `buffer` of `size` characters, always NUL-terminated (size > 0); bytes that do not fit whole
// are left out. Returns `buffer`.
char* hexstring(char* buffer, size_t size, const void* memory, size_t extent);

// Text size that holds the hex text of n bytes.
constexpr size_t HexTextSize(size_t n) { return n == 0 ? 1 : n * 3; }
