// "NETWORKING.Message" and the networktest signals.
#include "nw_service.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "annotate_ini.h"
#include "debug_log.h"
#include "evse_frame.h"
#include "nw_config.h"
#include "nw_export.h"
#include "nw_text.h"
#include "station_path.h"

namespace {

// Turns one request frame into one answer frame for the D-Bus method, and runs the same export and
// save work when a signal asks for it. A call goes from OnMessage to HandleNetworkingFrame, which
// decodes and checks the frame, passes the data to a Set, Get or Command function by its function
// code and encodes the result under the same message id and code. The Set functions check a packed
// record before handing it to g_nwcfg, and the Get functions build the same layout back from it.
// The bus handlers hold g_serviceLock around all of this, because g_nwcfg and the decode buffer
// are shared.
constexpr int kFrameOverhead = 11;
// The length field counts the function code (2), the data and the CRC (2), hence data + 4. The
// other 7 bytes of the 11 are the head (3), the message id (2) and the length field itself (2).
constexpr int kMaxLengthField = DBUS_BUFSIZE + 4;

// libzq runs handlers on several worker threads at once, so this lock is what keeps a Get from
// reading g_nwcfg while a Set changes it. It is not recursive: code that holds it must not call
// one of the On... handlers.
std::mutex g_serviceLock;

// The records are packed, so an address may start at an odd offset such as d + 3; memcpy reads it
// without an alignment requirement.
uint32_t Addr4(const uint8_t* p) {
    uint32_t a;
    std::memcpy(&a, p, 4);  // already in network byte order
    return a;
}
void PutAddr4(uint8_t* p, uint32_t a) { std::memcpy(p, &a, 4); }

// Copies a text into a zero-filled field of width bytes (cut at the width, no terminator needed).
void PutText(uint8_t* field, size_t width, const char* text) {
    std::memset(field, 0, width);
    const size_t n = strnlen(text, width);
    std::memcpy(field, text, n);
}

// A SET whose data is shorter than its record is refused.
bool LongEnough(int len, int need, uint16_t cmd) {
    // Longer data passes and its extra bytes are ignored. The check has to come before a record is
    // read, because the decode buffer is reused and still holds bytes of earlier calls behind the
    // current data.
    if (len >= need) return true;
    DBG_OUT(DBG_ERR, "cmd %04X: %d data bytes, %d needed\n", cmd, len, need);
    return false;
}

// Record layout: enable at 0, APN at 1..40, user at 41..60, password at 61..80, PIN at 81..86,
// authentication at 87, together 88 bytes. GetLte must keep the same offsets.
uint8_t SetLte(const uint8_t* d, int len) {
    if (!LongEnough(len, kRemoteCnfSize, NETWORKING_4G_SET)) return kStatusRefused;
    // The texts are collected in a local copy, so a refusal at the last one leaves g_nwcfg as it
    // was.
    NW_LTE_PARAM lte{};
    lte.enable = d[0] != 0 ? 1 : 0;
    // All texts are read by the dialer's key=value reader and by the platform's shell scripts.
    if (!TakeFieldText(d + 1, 40, kTextKeyValue, lte.apn, sizeof(lte.apn)) ||
        !TakeFieldText(d + 41, 20, kTextKeyValue, lte.username, sizeof(lte.username)) ||
        !TakeFieldText(d + 61, 20, kTextKeyValue, lte.password, sizeof(lte.password)) ||
        !TakeFieldText(d + 81, 6, kTextKeyValue, lte.pin, sizeof(lte.pin))) {
        DBG_OUT(DBG_ERR, "LTE settings refused: a text holds a character that is not allowed\n");
        return kStatusRefused;
    }
    lte.auth_type = d[87];
    g_nwcfg.SetLteParam(lte);
    return kStatusDone;
}

void GetLte(std::vector<uint8_t>* out) {
    const NW_LTE_PARAM& lte = g_nwcfg.m_lte;
    out->assign(kRemoteCnfSize, 0);
    uint8_t* d = out->data();
    d[0] = static_cast<uint8_t>(lte.enable);
    PutText(d + 1, 40, lte.apn);
    PutText(d + 41, 20, lte.username);
    PutText(d + 61, 20, lte.password);
    PutText(d + 81, 6, lte.pin);
    d[87] = static_cast<uint8_t>(lte.auth_type);
}

// Record layout: enable at 0, mode at 1, SSID at 2..33, channel at 34, authentication at 35,
// passphrase at 36..67, together 68 bytes. As with LTE, g_nwcfg changes after the last check has
// passed.
uint8_t SetWifi(const uint8_t* d, int len) {
    if (!LongEnough(len, kWifiCnfSize, NETWORKING_WIFI_SET)) return kStatusRefused;
    if (d[1] > 1 || d[35] > 3) {
        DBG_OUT(DBG_ERR, "Wi-Fi settings refused: mode %d, authentication %d\n", d[1], d[35]);
        return kStatusRefused;
    }
    NW_WLAN_CONFIG w{};
    w.enable = d[0] != 0 ? 1 : 0;
    w.work_mode = d[1];
    w.channel = d[34];
    w.auth = d[35];
    // The SSID is written in double quotes, the passphrase bare.
    if (!TakeFieldText(d + 2, 32, kTextQuoted, w.ssid, sizeof(w.ssid)) ||
        !TakeFieldText(d + 36, 32, kTextUnquoted, w.passphrase, sizeof(w.passphrase))) {
        DBG_OUT(DBG_ERR, "Wi-Fi settings refused: a text holds a character that is not allowed\n");
        return kStatusRefused;
    }
    g_nwcfg.SetWirelessParam(w);
    return kStatusDone;
}

void GetWifi(std::vector<uint8_t>* out) {
    const NW_WLAN_CONFIG& w = g_nwcfg.m_wlan;
    out->assign(kWifiCnfSize, 0);
    uint8_t* d = out->data();
    d[0] = static_cast<uint8_t>(w.enable);
    d[1] = static_cast<uint8_t>(w.work_mode);
    // An SSID of the full 32 bytes fills the field without a NUL, and SetWifi accepts it in that
    // form, so a record that was read can be sent back unchanged.
    PutText(d + 2, 32, w.ssid);
    d[34] = static_cast<uint8_t>(w.channel);
    d[35] = static_cast<uint8_t>(w.auth);
    PutText(d + 36, 32, w.passphrase);
}

uint8_t SetIp(const uint8_t* d, int len) {
    if (!LongEnough(len, kIpCnfSize, NETWORKING_IP_SET)) return kStatusRefused;
    // d[0] selects the interface and is not part of the settings; SetIpConfig judges it, and its
    // non-zero result becomes the refusal. Any non-zero flag byte is stored as 1.
    NW_ETHERNET_IP ip{d[1] != 0 ? 1 : 0, d[2] != 0 ? 1 : 0, Addr4(d + 3), Addr4(d + 7), Addr4(d + 11)};
    return g_nwcfg.SetIpConfig(d[0], ip) == 0 ? kStatusDone : kStatusRefused;
}

void GetIp(const uint8_t* d, int len, std::vector<uint8_t>* out) {
    out->clear();
    // The request carries the interface number as its one needed byte. Without it d[0] would be a
    // leftover of an earlier call, so an empty request is treated like an unknown interface.
    const NW_ETHERNET_IP* ip = len >= 1 ? g_nwcfg.GetIpConfig(d[0]) : nullptr;
    if (ip == nullptr) return;  // logged; answered without data
    out->assign(kIpCnfSize, 0);
    uint8_t* o = out->data();
    o[0] = d[0];
    o[1] = static_cast<uint8_t>(ip->enable);
    o[2] = static_cast<uint8_t>(ip->bootproto);
    PutAddr4(o + 3, ip->ip);
    PutAddr4(o + 7, ip->netmask);
    PutAddr4(o + 11, ip->gateway);
}

uint8_t SetDhcpd(const uint8_t* d, int len) {
    if (!LongEnough(len, kDhcpdCnfSize, NETWORKING_DHCPD_SET)) return kStatusRefused;
    g_nwcfg.SetDhcpdConfig({d[0] != 0 ? 1 : 0, Addr4(d + 1), Addr4(d + 5), Addr4(d + 9), Addr4(d + 13), Addr4(d + 17),
                            Addr4(d + 21)});
    return kStatusDone;
}

void GetDhcpd(std::vector<uint8_t>* out) {
    const NW_DHCPD_CONFIG& c = g_nwcfg.m_dhcpd;
    out->assign(kDhcpdCnfSize, 0);
    uint8_t* o = out->data();
    o[0] = static_cast<uint8_t>(c.enable);
    // Same order as the addresses in SetDhcpd: entry i lands at offset 1 + 4 * i, so dns2 (i = 5)
    // takes bytes 21..24 and ends the 25-byte record.
    const uint32_t a[6] = {c.start, c.end, c.netmask, c.gateway, c.dns1, c.dns2};
    for (int i = 0; i < 6; ++i) PutAddr4(o + 1 + 4 * i, a[i]);
}

uint8_t SetMode(const uint8_t* d, int len) {
    if (!LongEnough(len, kWorkmodeCnfSize, NETWORKING_MODE_SET)) return kStatusRefused;
    // m_workMode is set from this byte, so the range check here keeps a mode outside 0 ..
    // kNwModeCount - 1 from reaching SetWorkMode.
    if (d[0] >= kNwModeCount) {
        DBG_OUT(DBG_ERR, "Work mode error! %d\n", d[0]);
        return kStatusRefused;
    }
    // Both parts are checked before either changes.
    for (int i = 1; i <= 3; ++i) {
        if (d[i] > kNetDeviceBridge) {
            DBG_OUT(DBG_ERR, "Priority device error! %d\n", d[i]);
            return kStatusRefused;
        }
    }
    g_nwcfg.SetWorkMode(d[0]);
    g_nwcfg.SetPriority(d[1], d[2], d[3]);
    return kStatusDone;
}

void GetMode(std::vector<uint8_t>* out) {
    *out = {static_cast<uint8_t>(g_nwcfg.m_workMode), static_cast<uint8_t>(g_nwcfg.m_priority.first),
            static_cast<uint8_t>(g_nwcfg.m_priority.second), static_cast<uint8_t>(g_nwcfg.m_priority.third)};
}

uint8_t SetDns(const uint8_t* d, int len) {
    if (!LongEnough(len, kDnsCnfSize, NETWORKING_DNS_SET)) return kStatusRefused;
    g_nwcfg.SetDNS({d[0] != 0 ? 1 : 0, Addr4(d + 1), Addr4(d + 5)});
    return kStatusDone;
}

void GetDns(std::vector<uint8_t>* out) {
    out->assign(kDnsCnfSize, 0);
    (*out)[0] = static_cast<uint8_t>(g_nwcfg.m_dns.enable);
    PutAddr4(out->data() + 1, g_nwcfg.m_dns.dns1);
    PutAddr4(out->data() + 5, g_nwcfg.m_dns.dns2);
}

// The first data byte picks the action: 0 defaults, 1 load, 2 export, 3 save. Apart from the
// defaults, which report no result here, a non-zero result of the action is answered as refused.
uint8_t Command(const uint8_t* d, int len) {
    if (len < 1) return kStatusRefused;
    switch (d[0]) {
    case 0:
        g_nwcfg.DefaultConfig();
        return kStatusDone;
    case 1:
        return g_nwcfg.Load(nullptr) == 0 ? kStatusDone : kStatusRefused;
    case 2:
        return export_config() == 0 ? kStatusDone : kStatusRefused;
    case 3:
        return g_nwcfg.Save(nullptr) == 0 ? kStatusDone : kStatusRefused;
    default:
        return kStatusRefused;
    }
}

// ---- status record ----------------------------------------------------------------------------

struct StatusField {
    const char* key;
    int offset;
    char kind;  // 'n' number (1 byte), 'w' number (2 bytes LE), 'a' address, 't' text, 'b' TRUE flag, 'd' device
    int size;
};

// Maps keys of the status file to places in the 176-byte record. Byte 0 is absent because the work
// mode comes from g_nwcfg; the last entry covers 144..175. An entry's offset plus size must stay
// within kNwWorkInfoSize, since FillWorkInfo writes without a bounds check.
const StatusField kStatusFields[] = {
    {"CHARGER_ONLINE", 1, 'b', 1}, {"CUR_DEV", 2, 'd', 1},
    {"WWAN0_ENABLE", 3, 'n', 1},   {"WWAN0_IP", 4, 'a', 4},       {"WWAN0_NETMASK", 8, 'a', 4},  {"WWAN0_GATEWAY", 12, 'a', 4},
    {"ETH0_ENABLE", 16, 'n', 1},   {"ETH0_IP", 17, 'a', 4},       {"ETH0_NETMASK", 21, 'a', 4},  {"ETH0_GATEWAY", 25, 'a', 4},
    {"WLAN0_ENABLE", 29, 'n', 1},  {"WLAN0_IP", 30, 'a', 4},      {"WLAN0_NETMASK", 34, 'a', 4}, {"WLAN0_GATEWAY", 38, 'a', 4},
    {"BR0_ENABLE", 42, 'n', 1},    {"BR0_IP", 43, 'a', 4},        {"BR0_NETMASK", 47, 'a', 4},   {"BR0_GATEWAY", 51, 'a', 4},
    {"WWAN0_ONLINE", 55, 'b', 1},  {"WWAN0_CSQ", 56, 'w', 2},     {"WWAN0_NETWORK", 58, 't', 32},
    {"WWAN0_ICCD", 90, 't', 20},   {"WLAN0_SSID", 110, 't', 32},  {"WLAN0_SIGNAL", 142, 'w', 2}, {"WLAN0_STATUS", 144, 't', 32},
};

}  // namespace

