/*
 * Thin forwarders, private to this source, pass arguments and results through unchanged and fill
 * one constant table, so no state is held here.
 */
#include "CCPIF.h"

namespace {

int Init(const HANDLE_STRUCT* handle) { return CCP_Init(handle); }
void Send(uint32_t tick) { CCP_OS_Send(tick); }
int Recv(const struct can_frame* frame) { return CCP_OS_Recv(frame); }
int SetGunPara(const GUN_PARA_STRUCT* gun, int type, int index) { return CCP_SetGunPara(gun, type, index); }
int SetOnOff(const GUN_PARA_STRUCT* gun, int index) { return CCP_SetOnOff(gun, index); }
int SetRelay(uint32_t word, uint8_t data, int index) { return CCP_SetRelay(word, data, index); }
int GetRelay(uint8_t* pdu, int index) { return CCP_GetRelay(pdu, index); }
int GetGunPara(GUN_PARA_STRUCT* gun, int index) { return CCP_GetGunPara(gun, index); }
int UpdateGunInfo(const GUN_PARA_STRUCT* gun, int index) { return CCP_UpdateGunInfo(gun, index); }
int SendGunPara(const GUN_PARA_STRUCT* gun, int index) { return CCP_SendGunPara(gun, index); }
int FaultOffRes(uint8_t status, int index) { return CCP_FaultOffRes(status, index); }
int SendVerInfo() { return CCP_SendVerInfo(); }

// The entries are matched by position and must follow the member order of CCPIF_STRUCT. SetOnOff,
// UpdateGunInfo and SendGunPara share one signature, so swapping them would still compile and call
// the wrong function.
const CCPIF_STRUCT kCcpIf = {Init,       Send,          Recv,        SetGunPara, SetOnOff,    SetRelay,
                             GetRelay,   GetGunPara,    UpdateGunInfo, SendGunPara, FaultOffRes, SendVerInfo};

}  // namespace

// Never null; the table has static storage, so callers may keep the pointer and must not free it.
const CCPIF_STRUCT* CCPIF_Get() { return &kCcpIf; }
