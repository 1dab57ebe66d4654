// The D-Bus service "NETWORKING": its method "NETWORKING.Message" (one FF 6A A6 frame per call,
// answered with one frame) and the signals networktest.sig_reset, .sig_test_param, .sig_save_param.
// Every handler takes the one service lock for its whole run, so commands and signals are applied
// one at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "libzq.h"

// Function codes.
enum : uint16_t {
    NETWORKING_4G_SET = 0x0601,
    NETWORKING_4G_GET = 0x0602,
    NETWORKING_WIFI_SET = 0x0603,
    NETWORKING_WIFI_GET = 0x0604,
    NETWORKING_IP_SET = 0x0605,
    NETWORKING_IP_GET = 0x0606,
    NETWORKING_COMMAND = 0x0609,
    NETWORKING_DHCPD_SET = 0x060A,
    NETWORKING_DHCPD_GET = 0x060B,
    NETWORKING_MODE_SET = 0x060C,
    NETWORKING_MODE_GET = 0x060D,
    NETWORKING_STATE_GET = 0x060E,
    NETWORKING_DNS_SET = 0x0610,
    NETWORKING_DNS_GET = 0x0611,
};

// Payload record sizes (packed, byte-exact; addresses in network byte order).
constexpr int kRemoteCnfSize = 88;   // REMOTE_CNF_STRUCT
constexpr int kWifiCnfSize = 68;     // WIFI_CNF_STRUCT
constexpr int kIpCnfSize = 15;       // IP_CNF_STRUCT
constexpr int kDhcpdCnfSize = 25;    // DHCPD_CNF_STRUCT
constexpr int kWorkmodeCnfSize = 4;  // WORKMODE_CNF_STRUCT
constexpr int kDnsCnfSize = 9;
constexpr int kNwWorkInfoSize = 176;  // _nw_work_info

constexpr int DBUS_BUFSIZE = 30720;
constexpr int kAnswerBufferSize = 1024;
constexpr uint8_t kStatusDone = 0;
constexpr uint8_t kStatusRefused = 1;

constexpr const char* kNetworkStatusFile = "/run/network/status";

// One decoded frame.
struct DBUS_MSG_STRUCT {
    uint16_t msg_id;
    uint16_t cmd;
    uint16_t length;  // data bytes
    uint8_t data[DBUS_BUFSIZE];
};

// The data length, or -1 (fewer than 11 bytes), -2 (head not FF 6A A6), -3 (length field below 4
// or above DBUS_BUFSIZE + 4, or count not exactly length + 7), -4 (CRC mismatch).
int DecodeDbusMsg(const uint8_t* buffer, int count, DBUS_MSG_STRUCT* msg);
// The frame length (len + 11), or 0 ("Buff size is small...") when len + 10 reaches size.
int EncodeDbusMsg(uint8_t* buffer, int size, uint16_t msg_id, uint16_t cmd, const uint8_t* data, int len);

// Handles one call frame; the answer frame goes to answer (empty: no answer). Takes no lock.
void HandleNetworkingFrame(const uint8_t* frame, int len, std::vector<uint8_t>* answer);
// Fills the 176-byte status record from /run/network/status.
void FillWorkInfo(uint8_t* info);

// The handler tables given to dbs_connect_init("NETWORKING", ...).
MSG_MONITOR* NetworkingMonitor();
std::mutex& NetworkingLock();
