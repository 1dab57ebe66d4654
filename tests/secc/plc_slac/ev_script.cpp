// The EV side of the SLAC exchange, written from the ISO 15118-3 message layouts.
#include "ev_script.h"

#include <cstring>
#include <thread>

#include "mono_clock.h"

namespace slactest {

// Plays the vehicle's half of the SLAC exchange, one step per call, over its own copy of the
// global channel. Each step lets Send fill a zeroed frame and, where an answer is due, lets Await
// pick it out of the traffic. The steps build on each other: Param learns the station's MAC,
// Send's default destination, and Match stores the NID and NMK that Join loads into the vehicle's
// modem. The constructor reports no error itself, so callers ask ok() before the first step.
EvScript::EvScript(const char* ifname) : m_ch(channel) {
    if (SetChannelInterface(&m_ch, ifname) && openchannel(&m_ch) == 0) m_ch.timeout = 10;
}

EvScript::~EvScript() { closechannel(&m_ch); }

bool EvScript::Fail(const std::string& why) {
    m_error = why;
    return false;
}

void EvScript::Send(uint16_t mmtype, size_t length, const std::function<void(uint8_t*)>& body,
                    const uint8_t* to) {
    uint8_t frame[kEtherMaxFrame] = {};
    // m_station is zero until Param has succeeded, so a frame sent before that must name its
    // destination.
    size_t at = EthernetHeader(frame, to != nullptr ? to : m_station, m_ch.host, kEthertypeHomePlug);
    HomePlugHeader1(frame + at, kMMVHomePlugAV, mmtype);
    // The body runs after the headers and gets the whole frame, so its offsets count from the
    // Ethernet header and it may overwrite header fields too.
    if (body) body(frame);
    sendmessage(&m_ch, frame, length);
}

std::vector<uint8_t> EvScript::Await(uint16_t mmtype, int ms) {
    station::MonoDeadline deadline;
    deadline.Start(ms);
    uint8_t frame[kEtherMaxFrame];
    while (!deadline.Expired()) {
        const ssize_t n = readpacket(&m_ch, frame, sizeof frame);
        // Drops timeouts and errors before the cast to size_t, and ensures that callers can read
        // bytes 0 to 59 of a returned frame.
        if (n < 60) continue;
        // Frames of other types are discarded, not kept for a later Await.
        if (plc::CheckMessage(frame, static_cast<size_t>(n), kMMVHomePlugAV) != mmtype) continue;
        if (std::memcmp(frame + kOffDestination, m_ch.host, 6) != 0) continue;
        return std::vector<uint8_t>(frame, frame + n);
    }
    return {};
}

bool EvScript::Param() {
    Send(CM_SLAC_PARAM | MMTYPE_REQ, 60, [this](uint8_t* f) {
        f[19] = 0;  // APPLICATION_TYPE
        f[20] = 0;  // SECURITY_TYPE
        std::memcpy(f + 21, runId, 8);
    }, broadcast);
    const std::vector<uint8_t> cnf = Await(CM_SLAC_PARAM | MMTYPE_CNF, 5000);
    if (cnf.empty()) return Fail("no CM_SLAC_PARAM.CNF");
    // Taken before the RunID is compared, close to the arrival, so a caller can time its next step
    // from it.
    paramCnfAtMs = station::MonoClock::MonoNowMs();
    if (std::memcmp(cnf.data() + 36, runId, 8) != 0) return Fail("CM_SLAC_PARAM.CNF of another RunID");
    std::memcpy(m_station, cnf.data() + kOffSource, 6);
    return true;
}

bool EvScript::Sound() {
    for (int i = 0; i < 3; ++i) {
        Send(CM_START_ATTEN_CHAR | MMTYPE_IND, 60, [this](uint8_t* f) {
            f[21] = 10;  // NUM_SOUNDS
            f[22] = 6;   // TIME_OUT
            f[23] = 1;   // RESP_TYPE
            std::memcpy(f + 24, m_ch.host, 6);  // FORWARDING_STA
            std::memcpy(f + 30, runId, 8);
        }, broadcast);
    }
    for (int i = 0; i < 10; ++i) {
        Send(CM_MNBC_SOUND | MMTYPE_IND, 71, [this, i](uint8_t* f) {
            // Counts down the sounds still to come: 9 in the first, 0 in the last.
            f[38] = static_cast<uint8_t>(9 - i);  // Count
            std::memcpy(f + 39, runId, 8);
        }, broadcast);
        // Ten sounds 20 ms apart take about 200 ms, well inside the 600 ms that TIME_OUT 6
        // announces.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::vector<uint8_t> ind = Await(CM_ATTEN_CHAR | MMTYPE_IND, 5000);
    if (ind.empty()) return Fail("no CM_ATTEN_CHAR.IND");
    lastAttenCharGroups = ind[70];
    int sum = 0;
    // The second bound stops at the end of the frame when the group count promises more bytes than
    // arrived.
    for (int g = 0; g < ind[70] && 71 + g < static_cast<int>(ind.size()); ++g) sum += ind[71 + g];
    lastAttenCharAverage = ind[70] != 0 ? sum / ind[70] : 0;
    return true;
}

bool EvScript::AttenCharRsp() {
    Send(CM_ATTEN_CHAR | MMTYPE_RSP, 70, [this](uint8_t* f) {
        std::memcpy(f + 21, m_ch.host, 6);  // SOURCE_ADDRESS
        std::memcpy(f + 27, runId, 8);
        f[69] = 0;  // Result
    });
    // No answer follows this message, so true does not show that the station accepted it.
    return true;
}

bool EvScript::Validate1(int* result) {
    Send(CM_VALIDATE | MMTYPE_REQ, 60, [](uint8_t* f) {
        f[19] = 0;  // SignalType
        f[20] = 0;  // Timer
        f[21] = 1;  // Result: ready
    });
    const std::vector<uint8_t> cnf = Await(CM_VALIDATE | MMTYPE_CNF, 5000);
    if (cnf.empty()) return Fail("no first CM_VALIDATE.CNF");
    *result = cnf[21];
    return true;
}

bool EvScript::Validate2(int timer, const std::function<void()>& toggle, int* toggles, int* result) {
    Send(CM_VALIDATE | MMTYPE_REQ, 60, [timer](uint8_t* f) {
        f[19] = 0;
        f[20] = static_cast<uint8_t>(timer);
        f[21] = 1;
    });
    // Runs on this thread, so a confirmation arriving meanwhile waits in the socket until Await
    // reads it.
    if (toggle) toggle();
    // The window's time from now at most, and far more for a station that opened it late.
    station::MonoDeadline deadline;
    // With timer 9 the window is (9 + 1) * 100 = 1000 ms, and the wait 11000 ms in all.
    deadline.Start((timer + 1) * 100 + 10000);
    for (;;) {
        // Each pass gets only the time left, so repeated confirmations cannot stretch the total
        // wait.
        const std::vector<uint8_t> cnf =
            Await(CM_VALIDATE | MMTYPE_CNF, static_cast<int>(deadline.RemainingMs()));
        if (cnf.empty()) return Fail("no second CM_VALIDATE.CNF");
        // Result 0 or 1: a repeat of the first confirmation, sent before our request was read.
        if (cnf[21] < 2) continue;
        *toggles = cnf[20];
        *result = cnf[21];
        return true;
    }
}

bool EvScript::Match() {
    Send(CM_SLAC_MATCH | MMTYPE_REQ, 77, [this](uint8_t* f) {
        PutLE16(f + 21, 62);                 // MVFLength
        std::memcpy(f + 40, m_ch.host, 6);   // PEV_MAC
        std::memcpy(f + 63, m_station, 6);   // EVSE_MAC
        std::memcpy(f + 69, runId, 8);
    });
    const std::vector<uint8_t> cnf = Await(CM_SLAC_MATCH | MMTYPE_CNF, 5000);
    if (cnf.empty()) return Fail("no CM_SLAC_MATCH.CNF");
    // The NMK occupies bytes 93 to 108, so 109 bytes are the least that both copies below need.
    if (cnf.size() < 109) return Fail("short CM_SLAC_MATCH.CNF");
    std::memcpy(m_nid, cnf.data() + 85, 7);
    std::memcpy(m_nmk, cnf.data() + 93, 16);
    return true;
}

bool EvScript::Join() {
    // A fresh session carries the key, so Match must have filled m_nid and m_nmk first.
    SlacSession key;
    SlacSessionInit(&key, m_ch.host, m_nid, m_nmk);
    uint8_t buffer[kEtherMaxFrame];
    if (evse_cm_set_key(&key, &m_ch, buffer) != kSetKeyOk) return Fail("EV modem refused the key");
    return true;
}

}  // namespace slactest