void FillWorkInfo(uint8_t* info) {
    // Clearing first gives every field a defined value: a missing key, a malformed address or a
    // missing status file leaves zeros, and the caller still sends a full-size record.
    std::memset(info, 0, kNwWorkInfoSize);
    info[0] = static_cast<uint8_t>(g_nwcfg.m_workMode);
    const std::string path = StationPath(kNetworkStatusFile);
    if (access(path.c_str(), F_OK) != 0) {
        DBG_OUT(DBG_WARNIG, "%s does not exist!\n", path.c_str());
        return;
    }
    CfgItem* list = cfgInit(path.c_str());
    for (const StatusField& f : kStatusFields) {
        const char* value = cfgGetValue(list, f.key);
        if (value == nullptr) continue;
        uint8_t* p = info + f.offset;
        switch (f.kind) {
        case 'n':
            *p = static_cast<uint8_t>(std::strtol(value, nullptr, 10));
            break;
        case 'w': {
            // A negative number is stored as 16-bit two's complement, low byte first: "-71" gives
            // B9 FF.
            const long v = std::strtol(value, nullptr, 10);
            p[0] = static_cast<uint8_t>(v & 0xFF);
            p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
            break;
        }
        case 'a': {
            in_addr a{};
            if (inet_pton(AF_INET, value, &a) == 1) PutAddr4(p, a.s_addr);
            break;
        }
        case 't':
            PutText(p, static_cast<size_t>(f.size), value);
            break;
        case 'b':
            if (*value != '\0') *p = strcasecmp(value, "TRUE") == 0 ? 1 : 0;
            break;
        case 'd':
            // An empty name keeps the 0 from the clearing, while a name DeviceIndex does not know
            // gives 0xFF.
            if (*value != '\0') {
                const int d = DeviceIndex(value);
                *p = d >= 0 ? static_cast<uint8_t>(d) : 0xFF;  // 0xFF: a name of no known device
            }
            break;
        }
    }
    cfgClose(list);
}

