// The run-time files under /run/network/ that the platform's network start script and the LTE
// dialer read, written from the settings for the current work mode, and the network restart.
//
//   work mode       files
//   0 lte_bridge    ifcfg-lte, ifcfg-br0, ifcfg-dhcpd-br0, ifcfg-wlan0-wireless, networks
//   1 lte_ap_wan    ifcfg-lte, ifcfg-eth0, ifcfg-wlan0, ifcfg-eth0:2, ifcfg-dhcpd-wlan0, ifcfg-wlan0-wireless, networks
//   2 lte_sta_gw    ifcfg-lte, ifcfg-eth0, ifcfg-wlan0, ifcfg-eth0:2, ifcfg-dhcpd-eth0, ifcfg-wlan0-wireless, networks
//   3 lte_sta_wan   ifcfg-lte, ifcfg-eth0, ifcfg-wlan0, ifcfg-eth0:2, ifcfg-wlan0-wireless, networks
//
// Each file is written whole through a temporary file and a rename. ifcfg-lte and the wireless
// file hold passwords and are readable by their owner only.
//
// The restart script is the platform's and may hang (a DHCP client left in the foreground, a
// driver that never comes up): it runs under the deadline kCommandDeadlineMs (60 s), past which
// it is ended with its process group and the restart counts as failed.
#pragma once

#include <string>
#include <vector>

#include "nw_config.h"
#include "outside_command.h"

constexpr const char* kNetworkRunDir = "/run/network";
constexpr const char* kNetworkRestartScript = "/ubi/local/apps/network/S40network";

// The paths (below the path root) of every run-time file that some work mode writes: the names of
// the table above, and only those (the folder also holds the dialer's files).
std::vector<std::string> RunFilePaths();

// The restart's deadline: kCommandDeadlineMs unless set shorter (a test harness does, through
// start-up; the station never does). A value that is not above 0 or not below the default is
// passed over.
void SetRestartLimitMs(int ms);
int RestartLimitMs();

// Writes the files of the current work mode in the table's order, then runs the restart script
// with the argument "restart" and returns its exit status (0 done). -1 without any restart for an
// unknown work mode or when any file cannot be written.
int export_config(const NWConfig& cfg = g_nwcfg);
int export_lte_config(const NWConfig& cfg = g_nwcfg);
// -2 for a device without Ethernet settings, -3 when the file cannot be written.
int export_ip_config(int device, const NWConfig& cfg = g_nwcfg);
int export_wireless_config(int device, const NWConfig& cfg = g_nwcfg);
int export_dhcpd_config(int device, const NWConfig& cfg = g_nwcfg);
int export_networks(const NWConfig& cfg = g_nwcfg);
// Runs the restart script (no shell in between) under the deadline; its exit status, or -1 (no
// process, ended by a signal, or past the deadline: then logged with the script and the deadline).
int restart_network();
