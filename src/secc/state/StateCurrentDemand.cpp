/*
 * Serves one round of the DC charging loop. Analyze takes over the EV status, checks it where the
 * protocol asks for that, reads all values of the request, stores them in the session and only
 * then calls the adapter's event. The answer is built from a view read after the event, and the
 * meter data is added only when the adapter accepted. Analyze names no next state itself, neither
 * on success nor on a refusal.
 */
#include "state/StateCurrentDemand.h"

#include "state/ChargeStateCommon.h"
#include "state/IsoAuthCommon.h"
#include "state/IsoProtocol.h"

namespace {

// Used to tell whether the meter record holds a signature at all. It stops at the first byte that
// is not 0, and n = 0 gives true.
bool AllZero(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

}  // namespace

// Fills the answer for an accepted and for a refused code alike, so a refusal also carries status,
// present values and EVSEID.
void BuildCurrentDemandRes(const ChargeView& view, int code, iso1CurrentDemandResType& res) {
    charge::SetCode(res, code);
    FillDcStatus(view, &res.DC_EVSEStatus);
    charge::WritePhysical(&res.EVSEPresentCurrent, view.presentCurrent, kPhysicalType_A);
    charge::WritePhysical(&res.EVSEPresentVoltage, view.presentVoltage, kPhysicalType_V);
    res.EVSECurrentLimitAchieved = view.currentAchieved ? 1 : 0;
    res.EVSEVoltageLimitAchieved = view.voltageAchieved ? 1 : 0;
    res.EVSEPowerLimitAchieved = view.powerAchieved ? 1 : 0;
    SetExiText(res.EVSEID, view.evseId);
    res.SAScheduleTupleID = charge::ResponseTupleId(view.tupleId);
    charge::WritePhysical(&res.EVSEMaximumCurrentLimit, view.maxCurrent, kPhysicalType_A);
    charge::WritePhysical(&res.EVSEMaximumVoltageLimit, view.maxVoltage, kPhysicalType_V);
    charge::WritePhysical(&res.EVSEMaximumPowerLimit, view.maxPower, kPhysicalType_W);
    // The three limits are optional in the message; without these flags the values written above
    // would not be encoded.
    res.EVSEMaximumCurrentLimit_isUsed = 1;
    res.EVSEMaximumVoltageLimit_isUsed = 1;
    res.EVSEMaximumPowerLimit_isUsed = 1;
}

void FillCurrentDemandMeter(const ChargeView& view, const MeterInfo_T& meter, iso1CurrentDemandResType& res) {
    // A receipt can only be signed with a contract key: never asked for in an EIM session.
    res.ReceiptRequired = view.receiptRequired ? 1 : 0;
    // Flagged even when the value is 0, so a DC vehicle is told explicitly that no receipt is
    // wanted, whereas the AC answer leaves the element out.
    res.ReceiptRequired_isUsed = 1;
    iso1MeterInfoType& info = res.MeterInfo;
    res.MeterInfo_isUsed = 1;
    // The id may fill its array without a terminator, hence strnlen. The length is then capped to
    // the target, and no terminator is copied because charactersLen carries the length: an id of
    // 10 characters gives 10 bytes and charactersLen 10.
    size_t n = strnlen(meter.meterID, sizeof(meter.meterID));
    if (n > sizeof(info.MeterID.characters)) n = sizeof(info.MeterID.characters);
    std::memcpy(info.MeterID.characters, meter.meterID, n);
    info.MeterID.charactersLen = static_cast<uint16_t>(n);
    info.MeterReading_isUsed = meter.meterReading != 0;
    info.MeterReading = meter.meterReading;
    // A single byte other than 0 is enough for the signature to be sent, and then the whole field
    // goes out at its full length.
    info.SigMeterReading_isUsed = !AllZero(meter.sigMeterReading, sizeof(meter.sigMeterReading));
    if (info.SigMeterReading_isUsed) {
        std::memcpy(info.SigMeterReading.bytes, meter.sigMeterReading, sizeof(meter.sigMeterReading));
        info.SigMeterReading.bytesLen = sizeof(meter.sigMeterReading);
    }
    info.MeterStatus_isUsed = meter.meterStatus != 0;
    info.MeterStatus = meter.meterStatus;
    info.TMeter_isUsed = meter.TMeter != 0;
    info.TMeter = meter.TMeter;
}

int StateCurrentDemand::Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) {
    const iso1CurrentDemandReqType& req = request->V2G_Message.Body.CurrentDemandReq;
    iso1CurrentDemandResType& res = response->V2G_Message.Body.CurrentDemandRes;
    SeccSession& s = *m_pSession;

    // Has to come first, because the readiness and error checks below read the status back from
    // the session. It stays stored even when the request is refused afterwards.
    s.UpdateEvStatus(charge::EvStatusOf(req.DC_EVStatus));
    // Decided at compile time: with the constant false, both checks drop out and the EV status
    // does not stop the request.
    if constexpr (IsoProtocol::kCurrentDemandChecksEvReady) {
        // A vehicle that is not ready, or reports an error, must not be told OK.
        if (!s.m_bEvStatusReady.load()) {
            return charge::Refuse(*this, response, kResponseCodeType_FAILED, ERR_V2G_EV_NOT_READY);
        }
        if (s.m_emEvStatusErrorCode != kDC_EVErrorCodeType_NO_ERROR) {
            return charge::Refuse(*this, response, kResponseCodeType_FAILED, ERR_V2G_EV_ERROR);
        }
    }
    double voltage = 0, current = 0, maxCurrent = 0, maxVoltage = 0, maxPower = 0;
    int full = 0, bulk = 0;
    // Everything is read into locals before the session changes, so one unusable value refuses the
    // request without storing part of it. An optional value is read only when its flag is set.
    if (!charge::ReadPhysical(req.EVTargetVoltage, &voltage) ||
        !charge::ReadPhysical(req.EVTargetCurrent, &current) ||
        (req.EVMaximumCurrentLimit_isUsed && !charge::ReadPhysical(req.EVMaximumCurrentLimit, &maxCurrent)) ||
        (req.EVMaximumVoltageLimit_isUsed && !charge::ReadPhysical(req.EVMaximumVoltageLimit, &maxVoltage)) ||
        (req.EVMaximumPowerLimit_isUsed && !charge::ReadPhysical(req.EVMaximumPowerLimit, &maxPower)) ||
        (req.RemainingTimeToFullSoC_isUsed && !charge::ReadSeconds(req.RemainingTimeToFullSoC, &full)) ||
        (req.RemainingTimeToBulkSoC_isUsed && !charge::ReadSeconds(req.RemainingTimeToBulkSoC, &bulk))) {
        return charge::Refuse(*this, response, kResponseCodeType_FAILED_WrongChargeParameter,
                              ERR_V2G_EXCHANGE_PARAM);
    }
    // The targets and limits must be in the session before EventCurrentDemandReq, so that the
    // adapter can work with this round's values and not with those of the round before.
    s.SetEvRequireOutput(voltage, current);
    if (req.EVMaximumCurrentLimit_isUsed) s.m_fEVMaximumCurrentLimit = maxCurrent;
    if (req.EVMaximumVoltageLimit_isUsed) s.m_fEVMaximumVoltageLimit = maxVoltage;
    if (req.EVMaximumPowerLimit_isUsed) s.m_fEVMaximumPowerLimit = maxPower;
    // BulkChargingComplete is optional and keeps its last value when missing; ChargingComplete is
    // mandatory and is overwritten in each accepted round.
    if (req.BulkChargingComplete_isUsed) s.m_bBulkChargeComplete = req.BulkChargingComplete != 0;
    s.m_bChargeComplete = req.ChargingComplete != 0;
    if (req.RemainingTimeToFullSoC_isUsed) {
        s.m_nRemainingTimeToFullSoC = full;
    }
    if (req.RemainingTimeToBulkSoC_isUsed) {
        s.m_nRemainingTimeToBulkSoC = bulk;
    }

    const int code = m_pEVSE->EventCurrentDemandReq();
    const ChargeView view = ReadChargeView(s, *m_pEVSE);
    BuildCurrentDemandRes(view, code, res);
    // The answer already holds the adapter's code here; only the receipt and meter part is
    // skipped.
    if (code != kResponseCodeType_OK) return ERR_V2G_EVSE_REFUSED;
    // Zeroed first, so a field that MeterReading does not fill counts as absent in
    // FillCurrentDemandMeter.
    MeterInfo_T meter{};
    m_pEVSE->MeterReading(&meter);
    FillCurrentDemandMeter(view, meter, res);
    return 0;
}
