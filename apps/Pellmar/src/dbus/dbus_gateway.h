// The station controller's D-Bus gateway: the service "OCPPGATEWAY" with its one method
// "OCPPGATEWAY.Message" (D-Bus names: platform/libzq/zq_names.h), called by the OCPP client, the
// Bluetooth service and configuration clients with one FF 6A A6 frame per call, and the
// asynchronous senders to "OCPP.Message", "BLUETOOTH.Message" and "NETWORKING.Message".
//
//   DBUS_SetLinks(&links);   // optional: the modules that take OCPP, Bluetooth, power-board work
//   DBUS_Init();             // registers the service; the handler then runs on the layer's threads
//   ...
//   DBUS_Uninit();
//
// The handler serves the station-setting codes itself (gun table, card key, compatibility flags,
// maximum current) and hands the OCPP and Bluetooth codes to the modules registered in
// DBUS_GATEWAY_LINKS; a code whose module is not registered is answered as the module would on
// failure (no answer data). Every call is checked before a field is read: a frame that is short
// for its code or names a gun that does not exist is refused with a log line and no answer.
#pragma once

#include <atomic>
#include <cstdint>

// Function codes of the station settings.
enum {
  BLE_POWER_LIMIT_SET = 0x0025,
  CHGCTRL_LOCALSTARTSTOP = 0x0106,
  CHGCTRL_DEVINFO_SET = 0x0304,
  CHGCTRL_DEVINFO_GET = 0x0305,
  CHGCTRL_PILE_SETTINGS_SET = 0x030A,
  CHGCTRL_PILE_SETTINGS_GET = 0x030B,
  CHGCTRL_COMPATIBLE_SET = 0x030D,
  CHGCTRL_COMPATIBLE_GET = 0x030E,
  PWRCOM_GUNINFO_WEB_SET = 0x0311,
  PWRCOM_GUNINFO_WEB_GET = 0x0312,
  PWRCOM_MODBUS_SET = 0x0315,
  OCPP_WEB_GET_OCPP_STATUS = 0x5009,
  BLE_CHGCTRL_HEART = 0xEE01,
  BLE_DEVINFO_GET = 0xEE02,
  BLE_DEVSTATUS_GET = 0xEE03,
  BLE_METER_GET = 0xEE04,
  BLE_CARDID_GET = 0xEE05,
  BLE_1778DEVINFO_SET = 0xEEE1,
  NETWORKING_4G_SET = 0x0601,
  NETWORKING_WIFI_SET = 0x0603,
  NETWORKING_IP_SET = 0x0605,
  NETWORKING_OCPP_SET = 0x0607,
  NETWORKING_COMMAND = 0x0609,
  NETWORKING_DHCPD_SET = 0x060A,
  NETWORKING_MODE_SET = 0x060C,
};

enum { REPLY_SUC = 0, REPLY_FAIL = 1 };

// Maximum current of a gun set over D-Bus, 0.01 A.
constexpr uint32_t kGunCurMaxMin = 600;
constexpr uint32_t kGunCurMaxMax = 3200;
// Buffers of the handler and the senders.
constexpr int kDbusBufSize = 512;
// A sent frame carries at most this many data bytes.
constexpr int kDbusMaxSendData = kDbusBufSize - 11;
constexpr int kDbusAsyncTimeoutMs = 8000;

// The modules the gateway hands work to; each may be null (not started in this program).
typedef struct {
  // OCPP link: one call of the OCPP codes (data without the CRC bytes).
  int (*ocppDealData)(int cmd, int datalen, const void* data, int msgId);
  // OCPP link: the gun count and the screen flag changed.
  void (*ocppChgparaUpdate)(int connNum, int screenEn);
  // Bluetooth: the answer data of 0xEE01..0xEE05 into out (outSize bytes); its length or < 0.
  int (*bleRetPack)(int cmd, const uint8_t* data, int len, uint8_t* out, int outSize);
  // Bluetooth: the power limit of code 0x0025.
  int (*blePowerLimit)(const uint8_t* data, int len, int msgId);
  // Power board: send the maximum current (0.01 A) of gun `no`.
  int (*curMaxSet)(int no, uint32_t curMax);
  // Modbus TCP: read modbus.json again.
  int (*modbusReload)();
} DBUS_GATEWAY_LINKS;

