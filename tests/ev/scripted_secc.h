// A small scripted station for the test EV's tests: a V2GTP server on ::1 (TCP or TLS) that
// answers supportedAppProtocol, ISO 15118-2 and DIN SPEC 70121 requests with responses encoded by
// the codec, checks the request order and the SessionID as a station does, verifies Plug-and-Charge
// signatures with OpenSSL and records every request it saw.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ScriptedSeccConfig {
    bool tls = false;
    std::string chainFile;  // PEM: station certificate (and its sub-CAs)
    std::string keyFile;
    // Namespaces the station accepts, in the order it prefers them.
    std::vector<std::string> accept = {"urn:iso:15118:2:2013:MsgDef", "urn:din:70121:2012:MsgDef"};
    int authorizationOngoing = 0;    // Ongoing answers before Finished
    int chargeParameterOngoing = 0;
    int cableCheckOngoing = 0;
    int preChargeSteps = 2;          // PreChargeRes until the present voltage equals the target
    bool receiptRequired = false;    // ReceiptRequired in CurrentDemandRes / ChargingStatusRes
    int stopChargingAfter = -1;      // EVSENotification StopCharging from this loop on (1 = first)
    std::vector<std::pair<uint32_t, double>> schedule = {{0, 11000.0}, {3600, 7000.0}};  // start s, W
    bool refuseAc = false;           // DIN: an AC transfer type is FAILED_WrongEnergyTransferType
    // Transport faults: a reply with a broken V2GTP header, or no reply at all, to this request.
    std::string badHeaderAt;
    std::string silentAt;
};

struct SeenRequest {
    std::string name;
    std::vector<uint8_t> exi;
    std::vector<uint8_t> sessionId;
    int signatureOk = -1;  // 1 / 0 for signed requests, -1 otherwise
};

class ScriptedSecc {
public:
    explicit ScriptedSecc(ScriptedSeccConfig config);
    ~ScriptedSecc();

    // Listens on [::1]:0 and serves connections one after the other; the port or -1.
    int Start();
    void Stop();

    std::vector<SeenRequest> Seen() const;
    std::vector<std::string> SeenNames() const;
    std::vector<uint8_t> LastChallenge() const;

    struct Conn;  // one connection's state (scripted_secc_msgs.h)

private:
    void Serve();
    void ServeOne(int fd);
    bool Answer(Conn& c, std::vector<uint8_t>* out);

    ScriptedSeccConfig m_config;
    int m_listen = -1;
    SSL_CTX* m_ctx = nullptr;
    std::atomic<bool> m_run{false};
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::vector<SeenRequest> m_seen;
    std::set<std::vector<uint8_t>> m_paused;
    std::vector<uint8_t> m_lastChallenge;
    uint32_t m_nextSession = 0x11223300;
};
