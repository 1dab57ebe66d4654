// Values that the EVSE adapters, the message states and the sessions exchange: control-pilot and
// plug states, the EVSE status words of ISO 15118-2 / DIN SPEC 70121, response codes and the
// meter record.
#pragma once

#include <cstdint>

#include "config/secc_types.h"

// "State E/F" ... "State A", "State unknown" for any other value.
const char* CPStateName(int state);

enum PLUG_OPER_T {
    kPlugOut = 0,
    kPlugIn = 1,
    kPlugCharging = 2,
    kPlugEIM = 3,  // external identification done (AC basic charging)
};
// "Out", "In", "Charging", "EIM".
const char* PlugOperName(int oper);

// ResponseCodeType of ISO 15118-2 in the standard's order, plus the DIN SPEC 70121 code for an
// EVSE present voltage that is too low.
enum ResponseCodeType {
    kResponseCodeType_OK = 0,
    kResponseCodeType_OK_NewSessionEstablished = 1,
    kResponseCodeType_OK_OldSessionJoined = 2,
    kResponseCodeType_OK_CertificateExpiresSoon = 3,
    kResponseCodeType_FAILED = 4,
    kResponseCodeType_FAILED_SequenceError = 5,
    kResponseCodeType_FAILED_ServiceIDInvalid = 6,
    kResponseCodeType_FAILED_UnknownSession = 7,
    kResponseCodeType_FAILED_ServiceSelectionInvalid = 8,
    kResponseCodeType_FAILED_PaymentSelectionInvalid = 9,
    kResponseCodeType_FAILED_CertificateExpired = 10,
    kResponseCodeType_FAILED_SignatureError = 11,
    kResponseCodeType_FAILED_NoCertificateAvailable = 12,
    kResponseCodeType_FAILED_CertChainError = 13,
    kResponseCodeType_FAILED_ChallengeInvalid = 14,
    kResponseCodeType_FAILED_ContractCanceled = 15,
    kResponseCodeType_FAILED_WrongChargeParameter = 16,
    kResponseCodeType_FAILED_PowerDeliveryNotApplied = 17,
    kResponseCodeType_FAILED_TariffSelectionInvalid = 18,
    kResponseCodeType_FAILED_ChargingProfileInvalid = 19,
    kResponseCodeType_FAILED_MeteringSignatureNotValid = 20,
    kResponseCodeType_FAILED_NoChargeServiceSelected = 21,
    kResponseCodeType_FAILED_WrongEnergyTransferMode = 22,
    kResponseCodeType_FAILED_ContactorError = 23,
    kResponseCodeType_FAILED_CertificateNotAllowedAtThisEVSE = 24,
    kResponseCodeType_FAILED_CertificateRevoked = 25,
    kResponseCodeType_FAILED_EVSEPresentVoltageToLow = 26,  // DIN SPEC 70121 only
};

enum IsolationLevelType {
    kIsolationLevelType_Invalid = 0,
    kIsolationLevelType_Valid = 1,
    kIsolationLevelType_Warning = 2,
    kIsolationLevelType_Fault = 3,
    kIsolationLevelType_No_IMD = 4,
};

enum DC_EVSEStatusCodeType {
    kDC_EVSEStatusCodeType_EVSE_NotReady = 0,
    kDC_EVSEStatusCodeType_EVSE_Ready = 1,
    kDC_EVSEStatusCodeType_EVSE_Shutdown = 2,
    kDC_EVSEStatusCodeType_EVSE_UtilityInterruptEvent = 3,
    kDC_EVSEStatusCodeType_EVSE_IsolationMonitoringActive = 4,
    kDC_EVSEStatusCodeType_EVSE_EmergencyShutdown = 5,
    kDC_EVSEStatusCodeType_EVSE_Malfunction = 6,
    kDC_EVSEStatusCodeType_Reserved_8 = 7,
    kDC_EVSEStatusCodeType_Reserved_9 = 8,
    kDC_EVSEStatusCodeType_Reserved_A = 9,
    kDC_EVSEStatusCodeType_Reserved_B = 10,
    kDC_EVSEStatusCodeType_Reserved_C = 11,
};

enum EVSENotificationType {
    kEVSENotificationType_None = 0,
    kEVSENotificationType_StopCharging = 1,
    kEVSENotificationType_ReNegotiation = 2,
};

enum EVSEProcessingType {
    kEVSEProcessingType_Finished = 0,
    kEVSEProcessingType_Ongoing = 1,
    kEVSEProcessingType_Ongoing_WaitingForCustomerInteraction = 2,
};

enum EMChargeProgressType {
    kChargeProgressType_Start = 0,
    kChargeProgressType_Stop = 1,
    kChargeProgressType_Renegotiate = 2,
};

// Meter record of CurrentDemandRes / ChargingStatusRes; all zero means no meter information.
struct MeterInfo_T {
    char meterID[32];         // NUL-padded text
    uint64_t meterReading;    // Wh
    int64_t TMeter;           // time stamp
    uint8_t sigMeterReading[64];  // all zero: none
    int16_t meterStatus;
};
