// NWConfig: the network settings and network.xml.
#include "nw_config.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <utility>
#include <vector>

#include "debug_log.h"
#include "nw_file.h"
#include "nw_text.h"
#include "station_path.h"

const char netdev_name[5][kNetDevNameWidth] = {"eth0", "wlan0", "wwan0", "br0", "eth0_2"};
const char network_mode[4][kNameWidth] = {"lte_bridge", "lte_ap_wan", "lte_sta_gw", "lte_sta_wan"};
const char wireless_work_mode[2][kNameWidth] = {"STA", "AP"};
const char wireless_auth_mode[4][kNameWidth] = {"OPEN", "WEP", "WPA-PSK", "WPA2-PSK"};

NWConfig g_nwcfg;

namespace {

// The Ethernet devices in the order of their settings slots.
const int kEthDevices[kEthSlotCount] = {kNetDeviceEth, kNetDeviceWlan, kNetDeviceBridge, kNetDeviceEth2};

// How a secret appears in log lines.
constexpr const char kMaskedValue[] = "******";

}  // namespace

int NameIndex(const char (*table)[kNameWidth], int count, const char* name) {
    for (int i = 0; i < count; ++i) {
        if (strcasecmp(table[i], name) == 0) return i;
    }
    return -1;
}

int DeviceIndex(const char* name) {
    for (int i = 0; i < kNetDeviceCount; ++i) {
        if (strcasecmp(netdev_name[i], name) == 0) return i;
    }
    return -1;
}

int EthSlot(int device) {
    for (int i = 0; i < kEthSlotCount; ++i) {
        if (kEthDevices[i] == device) return i;
    }
    return -1;
}