void DBUS_SetLinks(const DBUS_GATEWAY_LINKS* links);

// Set by the first Bluetooth call; the Bluetooth pushes wait for it (the setter: the tests).
uint8_t DBUS_BluetoothGetFlag();
void DBUS_SetBluetoothGetFlag(uint8_t flag);

// 0, or -1 ("pthread_mutex_init error!", "dbus_connect_init error!").
int DBUS_Init();
void DBUS_Uninit();

// FF 6A A6, msg_id, length srcLen + 4, cmd, data, CRC over msg_id..data (high byte first);
// *dstLen = srcLen + 11. 0, or -1 when the frame would not fit into dstSize bytes.
int packFrame(int cmd, int msgId, const char* src, int srcLen, char* dst, int dstSize, int* dstLen);
// Checks one frame and copies its data followed by the two CRC bytes into dst (dstSize bytes);
// *dstLen = data length + 2. 0, or -1 with a log line: "unpackFrame srcLen < 11!",
// "unpackFrame head error!", "unpackFrame frame length error!" (length field below 4, fewer
// bytes than it names, or more data than dst holds), "unpackFrame crc error! res = %02X %02X".
int unpackFrame(const char* src, int srcLen, void* dst, int dstSize, int* dstLen, int* cmd, int* msgId);

// The method handler (given to the platform layer by DBUS_Init; callable directly).
typedef int (*DBUS_REPLY_FN)(int len, void* buf, void* priv);
int dealMethod(int len, void* buf, void* priv, DBUS_REPLY_FN reply);
// The reply handler of the network senders: checks the answer; 0.
int dealReturn(int len, void* buf);

// One frame to "OCPP.Message" / "BLUETOOTH.Message", no reply handler; 0, or -1 when the frame
// does not fit or cannot be sent.
int DbusAsync_SendOcppMsg(int funCode, int msgId, int datalen, const char* data);
int DbusAsync_SendBleMsg(int funCode, int msgId, int datalen, const char* data);

// Records of the network service, sent as laid out.
#pragma pack(push, 1)
typedef struct {
  uint8_t workmode, priority_1, priority_2, priority_3;
} WORKMODE_CNF_STRUCT;
typedef struct {
  uint8_t enable;
  char apn[40];
  char user[20];
  char psw[20];
  char pin[6];
  uint8_t encrypttype;
} REMOTE_CNF_STRUCT;
typedef struct {
  uint8_t enable, mode;
  char SSID[32];
  uint8_t channel, encryption;
  char psw[32];
} WIFI_CNF_STRUCT;
typedef struct {
  uint8_t dev, enable, dhcp_en;
  uint8_t ip[4], netmask[4], gateway[4];
} IP_CNF_STRUCT;
typedef struct {
  uint8_t enable;
  uint8_t start[4], end[4], netmask[4], gateway[4], dns1[4], dns2[4];
} DHCPD_CNF_STRUCT;
typedef struct {
  char URL[60];
  char path[60];
  uint8_t port[2];
  uint8_t ssl_on;
} OCPP_CNF_STRUCT;
#pragma pack(pop)
static_assert(sizeof(WORKMODE_CNF_STRUCT) == 4, "record layout");
static_assert(sizeof(REMOTE_CNF_STRUCT) == 88, "record layout");
static_assert(sizeof(WIFI_CNF_STRUCT) == 68, "record layout");
static_assert(sizeof(IP_CNF_STRUCT) == 15, "record layout");
static_assert(sizeof(DHCPD_CNF_STRUCT) == 25, "record layout");
static_assert(sizeof(OCPP_CNF_STRUCT) == 123, "record layout");

int DbusAsync_SendWorkmodeSet(const WORKMODE_CNF_STRUCT* cnf);
int DbusAsync_SendRemoteSet(const REMOTE_CNF_STRUCT* cnf);
int DbusAsync_SendWifiSet(const WIFI_CNF_STRUCT* cnf);
int DbusAsync_SendIpSet(const IP_CNF_STRUCT* cnf);
int DbusAsync_SendDhcpdSet(const DHCPD_CNF_STRUCT* cnf);
int DbusAsync_SendNetworkCommand(uint8_t command);
int DbusAsync_SendOcppSet(const OCPP_CNF_STRUCT* cnf);
