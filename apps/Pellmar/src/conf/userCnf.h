// The station's user configuration: one process-wide record kept in
// /ubi/conf/pellmar/userCnf.json (cJSON), with a default copy at
// /ubi/local/apps/pellmar/userCnf.json that replaces a damaged or incomplete file.
//
//   CNF_Init();                                  // start-up: load, or repair from the default copy
//   CNF_Lock();
//   USER_CNF_STRUCT* cnf = GetUserCnfStruct();   // change it in place ...
//   cnf->FanEnable = 1;
//   CNF_SetUserCnf(cnf);                         // ... and save it
//   CNF_Unlock();
//
// One recursive lock guards the record and the save: a writer holds it while it changes the
// record and saves, so a save never prints a half-changed record. A save writes a temporary file
// of a fresh name beside userCnf.json (whole_file.h: a name planted there is never opened),
// flushes it to the disk and renames it over the old file, so the file is always either the old or
// the new configuration, whole; it is readable by its owner only, since it holds the card key.
#pragma once

#include <cstdint>
#include <string>

constexpr int CNF_PILEID_LENGTH = 40;
constexpr int GUN_MAX_NUM = 12;
constexpr int CNF_CARDKEY_LENGTH = 6;
// The file text buffer. A full gun table of twelve entries prints to about 4 KiB, so the buffer
// holds 8 KiB (3 KiB would refuse to save a station with more than nine guns).
constexpr int MAX_BUFFER_LEN = 1024 * 8;

constexpr const char* kCnfDir = "/ubi/conf/pellmar";
constexpr const char* kCnfUserFile = "/ubi/conf/pellmar/userCnf.json";
constexpr const char* kCnfBadFile = "/ubi/conf/pellmar/userCnf.json.bad";  // the last refused file
constexpr const char* kCnfDefaultFile = "/ubi/local/apps/pellmar/userCnf.json";

// One gun of the gun table.
typedef struct {
  uint32_t no;          // "No": gun number, 1-based, its position + 1
  uint32_t evseNum;     // "evseNum": OCPP EVSE id
  uint32_t connNum;     // "connNum": connector id within the EVSE
  uint32_t type;        // "Type"
  uint32_t pwrMax;      // "MaxPower", W
  uint32_t volMax;      // "MaxVol"
  uint32_t volMin;      // "MinVol"
  uint32_t curMax;      // "MaxCur", 0.01 A
  uint32_t tempMax;     // "MaxTemp"
  uint8_t insulationEn; // "InsulationEn"
  uint8_t meterEn;      // "meterEn"
  uint8_t plcEn;        // "plcEn"
  uint8_t ocpp_reserve; // "Ocpp_Reserve"
  uint32_t gunDrawTimes;// "gunDrawTimes"
} PWR_CNF_STRUCT;

typedef struct {
  char PileId[CNF_PILEID_LENGTH + 1];  // "PileId": charge-point identity, NUL-terminated
  uint32_t PileGroupId;                // "PileGroupId"
  uint8_t CardBlock;                   // "CardBlock": card data block (0: the serial number)
  uint8_t CardKey[CNF_CARDKEY_LENGTH]; // "CardKey": [{"CodeA": byte}, ...], key A of that block
  uint32_t ModuleLayout;               // "ModuleLayout"
  uint32_t FanEnable;                  // "FanEnable"
  uint32_t AcRelayEnable;              // "AcRelayEnable"
  uint32_t ScreenEn;                   // "ScreenEn": 1 a screen chooses the gun; 0 card task
  uint32_t IdCover;                    // "IdCover": board serial may replace PileId at boot
  uint32_t QRCodeReqEnable;            // "QRCodeReqEnable"
  PWR_CNF_STRUCT pwr[GUN_MAX_NUM];     // "Power": the gun table
  uint32_t PwrCount;                   // "PowerCount": used entries of pwr
  uint8_t MetType;                     // "MeterType" (optional, 0 when absent)
} USER_CNF_STRUCT;

typedef struct {
  int LoadFlag;  // 1 once loaded
  USER_CNF_STRUCT UsrCnf;
  int flushUserCnfId;  // scheduler task id of a pending flush, -1 none
} CNF_PRIV_STRUCT;

USER_CNF_STRUCT* GetUserCnfStruct();
void CNF_Lock();
void CNF_Unlock();

// Clears the record, removes the temporary files of saves cut short (of userCnf.json and its .bad
// copy), loads and parses userCnf.json; a failure (logged with the refused key and
// value) keeps the file as userCnf.json.bad, copies the default file over it ("CNF_Load Error,
// try to fix") and tries once more. 0, or -1 ("CNF_Load").
int CNF_Init();
// Reads the file (at most MAX_BUFFER_LEN - 1 bytes) into the text buffer; a missing file leaves the buffer as
// it was. 0, or -1 for a missing or too long file.
int CNF_Load();
// Parses the text buffer into *cnf; 0, or -1 on the first missing or mistyped key, or a number
// that is no whole number within its field's width and sign (and range, where it has one).
int CNF_GetUserCnf(USER_CNF_STRUCT* cnf);
// Writes *cnf to userCnf.json (temporary file, flush, rename); 0, or -1 on any failure.
int CNF_SetUserCnf(USER_CNF_STRUCT* cnf);
// Saves the record and marks it unloaded.
int CNF_Uninit();
int CNF_IsLoaded();

// Start-up: makes /ubi/conf/pellmar when missing ("%s do not exist!") and copies the default
// file into it. 0, or -1 when the directory cannot be made.
int CNF_PrepareDir();
// Copies the default file over userCnf.json through a temporary file; 0 or -1.
int CNF_CopyDefault();
// Keeps userCnf.json as userCnf.json.bad (the one refused before it is replaced); 0, or -1 when
// there is no file to keep.
int CNF_KeepRefused();

// Parses JSON text into *cnf without touching the module's buffer (the rules of CNF_GetUserCnf).
// On failure *why (when given) names the refused key and its value, e.g. "PowerCount" = "one"
// (the card key's value masked).
int CNF_ParseText(const char* text, USER_CNF_STRUCT* cnf, std::string* why = nullptr);
// Prints *cnf as formatted JSON into out (size bytes, NUL-terminated); the length or -1.
int CNF_PrintText(const USER_CNF_STRUCT* cnf, char* out, int size);
