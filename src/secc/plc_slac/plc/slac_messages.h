// SLAC management messages of ISO 15118-3 (HomePlug Green PHY): the received-frame check, the
// writers of everything the station sends and the checkers of everything it reads.
//
// The functions work over one SLAC thread's pieces, handed in as a SlacIo: its channel, its
// session record, the gun number and the thread's name for the log. A SLAC thread class wraps
// each as a thin member, e.g.
//     int SlacThreadBase::CheckSlacMatchReq(const uint8_t* frame, size_t length) {
//         return plc::CheckSlacMatchReq(Io(), frame, length);
//     }
// and keeps its step machine (steps, timers, retries) to itself. Writers build into the frame
// buffer they are given, so a thread other than the reader (a stop, a resume) passes a buffer of
// its own and never touches the reader's receive buffer.
//
// Every checker first logs a line naming the message, then one level-7 line per field, then tests
// the fields in a fixed order; the first failing test is logged at level 2 and the checker returns
// -1. Before any field is read the frame must be long enough for the message type: a short frame
// is rejected with "C %d:%s: SHORT FRAME %d\n". Checkers change the session record only when they
// accept. Log lines go to the logging module with the source name "plc_slac" and begin "C %d:"
// with the gun number. No key (NMK) is ever logged.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "homeplug.h"
#include "plc_channel.h"
#include "slac_session.h"