// Frame layout: head at 0..2, message id at 3..4, length at 5..6, function code at 7..8, data from
// 9, CRC in the last two bytes, all numbers high byte first. msg is written after the last check,
// so a refused frame leaves it unchanged.
int DecodeDbusMsg(const uint8_t* buffer, int count, DBUS_MSG_STRUCT* msg) {
    if (buffer == nullptr || msg == nullptr || count < kFrameOverhead) return -1;
    if (std::memcmp(buffer, DBUS_MSG_HEAD, 3) != 0) return -2;
    const int length = buffer[5] << 8 | buffer[6];
    // The lower bound keeps length - 4 from going negative, and the upper one keeps the copy
    // within msg->data. The exact count also refuses cut frames and trailing bytes. With 4 data
    // bytes the length is 8 and the frame 15 bytes.
    if (length < 4 || length > kMaxLengthField || count != length + 7) return -3;
    // The CRC covers everything between the head and itself: id, length, code and data. For length
    // 8 that is 10 bytes from offset 3. The largest count, 30726, still fits the short.
    const int crc = CRC16_Modbus(buffer + 3, static_cast<short>(length + 2));
    if (crc != (buffer[count - 2] << 8 | buffer[count - 1])) return -4;
    msg->msg_id = static_cast<uint16_t>(buffer[3] << 8 | buffer[4]);
    msg->cmd = static_cast<uint16_t>(buffer[7] << 8 | buffer[8]);
    msg->length = static_cast<uint16_t>(length - 4);
    std::memcpy(msg->data, buffer + 9, msg->length);
    return msg->length;
}

