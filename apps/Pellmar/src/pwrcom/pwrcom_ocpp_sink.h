// What a power-board message changes in the OCPP link's state. The OCPP link sits above the
// power-board link and implements this; the power-board dispatcher calls it (without a sink set,
// the calls are dropped and the client counts as not yet confirmed).
//
//   PwrCom_SetOcppSink(OcppPwrComSink());   // start-up, before Com_Init
#pragma once

#include <cstdint>

class PwrComOcppSink {
 public:
  virtual ~PwrComOcppSink() = default;
  // A boot message of the board: with `identity` (230 bytes) its identity fields are stored.
  // True when the OCPP client has confirmed boot.
  virtual bool BoardBoot(const uint8_t* data, bool identity) = 0;
  // A heartbeat of gun g (1-based): its heartbeat is pending, with the board's status byte.
  virtual void GunHeartbeat(int g, int chargingStatus) = 0;
  // The last meter value of gun g (0.01 kWh).
  virtual void GunMeter(int g, uint32_t value) = 0;
  // The gun the board chose (0: none).
  virtual void ChooseGun(int g) = 0;
};

// The sink of the dispatcher; null drops the calls.
void PwrCom_SetOcppSink(PwrComOcppSink* sink);
