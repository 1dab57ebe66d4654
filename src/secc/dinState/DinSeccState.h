// DinSeccState: the base of the DIN SPEC 70121 message states of a session.
//
// The request cycle is the one of SeccState (RequestCycle.h) on DIN documents (DinProtocol.h,
// which names every rule in which DIN differs): decode, the sequence and SessionID check with the
// DIN table of allowed state changes, the response of the state's type, Analyze (overridden by
// each of the 14 DIN classes), encoding and sending. DIN sessions use external identification
// only and DC only; they are never paused.
#pragma once

#include "config/PhysicalValue.h"
#include "state/SeccState.h"

class DinSeccState : public SeccState {
public:
    // The session ends this long after answering an out-of-order SessionStopReq, and a refused
    // WeldingDetection holds the session this long after its answer (duty already at 100 %).
    static constexpr int kDisorderStopDelayMs = 1500;
    static constexpr int kWeldingRefusedDelayMs = 3000;
    // DIN's EVSEID default: the station sends these bytes instead of the configured ID.
    static constexpr unsigned char kDefaultEvseId[5] = {0x49, 0xA8, 0x99, 0xA3, 0x60};

    explicit DinSeccState(SeccSession* session) : SeccState(session) {}

    int Respond(V2GTP_HEAD_T* request) override;
    // ISO code to DIN code: 0..19 and 22 kept, 20 -> 21, 26 -> 20, 21 and 23..25 (and anything
    // else outside DIN's enumeration) -> FAILED.
    ResponseCodeType ConvertResponseCode(ResponseCodeType code) override;
    // That mapping as a DIN code, for the builders that have no state at hand.
    static dinresponseCodeType DinCodeOf(int code);
    // The per-state work on DIN documents (the ISO slot stays visible beside it).
    virtual int Analyze(const dinEXIDocument* request, dinEXIDocument* response) = 0;
    using SeccState::Analyze;
    // DC_EVStatus of a request to the session.
    virtual void UpdateEVStatus(const dinDC_EVStatusType& status);
    // Always a DC status (DIN is DC only); the isolation status is not marked present.
    int FillEVSE_Status(dinDC_EVSEStatusType* dc);
    using SeccState::FillEVSE_Status;

    int DecodeExi(const V2GTP_HEAD_T* request, dinEXIDocument* document);
    int EncodeExi(const dinEXIDocument* document, unsigned char* buffer, int size, int* length);
    int SendPDU(const dinEXIDocument* response);
    using SeccState::DecodeExi;
    using SeccState::EncodeExi;
    using SeccState::SendPDU;

    // A response document of `state`'s type with ResponseCode `code` (mapped to DIN; caller
    // deletes); none for a state outside 2..18.
    dinEXIDocument* PrepareResponse(EM_SECC_STATE_T state, int code);
    int CheckRequest(const dinEXIDocument* request);
    // Completes an error response so that it encodes (ChargeParameterDiscovery, PowerDelivery).
    virtual void FillErrorMsg(dinEXIDocument* response);
    using SeccState::FillErrorMsg;
    static EM_SECC_STATE_T ExtractStateCode(const dinEXIDocument* request);
    // The adapter's EVSE ID text into `buffer` (at most `length` bytes); its length.
    int convert_EVSEID(unsigned char* buffer, int length);
    // The DIN code of an adapter code, as it goes into a response.
    dinresponseCodeType DinCode(int code) { return static_cast<dinresponseCodeType>(ConvertResponseCode(static_cast<ResponseCodeType>(code))); }

protected:
    template <typename P>
    friend struct RequestCycle;
    friend struct DinProtocol;

    // The session thread's hold (1.5 s / 3 s waits) until a deadline on the session's clock,
    // looked at every kHoldStepMs; a seam so that tests can watch it.
    static constexpr int64_t kHoldStepMs = 10;
    virtual void Hold(int ms);
    // The zero DC charge parameter of a refused ChargeParameterDiscovery: the empty SASchedules
    // element, DC_EVSEChargeParameter with the EVSE status and all limits 0.
    void CompleteChargeParameterError(dinChargeParameterDiscoveryResType* r);
};

// A DIN physical value of a request as the program's value type.
PhysicalValueType DinValue(const dinPhysicalValueType& v);
// A request value as a number of `unit`; false when it is not one: a negative value, a multiplier
// outside -3..3, a unit code outside DIN's table or a unit other than `unit` (a value without its
// optional unit is taken as `unit`). No such value may reach the session or the controller.
bool DinRead(const dinPhysicalValueType& v, UnitSymbolType unit, double* out);
// A time in whole seconds; false as DinRead, and for a unit other than h, m or s (none: s).
bool DinReadSeconds(const dinPhysicalValueType& v, int* out);
// A number into a DIN physical value of `unit` (multiplier chosen to keep the most digits).
void DinSetValue(dinPhysicalValueType* target, double value, UnitSymbolType unit);
