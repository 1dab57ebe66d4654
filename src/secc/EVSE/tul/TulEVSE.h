// TulInterface: the Tul EVSE adapter (secc -p r).
//
// Serial line: gun 0 /dev/ttymxc6, gun 1 /dev/ttymxc7, 38400 8N1. Frames (numbers little-endian):
//   secc -> board  "XJ" command length(n) payload[n] checksum(4)
//   board -> secc  "TL" type    length(n) body[n]    checksum(4)
// The checksum is the sum of the n payload bytes as an unsigned 32-bit number (0 for n = 0).
// The board initialises the link (0xF1), starts the gun (0xFC: SLAC is enabled only by it) and
// stops everything (0xFE); the adapter reports SLAC results, SDP requests, CP and plug changes
// and error codes without being asked; eleven V2G requests each send one request frame and wait
// up to 3000 ms for the reply (type = command + 0x80), whose ResponseCode the event returns
// (TulEVSE_msgs.cpp). A reply that does not come, or is too short for its fields, stops the
// session and is reported to the board as a time-out.
#pragma once

#include <cstdint>

#include "EVSE/EVSE.h"

// Commands and message types of the Tul link; a reply carries its request's code + 0x80.
enum EM_TUL_MSG_TYPE_T : uint8_t {
    kTulMsgInitReq = 0xF1,
    kTulMsgInitRes = 0x71,
    kStartTul_REQ = 0xFC,
    kTulMsgAllStop = 0xFE,
    kTulMsgAllStopRes = 0x7E,
    kTulMsgReportSLAC = 0x72,
    kTulMsgReportSDP = 0x73,
    kTulMsgReportV2G = 0x74,
    kTulMsgReportState = 0x75,
    kTulSessionSetupReq = 0x02,
    kTulSessionSetupRes = 0x82,
    kTulServiceDiscoveryReq = 0x03,
    kTulServiceDiscoveryRes = 0x83,
    kTulServicePaymentSelectionReq = 0x05,
    kTulServicePaymentSelectionRes = 0x85,
    kTulContractAuthenticationReq = 0x07,
    kTulContractAuthenticationRes = 0x87,
    kTulChargeParameterDiscoveryReq = 0x08,
    kTulChargeParameterDiscoveryRes = 0x88,
    kTulPowerDeliveryReq = 0x09,
    kTulPowerDeliveryRes = 0x89,
    kTulSessionStopReq = 0x0C,
    kTulSessionStopRes = 0x8C,
    kTulCableCheckReq = 0x0F,
    kTulCableCheckRes = 0x8F,
    kTulPreChargeReq = 0x10,
    kTulPreChargeRes = 0x90,
    kTulCurrentDemandReq = 0x11,
    kTulCurrentDemandRes = 0x91,
    kTulWeldingDetectionReq = 0x12,
    kTulWeldingDetectionRes = 0x92,
};

