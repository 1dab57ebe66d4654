#include "screen.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "dbus_gateway.h"
#include "dlog.h"
#include "libzq.h"
#include "main_status.h"
#include "serial.h"
#include "station_path.h"
#include "userCnf.h"

// The card-reader module gives the real answer; a program without it has no card on a reader.
__attribute__((weak)) int CardReader_GetCardOnline() { return 0; }

namespace {

constexpr const char* kScreenDev = "/dev/ttymxc3";
constexpr const char* kHmi = "##########___HMI___##########: ";

// Modbus exception code for a request the slave refuses.
constexpr uint8_t kIllegalDataValue = 0x03;

// The module's state, reached only through the functions of this file.
struct ScreenPriv {
  uint8_t request[kScreenBufLen];  // the request
  uint8_t reply[kScreenBufLen];    // the reply
  std::atomic<int> fd{-1};
  std::atomic<bool> running{false};
  pthread_mutex_t initMutex = PTHREAD_MUTEX_INITIALIZER;

  // The last settings command and the count of answers the network service gave to it; shared
  // with the D-Bus reply path.
  std::atomic<uint8_t> command{0};
  std::atomic<uint8_t> answers{0};

  // The Wi-Fi DHCP server settings, reused for Ethernet.
  DHCPD_CNF_STRUCT wifiDhcpd{};