int EncodeDbusMsg(uint8_t* buffer, int size, uint16_t msg_id, uint16_t cmd, const uint8_t* data, int len) {
    // Allows at most size - 11 data bytes: with the 1024-byte answer buffer 1013 pass and 1014 are
    // refused. The largest answer here, the 176-byte status record, makes a frame of 187 bytes.
    if (len + 10 >= size) {
        DBG_OUT(DBG_ERR, "Buff size is small. buff size = %d\n", size);
        return 0;
    }
    // EvseFrameEncode takes the function code before the message id, the reverse of this
    // function's own order.
    const int n = EvseFrameEncode(cmd, msg_id, data, len, buffer, size);
    return n > 0 ? n : 0;
}

void HandleNetworkingFrame(const uint8_t* frame, int len, std::vector<uint8_t>* answer) {
    answer->clear();
    // Static because it is over 30 KB, much for a worker thread's stack. One copy serves all
    // calls, so a caller must hold the service lock.
    static DBUS_MSG_STRUCT msg;  // under the service lock
    const int n = DecodeDbusMsg(frame, len, &msg);
    if (n < 0) {
        DBG_OUT(DBG_WARNIG, "DecodeDbusMsg error %d (%d bytes)\n", n, len);
        return;
    }
    // A Set or Command answers with one status byte, a Get with its record. Data left empty, as by
    // GetIp for an unknown interface, still gives an 11-byte frame, unlike a bad frame or an
    // unknown code, which gets none.
    std::vector<uint8_t> data;
    switch (msg.cmd) {
    case NETWORKING_4G_SET: data = {SetLte(msg.data, n)}; break;
    case NETWORKING_4G_GET: GetLte(&data); break;
    case NETWORKING_WIFI_SET: data = {SetWifi(msg.data, n)}; break;
    case NETWORKING_WIFI_GET: GetWifi(&data); break;
    case NETWORKING_IP_SET: data = {SetIp(msg.data, n)}; break;
    case NETWORKING_IP_GET: GetIp(msg.data, n, &data); break;
    case NETWORKING_COMMAND: data = {Command(msg.data, n)}; break;
    case NETWORKING_DHCPD_SET: data = {SetDhcpd(msg.data, n)}; break;
    case NETWORKING_DHCPD_GET: GetDhcpd(&data); break;
    case NETWORKING_MODE_SET: data = {SetMode(msg.data, n)}; break;
    case NETWORKING_MODE_GET: GetMode(&data); break;
    case NETWORKING_STATE_GET:
        data.assign(kNwWorkInfoSize, 0);
        FillWorkInfo(data.data());
        break;
    case NETWORKING_DNS_SET: data = {SetDns(msg.data, n)}; break;
    case NETWORKING_DNS_GET: GetDns(&data); break;
    default:
        DBG_OUT(DBG_WARNIG, "Unknown cmd = %04X\n", msg.cmd);
        return;  // no answer
    }
    uint8_t out[kAnswerBufferSize];
    const int size = EncodeDbusMsg(out, sizeof(out), msg.msg_id, msg.cmd, data.data(), static_cast<int>(data.size()));
    if (size > 0) answer->assign(out, out + size);
}

