// The run-time network files and the restart.
#include "nw_export.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "debug_log.h"
#include "nw_file.h"
#include "station_path.h"

namespace {

// Turns the settings held in an NWConfig into key=value text files in the run directory and then
// runs the platform's restart script over them. The export functions follow one pattern: build the
// whole text in memory with Line, then hand it to WriteRunFile, which creates the directory and
// saves the file. export_config picks the files by work mode, writes them in sequence and calls
// restart_network last, only if each write succeeded. The exporters only read the configuration
// they are given; the state kept here is the restart time limit.
std::string Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Line(const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so the copy is capped at 511
    // characters; without the cap an overlong text would read past buf. The widest field, a
    // 127-character passphrase, makes a line of 140 characters and fits.
    return n > 0 ? std::string(buf, static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1) : "";
}

// The device as it appears in file names and DEVICE lines: eth0_2 is the alias eth0:2.
std::string FileDevice(int device) {
    // The index is not checked here, so callers must first reject a device outside 0..4.
    return device == kNetDeviceEth2 ? std::string("eth0:2") : std::string(netdev_name[device]);
}

// The directory is created on demand before each write. SaveFile takes the process-wide save lock,
// so once StopSaves holds it, a call here waits forever.
int WriteRunFile(const std::string& name, const std::string& content, mode_t mode) {
    const std::string dir = StationPath(kNetworkRunDir);
    if (MakeDirs(dir) != 0) return -1;
    return SaveFile(dir + "/" + name, content, mode);
}

}  // namespace

int export_lte_config(const NWConfig& cfg) {
    const NW_LTE_PARAM& lte = cfg.m_lte;
    std::string text = "TYPE=Lte\n" + Line("DEVICE=%s\n", netdev_name[kNetDeviceWwan]);
    if (lte.enable != 0) {
        text += Line("ENABLE=%s\n", "true") + Line("APN=%s\n", lte.apn) + Line("USERNAME=%s\n", lte.username) +
                Line("PASSWORD=%s\n", lte.password) + Line("PIN=%s\n", lte.pin);
        // The dialer reads the PIN and the authentication type under these keys.
        text += Line("CARD_PIN=%s\n", lte.pin) + Line("AUTH_TYPE=%d\n", lte.auth_type);
        text += "AUTOCONNECT=1\n";
    } else {
        // A disabled link still gets its file, which replaces an earlier one and so drops the APN
        // and passwords written there.
        text += Line("ENABLE=%s\n", "false");
    }
    return WriteRunFile("ifcfg-lte", text, 0600) == 0 ? 0 : -1;
}

int export_ip_config(int device, const NWConfig& cfg) {
    // The range test comes first, and GetIpConfig gives null for wwan0, so both device 7 and
    // device 2 end in -2.
    const NW_ETHERNET_IP* ip = (device >= 0 && device < kNetDeviceCount) ? cfg.GetIpConfig(device) : nullptr;
    if (ip == nullptr) return -2;  // logged by GetIpConfig
    const std::string dev = FileDevice(device);
    std::string text = "TYPE=Ethernet\n" + Line("DEVICE=%s\n", dev.c_str());
    // Only the value 1 selects DHCP; any other value is written as a static setup with its three
    // addresses.
    if (ip->bootproto == 1) {
        text += "BOOTPROTO=dhcp\n";
    } else {
        text += "BOOTPROTO=none\n" + Line("IPADDR=%s\n", AddressText(ip->ip).c_str()) +
                Line("NETMASK=%s\n", AddressText(ip->netmask).c_str()) +
                Line("GATEWAY=%s\n", AddressText(ip->gateway).c_str());
    }
    return WriteRunFile("ifcfg-" + dev, text, 0644) == 0 ? 0 : -3;
}

int export_wireless_config(int device, const NWConfig& cfg) {
    if (device < 0 || device >= kNetDeviceCount) return -1;
    const NW_WLAN_CONFIG& w = cfg.m_wlan;
    const std::string dev = FileDevice(device);
    std::string text = Line("DEVICE=%s\n", dev.c_str());
    if (w.enable != 0) {
        text += Line("ENABLE=%s\n", "true");
        // An index outside the name table gives an empty value instead of a read past the table;
        // the encryption type below is handled the same way.
        text += Line("WIFI_MODE=%s\n", (w.work_mode >= 0 && w.work_mode < 2) ? wireless_work_mode[w.work_mode] : "");
        // The channel is written only for work mode 1 (AP).
        if (w.work_mode == 1) text += Line("CHANNEL=%d\n", w.channel);
        text += Line("WIFI_SSID=\"%s\"\n", w.ssid);
        text += Line("ENCRYPT_TYPE=\"%s\"\n", (w.auth >= 0 && w.auth < 4) ? wireless_auth_mode[w.auth] : "");
        text += Line("WIFI_PASSWD=%s\n", w.passphrase);
    } else {
        text += Line("ENABLE=%s\n", "false");
    }
    return WriteRunFile("ifcfg-" + dev + "-wireless", text, 0600) == 0 ? 0 : -1;
}

