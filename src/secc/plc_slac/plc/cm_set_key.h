// CM_SET_KEY exchange with the station's own modem: loads the logical network's key (NMK and
// NID of a session record) into the modem.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plc_channel.h"
#include "slac_session.h"

// Result codes of evse_cm_set_key.
constexpr int kSetKeyOk = 0;
constexpr int kSetKeySendFailed = -1;   // the request could not be sent; try again later
constexpr int kSetKeyNoConfirm = -2;    // no confirmation from the modem
constexpr int kSetKeyRefused = -3;      // the modem answered with result 0

// Frame geometry of CM_SET_KEY.REQ / .CNF (offsets from the start of the frame).
constexpr size_t kSetKeyReqKeyType = 19;    // 1: NMK
constexpr size_t kSetKeyReqMyNonce = 20;    // 4 bytes
constexpr size_t kSetKeyReqYourNonce = 24;  // 4 bytes
constexpr size_t kSetKeyReqPID = 28;        // 4: HLE protocol
constexpr size_t kSetKeyReqPRN = 29;        // 2 bytes
constexpr size_t kSetKeyReqPMN = 31;
constexpr size_t kSetKeyReqCCoCap = 32;
constexpr size_t kSetKeyReqNID = 33;        // 7 bytes
constexpr size_t kSetKeyReqNewEKS = 40;     // 1: NMK
constexpr size_t kSetKeyReqNewKey = 41;     // 16 bytes
constexpr size_t kSetKeyReqLength = 60;     // 57 bytes of fields, sent padded
constexpr size_t kSetKeyCnfResult = 19;
constexpr size_t kSetKeyCnfMyNonce = 20;
constexpr size_t kSetKeyCnfYourNonce = 24;  // echoes the request's MyNonce
constexpr size_t kSetKeyCnfMinLength = 33;  // through CCoCapability

// Sends CM_SET_KEY.REQ (key type NMK, the record's NID, the record's NMK as new key) to the
// channel's peer, the local modem, and waits for CM_SET_KEY.CNF, passing over other frames, until
// 11 reads of the channel's poll time have come back empty (and at most 11 poll times, 1 s at
// least, in all, so a stream of other frames cannot hold the caller).
//
// A confirmation counts only when it is addressed to this channel's own MAC and echoes the
// request's nonce: a frame from anyone else on the power line cannot pass for the modem's answer.
// The modem reports an accepted key with a non-zero result byte.
//
// `buffer` is the caller's frame buffer of kEtherMaxFrame bytes; it is cleared again after the
// request went out so the key does not stay in it. When `modemMac` is given it receives the
// source address of the accepted confirmation: the modem's own MAC, which later tells the modem's
// link confirmations from frames that others send. Returns kSetKeyOk or one of the codes above.
int evse_cm_set_key(SlacSession* session, const Channel* ch, uint8_t* buffer,
                    uint8_t* modemMac = nullptr);