namespace {

int OnMessage(int len, void* buf, void* priv, ZQ_REPLY_FN reply) {
    std::vector<uint8_t> answer;
    {
        // The lock ends with this block, before reply, so sending the answer does not hold up
        // other handlers. The answer is a local vector and needs no lock.
        std::lock_guard<std::mutex> lock(g_serviceLock);
        HandleNetworkingFrame(static_cast<const uint8_t*>(buf), len, &answer);
    }
    // Called on every path, also for a refused frame, where (0, nullptr) ends the call with no
    // bytes.
    reply(static_cast<int>(answer.size()), answer.empty() ? nullptr : answer.data(), priv);
    return 0;
}

int OnReset(int len, void* data) {
    std::lock_guard<std::mutex> lock(g_serviceLock);
    std::printf("Recieve reset signal!\n");
    std::printf("len = %d data = %s\n", len, static_cast<const char*>(data));
    std::fflush(stdout);
    return 0;
}

// Does the same export as command 2, but a signal has no answer, so the result is not passed on.
int OnTestParam(int, void*) {
    std::lock_guard<std::mutex> lock(g_serviceLock);
    std::printf("Recieve test signal!\n");
    std::fflush(stdout);
    export_config();
    return 0;
}

// The signal form of command 3: saves g_nwcfg under the lock, so no Set can change it halfway
// through.
int OnSaveParam(int, void*) {
    std::lock_guard<std::mutex> lock(g_serviceLock);
    std::printf("Recieve save signal!\n");
    std::fflush(stdout);
    g_nwcfg.Save(nullptr);
    return 0;
}

// The null entry ends the table. These tables are static because libzq uses them and their names
// until dbs_connect_uninit.
METHOD_FUN g_methods[] = {{"NETWORKING.Message", &OnMessage}, {nullptr, nullptr}};
SIGNAL_FUN g_signals[] = {{"networktest.sig_reset", &OnReset},
                          {"networktest.sig_test_param", &OnTestParam},
                          {"networktest.sig_save_param", &OnSaveParam},
                          {nullptr, nullptr}};
MSG_MONITOR g_monitor = {g_signals, g_methods};

}  // namespace

MSG_MONITOR* NetworkingMonitor() { return &g_monitor; }
// For code outside the handlers that touches g_nwcfg or calls HandleNetworkingFrame or
// FillWorkInfo directly, as neither of these takes the lock itself.
std::mutex& NetworkingLock() { return g_serviceLock; }
