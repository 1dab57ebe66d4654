// A small EV side of our own for what pev does not do: the SLAC exchange step by step, with
// validation by CP toggling, a choice of whether the EV's modem takes the key, and frames with
// bad fields. It talks through the EV's host interface of the modem simulator.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plc.h"

namespace slactest {

class EvScript {
public:
    explicit EvScript(const char* ifname);
    ~EvScript();
    bool ok() const { return m_ch.fd >= 0; }
    const uint8_t* Mac() const { return m_ch.host; }

    // Sends a frame of `length` bytes of the given type to `to` (default: the station) whose
    // body is filled in by `body` (the frame is zero beyond the header).
    void Send(uint16_t mmtype, size_t length, const std::function<void(uint8_t*)>& body,
              const uint8_t* to = nullptr);
    // Waits up to `ms` for a HomePlug frame of this type addressed to us; empty when none came.
    std::vector<uint8_t> Await(uint16_t mmtype, int ms);

    // The steps of the exchange; each returns false with a reason in Error() when the station's
    // answer did not come.
    // CM_SLAC_PARAM.REQ -> .CNF of our RunID (learns the station's MAC; paramCnfAtMs: when the
    // confirmation came, on the monotonic clock).
    bool Param();
    bool Sound();            // START_ATTEN_CHAR.IND x3, MNBC_SOUND.IND x10 -> ATTEN_CHAR.IND
    bool AttenCharRsp();     // CM_ATTEN_CHAR.RSP
    // First CM_VALIDATE.REQ; *result = Result of the first CM_VALIDATE.CNF.
    bool Validate1(int* result);
    // Second CM_VALIDATE.REQ with `timer`; `toggle` runs meanwhile (it drives the CP);
    // *toggles and *result of the second confirmation. The station repeats its first
    // confirmation while the second request is on its way: those repeats are passed over.
    bool Validate2(int timer, const std::function<void()>& toggle, int* toggles, int* result);
    bool Match();            // CM_SLAC_MATCH.REQ -> .CNF (NMK and NID)
    // Loads the key handed over into the EV's modem (the EV joins the station's network).
    bool Join();

    const std::string& Error() const { return m_error; }
    const uint8_t* Nmk() const { return m_nmk; }
    const uint8_t* StationMac() const { return m_station; }
    uint8_t runId[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    int lastAttenCharGroups = 0;
    int lastAttenCharAverage = 0;
    int64_t paramCnfAtMs = 0;

private:
    bool Fail(const std::string& why);
    Channel m_ch;
    uint8_t m_station[6] = {};
    uint8_t m_nmk[16] = {};
    uint8_t m_nid[7] = {};
    std::string m_error;
};

}  // namespace slactest
