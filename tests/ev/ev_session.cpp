// Request exchange, records and value helpers of the test EV.
#include "ev_session.h"

#include <cmath>
#include <cstdio>

#include "mono_clock.h"

namespace testev {

// Gives a protocol driver its shared working state: the configuration, the result being filled,
// the link and the fault counters. Exchange sends through link and stores the outcome in res,
// while Fail puts the final code and reason there. The configuration is held by reference and the
// result by pointer, so both must outlive the session.
EvSession::EvSession(const EvConfig& config, EvSessionResult* result) : cfg(config), res(result) {}

void EvSession::Log(const std::string& line) const {
    if (cfg.log) {
        cfg.log(line);
    } else {
        fprintf(stderr, "test-ev: %s\n", line.c_str());
    }
}

int EvSession::Fail(int rc, const std::string& why) {
    res->rc = rc;
    res->error = why;
    Log("session ends: " + why + " (" + std::to_string(rc) + ")");
    return rc;
}

// The record is appended before sending, so a failed exchange leaves one too. The hook runs before
// the clock starts and does not count in rttUs.
int EvSession::Exchange(const std::string& request, const std::vector<uint8_t>& exi,
                        EvMessageRecord** record) {
    res->messages.emplace_back();
    EvMessageRecord& rec = res->messages.back();
    *record = &rec;
    rec.request = request;
    rec.requestExi = exi;
    if (cfg.beforeRequest) cfg.beforeRequest(request);
    const int64_t startUs = station::MonoClock::MonoNowUs();
    int rc = link.SendPayload(exi);
    if (rc == kEvOk) rc = link.ReceivePayload(&rec.responseExi, cfg.responseTimeoutMs);
    rec.rttUs = station::MonoClock::MonoNowUs() - startUs;
    switch (rc) {
        case kEvOk: return kEvOk;
        case kEvErrTimeout:
            return Fail(rc, "no response to " + request + " within " + std::to_string(cfg.responseTimeoutMs) + " ms");
        case kEvErrFraming: return Fail(rc, "bad V2GTP header in the response to " + request);
        default: return Fail(kEvErrClosed, "connection closed at " + request);
    }
}

// Call once per intended send, because each call counts. With occurrence 2, the first call for
// that name returns kNone and the second returns the fault; later calls return kNone.
EvFault::Kind EvSession::FaultAt(const std::string& request) {
    const int n = ++m_counts[request];
    if (m_faultPlayed || cfg.fault.kind == EvFault::Kind::kNone) return EvFault::Kind::kNone;
    if (request != cfg.fault.atRequest || n != cfg.fault.occurrence) return EvFault::Kind::kNone;
    m_faultPlayed = true;
    return cfg.fault.kind;
}

// The state starts as open, so an initial SetS2(false) neither logs nor calls the pilot.
void EvSession::SetS2(bool closed) {
    if (closed == m_s2Closed) return;
    m_s2Closed = closed;
    Log(closed ? "S2 closed (CP state C)" : "S2 open (CP state B)");
    if (cfg.pilot) cfg.pilot(closed);
}

// Tries the finest step first: 3276.7 becomes 32767 x 10^-1, but 3276.8 would need 32768 and
// becomes 3277 x 10^0. Values too large even for 10^3 saturate, so 40000000 gives 32767 x 10^3.
void ScaleValue(double value, int16_t* scaled, int8_t* multiplier) {
    for (int m = -1; m <= 3; ++m) {
        const double v = std::round(value / std::pow(10.0, m));
        if (v >= -32768.0 && v <= 32767.0) {
            *scaled = static_cast<int16_t>(v);
            *multiplier = static_cast<int8_t>(m);
            return;
        }
    }
    *scaled = value < 0 ? -32768 : 32767;
    *multiplier = 3;
}

double ScaledValue(int16_t value, int8_t multiplier) { return value * std::pow(10.0, multiplier); }

std::string Hex(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string FormatMs(int64_t us) {
    char text[32];
    snprintf(text, sizeof text, "%.2f ms", us / 1000.0);
    return text;
}

std::string Hex(const std::vector<uint8_t>& bytes) { return Hex(bytes.data(), bytes.size()); }

}  // namespace testev
