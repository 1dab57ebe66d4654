// The main status word that drives the main loop, and the charge-point information flag.
#pragma once

enum ENUM_MAIN_STATUS {
  MAIN_STATUS_MODULE_CHANGE = 0,
  MAIN_STATUS_GUNPARA_CHANGE = 1,  // gun table changed: resend the charge-point information
  MAIN_STATUS_PROGRAM_QUIT = 2,    // leave the main loop
  MAIN_STATUS_PILEID_CHANGE = 3,   // station settings changed (recorded only)
};

// ctrl 1 sets, 0 clears bit `type` of MainStatus; -1 for ctrl above 1 (or a bit beyond the
// word), else 0.
int SetMainStatusPending(int ctrl, unsigned type);
// 1 when bit `type` is set.
int GetMainStatusPending(unsigned type);
// The charge-point information flag: while non-zero the main loop resends the charge-point
// information every turn; starts at 1.
int GetCpinfoStatus();
void SetCpinfoStatus(int status);
