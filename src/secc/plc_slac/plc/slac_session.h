// The SLAC session record: what one SLAC thread knows of the exchange with one vehicle, and the
// network key that the match hands over. Fields carry the names of ISO 15118-3 / HomePlug Green
// PHY; widths are in bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "homeplug.h"
#include "hpavkey.h"

constexpr size_t kSlacRunIdLen = 8;
constexpr size_t kSlacIdLen = 17;     // PEV_ID, EVSE_ID, SOURCE_ID, RESP_ID, RND
constexpr size_t kSlacGroups = 58;    // attenuation groups of a HomePlug Green PHY profile

struct SlacSession {
    SlacSession* next;  // the record links to itself; the links carry nothing else
    SlacSession* prev;
    uint8_t RunID[kSlacRunIdLen];     // from CM_SLAC_PARAM.REQ; every later message carries it
    uint8_t APPLICATION_TYPE;         // 0: PEV-EVSE matching
    uint8_t SECURITY_TYPE;            // 0: no security
    uint8_t RESP_TYPE;                // 1: the station's modem sends the profiles to the host
    uint8_t NUM_SOUNDS;               // sounds the vehicle is asked to send
    uint8_t TIME_OUT;                 // sounding window, units of 100 ms
    uint8_t AAG[kSlacGroups];         // average attenuation per group, dB
    uint8_t NumGroups;                // valid AAG entries
    uint8_t MSOUND_TARGET[kEtherAddrLen];
    uint8_t FORWARDING_STA[kEtherAddrLen];  // the vehicle's MAC
    uint8_t PEV_ID[kSlacIdLen];
    uint8_t PEV_MAC[kEtherAddrLen];   // the vehicle's MAC (source of its CM_SLAC_PARAM.REQ)
    uint8_t EVSE_ID[kSlacIdLen];
    uint8_t EVSE_MAC[kEtherAddrLen];  // the channel's own MAC
    uint8_t RND[kSlacIdLen];
    uint8_t NMK[kHPAVKeyNMKLen];      // network membership key of the logical network
    uint8_t NID[kHPAVKeyNIDLen];      // network identifier of the logical network
    uint8_t original_nmk[kHPAVKeyNMKLen];
    uint8_t original_nid[kHPAVKeyNIDLen];
    int32_t state;                    // SLAC_RESULT_T: 0 unavailable .. 3 matched
    int32_t sounds;                   // accepted CM_ATTEN_PROFILE.IND
    int32_t limit;
    int32_t pause;
    int32_t chargetime;
    int32_t settletime;
    int32_t counter;                  // its low 16 bits are sent as CipherSuite
    int32_t flags;
    int32_t exit;
};

// Values of SlacSession::state (SLAC_RESULT_T).
constexpr int32_t kSlacSessionUnavailable = 0;
constexpr int32_t kSlacSessionUnoccupied = 1;
constexpr int32_t kSlacSessionUnmatched = 2;
constexpr int32_t kSlacSessionMatched = 3;

constexpr uint8_t kSlacNumSounds = 10;
constexpr uint8_t kSlacTimeOut = 6;  // x 100 ms
constexpr uint8_t kSlacRespType = 1;

// Clears the record and sets it up for a new exchange: links to itself, EVSE_MAC = `ownMac`,
// NUM_SOUNDS 10, TIME_OUT 6, RESP_TYPE 1, state unoccupied, NID and NMK copied from the given
// current network key.
void SlacSessionInit(SlacSession* session, const uint8_t ownMac[kEtherAddrLen],
                     const uint8_t nid[kHPAVKeyNIDLen], const uint8_t nmk[kHPAVKeyNMKLen]);

// Copies a record; the copy's links point at the copy itself.
void SlacSessionCopy(SlacSession* to, const SlacSession& from);

// Average attenuation in dB over the record's valid groups (integer division); 0 when the record
// holds no groups, so a wake-up before any match reports 0 instead of dividing by zero.
int SlacAverageAttenuation(const SlacSession& session);