// Error codes reported to the board (one byte on the wire).
enum EM_TUL_ERRCODE_T : uint8_t {
    TUL_NO_ERROR = 0,
    TUL_INIT_ERROR_GENERAL = 16,
    TUL_INIT_ERROR_IFADDR = 17,
    TUL_INIT_ERROR_THREAD = 18,
    TUL_INIT_ERROR_OPENCHANNEL = 19,
    TUL_INIT_ERROR_KEY = 20,
    TUL_SLAC_ERROR_GENERAL = 32,
    TUL_SLAC_ERROR_TIMER_INIT = 33,
    TUL_SLAC_ERROR_TIMER_TIMEOUT = 34,
    TUL_SLAC_ERROR_TIMER_MISC = 35,
    TUL_SLAC_ERROR_PARAM_TIMEOUT = 36,
    TUL_SLAC_ERROR_PARAM_SOCKET = 37,
    TUL_SLAC_ERROR_START_ATTEN_CHAR_TIMEOUT = 38,
    TUL_SLAC_ERROR_MNBC_SOUND_TIMEOUT = 39,
    TUL_SLAC_ERROR_ATTEN_CHAR_TIMEOUT = 40,
    TUL_SLAC_ERROR_ATTEN_CHAR_SOCKET = 41,
    TUL_SLAC_ERROR_VALIDATE_1_TIMEOUT = 42,
    TUL_SLAC_ERROR_VALIDATE_1_SOCKET = 43,
    TUL_SLAC_ERROR_VALIDATE_2_TIMEOUT = 44,
    TUL_SLAC_ERROR_VALIDATE_2_SOCKET = 45,
    TUL_SLAC_ERROR_BCB_TOGGLE_TIMEOUT = 46,
    TUL_SLAC_ERROR_MATCH_TIMEOUT = 47,
    TUL_SLAC_ERROR_MATCH_SOCKET = 48,
    TUL_SLAC_ERROR_READ_SOCKET = 49,
    TUL_SDP_ERROR_GENERAL = 64,
    TUL_SDP_ERROR_INIT_SOCKET = 65,
    TUL_SDP_ERROR_INIT_SOCKOPT1 = 66,
    TUL_SDP_ERROR_INIT_SOCKOPT2 = 67,
    TUL_SDP_ERROR_INIT_BIND = 68,
    TUL_SDP_ERROR_THREAD_SOCKET1 = 69,
    TUL_SDP_ERROR_THREAD_SOCKET2 = 70,
    TUL_SDP_ERROR_TIMEOUT = 71,
    TUL_DIN_ERROR_GENERAL = 80,
    TUL_DIN_ERROR_INIT_SOCKET = 81,
    TUL_DIN_ERROR_INIT_SOCKOPT = 82,
    TUL_DIN_ERROR_INIT_BIND = 83,
    TUL_DIN_ERROR_INIT_LISTEN = 84,
    TUL_DIN_ERROR_INIT_SELECT = 85,
    TUL_DIN_ERROR_INIT_ACCEPT = 86,
    TUL_DIN_ERROR_TIMEOUT = 87,
    TUL_DIN_ERROR_V2GTP_HEADER = 88,
    TUL_DIN_ERROR_V2GTP_HEADER_LEN = 89,
    TUL_DIN_ERROR_DECODE_EXI = 90,
    TUL_DIN_ERROR_CREATE_RESPONSE = 91,
    TUL_DIN_ERROR_ENCODE_EXI = 92,
    TUL_DIN_ERROR_V2GTP_HEADER_WRITE = 93,
    TUL_DIN_ERROR_SOCKET_EXCEPTION = 94,
    TUL_DIN_ERROR_SOCKET_SEND = 95,
    TUL_DIN_ERROR_NO_PROTOCOL = 96,
};

// Result codes of the Tul requests whose reply did not come.
constexpr int ERR_TUL_SESSION_SETUP_TIMEOUT = -15001;
constexpr int ERR_TUL_SERVICE_DISCOVERY_TIMEOUT = -15002;
constexpr int ERR_TUL_PAYMENT_SELECTION_TIMEOUT = -15003;
constexpr int ERR_TUL_CHARGE_PARAMETER_TIMEOUT = -15004;
constexpr int ERR_TUL_POWER_DELIVERY_TIMEOUT = -15005;
constexpr int ERR_TUL_AUTHORIZATION_TIMEOUT = -15006;
constexpr int ERR_TUL_CABLE_CHECK_TIMEOUT = -15007;
constexpr int ERR_TUL_PRE_CHARGE_TIMEOUT = -15008;
constexpr int ERR_TUL_CURRENT_DEMAND_TIMEOUT = -15009;
constexpr int ERR_TUL_WELDING_DETECTION_TIMEOUT = -15010;
constexpr int ERR_TUL_SESSION_STOP_TIMEOUT = -15011;