int export_dhcpd_config(int device, const NWConfig& cfg) {
    if (device < 0 || device >= kNetDeviceCount) return -1;
    const NW_DHCPD_CONFIG& d = cfg.m_dhcpd;
    // The device only selects the file name and the DEVICE line; the address range comes from the
    // single m_dhcpd record whichever interface is served.
    const std::string dev = FileDevice(device);
    std::string text = "TYPE=UDHCPD_CONFIG\n" + Line("DEVICE=%s\n", dev.c_str());
    if (d.enable != 0) {
        text += "ENABLE=true\n" + Line("START=%s\n", AddressText(d.start).c_str()) +
                Line("END=%s\n", AddressText(d.end).c_str()) + Line("NETMASK=%s\n", AddressText(d.netmask).c_str()) +
                Line("GATEWAY=%s\n", AddressText(d.gateway).c_str()) + Line("DNS1=%s\n", AddressText(d.dns1).c_str()) +
                Line("DNS2=%s\n", AddressText(d.dns2).c_str());
    } else {
        text += "ENABLE=false\n";
    }
    return WriteRunFile("ifcfg-dhcpd-" + dev, text, 0644) == 0 ? 0 : -1;
}

int export_networks(const NWConfig& cfg) {
    auto dev = [](int d) { return (d >= 0 && d < kNetDeviceCount) ? netdev_name[d] : ""; };
    // m_workMode indexes the table unchecked and must be 0..3; export_config ensures this by
    // returning from its switch for other modes. Priorities, in contrast, fall back to an empty
    // name.
    std::string text = Line("charger_work_mode=%s\n", network_mode[cfg.m_workMode]) +
                       Line("charger_priority_first=%s\n", dev(cfg.m_priority.first)) +
                       Line("charger_priority_second=%s\n", dev(cfg.m_priority.second)) +
                       Line("charger_priority_third=%s\n", dev(cfg.m_priority.third));
    if (cfg.m_dns.enable != 0) {
        text += Line("DNS1=%s\n", AddressText(cfg.m_dns.dns1).c_str()) + Line("DNS2=%s\n", AddressText(cfg.m_dns.dns2).c_str());
    }
    return WriteRunFile("networks", text, 0644) == 0 ? 0 : -1;
}

std::vector<std::string> RunFilePaths() {
    // These names are spelled out separately from the ones the export functions build, so a file
    // added or renamed there must be changed here too.
    static const char* const kNames[] = {"ifcfg-lte",  "ifcfg-br0",       "ifcfg-eth0",        "ifcfg-wlan0",
                                         "ifcfg-eth0:2", "ifcfg-dhcpd-br0", "ifcfg-dhcpd-wlan0", "ifcfg-dhcpd-eth0",
                                         "ifcfg-wlan0-wireless", "networks"};
    const std::string dir = StationPath(kNetworkRunDir);
    std::vector<std::string> paths;
    for (const char* name : kNames) paths.push_back(dir + "/" + name);
    return paths;
}

namespace {

std::atomic<int> g_restartLimitMs{kCommandDeadlineMs};

}  // namespace

void SetRestartLimitMs(int ms) {
    // With the default of 60000 ms, 5000 is accepted while 0 and 60000 are ignored. Once
    // shortened, the limit can be changed to another value below the default but not back to the
    // default itself.
    if (ms > 0 && ms < kCommandDeadlineMs) g_restartLimitMs = ms;
}

int RestartLimitMs() { return g_restartLimitMs; }

int restart_network() {
    const std::vector<std::string> argv = {StationPath(kNetworkRestartScript), "restart"};
    // Read once, so the logged deadline is the one the command ran under even if another thread
    // changes the limit meanwhile.
    const int limit = RestartLimitMs();
    const CommandResult result = RunCommand(argv, limit);
    if (result.end == CommandEnd::kDeadline) DBG_OUT(DBG_ERR, "%s\n", DeadlineText(argv, limit).c_str());
    return ExitStatus(result);
}

int export_config(const NWConfig& cfg) {
    int rc = 0;
    // A failure is remembered but does not stop the remaining files from being written. The
    // differing codes, such as -2 and -3 from export_ip_config, all become -1.
    auto step = [&rc](int r) {
        if (r != 0 && rc == 0) rc = -1;
    };
    switch (cfg.m_workMode) {
    case kNwModeLteBridge:
        step(export_lte_config(cfg));
        step(export_ip_config(kNetDeviceBridge, cfg));
        step(export_dhcpd_config(kNetDeviceBridge, cfg));
        step(export_wireless_config(kNetDeviceWlan, cfg));
        break;
    case kNwModeLteApWan:
    case kNwModeLteStaGw:
    case kNwModeLteStaWan:
        step(export_lte_config(cfg));
        step(export_ip_config(kNetDeviceEth, cfg));
        step(export_ip_config(kNetDeviceWlan, cfg));
        step(export_ip_config(kNetDeviceEth2, cfg));
        // The DHCP server file follows the mode: wlan0 for mode 1, eth0 for mode 2, and none for
        // mode 3.
        if (cfg.m_workMode == kNwModeLteApWan) step(export_dhcpd_config(kNetDeviceWlan, cfg));
        if (cfg.m_workMode == kNwModeLteStaGw) step(export_dhcpd_config(kNetDeviceEth, cfg));
        step(export_wireless_config(kNetDeviceWlan, cfg));
        break;
    default:
        DBG_OUT(DBG_ERR, "Invalid work mode: %d\n", cfg.m_workMode);
        // Returns before export_networks and the restart, so an unknown mode writes no file at
        // all.
        return -1;
    }
    step(export_networks(cfg));
    if (rc != 0) {
        // A half-written configuration must not reach the interfaces.
        DBG_OUT(DBG_ERR, "export of the network files failed, no restart\n");
        return -1;
    }
    return restart_network();
}
