// The charger-board protocol as a table of functions, for users that pick the board protocol at
// run time: each entry forwards to the CCP_ function of the same name (CCP.h).
#pragma once

#include "CCP.h"

typedef struct {
  int (*Init)(const HANDLE_STRUCT* handle);
  void (*Send)(uint32_t tick);
  int (*Recv)(const struct can_frame* frame);
  int (*SetGunPara)(const GUN_PARA_STRUCT* gun, int type, int index);
  int (*SetOnOff)(const GUN_PARA_STRUCT* gun, int index);
  int (*SetRelay)(uint32_t word, uint8_t data, int index);
  int (*GetRelay)(uint8_t* pdu, int index);
  int (*GetGunPara)(GUN_PARA_STRUCT* gun, int index);
  int (*UpdateGunInfo)(const GUN_PARA_STRUCT* gun, int index);
  int (*SendGunPara)(const GUN_PARA_STRUCT* gun, int index);
  int (*FaultOffRes)(uint8_t status, int index);
  int (*SendVerInfo)();
} CCPIF_STRUCT;

// The table of the CAN protocol.
const CCPIF_STRUCT* CCPIF_Get();
