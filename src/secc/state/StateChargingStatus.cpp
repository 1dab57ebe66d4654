#include "state/StateChargingStatus.h"

#include "state/ChargeStateCommon.h"
#include "state/IsoAuthCommon.h"

void BuildChargingStatusRes(const ChargeView& view, int code, iso1ChargingStatusResType& res) {
    charge::SetCode(res, code);
    // A receipt can only be signed with a contract key: never asked for in an EIM session.
    if (view.receiptRequired) {
        res.ReceiptRequired = 1;
        res.ReceiptRequired_isUsed = 1;
    } else {
        res.ReceiptRequired_isUsed = 0;
    }
    SetExiText(res.EVSEID, view.evseId);
    FillAcStatus(view, &res.AC_EVSEStatus);
    res.AC_EVSEStatus.RCD = view.rcd ? 1 : 0;
    res.SAScheduleTupleID = charge::ResponseTupleId(view.tupleId);
    res.EVSEMaxCurrent_isUsed = 0;
    res.MeterInfo_isUsed = 0;
}

int StateChargingStatus::Analyze(const iso1EXIDocument* /*request*/, iso1EXIDocument* response) {
    const int code = m_pEVSE->EventChargingStatusReq();
    BuildChargingStatusRes(ReadChargeView(*m_pSession, *m_pEVSE), code,
                           response->V2G_Message.Body.ChargingStatusRes);
    // A refusal of the controller is answered, and the loop goes on.
    return 0;
}
