// The Modbus TCP slave for energy-management clients: its settings file
// /ubi/conf/modbus/modbus.json, the service thread that serves one request at a time, and the
// one-second watchdog that follows the live currents and applies a safe charging current when
// no client has spoken for a while (11 s in YLD mode, 6 s in HWB mode).
//
//   ModbusTcpInit();      // start-up, after the power-board link
//   ModbusParaFileRead(); // the configuration client wrote a new modbus.json
//   ModbusTcpUnInit();    // orderly stop
//
// modbus.json: {"port": 1..65535, "enable": 0 off | 1 YLD | 2 HWB, "yld_safeCurrent": A,
// "hwb_safeCurrent": A} and, optionally, "listen_address": an IPv4 address to listen on
// instead of all addresses. Other keys are kept when the station rewrites the file. A port or
// address change moves the listening socket in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

constexpr const char* kModbusFile = "/ubi/conf/modbus/modbus.json";

enum { CLOSE_MODBUS_MODE = 0, YLD_MODE = 1, HWB_MODE = 2, ALL_SET_MODE = 3 };
enum { HWB_SAFE_CURRENT_MODE = 1, HWB_ENABLE_MODE = 2 };
constexpr unsigned kMbSafeCurrentMax = 65535;  // A

typedef struct {
  std::atomic<int> statusMbTcpDeal;  // non-zero asks the service thread to end
  std::thread thread_ModbusTask;
  std::atomic<char> tcpinit;         // 1 while the listening socket is up
  std::atomic<char> enable;          // CLOSE_MODBUS_MODE, YLD_MODE or HWB_MODE
  std::atomic<unsigned> port;        // 0: 502
  std::atomic<uint32_t> address;     // listening address, network order (0: all)
  std::atomic<unsigned> yld_safeCurrent;
  std::atomic<unsigned> hwb_safeCurrent;
} MBTCP_PRIV_STRUCT;

// The service's settings and status (owned by modbus.cpp).
MBTCP_PRIV_STRUCT& MbTcpPriv();

// The settings of one modbus.json.
typedef struct {
  unsigned port;
  int enable;
  unsigned yld_safeCurrent;
  unsigned hwb_safeCurrent;
  uint32_t address;  // network order, 0 for all addresses
} MODBUS_FILE_PARA;

// The lock of the reads and rewrites of modbus.json, and its whole text (*opened false when it
// cannot be opened).
std::mutex& ModbusFileLock();
std::string ModbusReadText(const std::string& path, bool* opened);

// Parses modbus.json text: 0 with *out, or -1 with the reason in *why (not JSON, a key missing
// or not a number, a value out of range) and *out untouched.
int ModbusParaParse(const char* text, MODBUS_FILE_PARA* out, std::string* why);

// 0, or -1 ("ModbusTcpDeal_task thread_creat error ").
int ModbusTcpInit();
void ModbusTcpUnInit();
// 0, or -1 when the file is missing or refused (nothing changes then).
int ModbusParaFileRead();
// Rewrites modbus.json with "hwb_safeCurrent" (select HWB_SAFE_CURRENT_MODE), "enable"
// (HWB_ENABLE_MODE) or both (any other select): a temporary file of a fresh name beside it
// (whole_file.h), flushed and renamed over it, mode 0644. 0, or -1.
int HWB_SetModbusFile(unsigned safeCurrent, int hwbEnable, int select);

// The watchdog step: applies the mode's fallback current when no request came for `limit`
// seconds; 0 applies it at once.
void modbus_offlineDeal(unsigned limit);
// One service step: receive, or execute and answer. 0.
int MbtcpPoll();

// The power-board firmware update running (the watchdog stays quiet then); null: never.
void ModbusTcp_SetUpdatingCheck(bool (*isUpdating)());