class TulInterface : public EvseInterface {
public:
    static constexpr int kMaxPayload = 255;
    static constexpr int kFrameOverhead = 8;  // start pair, command, length, checksum
    // Release text of the init reply, in a 24-byte field.
    static constexpr const char* kReleaseText = "XJ-REL-20150302-01";
    static constexpr int kReleaseFieldSize = 24;

    explicit TulInterface(int gun);
    ~TulInterface() override;

    int TskProc() override;
    const char* ThreadName() const override { return "TulEVSE"; }
    int Initialize() override;
    void StopChargProcess(int reason) override;
    int EventPlug(PLUG_OPER_T operType) override;
    int EventCPVoltage(CP_STATUS_T state) override;
    int EventSLAC(SLAC_RESULT_T result, int attenuation, const unsigned char* mac) override;
    int EventSDPRequest(int port, unsigned char security, unsigned char transport) override;
    int EventSession(const unsigned char* sessionId) override;
    int EventServiceDiscovery(const char* scope, EMServiceCategoryType category) override;
    int EventStatePaymentServiceSelection(EM_PAYMENT_TYPE option) override;
    int EventChargeParameterDiscoveryReq() override;
    int EventAuthorizationReq(const char* id, const unsigned char* challenge) override;
    int EventPowerDeliveryReq(EMChargeProgressType progress, short saScheduleTupleId) override;
    int EventCableCheckReq() override;
    int EventPreChargeReq() override;
    int EventCurrentDemandReq() override;
    int EventWeldingDetectionReq() override;
    int EventSessionStopReq() override;
    int TimeoutAction(int code) override;
    int Decode(const unsigned char* data, int len, EVSE_MSG_T* msg) override;
    int DispatchMsg(EVSE_MSG_T* msg) override;

    // One "XJ" frame; the write's result, -1 without a port or for a payload over 255 bytes.
    virtual int SendMsg(unsigned char cmd, const unsigned char* data, int len);
    virtual int ReportV2G(EM_TUL_ERRCODE_T code);
    virtual EM_TUL_ERRCODE_T ConvertErrCodeToTul(int code);

    // Decoder state (adapter thread only).
    uint8_t m_decodeStatus = 0;
    uint16_t m_decodeOffset = 0;
    uint32_t m_decodeCheckSum = 0;

protected:
    // The session's values that the request payloads carry, copied under m_muteSession.
    struct EvValues {
        bool present = false;
        bool evReady = false;
        int errorCode = 0;
        int soc = 0;
        unsigned char evccId[8] = {};
        EnergyTransferModeType transferMode = kEnergyTransferModeType_DC_extended;
        double maxCurrent = 0, maxPower = 0, maxVoltage = 0;
        double energyCapacity = 0, energyRequest = 0;
        double targetVoltage = 0, targetCurrent = 0;
        int fullSoc = 0, bulkSoc = 0;
        bool bulkComplete = false, chargeComplete = false;
        int remainingToFull = 0, remainingToBulk = 0;
    };
    EvValues SessionValues();
    // Sends the request and waits for its reply with at least `minBody` body bytes. False (after
    // the time-out action with `timeoutCode`) when none came in time or it was too short.
    bool Transact(uint8_t cmd, const unsigned char* payload, int len, int minBody, int timeoutCode,
                  EVSE_MSG_T* reply);
    // Stores an EVSE status block (8 bytes) of a reply.
    void StoreEvseStatus(const unsigned char* block);

private:
    void OnStart(const EVSE_MSG_T* msg);
    void OnAllStop();
    void OnInit();
};

// Building blocks of the request payloads (also used by the tests' scripted board).
namespace tul_msg {
// The 8-byte EV status block: EVReady, 0, 0, error code, SOC, 0, 0, 0.
void PutEvStatus(unsigned char* out, bool evReady, int errorCode, int soc);
// A physical value in the 4-byte DIN SPEC 70121 form.
void PutPhysical(unsigned char* out, double value, UnitSymbolType unit);
}  // namespace tul_msg