namespace plc {

struct SlacIo {
    const Channel* channel;  // where frames go; its host address is the station's own MAC
    SlacSession* session;    // the record messages are built from and checked against
    int gun;                 // gun number of the log prefix "C %d:"
    const char* threadName;  // ThreadName() of the calling thread ("SlacChild", "PLCSlac", ...)
};

// Lengths handed to the channel by the writers (bytes beyond the written fields are zero).
constexpr size_t kSlacParamCnfLength = 60;
constexpr size_t kAttenCharIndLength = 326;
constexpr size_t kValidateCnfLength = 22;
constexpr size_t kSlacMatchCnfLength = 109;
constexpr size_t kCcLeaveIndLength = 27;
constexpr size_t kPlLinkStatusReqLength = 20;
constexpr size_t kAmpMapCnfLength = 20;
constexpr size_t kAmpMapReqLength = 480;
constexpr size_t kStaIdentifyRspLength = 19;
constexpr size_t kHostActionIndLength = kEtherMaxFrame;

// Validation window of ISO 15118-3: the second CM_VALIDATE.REQ's Timer 1..34 gives a toggle
// window of (Timer + 1) x 100 ms.
constexpr int kValidateTimerMax = 34;
// Length of the amplitude map of CM_AMP_MAP (four-bit entries).
constexpr uint16_t kAmpMapLength = 917;
constexpr uint16_t kSlacMatchReqMvfLength = 62;
constexpr uint16_t kSlacMatchCnfMvfLength = 86;

// ---- received frames ---------------------------------------------------------------------------

// The frame's MMTYPE when its length lies in 60..1518, its ethertype is 0x88E1 and its MMV byte
// equals `mmv` (at most 1); otherwise 0.
int CheckMessage(const uint8_t* frame, size_t length, uint8_t mmv);
// As CheckMessage, and the source address must equal `address`.
int CheckMessageWithOSA(const uint8_t* frame, size_t length, uint8_t mmv,
                        const uint8_t address[kEtherAddrLen]);
// Reads one frame (at most kEtherMaxFrame bytes, waiting at most the channel's poll time) into
// `frame`; *type = CheckMessage(frame, length, 1), 0 when nothing was read. Returns the length
// read, 0 when nothing arrived or the read failed.
ssize_t ReadPacket(const Channel* ch, uint8_t* frame, int* type);

// ---- writers: 0 when the channel took the frame, else -1 (logged, nothing else changes) --------

// What the record takes over from a CM_SLAC_PARAM.REQ: APPLICATION_TYPE, SECURITY_TYPE, RunID,
// PEV_MAC (its source) and FORWARDING_STA. -1 (nothing taken) for a request cut short.
int TakeSlacParam(SlacSession* session, const uint8_t* request, size_t requestLength);
// CM_SLAC_PARAM.CNF to the vehicle. Takes over from the request first (TakeSlacParam); on success
// the record's state becomes unmatched. `request` may lie in `frame`.
int SlacParamCnf(const SlacIo& io, uint8_t* frame, const uint8_t* request, size_t requestLength);
// CM_ATTEN_CHAR.IND with the record's averaged profile; NumSounds = the profiles averaged.
int AttenCharInd(const SlacIo& io, uint8_t* frame);
// First CM_VALIDATE.CNF; Result 1 (ready) when `ready` (the caller holds the toggle detector),
// else 0. Returns 0 only when it went out with Result 1.
int ValidateCnf1(const SlacIo& io, uint8_t* frame, bool ready);
// Second CM_VALIDATE.CNF: ToggleNum = low byte of `toggles`, Result 2 (success).
int ValidateCnf2(const SlacIo& io, uint8_t* frame, int toggles);
// CM_SLAC_MATCH.CNF with the record's NID and NMK.
int SlacMatchCnf(const SlacIo& io, uint8_t* frame);
// CC_LEAVE.IND, broadcast, reason 0, with the record's NID (first byte AND 0x3F).
int CcLeaveInd(const SlacIo& io, uint8_t* frame);
// VS_PL_LNK_STATUS.REQ to the local modem.
int VS_PL_LINK_STATUS_REQ(const SlacIo& io, uint8_t* frame);
// CM_AMP_MAP.CNF to the vehicle, ResType 0 (success).
int CMAMPCnf(const SlacIo& io, uint8_t* frame);
// CM_AMP_MAP.REQ to the vehicle, AMLEN 917 and an all-zero map.
int CMAMPReq(const SlacIo& io, uint8_t* frame);
// CM_STA_IDENTIFY.RSP to the vehicle, without a body.
int StaIndentifyRsp(const SlacIo& io, uint8_t* frame);
// VS_HOST_ACTION.IND to the local modem with `action`.
int vs_host_action_ind(const SlacIo& io, uint8_t* frame, uint8_t action);

// ---- checkers: 0 accepted, -1 rejected ---------------------------------------------------------

// CM_SLAC_PARAM.REQ: APPLICATION_TYPE and SECURITY_TYPE equal the record's. A repeated request of
// the same vehicle goes through the same check.
int CheckSlacParam(const SlacIo& io, const uint8_t* frame, size_t length);
// CM_START_ATTEN_CHAR.IND: RunID, types, NUM_SOUNDS, RESP_TYPE, TIME_OUT 6, FORWARDING_STA.
int CheckStartAttenChar(const SlacIo& io, const uint8_t* frame, size_t length);
// CM_MNBC_SOUND.IND from PEV_MAC with the RunID; accepted: ++*soundCount.
int CheckMnbcSound(const SlacIo& io, const uint8_t* frame, size_t length, int* soundCount);
// CM_ATTEN_PROFILE.IND for PEV_MAC; accepted: each group's attenuation is added to aagSum (at
// most 58 groups; a profile's surplus groups are left out), NumGroups takes the profile's count
// (at most 58) and `sounds` grows by one.
int CheckAttenProfile(const SlacIo& io, const uint8_t* frame, size_t length,
                      uint32_t aagSum[kSlacGroups]);
// CM_ATTEN_CHAR.RSP: types, SOURCE_ADDRESS, zero SOURCE_ID and RESP_ID, Result 0, RunID.
int CheckAttenCharRsp(const SlacIo& io, const uint8_t* frame, size_t length);
// First CM_VALIDATE.REQ: SignalType 0, Timer 0, Result 1 (ready).
int CheckValidateReqStep1(const SlacIo& io, const uint8_t* frame, size_t length);
// Second CM_VALIDATE.REQ: SignalType 0 (else -1), Result 1 (else -2: the vehicle ends the
// validation), Timer 1..34 (else -1). Accepted: *toggleMs = (Timer + 1) x 100.
int CheckValidateReqStep2(const SlacIo& io, const uint8_t* frame, size_t length, int* toggleMs);
// CM_SLAC_MATCH.REQ: RunID, types, MVFLength 62, zero PEV ID, PEV MAC = source, EVSE MAC = own,
// zero EVSE ID. Accepted: PEV_ID, PEV_MAC and RunID take the request's values.
int CheckSlacMatchReq(const SlacIo& io, const uint8_t* frame, size_t length);
// CM_AMP_MAP.REQ with AMLEN 917 and the whole map.
int CheckAMPReq(const SlacIo& io, const uint8_t* frame, size_t length);
// CM_AMP_MAP.CNF with ResType 0.
int CheckAMPCnf(const SlacIo& io, const uint8_t* frame, size_t length);
// VS_PL_LNK_STATUS.CNF addressed to the channel's own MAC with the vendor OUI and, when
// `modemMac` is known (from evse_cm_set_key), sent by that modem: 0 with *linked (link status 1)
// when MSTATUS is 0, else -1 and *linked unchanged.
int ReadPlLinkStatusCnf(const SlacIo& io, const uint8_t* frame, size_t length, bool* linked,
                        const uint8_t* modemMac = nullptr);

// Shortest frame that each checker reads (a received frame has at least 60 bytes in any case).
constexpr size_t kSlacParamReqMin = 34;
constexpr size_t kStartAttenCharIndMin = 38;
constexpr size_t kMnbcSoundIndMin = 64;
constexpr size_t kAttenProfileIndMin = 27;  // plus one byte per group
constexpr size_t kAttenCharRspMin = 70;
constexpr size_t kValidateReqMin = 22;
constexpr size_t kSlacMatchReqMin = 77;
constexpr size_t kAmpMapReqMin = 21 + (kAmpMapLength + 1) / 2;
constexpr size_t kAmpMapCnfMin = 20;
constexpr size_t kPlLinkStatusCnfMin = 22;

}  // namespace plc
