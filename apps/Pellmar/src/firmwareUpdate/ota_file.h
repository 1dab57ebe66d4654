// The firmware files an update serves: the version file and the images it names.
//
// Version file: /tmp/firmware/version_power.txt, else /media/mmcblk0p1/firmware/version_power.txt.
// Its first line is a run of entries, each a lower-case file mark and three decimal digits (the
// version), e.g. "a123b200"; other characters between entries are skipped. Image of mark m:
// <dir>m.bin, dir /tmp/firmware/power/ when it exists, else /media/mmcblk0p1/firmware/power/.
//
// Images are opened without following a link and only when they are regular files owned by
// root that neither group nor others may write, of at most kOtaImageMaxBytes; any other image
// counts as missing.
#pragma once

#include <cstdint>
#include <string>

constexpr int OTA_MAX_ENTRIES = 12;   // entries of OTAVersionInfo; a line holds at most 11
constexpr int OTA_PACKET_SIZE = 128;  // bytes per firmware packet
// The largest image an update can carry: the packet count of the exchange is 16 bits.
constexpr long long kOtaImageMaxBytes = 0xFFFFLL * OTA_PACKET_SIZE;
constexpr int OTA_LINE_BUF = 64;      // the first line is read into this many bytes
constexpr int OTA_LINE_SCAN = 50;     // at most this many characters are examined

constexpr const char* kOtaVersionFile = "/tmp/firmware/version_power.txt";
constexpr const char* kOtaVersionFileMedia = "/media/mmcblk0p1/firmware/version_power.txt";
constexpr const char* kOtaImageDir = "/tmp/firmware/power/";
constexpr const char* kOtaImageDirMedia = "/media/mmcblk0p1/firmware/power/";

typedef struct {
  char filemark;      // 0 for an unused entry
  int ver;
  long filesize;      // bytes (0: missing, empty or refused image)
  uint16_t blocknum;  // packets of 128 bytes: (filesize - 1) / 128 + 1, 0 without an image
} FILEINFO_STRUC;

// Walks one version line into entries[0..11] (marks and versions only, the rest cleared).
// 0 at the end of the line; -1 for a twelfth entry or 50 characters without an end.
int OTA_ParseVersionLine(const char* line, FILEINFO_STRUC* entries);

// The image path of a mark (below the station root).
std::string OTA_ImagePath(char mark);
// Opens the image of a mark as above; the descriptor (with *size) or -1.
int OTA_OpenImage(char mark, long* size);
// Reads length bytes of the image at offset, zero-filled past its end; 0, or -1 when the image
// cannot be opened (buf then all zero) or the offset is negative.
int OTA_GetFirmwareByOffset(char mark, long offset, uint8_t* buf, int length);
// The image checksum over blocknum packets: each packet's 32 little-endian 32-bit words added
// up (wrapping); false when the image cannot be opened.
bool OTA_Checksum(char mark, uint16_t blocknum, uint32_t* sum);
// Packets of an image size.
uint16_t OTA_BlockNum(long filesize);
