// The power board's firmware update. Open this header first; the files are ota_file.h.
//
//   OTA_Init(nullptr);   // after the scheduler: takes OCPP_UPDATEWARE and the board's 0xF1..0xF5
//
// The OCPP client places the version file and the images, then sends OCPP_UPDATEWARE. The
// controller reads the version file, asks the board to update (0xF0), answers the board's
// version (0xF1), packet-count (0xF2) and packet (0xF3) requests from image entry 0, and checks
// the finished confirmation (0xF4: packet count and checksum). Two timed tasks run every 10 s:
// the progress check (no 0xF2, 0xF3 or 0xF4 since the last check fails the update) and the
// overall limit of 20 minutes. The result goes to the client with OCPP_UPDATEWARE, the request's
// msg_id and one byte: 3 success (12 s after a matching confirmation), 2 failure; exactly once
// per accepted request.
//
// One update at a time: a request while one runs changes nothing. Board messages 0xF2, 0xF4 and
// 0xF5 count only while an update runs, 0xF3 only after the board asked for the packet count.
// After the confirmation the link to the board is closed once the answer is on the line (the
// board restarts), and opened again when the update has ended.
#pragma once

#include <cstdint>

#include "mono_clock.h"
#include "ota_file.h"
#include "pwrcom.h"

constexpr uint8_t kOtaResultFail = 2;
constexpr uint8_t kOtaResultSuccess = 3;
constexpr int kOtaCheckPeriodMs = 10000;     // progress check and overall limit
constexpr int kOtaCheckRuns = 180;
constexpr int64_t kOtaOverallLimitMs = 1200000;  // 20 minutes from the request
constexpr int kOtaSuccessPeriodMs = 6000;     // the success report on the second run, 12 s
constexpr int kOtaMaxPathLen = 32;

// Registers the handlers with the OCPP link and the power-board link; clock null means the
// station's monotonic clock. 0, or -1 when already initialised.
int OTA_Init(const station::Clock* clock);
// Ends a running update without a report, removes the handlers and stops the link helper.
void OTA_Uninit();

// Reads the version file into OTAVersionInfo; 0, or -1 (no or unreadable version file, a bad
// line).
int OTA_PreProcess();
FILEINFO_STRUC OTA_GetVersionInfo(int index);

// The request of the OCPP client (OCPP_UPDATEWARE) and the board's update messages.
void OTA_Request(int msgId, const uint8_t* data, int len);
void OTA_DealComMsg(const COM_MSG_STRUCT* msg);

bool OTA_IsRunning();
// 1 from the board's packet-count request to the end of the update (the Modbus service stays
// away from the board meanwhile).
bool OTA_IsComUpdating();

// Counted from the last OTA_Init.
struct OtaStats {
  uint64_t reports;   // results sent to the OCPP client
  uint64_t closes;    // times the link was closed after a confirmation
  uint64_t reopens;   // times it was opened again
};
OtaStats OTA_GetStats();
