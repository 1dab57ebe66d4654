// The simulated controller with the control pilot of a car, for whole sessions in-process.
#pragma once

#include "EVSE/dummy/dummyEVSE.h"
#include "session/session.h"

namespace e2e {

// The vehicle closes its S2 switch (State C, 6 V) for cable check, pre-charge, the charging loop
// and PowerDelivery Start and opens it (State B, 9 V) with PowerDelivery Stop. The pilot is read
// by the controller's events on the session's own thread, so it follows the session without a
// race.
class PilotedGun : public DummyInterface {
public:
    PilotedGun() : DummyInterface(0) {}
    CP_STATUS_T CPStatus() override {
        auto* s = static_cast<SeccSession*>(RegisteredSession());
        if (s == nullptr) return kCPVol_9V;
        switch (s->GetState()) {
            case EM_SECC_STATE_CABLE_CHECK:
            case EM_SECC_STATE_PRE_CHARGE:
            case EM_SECC_STATE_CHARGING_STATUS:
            case EM_SECC_STATE_CURRENT_DEMAND:
            case EM_SECC_STATE_METERING_RECEIPT:
                return kCPVol_6V;
            case EM_SECC_STATE_POWER_DELIVERY:
                return s->m_bChargingStarted ? kCPVol_6V : kCPVol_9V;
            default:
                return kCPVol_9V;
        }
    }
};

}  // namespace e2e
