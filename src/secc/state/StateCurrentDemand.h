// CurrentDemandReq (DC): the charging loop of a DC vehicle.
#pragma once

#include "state/ChargeView.h"
#include "state/SeccState.h"

// The answer to the adapter's code: status, present values, limits and their flags, EVSEID and
// the selected tuple (MeterInfo comes only with an accepted code: FillCurrentDemandMeter).
void BuildCurrentDemandRes(const ChargeView& view, int code, iso1CurrentDemandResType& res);
// ReceiptRequired and MeterInfo from the meter record: each optional value only when not 0.
void FillCurrentDemandMeter(const ChargeView& view, const MeterInfo_T& meter, iso1CurrentDemandResType& res);

class StateCurrentDemand : public SeccState {
public:
    explicit StateCurrentDemand(SeccSession* session) : SeccState(session) {}
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
