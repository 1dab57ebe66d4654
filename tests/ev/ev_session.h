// Inner parts of the test EV shared by the protocol drivers: the exchange of one request with its
// record, the fault bookkeeping and physical-value conversion.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ev_link.h"
#include "test_ev.h"

namespace testev {

class EvSession {
public:
    EvSession(const EvConfig& config, EvSessionResult* result);

    void Log(const std::string& line) const;
    // Ends the session with rc and a reason (logged); returns rc.
    int Fail(int rc, const std::string& why);

    // Sends one request, reads its response and appends a record (response fields are filled by
    // the caller after decoding). 0 or a transport code, which also ends the session.
    int Exchange(const std::string& request, const std::vector<uint8_t>& exi, EvMessageRecord** record);

    // Fault plan: counts each request name as the driver is about to send it and tells which
    // fault, if any, applies to this occurrence.
    EvFault::Kind FaultAt(const std::string& request);
    // Moves the S2 switch through cfg.pilot (once per change).
    void SetS2(bool closed);
    bool FaultPlayed() const { return m_faultPlayed; }

    const EvConfig& cfg;
    EvSessionResult* res;
    EvLink link;
    std::vector<uint8_t> sessionId;  // in force (from SessionSetupRes)

private:
    std::map<std::string, int> m_counts;
    bool m_faultPlayed = false;
    bool m_s2Closed = false;
};

// Scales a value into Value x 10^Multiplier with Value in 16 bits, keeping one decimal where it
// fits (400 V -> 4000 x 10^-1; 50000 W -> 5000 x 10^1).
void ScaleValue(double value, int16_t* scaled, int8_t* multiplier);
double ScaledValue(int16_t value, int8_t multiplier);
std::string Hex(const std::vector<uint8_t>& bytes);
// "1.25 ms"
std::string FormatMs(int64_t us);
std::string Hex(const uint8_t* bytes, size_t n);

int RunIso(EvSession& session);
int RunDin(EvSession& session);

}  // namespace testev