  // The gun the screen chose and whether a card is on the reader.
  CARDREADER_STATUS_STRUCT cardStatus;
};

ScreenPriv g_screen;

void PauseMs(int ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A settings command: the answer count starts again.
void Command(uint8_t number) {
  g_screen.command.store(number);
  g_screen.answers.store(0);
}

// ---- reads ----

// Sets data byte i of a read reply of `bytes` data bytes (bytes past the reply are not set).
void SetData(int bytes, int i, uint8_t v) {
  if (i < bytes) g_screen.reply[3 + i] = v;
}

void hmi_read_consta(int bytes) { memset(g_screen.reply + 3, 0, static_cast<size_t>(bytes)); }

void hmi_read_chginfo(int bytes) {}

void hmi_read_cardstatus(int bytes) {
  const uint8_t online = CardReader_GetCardOnline() != 0 ? 1 : 0;
  g_screen.cardStatus.cardreader_status.store(online);
  SetData(bytes, 1, online);
}

void hmi_read_rlystatus(int bytes) {
  uint8_t count = g_screen.answers.load();
  if (g_screen.command.load() == 11 && count != 0) --count;
  SetData(bytes, 1, count);
}

void hmi_read_chgID(int bytes) {
  char id[CNF_PILEID_LENGTH] = {};
  CNF_Lock();
  const USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  memcpy(id, cnf->PileId, strnlen(cnf->PileId, CNF_PILEID_LENGTH));
  CNF_Unlock();
  for (int i = 0; i < CNF_PILEID_LENGTH; ++i) SetData(bytes, i, static_cast<uint8_t>(id[i]));
}

void DealRead(uint8_t address, uint16_t start, uint16_t quantity) {
  const int bytes = 2 * quantity;
  g_screen.reply[0] = address;
  g_screen.reply[1] = 3;
  g_screen.reply[2] = static_cast<uint8_t>(bytes);
  hmi_read_consta(bytes);
  switch (start) {
    case 64:
      hmi_read_chginfo(bytes);
      DLOG_DEBUG("HMI_GetCHGInfo error! ");
      break;
    case 93: hmi_read_cardstatus(bytes); break;
    case 95: hmi_read_rlystatus(bytes); break;
    case 640: hmi_read_chgID(bytes); break;
    default: break;
  }
  Screen_ReplyRead(3 + bytes);
}

// ---- writes (d: the written bytes, data byte 0 first) ----

void hmi_set_guninfo(const uint8_t* d) {
  Command(2);
  if (d[1] >= 1 && d[1] <= GUN_MAX_NUM) {
    CNF_Lock();
    CNF_SetUserCnf(GetUserCnfStruct());
    CNF_Unlock();
    SetMainStatusPending(1, MAIN_STATUS_GUNPARA_CHANGE);
  }
}

void hmi_set_gunchoose(const uint8_t* d) { g_screen.cardStatus.gunchoose.store(d[1]); }

void hmi_set_4g(const uint8_t* d) {
  Command(5);
  REMOTE_CNF_STRUCT r;
  memcpy(&r, d + 1, sizeof(r));
  DbusAsync_SendRemoteSet(&r);
  // The password and the PIN go to the network service only, never to the log.
  log_send("%sapn: %.*s", kHmi, static_cast<int>(sizeof(r.apn)), r.apn);
  log_send("%suser: %.*s", kHmi, static_cast<int>(sizeof(r.user)), r.user);
  log_send("%sencrypttype: %d", kHmi, r.encrypttype);
}

void hmi_set_wifi(const uint8_t* d) {
  Command(6);
  WIFI_CNF_STRUCT w{};
  w.enable = d[1];
  w.mode = d[3];
  memcpy(w.SSID, d + 4, sizeof(w.SSID));
  w.channel = d[37];
  w.encryption = d[39];
  memcpy(w.psw, d + 40, sizeof(w.psw));
  DbusAsync_SendWifiSet(&w);
  log_send("%swifi_enable: %d", kHmi, w.enable);
  log_send("%swifi_mode: %d", kHmi, w.mode);
  log_send("%swifi_ssid: %.*s", kHmi, static_cast<int>(sizeof(w.SSID)), w.SSID);
  log_send("%swifi_channel: %d", kHmi, w.channel);
  log_send("%swifi_encryption: %d", kHmi, w.encryption);
}

void hmi_set_ocpp(const uint8_t* d) {
  Command(10);
  OCPP_CNF_STRUCT o{};
  memcpy(o.URL, d, sizeof(o.URL));
  memcpy(o.path, d + 60, sizeof(o.path));
  memcpy(o.port, d + 120, sizeof(o.port));
  o.ssl_on = d[122];
  DbusAsync_SendOcppSet(&o);
  char id[CNF_PILEID_LENGTH + 1] = {};
  CNF_Lock();
  memcpy(id, GetUserCnfStruct()->PileId, strnlen(GetUserCnfStruct()->PileId, CNF_PILEID_LENGTH));
  CNF_Unlock();
  log_send("%socpp_url: %.*s", kHmi, static_cast<int>(sizeof(o.URL)), o.URL);
  log_send("%socpp_path: %.*s", kHmi, static_cast<int>(sizeof(o.path)), o.path);
  log_send("%socpp_port: %d", kHmi, Get16(o.port));
  log_send("%socpp_cpid: %s", kHmi, id);
  log_send("%socpp_ssl: %d", kHmi, o.ssl_on);
}

// The address block of 570 (Wi-Fi) and 601 (Ethernet): the IP record, and the DHCP server
// record the block describes.
void AddressBlock(const uint8_t* d, uint8_t dev, IP_CNF_STRUCT* ip, DHCPD_CNF_STRUCT* dhcpd) {
  *ip = IP_CNF_STRUCT{};
  ip->dev = dev;
  ip->enable = d[1];
  ip->dhcp_en = d[3];
  memcpy(ip->ip, d + 4, 4);
  memcpy(ip->netmask, d + 8, 4);
  memcpy(ip->gateway, d + 12, 4);
  *dhcpd = DHCPD_CNF_STRUCT{};
  dhcpd->enable = d[17];
  memcpy(dhcpd->start, d + 18, 4);
  memcpy(dhcpd->end, d + 22, 4);
  memcpy(dhcpd->netmask, ip->netmask, 4);
  memcpy(dhcpd->gateway, ip->gateway, 4);
}

void LogAddressBlock(const char* tag, const IP_CNF_STRUCT& ip, const DHCPD_CNF_STRUCT& dhcpd) {
  log_send("%s%s_ip_enable: %d", kHmi, tag, ip.enable);
  log_send("%s%s_ip_dhcpc: %d", kHmi, tag, ip.dhcp_en);
  log_send("%s%s_ip_ip: %d.%d.%d.%d", kHmi, tag, ip.ip[0], ip.ip[1], ip.ip[2], ip.ip[3]);
  log_send("%s%s_ip_netmask: %d.%d.%d.%d", kHmi, tag, ip.netmask[0], ip.netmask[1], ip.netmask[2], ip.netmask[3]);
  log_send("%s%s_ip_gateway: %d.%d.%d.%d", kHmi, tag, ip.gateway[0], ip.gateway[1], ip.gateway[2], ip.gateway[3]);
  log_send("%s%s_ip_dhcpd: %d", kHmi, tag, dhcpd.enable);
  log_send("%s%s_ip_start: %d.%d.%d.%d", kHmi, tag, dhcpd.start[0], dhcpd.start[1], dhcpd.start[2], dhcpd.start[3]);
  log_send("%s%s_ip_end: %d.%d.%d.%d", kHmi, tag, dhcpd.end[0], dhcpd.end[1], dhcpd.end[2], dhcpd.end[3]);
}

void hmi_set_wifi_ip(const uint8_t* d) {
  Command(11);
  IP_CNF_STRUCT ip;
  DHCPD_CNF_STRUCT dhcpd;
  AddressBlock(d, 1, &ip, &dhcpd);
  DbusAsync_SendIpSet(&ip);
  g_screen.wifiDhcpd = dhcpd;
  DbusAsync_SendDhcpdSet(&g_screen.wifiDhcpd);
  LogAddressBlock("wifi", ip, dhcpd);
}

void hmi_set_eth_ip(const uint8_t* d) {
  Command(11);
  IP_CNF_STRUCT ip;
  DHCPD_CNF_STRUCT dhcpd;
  AddressBlock(d, 0, &ip, &dhcpd);
  DbusAsync_SendIpSet(&ip);
  // One DHCP server serves both: a block that does not enable it keeps the Wi-Fi one running.
  if (d[17] != 0 || g_screen.wifiDhcpd.enable == 0) {
    DbusAsync_SendDhcpdSet(&dhcpd);
  } else {
    DbusAsync_SendDhcpdSet(&g_screen.wifiDhcpd);
  }
  DbusAsync_SendNetworkCommand(3);
  DbusAsync_SendNetworkCommand(2);
  LogAddressBlock("eth", ip, dhcpd);
}

void hmi_set_mode(const uint8_t* d) {
  Command(9);
  const uint8_t m = d[1];
  WORKMODE_CNF_STRUCT w{m, 2, 0, 1};
  if (m == 2) w = {2, 2, 1, 0};
  DbusAsync_SendWorkmodeSet(&w);
  log_send("%snetwork mode: %d", kHmi, m);
}

// The write blocks: start address, the data bytes their fields need, the handler.
struct WriteBlock {
  uint16_t start;
  int need;
  void (*deal)(const uint8_t* d);
};
void SetAnswerCountZero(const uint8_t*) { Command(0); }
constexpr WriteBlock kWriteBlocks[] = {
    {20, 0, SetAnswerCountZero},
    {23, 2, hmi_set_guninfo},
    {92, 2, hmi_set_gunchoose},
    {399, 1 + static_cast<int>(sizeof(REMOTE_CNF_STRUCT)), hmi_set_4g},
    {450, 72, hmi_set_wifi},
    {490, 123, hmi_set_ocpp},
    {570, 26, hmi_set_wifi_ip},
    {600, 2, hmi_set_mode},
    {601, 26, hmi_set_eth_ip},
};

void ReplyException(uint8_t address, uint8_t function, uint8_t code) {
  g_screen.reply[0] = address;
  g_screen.reply[1] = static_cast<uint8_t>(function | 0x80);
  g_screen.reply[2] = code;
  Screen_ReplyRead(3);
}

void DealWrite(int len) {
  const uint16_t start = Get16(g_screen.request + 2);
  const uint16_t quantity = Get16(g_screen.request + 4);
  const int count = len >= 7 ? g_screen.request[6] : -1;
  const WriteBlock* block = nullptr;
  for (const WriteBlock& b : kWriteBlocks) {
    if (b.start == start) block = &b;
  }
  // The byte count must match the quantity and the frame, and cover the block's fields.
  if (count < 0 || count != 2 * quantity || len != 9 + count || (block != nullptr && count < block->need)) {
    DLOG_DEBUG("Screen write at %u refused: %d registers, %d data bytes", start, quantity, count);
    ReplyException(g_screen.request[0], 16, kIllegalDataValue);
    return;
  }
  Screen_ReplyWrite();
  if (block != nullptr) block->deal(g_screen.request + 7);
}

void DealFrame(int len) {
  if (len < 4) return;
  const uint16_t crc = ModBusCRC(g_screen.request, static_cast<unsigned>(len - 2));
  if (g_screen.request[len - 2] != (crc & 0xFF) || g_screen.request[len - 1] != (crc >> 8)) return;
  switch (g_screen.request[1]) {
    case 3: {
      const uint16_t quantity = len == 8 ? Get16(g_screen.request + 4) : 0;
      if (len != 8 || quantity > kScreenMaxReadRegs) {
        DLOG_DEBUG("Screen read refused: %d bytes, %u registers", len, quantity);
        ReplyException(g_screen.request[0], 3, kIllegalDataValue);
        return;
      }
      DealRead(g_screen.request[0], Get16(g_screen.request + 2), quantity);
      break;
    }
    case 16:
      DealWrite(len);
      break;
    default:
      return;  // no answer
  }
  PauseMs(kScreenPauseMs);
}

// Whether the first `have` bytes are the start of a read or write request not yet whole: a read
// request is 8 bytes, a write request 9 plus its byte count.
bool Incomplete(int have) {
  if (have < 2) return true;
  if (g_screen.request[1] == 3) return have < 8;
  if (g_screen.request[1] == 16) return have < 7 || have < 9 + g_screen.request[6];
  return false;
}

void* Screen_Deal(void*) {
  for (;;) {
    int n = serial_recv(g_screen.fd.load(), g_screen.request, kScreenBufLen);
    if (n < 0) {
      log_send("%sscreen_485ComPort: recv Error!!!", kHmi);
      PauseMs(kScreenPauseMs);
      continue;
    }
    // A line may hand over a long frame in pieces: the rest of a read or write request follows
    // within the wait, so gather it before the frame is judged.
    while (n > 0 && n < kScreenBufLen && Incomplete(n)) {
      const int more = serial_recv(g_screen.fd.load(), g_screen.request + n, kScreenBufLen - n);
      if (more <= 0) break;
      n += more;
    }
    if (n > 0) DealFrame(n);
  }
  return nullptr;
}

}  // namespace

const CARDREADER_STATUS_STRUCT& Screen_CardReaderStatus() { return g_screen.cardStatus; }

void hmi_set_rlystatus() { g_screen.answers.fetch_add(1); }

int Screen_ReplyRead(int length) {
  if (length < 1 || length > kScreenBufLen - 2) return -1;
  const uint16_t crc = ModBusCRC(g_screen.reply, static_cast<unsigned>(length));
  g_screen.reply[length] = static_cast<uint8_t>(crc & 0xFF);
  g_screen.reply[length + 1] = static_cast<uint8_t>(crc >> 8);
  if (serial_send(g_screen.fd.load(), g_screen.reply, length + 2) != length + 2) {
    DLOG_DEBUG("485ComPort: send Error");
    return -1;
  }
  return 0;
}

int Screen_ReplyWrite() {
  uint8_t reply[8];
  memcpy(reply, g_screen.request, 6);
  const uint16_t crc = ModBusCRC(reply, 6);
  reply[6] = static_cast<uint8_t>(crc & 0xFF);
  reply[7] = static_cast<uint8_t>(crc >> 8);
  if (serial_send(g_screen.fd.load(), reply, sizeof(reply)) != static_cast<int>(sizeof(reply))) {
    log_send("%sscreen_485ComPort: send Error!!!", kHmi);
    return -1;
  }
  return 0;
}

int Screen_Init() {
  // The meters and the screen share the line; a configured meter type owns it.
  const unsigned meterType = GetUserCnfStruct()->MetType;
  if (meterType != 0) {
    DLOG_DEBUG("Screen not started: meter type %u owns %s", meterType, kScreenDev);
    return -1;
  }
  pthread_mutex_lock(&g_screen.initMutex);
  if (g_screen.running.load()) {
    pthread_mutex_unlock(&g_screen.initMutex);
    return 0;
  }
  const int fd = serial_open(StationPath(kScreenDev).c_str());
  if (fd < 0) {
    DLOG_DEBUG("Open Screen ComPort error! ");
    pthread_mutex_unlock(&g_screen.initMutex);
    return -1;
  }
  if (serial_set_com(fd, kScreenBaud, 8, "1", 'N') != 0) {
    serial_close(fd);
    pthread_mutex_unlock(&g_screen.initMutex);
    return -1;
  }
  g_screen.fd.store(fd);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, Screen_Deal, nullptr) != 0) {
    serial_close(fd);
    g_screen.fd.store(-1);
    pthread_mutex_unlock(&g_screen.initMutex);
    return -1;
  }
  pthread_detach(thread);
  g_screen.running.store(true);
  pthread_mutex_unlock(&g_screen.initMutex);
  return 0;
}
