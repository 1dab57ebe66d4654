// The network settings of the station: class NWConfig (the global g_nwcfg of the service), an XML
// document (pugixml) plus the settings in plain records, loaded from and saved to network.xml.
//
// Open this header first for network/. The other pieces:
//   nw_text.h     the check of texts that end up in files the platform's shell scripts read
//   nw_export.h   the run-time files under /run/network/ for each work mode and the restart
//   nw_service.h  "NETWORKING.Message", its function codes and the networktest signals
//   nw_file.h     whole-file writes through a temporary file and a rename
//   nw_start.h    start-up's checks: the command line and the one-instance guard
//   main.cpp      start-up
//
// Every fixed path goes through StationPath(). Texts are kept NUL-terminated: each array holds its
// largest accepted text plus the terminator.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <string>

// Name tables (index: text); looked up without regard to case when read from a file.
constexpr int kNetDevNameWidth = 16;
constexpr int kNameWidth = 32;
extern const char netdev_name[5][kNetDevNameWidth];        // eth0 wlan0 wwan0 br0 eth0_2
extern const char network_mode[4][kNameWidth];             // lte_bridge lte_ap_wan lte_sta_gw lte_sta_wan
extern const char wireless_work_mode[2][kNameWidth];       // STA AP
extern const char wireless_auth_mode[4][kNameWidth];       // OPEN WEP WPA-PSK WPA2-PSK

enum NW_NET_DEVICE { kNetDeviceEth = 0, kNetDeviceWlan = 1, kNetDeviceWwan = 2, kNetDeviceBridge = 3, kNetDeviceEth2 = 4 };
enum EM_NW_WORK_MODE { kNwModeLteBridge = 0, kNwModeLteApWan = 1, kNwModeLteStaGw = 2, kNwModeLteStaWan = 3 };
constexpr int kNetDeviceCount = 5;
constexpr int kNwModeCount = 4;

// Index of name in a table (case-insensitive), or -1.
int NameIndex(const char (*table)[kNameWidth], int count, const char* name);
int DeviceIndex(const char* name);

struct NW_Priority {
    int first, second, third;  // device indices: the order the platform tries the uplinks
};

// Addresses are 32-bit values in network byte order (as inet_pton stores them).
struct NW_DHCPD_CONFIG {
    int enable;
    uint32_t start, end, netmask, gateway, dns1, dns2;
};

struct NW_WLAN_CONFIG {
    int enable;
    int work_mode;      // index into wireless_work_mode
    char ssid[33];      // up to 32 characters
    int channel;
    int auth;           // index into wireless_auth_mode
    char passphrase[128];
};

struct NW_ETHERNET_IP {
    int enable;
    int bootproto;  // 1 DHCP client, 0 static
    uint32_t ip, netmask, gateway;
};

struct NW_LTE_PARAM {
    int enable;
    char apn[41];  // up to 40 characters (the D-Bus record's width)
    char username[32];
    char password[32];
    char pin[8];
    int auth_type;
};

struct NW_DNS_IP {
    int enable;
    uint32_t dns1, dns2;
};

// Ethernet settings exist for eth0, wlan0, br0 and eth0_2 (wwan0 has none).
enum { kEthSlotEth0 = 0, kEthSlotWlan0 = 1, kEthSlotBr0 = 2, kEthSlotEth0_2 = 3, kEthSlotCount = 4 };
// The slot of a device number, or -1 for a device without Ethernet settings.
int EthSlot(int device);

// The shipped default access-point passphrase; the service reads its setting at start (main.cpp).
constexpr const char* kDefaultApPassphrase = "40962751";

class NWConfig {
public:
    explicit NWConfig(const char* path = "/ubi/conf/network/network.xml");

    // NULL path: the stored one (mapped through StationPath); another path is used as given. Load falls back to the defaults
    // (and writes them) when the file is missing or malformed; 0, or -1 when that save failed. A
    // malformed file (empty, cut short, no XML, another document element) is first kept as the
    // file's name followed by ".bad" (one generation, mode 0600). A file that is there but cannot be
    // read gives the defaults without any save, logged with the system's error text; -1.
    // Every text, name, address and number of the file is checked as a D-Bus SET of the same field
    // is (nw_text.h; a number is a whole decimal number that fits the SET record's byte, a flag
    // kept as 0 or 1): one that fails takes its default (or, without one, stays as it was) and is
    // logged with its key and value, secrets masked.
    // Load, Save and DefaultConfig walk one table of the file's elements (nw_config.cpp).
    int Load(const char* path = nullptr);
    // Written through a temporary file, flushed and renamed, mode 0600. 0 or -1.
    int Save(const char* path = nullptr);
    void DefaultConfig();
    void Clear();

    int SetWorkMode(int mode);                       // 0..3, else -1
    int SetPriority(int first, int second, int third);  // each 0..3, else -1
    void SetDNS(const NW_DNS_IP& dns) { m_dns = dns; }
    void SetLteParam(const NW_LTE_PARAM& lte) { m_lte = lte; }
    int SetIpConfig(int device, const NW_ETHERNET_IP& ip);  // -1 for a device without settings
    const NW_ETHERNET_IP* GetIpConfig(int device) const;    // null likewise
    void SetDhcpdConfig(const NW_DHCPD_CONFIG& d) { m_dhcpd = d; }
    void SetWirelessParam(const NW_WLAN_CONFIG& w) { m_wlan = w; }

    // XML helpers on the document (XPath).
    std::string config_get_string(const char* path);
    int config_get_int(const char* path);
    int config_set_string(const char* path, const char* text);
    int config_set_int(const char* path, int value);
    pugi::xml_node config_add_node(const char* path);
    int config_del(const char* path);
    int remove_xml_node(const char* path);
    pugi::xml_node _auto_complete_path(const char* path);

    std::string FilePath() const;

    int m_workMode = 0;
    NW_Priority m_priority{};
    NW_DHCPD_CONFIG m_dhcpd{};
    NW_WLAN_CONFIG m_wlan{};
    NW_ETHERNET_IP m_eth[kEthSlotCount]{};
    NW_LTE_PARAM m_lte{};
    NW_DNS_IP m_dns{};
    std::string m_apPassphrase = kDefaultApPassphrase;  // the default access-point passphrase setting

private:
    pugi::xml_document m_doc;
    std::string m_path;
};

extern NWConfig g_nwcfg;

// Dotted text of a network-order address.
std::string AddressText(uint32_t address);
