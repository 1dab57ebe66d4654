// NWConfig: the network settings and network.xml.
#include "nw_config.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "debug_log.h"
#include "nw_file.h"
#include "station_path.h"

const char netdev_name[5][kNetDevNameWidth] = {"eth0", "wlan0", "wwan0", "br0", "eth0_2"};
const char network_mode[4][kNameWidth] = {"lte_bridge", "lte_ap_wan", "lte_sta_gw", "lte_sta_wan"};
const char wireless_work_mode[2][kNameWidth] = {"STA", "AP"};
const char wireless_auth_mode[4][kNameWidth] = {"OPEN", "WEP", "WPA-PSK", "WPA2-PSK"};

NWConfig g_nwcfg;

namespace {

// The Ethernet devices in the order of their settings slots.
const int kEthDevices[kEthSlotCount] = {kNetDeviceEth, kNetDeviceWlan, kNetDeviceBridge, kNetDeviceEth2};

const char* TableText(const char (*table)[kNameWidth], int count, int index) {
    return (index >= 0 && index < count) ? table[index] : "";
}

uint32_t Addr(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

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
    m_workMode = kNwModeLteBridge;
    m_priority = {kNetDeviceWwan, kNetDeviceEth, kNetDeviceWlan};
    m_lte = {};
    m_lte.enable = 1;
    m_eth[kEthSlotBr0] = {1, 0, Addr("192.168.0.1"), Addr("255.255.255.0"), Addr("0.0.0.0")};
    m_wlan = {};
    m_wlan.enable = 1;
    m_wlan.work_mode = 1;
    std::strncpy(m_wlan.ssid, "ev_charger", sizeof(m_wlan.ssid) - 1);
    m_wlan.channel = 6;
    m_wlan.auth = 3;
    std::strncpy(m_wlan.passphrase, m_apPassphrase.c_str(), sizeof(m_wlan.passphrase) - 1);
    m_dhcpd = {1, Addr("192.168.0.100"), Addr("192.168.0.200"), Addr("255.255.255.0"), Addr("192.168.0.1"),
               Addr("114.114.114.114"), Addr("8.8.8.8")};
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

uint32_t NWConfig::GetAddress(const char* path) {
    const std::string text = config_get_string(path);
    in_addr a{};
    if (text.empty() || inet_pton(AF_INET, text.c_str(), &a) != 1) return 0xFFFFFFFFu;  // 255.255.255.255
    return a.s_addr;
}

void NWConfig::SetAddress(const char* path, uint32_t address) { config_set_string(path, AddressText(address).c_str()); }

void NWConfig::GetText(const char* path, char* out, size_t size) {
    const std::string text = config_get_string(path);
    std::memset(out, 0, size);
    std::strncpy(out, text.c_str(), size - 1);
}

// ---- load and save ----------------------------------------------------------------------------

int NWConfig::Load(const char* path) {
    const std::string file = path != nullptr ? std::string(path) : FilePath();
    const pugi::xml_parse_result result = m_doc.load_file(file.c_str());
    DBG_OUT(DBG_INFO, "Load %s: %s\n", file.c_str(), result.description());
    Clear();
    if (!result || !m_doc.child("root")) {
        DBG_OUT(DBG_WARNIG, "Default config  is used!\n");
        DefaultConfig();
        return Save(path);
    }
    char name[64];
    GetText("/root/work_mode", name, sizeof(name));
    m_workMode = NameIndex(network_mode, kNwModeCount, name);
    if (m_workMode < 0) m_workMode = kNwModeLteBridge;
    int* prio[3] = {&m_priority.first, &m_priority.second, &m_priority.third};
    const char* prioPath[3] = {"/root/priority/first", "/root/priority/second", "/root/priority/third"};
    for (int i = 0; i < 3; ++i) {
        GetText(prioPath[i], name, sizeof(name));
        const int d = DeviceIndex(name);
        *prio[i] = (d >= 0 && d <= kNetDeviceBridge) ? d : 0;
    }
    m_lte.enable = config_get_int("/root/lte/enable");
    GetText("/root/lte/apn", m_lte.apn, sizeof(m_lte.apn));
    GetText("/root/lte/username", m_lte.username, sizeof(m_lte.username));
    GetText("/root/lte/passwd", m_lte.password, sizeof(m_lte.password));
    GetText("/root/lte/pin", m_lte.pin, sizeof(m_lte.pin));
    m_wlan.enable = config_get_int("/root/wireless/enable");
    if (m_wlan.enable != 0) {
        GetText("/root/wireless/work_mode", name, sizeof(name));
        m_wlan.work_mode = NameIndex(wireless_work_mode, 2, name);
        if (m_wlan.work_mode < 0) m_wlan.work_mode = 1;
        GetText("/root/wireless/ssid", m_wlan.ssid, sizeof(m_wlan.ssid));
        m_wlan.channel = config_get_int("/root/wireless/channel");
        GetText("/root/wireless/auth", name, sizeof(name));
        m_wlan.auth = NameIndex(wireless_auth_mode, 4, name);
        if (m_wlan.auth < 0) m_wlan.auth = 3;
        GetText("/root/wireless/passwd", m_wlan.passphrase, sizeof(m_wlan.passphrase));
    }
    for (int slot = 0; slot < kEthSlotCount; ++slot) {
        const char* dev = netdev_name[kEthDevices[slot]];
        char p[96];
        std::snprintf(p, sizeof(p), "/root/%s/enable", dev);
        m_eth[slot].enable = config_get_int(p);
        std::snprintf(p, sizeof(p), "/root/%s/bootproto", dev);
        m_eth[slot].bootproto = config_get_int(p);
        std::snprintf(p, sizeof(p), "/root/%s/ip", dev);
        m_eth[slot].ip = GetAddress(p);
        std::snprintf(p, sizeof(p), "/root/%s/netmask", dev);
        m_eth[slot].netmask = GetAddress(p);
        std::snprintf(p, sizeof(p), "/root/%s/gateway", dev);
        m_eth[slot].gateway = GetAddress(p);
    }
    m_dhcpd.enable = config_get_int("/root/dhcpd/enable");
    m_dhcpd.start = GetAddress("/root/dhcpd/start");
    m_dhcpd.end = GetAddress("/root/dhcpd/end");
    m_dhcpd.netmask = GetAddress("/root/dhcpd/netmask");
    m_dhcpd.gateway = GetAddress("/root/dhcpd/gateway");
    m_dhcpd.dns1 = GetAddress("/root/dhcpd/dns1");
    m_dhcpd.dns2 = GetAddress("/root/dhcpd/dns2");
    m_dns.enable = config_get_int("/root/dns/enable");
    if (m_dns.enable != 0) {
        m_dns.dns1 = GetAddress("/root/dns/dns1");
        m_dns.dns2 = GetAddress("/root/dns/dns2");
    }
    return 0;
}

int NWConfig::Save(const char* path) {
    const std::string file = path != nullptr ? std::string(path) : FilePath();
    m_doc.reset();
    m_doc.append_child("root");
    config_set_string("/root/work_mode", TableText(network_mode, kNwModeCount, m_workMode));
    config_set_string("/root/priority/first", m_priority.first >= 0 && m_priority.first < kNetDeviceCount ? netdev_name[m_priority.first] : "");
    config_set_string("/root/priority/second", m_priority.second >= 0 && m_priority.second < kNetDeviceCount ? netdev_name[m_priority.second] : "");
    config_set_string("/root/priority/third", m_priority.third >= 0 && m_priority.third < kNetDeviceCount ? netdev_name[m_priority.third] : "");
    config_set_int("/root/lte/enable", m_lte.enable != 0 ? 1 : 0);
    config_set_string("/root/lte/apn", m_lte.apn);
    config_set_string("/root/lte/username", m_lte.username);
    config_set_string("/root/lte/passwd", m_lte.password);
    config_set_string("/root/lte/pin", m_lte.pin);
    config_set_int("/root/wireless/enable", m_wlan.enable);
    if (m_wlan.enable == 1) {
        config_set_string("/root/wireless/work_mode", TableText(wireless_work_mode, 2, m_wlan.work_mode));
        if (m_wlan.work_mode == 1) config_set_int("/root/wireless/channel", m_wlan.channel);
        config_set_string("/root/wireless/ssid", m_wlan.ssid);
        config_set_string("/root/wireless/passwd", m_wlan.passphrase);
        config_set_string("/root/wireless/auth", TableText(wireless_auth_mode, 4, m_wlan.auth));
    }
    for (int slot = 0; slot < kEthSlotCount; ++slot) {
        const char* dev = netdev_name[kEthDevices[slot]];
        char p[96];
        std::snprintf(p, sizeof(p), "/root/%s/enable", dev);
        config_set_int(p, m_eth[slot].enable);
        std::snprintf(p, sizeof(p), "/root/%s/bootproto", dev);
        config_set_int(p, m_eth[slot].bootproto);
        std::snprintf(p, sizeof(p), "/root/%s/ip", dev);
        SetAddress(p, m_eth[slot].ip);
        std::snprintf(p, sizeof(p), "/root/%s/netmask", dev);
        SetAddress(p, m_eth[slot].netmask);
        std::snprintf(p, sizeof(p), "/root/%s/gateway", dev);
        SetAddress(p, m_eth[slot].gateway);
    }
    config_set_int("/root/dhcpd/enable", m_dhcpd.enable);
    if (m_dhcpd.enable != 0) {
        SetAddress("/root/dhcpd/start", m_dhcpd.start);
        SetAddress("/root/dhcpd/end", m_dhcpd.end);
        SetAddress("/root/dhcpd/netmask", m_dhcpd.netmask);
        SetAddress("/root/dhcpd/gateway", m_dhcpd.gateway);
        SetAddress("/root/dhcpd/dns1", m_dhcpd.dns1);
        SetAddress("/root/dhcpd/dns2", m_dhcpd.dns2);
    }
    config_set_int("/root/dns/enable", m_dns.enable);
    if (m_dns.enable != 0) {
        SetAddress("/root/dns/dns1", m_dns.dns1);
        SetAddress("/root/dns/dns2", m_dns.dns2);
    }
    std::ostringstream out;
    m_doc.save(out, "\t");
    // The file holds the LTE and Wi-Fi passwords: readable by its owner only.
    const size_t slash = file.rfind('/');
    if (slash != std::string::npos && slash > 0) MakeDirs(file.substr(0, slash));
    if (WriteFileAtomic(file, out.str(), 0600) != 0) {
        DBG_OUT(DBG_ERR, "save %s failed\n", file.c_str());
        return -1;
    }
    return 0;
}