std::string AddressText(uint32_t address) {
    in_addr a{};
    a.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

// ---- the settings table -----------------------------------------------------------------------
//
// One row per element of network.xml, in the file's order: where it lives, how its text reads,
// the check that a D-Bus SET of the same field applies, its default, and when it is read and
// written. Load, Save and DefaultConfig all walk this one table.

namespace {

enum class Kind {
    kNumber,   // a whole number from 0 to the row's largest (the SET record's byte)
    kFlag,     // a whole number as kNumber, kept and saved as 0 or 1 as the SET keeps it
    kText,     // a text that reaches the run-time files: checked by its rule, cut to its array
    kName,     // a name of a table (any case), kept as the index
    kAddress,  // a dotted IPv4 address, kept in network byte order
};

// The condition under which a row is read or written (the switch it sits behind).
enum class When { kAlways, kWifiOn, kWifiAp, kDhcpdOn, kDnsOn };

// The default of the Wi-Fi passphrase: the service's access-point passphrase setting.
const char kApPassphraseSetting[] = "";

struct Setting {
    std::string path;
    Kind kind;
    std::function<int*(NWConfig&)> number;         // number, flag, name
    std::function<uint32_t*(NWConfig&)> address;   // address
    std::function<char*(NWConfig&)> text;          // text: an array of `size` bytes
    size_t size = 0;
    TextRule rule = kTextUnquoted;
    int largest = 255;               // number, flag: the largest value (the SET record's field is one byte)
    std::vector<const char*> names;  // name: the table, saved by index
    int accepted = 0;                // name: how many of the names a file may give
    const char* def = nullptr;       // the default as the file writes it; null: the defaults leave it
    bool secret = false;             // masked wherever it is logged
    When load = When::kAlways;
    When save = When::kAlways;
};

Setting Number(std::string path, std::function<int*(NWConfig&)> field, const char* def, When load = When::kAlways,
               When save = When::kAlways) {
    Setting s;
    s.path = std::move(path);
    s.kind = Kind::kNumber;
    s.number = std::move(field);
    s.def = def;
    s.load = load;
    s.save = save;
    return s;
}

Setting Flag(std::string path, std::function<int*(NWConfig&)> field, const char* def, When load = When::kAlways,
             When save = When::kAlways) {
    Setting s = Number(std::move(path), std::move(field), def, load, save);
    s.kind = Kind::kFlag;
    return s;
}

Setting Text(std::string path, std::function<char*(NWConfig&)> field, size_t size, TextRule rule, const char* def,
             bool secret, When load = When::kAlways, When save = When::kAlways) {
    Setting s;
    s.path = std::move(path);
    s.kind = Kind::kText;
    s.text = std::move(field);
    s.size = size;
    s.rule = rule;
    s.def = def;
    s.secret = secret;
    s.load = load;
    s.save = save;
    return s;
}

template <size_t N, size_t W>
Setting Name(std::string path, std::function<int*(NWConfig&)> field, const char (&table)[N][W], int accepted,
             const char* def, When load = When::kAlways, When save = When::kAlways) {
    Setting s = Number(std::move(path), std::move(field), def, load, save);
    s.kind = Kind::kName;
    for (size_t i = 0; i < N; ++i) s.names.push_back(table[i]);
    s.accepted = accepted;
    return s;
}

Setting Address(std::string path, std::function<uint32_t*(NWConfig&)> field, const char* def,
                When load = When::kAlways, When save = When::kAlways) {
    Setting s;
    s.path = std::move(path);
    s.kind = Kind::kAddress;
    s.address = std::move(field);
    s.def = def;
    s.load = load;
    s.save = save;
    return s;
}

struct DeviceDefaults {
    const char* enable;
    const char* bootproto;
    const char* ip;
    const char* netmask;
    const char* gateway;
};

std::vector<Setting> MakeSettings() {
    std::vector<Setting> t;
    t.push_back(Name("/root/work_mode", [](NWConfig& c) { return &c.m_workMode; }, network_mode, kNwModeCount, "lte_bridge"));
    // A priority names one of eth0, wlan0, wwan0, br0: the uplinks the platform's scripts try.
    constexpr int kUplinks = kNetDeviceBridge + 1;
    t.push_back(Name("/root/priority/first", [](NWConfig& c) { return &c.m_priority.first; }, netdev_name, kUplinks, "wwan0"));
    t.push_back(Name("/root/priority/second", [](NWConfig& c) { return &c.m_priority.second; }, netdev_name, kUplinks, "eth0"));
    t.push_back(Name("/root/priority/third", [](NWConfig& c) { return &c.m_priority.third; }, netdev_name, kUplinks, "wlan0"));

    // The LTE texts reach ifcfg-lte, which the dialer's key=value reader and the shell read.
    t.push_back(Flag("/root/lte/enable", [](NWConfig& c) { return &c.m_lte.enable; }, "1"));
    t.push_back(Text("/root/lte/apn", [](NWConfig& c) { return c.m_lte.apn; }, sizeof(NW_LTE_PARAM::apn), kTextKeyValue, "", false));
    t.push_back(Text("/root/lte/username", [](NWConfig& c) { return c.m_lte.username; }, sizeof(NW_LTE_PARAM::username),
                     kTextKeyValue, "", false));
    t.push_back(Text("/root/lte/passwd", [](NWConfig& c) { return c.m_lte.password; }, sizeof(NW_LTE_PARAM::password),
                     kTextKeyValue, "", true));
    t.push_back(Text("/root/lte/pin", [](NWConfig& c) { return c.m_lte.pin; }, sizeof(NW_LTE_PARAM::pin), kTextKeyValue, "", true));

    // Wi-Fi: its fields are read and written when it is enabled, the channel written only in AP
    // mode. The enable flag is kept and written as 0 or 1, as a SET keeps it, so "enabled" is
    // enable 1 in the file and in memory alike, and no field that was read is left out of a save.
    // The SSID is written in double quotes, the passphrase bare.
    t.push_back(Flag("/root/wireless/enable", [](NWConfig& c) { return &c.m_wlan.enable; }, "1"));
    t.push_back(Name("/root/wireless/work_mode", [](NWConfig& c) { return &c.m_wlan.work_mode; }, wireless_work_mode, 2, "AP",
                     When::kWifiOn, When::kWifiOn));
    t.push_back(Number("/root/wireless/channel", [](NWConfig& c) { return &c.m_wlan.channel; }, "6", When::kWifiOn, When::kWifiAp));
    t.push_back(Text("/root/wireless/ssid", [](NWConfig& c) { return c.m_wlan.ssid; }, sizeof(NW_WLAN_CONFIG::ssid), kTextQuoted,
                     "ev_charger", false, When::kWifiOn, When::kWifiOn));
    t.push_back(Text("/root/wireless/passwd", [](NWConfig& c) { return c.m_wlan.passphrase; }, sizeof(NW_WLAN_CONFIG::passphrase),
                     kTextUnquoted, kApPassphraseSetting, true, When::kWifiOn, When::kWifiOn));
    t.push_back(Name("/root/wireless/auth", [](NWConfig& c) { return &c.m_wlan.auth; }, wireless_auth_mode, 4, "WPA2-PSK",
                     When::kWifiOn, When::kWifiOn));

    // The devices with Ethernet settings; only br0 has defaults.
    const DeviceDefaults none{nullptr, nullptr, nullptr, nullptr, nullptr};
    const DeviceDefaults bridge{"1", "0", "192.168.0.1", "255.255.255.0", "0.0.0.0"};
    for (int slot = 0; slot < kEthSlotCount; ++slot) {
        const std::string root = std::string("/root/") + netdev_name[kEthDevices[slot]] + "/";
        const DeviceDefaults& d = slot == kEthSlotBr0 ? bridge : none;
        t.push_back(Flag(root + "enable", [slot](NWConfig& c) { return &c.m_eth[slot].enable; }, d.enable));
        t.push_back(Flag(root + "bootproto", [slot](NWConfig& c) { return &c.m_eth[slot].bootproto; }, d.bootproto));
        t.push_back(Address(root + "ip", [slot](NWConfig& c) { return &c.m_eth[slot].ip; }, d.ip));
        t.push_back(Address(root + "netmask", [slot](NWConfig& c) { return &c.m_eth[slot].netmask; }, d.netmask));
        t.push_back(Address(root + "gateway", [slot](NWConfig& c) { return &c.m_eth[slot].gateway; }, d.gateway));
    }

    // The DHCP server: its addresses are read always, written only with the server on.
    t.push_back(Flag("/root/dhcpd/enable", [](NWConfig& c) { return &c.m_dhcpd.enable; }, "1"));
    const When on = When::kDhcpdOn;
    t.push_back(Address("/root/dhcpd/start", [](NWConfig& c) { return &c.m_dhcpd.start; }, "192.168.0.100", When::kAlways, on));
    t.push_back(Address("/root/dhcpd/end", [](NWConfig& c) { return &c.m_dhcpd.end; }, "192.168.0.200", When::kAlways, on));
    t.push_back(Address("/root/dhcpd/netmask", [](NWConfig& c) { return &c.m_dhcpd.netmask; }, "255.255.255.0", When::kAlways, on));
    t.push_back(Address("/root/dhcpd/gateway", [](NWConfig& c) { return &c.m_dhcpd.gateway; }, "192.168.0.1", When::kAlways, on));
    t.push_back(Address("/root/dhcpd/dns1", [](NWConfig& c) { return &c.m_dhcpd.dns1; }, "114.114.114.114", When::kAlways, on));
    t.push_back(Address("/root/dhcpd/dns2", [](NWConfig& c) { return &c.m_dhcpd.dns2; }, "8.8.8.8", When::kAlways, on));

    // The DNS override: no defaults; its servers are read and written only with it on.
    t.push_back(Flag("/root/dns/enable", [](NWConfig& c) { return &c.m_dns.enable; }, nullptr));
    t.push_back(Address("/root/dns/dns1", [](NWConfig& c) { return &c.m_dns.dns1; }, nullptr, When::kDnsOn, When::kDnsOn));
    t.push_back(Address("/root/dns/dns2", [](NWConfig& c) { return &c.m_dns.dns2; }, nullptr, When::kDnsOn, When::kDnsOn));
    return t;
}

const std::vector<Setting>& Settings() {
    static const std::vector<Setting> table = MakeSettings();
    return table;
}

bool Applies(When when, const NWConfig& c) {
    switch (when) {
    case When::kAlways: return true;
    case When::kWifiOn: return c.m_wlan.enable != 0;
    case When::kWifiAp: return c.m_wlan.enable != 0 && c.m_wlan.work_mode == 1;
    case When::kDhcpdOn: return c.m_dhcpd.enable != 0;
    case When::kDnsOn: return c.m_dns.enable != 0;
    }
    return false;
}

// The whole text as a decimal number from 0 to largest: digits only, with nothing but blanks (the
// file's indentation) around them; false for a sign, a fraction, trailing text or a larger value.
bool WholeNumber(const std::string& text, int largest, int* out) {
    const char* kBlanks = " \t\r\n";
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return false;
    const size_t last = text.find_last_not_of(kBlanks);
    long value = 0;
    for (size_t i = first; i <= last; ++i) {
        const char ch = text[i];
        if (ch < '0' || ch > '9') return false;
        value = value * 10 + (ch - '0');
        if (value > largest) return false;
    }
    *out = static_cast<int>(value);
    return true;
}

// Sets the member from its text as the file holds it. False, with the member unchanged, when the
// text fails the row's check (the same check a D-Bus SET of the field applies).
bool Take(NWConfig& c, const Setting& s, const std::string& text) {
    switch (s.kind) {
    case Kind::kNumber:
    case Kind::kFlag: {
        int value = 0;
        if (!WholeNumber(text, s.largest, &value)) return false;
        *s.number(c) = s.kind == Kind::kFlag && value != 0 ? 1 : value;
        return true;
    }
    case Kind::kText: {
        const std::string kept = text.substr(0, s.size - 1);
        if (!TextAcceptable(kept.c_str(), s.rule)) return false;
        char* out = s.text(c);
        std::memset(out, 0, s.size);
        std::memcpy(out, kept.data(), kept.size());
        return true;
    }
    case Kind::kName:
        for (int i = 0; i < s.accepted; ++i) {
            if (strcasecmp(s.names[static_cast<size_t>(i)], text.c_str()) == 0) {
                *s.number(c) = i;
                return true;
            }
        }
        return false;
    case Kind::kAddress: {
        in_addr a{};
        if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
        *s.address(c) = a.s_addr;
        return true;
    }
    }
    return false;
}

// The member as the file writes it.
std::string Format(NWConfig& c, const Setting& s) {
    switch (s.kind) {
    case Kind::kNumber: return std::to_string(*s.number(c));
    case Kind::kFlag: return *s.number(c) != 0 ? "1" : "0";
    case Kind::kText: return s.text(c);
    case Kind::kName: {
        const int i = *s.number(c);
        return (i >= 0 && static_cast<size_t>(i) < s.names.size()) ? s.names[static_cast<size_t>(i)] : "";
    }
    case Kind::kAddress: return AddressText(*s.address(c));
    }
    return "";
}

// A value as a log line may show it: a secret masked, control characters escaped, so that the line
// stays one line.
std::string Shown(const std::string& text, bool secret) {
    if (secret) return kMaskedValue;
    std::string out;
    for (unsigned char ch : text) {
        if (ch < 0x20 || ch == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\x%02x", ch);
            out += esc;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out;
}

}  // namespace

NWConfig::NWConfig(const char* path) : m_path(path != nullptr ? path : "") {}

std::string NWConfig::FilePath() const { return StationPath(m_path); }

void NWConfig::Clear() {
    m_workMode = 0;
    m_priority = {};
    m_dhcpd = {};
    m_wlan = {};
    m_eth[kEthSlotEth0] = {};
    m_eth[kEthSlotWlan0] = {};
    m_lte = {};
}

void NWConfig::DefaultConfig() {
    for (const Setting& row : Settings()) {
        if (row.def == nullptr) continue;
        Take(*this, row, row.def == kApPassphraseSetting ? m_apPassphrase : std::string(row.def));
    }
    m_lte.auth_type = 0;  // not kept in the file
}

int NWConfig::SetWorkMode(int mode) {
    if (mode < 0 || mode >= kNwModeCount) return -1;
    m_workMode = mode;
    return 0;
}

int NWConfig::SetPriority(int first, int second, int third) {
    for (int d : {first, second, third}) {
        if (d < 0 || d > kNetDeviceBridge) {
            DBG_OUT(DBG_ERR, "Priority device error! %d\n", d);
            return -1;
        }
    }
    m_priority = {first, second, third};
    return 0;
}

int NWConfig::SetIpConfig(int device, const NW_ETHERNET_IP& ip) {
    const int slot = EthSlot(device);
    if (slot < 0) {
        DBG_OUT(DBG_ERR, "None exists net device...\n");
        return -1;
    }
    m_eth[slot] = ip;
    return 0;
}

const NW_ETHERNET_IP* NWConfig::GetIpConfig(int device) const {
    const int slot = EthSlot(device);
    if (slot < 0) {
        DBG_OUT(DBG_ERR, "None exists net device...\n");
        return nullptr;
    }
    return &m_eth[slot];
}

// ---- XML helpers ------------------------------------------------------------------------------

std::string NWConfig::config_get_string(const char* path) {
    pugi::xml_node node;
    try {
        node = m_doc.select_node(path).node();
    } catch (const pugi::xpath_exception&) {
    }
    const char* text = node ? node.text().get() : "";
    if (!node || *text == '\0') {
        DBG_OUT(DBG_WARNIG, "node empty, key=%s!\n", path);
        return "";
    }
    return text;
}

int NWConfig::config_get_int(const char* path) {
    pugi::xml_node node;
    try {
        node = m_doc.select_node(path).node();
    } catch (const pugi::xpath_exception&) {
    }
    if (!node || *node.text().get() == '\0') {
        DBG_OUT(DBG_WARNIG, "node empty, key=%s!\n", path);
        return 0;
    }
    return static_cast<int>(std::strtol(node.text().get(), nullptr, 10));
}

pugi::xml_node NWConfig::_auto_complete_path(const char* path) {
    try {
        pugi::xml_node found = m_doc.select_node(path).node();
        if (found) return found;
    } catch (const pugi::xpath_exception&) {
    }
    pugi::xml_node node = m_doc;
    std::string part;
    std::istringstream in(path);
    while (std::getline(in, part, '/')) {
        if (part.empty()) continue;  // repeated slashes
        pugi::xml_node child = node.child(part.c_str());
        if (!child) child = node.append_child(part.c_str());
        if (!child) return pugi::xml_node();
        node = child;
    }
    return node == m_doc ? pugi::xml_node() : node;
}

int NWConfig::config_set_string(const char* path, const char* text) {
    pugi::xml_node node = _auto_complete_path(path);
    if (!node || !node.text().set(text)) {
        DBG_OUT(DBG_ERR, "write failed, key=%s!\n", path);
        return -1;
    }
    return 0;
}

int NWConfig::config_set_int(const char* path, int value) {
    return config_set_string(path, std::to_string(value).c_str());
}

pugi::xml_node NWConfig::config_add_node(const char* path) { return _auto_complete_path(path); }

int NWConfig::config_del(const char* path) {
    int count = 0;
    try {
        for (const pugi::xpath_node& x : m_doc.select_nodes(path)) {
            pugi::xml_node node = x.node();
            if (node && node.parent().remove_child(node)) ++count;
        }
    } catch (const pugi::xpath_exception&) {
        DBG_OUT(DBG_ERR, "delete failed, key=%s!\n", path);
        return -1;
    }
    return count;
}

int NWConfig::remove_xml_node(const char* path) { return config_del(path) > 0 ? 0 : -1; }

// ---- load and save ----------------------------------------------------------------------------

int NWConfig::Load(const char* path) {
    const std::string file = path != nullptr ? std::string(path) : FilePath();
    std::string content;
    const int readError = ReadWholeFile(file, &content);
    pugi::xml_parse_result result;
    if (readError == 0) {
        result = m_doc.load_buffer(content.data(), content.size());
        DBG_OUT(DBG_INFO, "Load %s: %s\n", file.c_str(), result.description());
    } else if (readError == ENOENT) {
        m_doc.reset();
        result.status = pugi::status_file_not_found;
        DBG_OUT(DBG_INFO, "Load %s: %s\n", file.c_str(), result.description());
    } else {
        m_doc.reset();
        DBG_OUT(DBG_ERR, "Load %s: %s\n", file.c_str(), std::strerror(readError));
    }
    Clear();
    if (readError != 0 && readError != ENOENT) {
        // The file is there but could not be read: the defaults serve, and the file is left as it
        // is, for whoever can read it.
        DBG_OUT(DBG_WARNIG, "Default config  is used!\n");
        DBG_OUT(DBG_ERR, "%s could not be read and is not overwritten\n", file.c_str());
        DefaultConfig();
        return -1;
    }
    if (readError != 0 || !result || !m_doc.child("root")) {
        // A refused file is kept beside its replacement (one generation, owner-only, as the file itself).
        if (readError == 0) {
            const std::string bad = file + ".bad";
            const char* why = !result ? result.description() : "no element root";
            if (SaveFile(bad, content, 0600) == 0) {
                DBG_OUT(DBG_WARNIG, "%s refused (%s), kept as %s\n", file.c_str(), why, bad.c_str());
            } else {
                DBG_OUT(DBG_ERR, "%s refused (%s), could not be kept as %s: %s\n", file.c_str(), why, bad.c_str(),
                        std::strerror(errno));
            }
        }
        DBG_OUT(DBG_WARNIG, "Default config  is used!\n");
        DefaultConfig();
        return Save(path);
    }
    for (const Setting& row : Settings()) {
        if (!Applies(row.load, *this)) continue;
        const char* key = row.path.c_str();
        const std::string text = config_get_string(key);  // a missing element reads empty (logged)
        if (text.empty() && (row.kind == Kind::kNumber || row.kind == Kind::kFlag)) {
            *row.number(*this) = 0;  // a missing number reads 0
            continue;
        }
        if (text.empty() && row.kind == Kind::kAddress) {
            *row.address(*this) = 0xFFFFFFFFu;  // 255.255.255.255
            continue;
        }
        if (Take(*this, row, text)) continue;
        // Refused as a D-Bus SET of the field would be: the default stays.
        if (row.def != nullptr) Take(*this, row, row.def == kApPassphraseSetting ? m_apPassphrase : std::string(row.def));
        if (text.empty()) continue;  // a missing name: already logged
        std::string why = row.kind == Kind::kText   ? "holds a character the network scripts cannot take"
                          : row.kind == Kind::kName ? "is none of the names it may take"
                          : row.kind == Kind::kAddress
                              ? "is no IPv4 address"
                              : "is no whole number from 0 to " + std::to_string(row.largest);
        DBG_OUT(DBG_WARNIG, "%s: \"%s\" %s; \"%s\" stays\n", key, Shown(text, row.secret).c_str(), why.c_str(),
                Shown(Format(*this, row), row.secret).c_str());
    }
    return 0;
}

int NWConfig::Save(const char* path) {
    const std::string file = path != nullptr ? std::string(path) : FilePath();
    m_doc.reset();
    m_doc.append_child("root");
    for (const Setting& row : Settings()) {
        if (Applies(row.save, *this)) config_set_string(row.path.c_str(), Format(*this, row).c_str());
    }
    std::ostringstream out;
    m_doc.save(out, "\t");
    // The file holds the LTE and Wi-Fi passwords: readable by its owner only.
    const size_t slash = file.rfind('/');
    if (slash != std::string::npos && slash > 0) MakeDirs(file.substr(0, slash));
    if (SaveFile(file, out.str(), 0600) != 0) {
        DBG_OUT(DBG_ERR, "save %s failed\n", file.c_str());
        return -1;
    }
    return 0;
}
