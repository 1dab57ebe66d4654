// Scripted station of the test EV's tests: transport, handshake and the order of requests (the
// answers of both protocols are AnswerV2g's, scripted_secc_msgs.h).
#include "scripted_secc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>

#include "exi_codec.hpp"
#include "scripted_secc_msgs.h"

namespace {

// Requests that may follow each request (both protocols' names), as a station's state order has it.
bool Allowed(const std::string& last, const std::string& next) {
    // A name listed under itself may be repeated, so the EV can poll while the station answers
    // Ongoing or stay in the charge loop. The empty key is the start of the sequence. Both
    // protocols fit in one table because their differing names keep the paths apart:
    // PaymentServiceSelectionReq can lead to AuthorizationReq, ServicePaymentSelectionReq to
    // ContractAuthenticationReq.
    static const std::map<std::string, std::set<std::string>> kNext = {
        {"", {"SessionSetupReq"}},
        {"SessionSetupReq", {"ServiceDiscoveryReq"}},
        {"ServiceDiscoveryReq", {"ServiceDetailReq", "PaymentServiceSelectionReq", "ServicePaymentSelectionReq"}},
        {"ServiceDetailReq", {"ServiceDetailReq", "PaymentServiceSelectionReq", "ServicePaymentSelectionReq"}},
        {"PaymentServiceSelectionReq", {"PaymentDetailsReq", "AuthorizationReq"}},
        {"ServicePaymentSelectionReq", {"ContractAuthenticationReq"}},
        {"PaymentDetailsReq", {"AuthorizationReq"}},
        {"AuthorizationReq", {"AuthorizationReq", "ChargeParameterDiscoveryReq"}},
        {"ContractAuthenticationReq", {"ContractAuthenticationReq", "ChargeParameterDiscoveryReq"}},
        {"ChargeParameterDiscoveryReq", {"ChargeParameterDiscoveryReq", "CableCheckReq", "PowerDeliveryReq"}},
        {"CableCheckReq", {"CableCheckReq", "PreChargeReq"}},
        {"PreChargeReq", {"PreChargeReq", "PowerDeliveryReq"}},
        {"PowerDeliveryReq", {"CurrentDemandReq", "ChargingStatusReq", "WeldingDetectionReq", "SessionStopReq"}},
        {"CurrentDemandReq", {"CurrentDemandReq", "MeteringReceiptReq", "PowerDeliveryReq"}},
        {"ChargingStatusReq", {"ChargingStatusReq", "MeteringReceiptReq", "PowerDeliveryReq"}},
        {"MeteringReceiptReq", {"CurrentDemandReq", "ChargingStatusReq", "PowerDeliveryReq"}},
        {"WeldingDetectionReq", {"WeldingDetectionReq", "SessionStopReq"}},
    };
    // A request without a row of its own, such as SessionStopReq, allows no successor.
    auto it = kNext.find(last);
    return it != kNext.end() && it->second.count(next) != 0;
}

// Fills exactly n bytes, or returns false when the peer closes, reading fails or run is cleared. A
// header arriving as 3 and then 5 bytes takes two passes, the second asking for n - done = 5.
bool ReadExact(ScriptedSecc::Conn& c, uint8_t* out, size_t n, const std::atomic<bool>& run) {
    size_t done = 0;
    while (done < n) {
        if (!run) return false;
        // Bytes that OpenSSL has already decrypted no longer make the socket readable, so poll is
        // skipped while some are pending; otherwise the rest of a record could wait in vain.
        if (c.ssl == nullptr || SSL_pending(c.ssl) == 0) {
            pollfd p{c.fd, POLLIN, 0};
            // The 100 ms limit leads back to the run check, so Stop is noticed while the EV is
            // quiet.
            int pr = poll(&p, 1, 100);
            if (pr == 0) continue;
            if (pr < 0) return false;
        }
        ssize_t r = c.ssl != nullptr ? SSL_read(c.ssl, out + done, static_cast<int>(n - done))
                                     : recv(c.fd, out + done, n - done, 0);
        if (r <= 0) {
            // What arrived held no complete application data yet; the connection is still open.
            if (c.ssl != nullptr && SSL_get_error(c.ssl, static_cast<int>(r)) == SSL_ERROR_WANT_READ) continue;
            return false;
        }
        done += static_cast<size_t>(r);
    }
    return true;
}

void WriteAll(ScriptedSecc::Conn& c, const std::vector<uint8_t>& data) {
    if (c.ssl != nullptr) {
        SSL_write(c.ssl, data.data(), static_cast<int>(data.size()));
    } else {
        send(c.fd, data.data(), data.size(), MSG_NOSIGNAL);
    }
}

// Puts the 8-byte V2GTP header before the payload, with the length in big-endian order: 300 bytes
// (0x12C) give 00 00 01 2C.
std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload, bool broken) {
    std::vector<uint8_t> out = {0x01, 0xFE, 0x80, 0x01, 0, 0, 0, 0};
    const uint32_t n = static_cast<uint32_t>(payload.size());
    out[4] = n >> 24;
    out[5] = (n >> 16) & 0xFF;
    out[6] = (n >> 8) & 0xFF;
    out[7] = n & 0xFF;
    if (broken) out[1] = 0xFF;  // inverse version wrong
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace

ScriptedSecc::ScriptedSecc(ScriptedSeccConfig config) : m_config(std::move(config)) {}

// A std::thread that is still joinable when destroyed terminates the program, so the destructor
// stops the server first.
ScriptedSecc::~ScriptedSecc() { Stop(); }

// After a failure, whatever was already opened stays in m_ctx and m_listen until Stop releases it.
int ScriptedSecc::Start() {
    if (m_config.tls) {
        m_ctx = SSL_CTX_new(TLS_server_method());
        if (m_ctx == nullptr || SSL_CTX_use_certificate_chain_file(m_ctx, m_config.chainFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_ctx, m_config.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            return -1;
        }
    }
    m_listen = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    // The port stays 0, so the kernel picks a free one; getsockname then overwrites the address
    // with the real port.
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listen, 4) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return -1;
    }
    // Must be set before the thread starts, because Serve returns at once when it finds the flag
    // false.
    m_run = true;
    m_thread = std::thread([this] { Serve(); });
    return ntohs(a.sin6_port);
}

// The thread is joined before the socket and the TLS context go, since Serve still uses both.
// Resetting the members makes a second call, such as the destructor's, harmless.
void ScriptedSecc::Stop() {
    m_run = false;
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) close(m_listen);
    m_listen = -1;
    if (m_ctx != nullptr) SSL_CTX_free(m_ctx);
    m_ctx = nullptr;
}

std::vector<SeenRequest> ScriptedSecc::Seen() const {
    // The server thread appends in Answer, so callers get a copy made under the lock.
    std::lock_guard<std::mutex> g(m_lock);
    return m_seen;
}

std::vector<std::string> ScriptedSecc::SeenNames() const {
    std::vector<std::string> out;
    for (const SeenRequest& r : Seen()) out.push_back(r.name);
    return out;
}

std::vector<uint8_t> ScriptedSecc::LastChallenge() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_lastChallenge;
}

// Runs on the server thread. A second EV waits in the listen backlog until ServeOne returns, and
// the descriptor is closed here, not in ServeOne.
void ScriptedSecc::Serve() {
    while (m_run) {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ServeOne(fd);
        close(fd);
    }
}

void ScriptedSecc::ServeOne(int fd) {
    Conn c;
    c.fd = fd;
    if (m_ctx != nullptr) {
        c.ssl = SSL_new(m_ctx);
        SSL_set_fd(c.ssl, fd);
        if (SSL_accept(c.ssl) != 1) {
            ERR_clear_error();
            SSL_free(c.ssl);
            return;
        }
    }
    while (m_run && !c.closeAfter) {
        uint8_t h[8];
        if (!ReadExact(c, h, 8, m_run)) break;
        const uint32_t n = (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
        // Drops the connection on a wrong version pair or a length outside 1 to 65536, before a
        // buffer of that size is used.
        if (h[0] != 1 || h[1] != 0xFE || n == 0 || n > 65536) break;
        std::vector<uint8_t> payload(n);
        if (!ReadExact(c, payload.data(), n, m_run)) break;
        c.request = payload;
        std::vector<uint8_t> out;
        // A request that cannot be answered ends the connection without a reply, though Answer has
        // already recorded it.
        if (!Answer(c, &out)) break;
        const std::string& seen = c.lastName;
        // The request has been processed and recorded by now; just the reply is held back, and the
        // connection stays open for the next one.
        if (seen == m_config.silentAt) continue;
        WriteAll(c, Frame(out, seen == m_config.badHeaderAt));
    }
    if (c.ssl != nullptr) {
        // Sends the TLS close notification while the socket is still open.
        SSL_shutdown(c.ssl);
        SSL_free(c.ssl);
    }
}

bool ScriptedSecc::Answer(Conn& c, std::vector<uint8_t>* out) {
    // Held for the whole answer, because the records and the last challenge are read from other
    // threads.
    std::lock_guard<std::mutex> g(m_lock);
    // Reset for each request, so that an unsigned one is not recorded with the result of an
    // earlier signature.
    c.signatureOk = -1;
    c.requestSessionId.clear();
    bool ok;
    // The protocol stays 0 until the handshake sets 1 for ISO or 2 for DIN, so the first request
    // is read as a handshake.
    if (c.protocol == 0) {
        c.lastName = "supportedAppProtocolReq";
        ok = AnswerHandshake(m_config, c, out);
    } else {
        MsgHooks hooks{m_config, m_paused, m_nextSession, m_lastChallenge};
        ok = c.protocol == 1 ? AnswerIso(hooks, c, out) : AnswerDin(hooks, c, out);
    }
    m_seen.push_back(SeenRequest{c.lastName, c.request, c.requestSessionId, c.signatureOk});
    return ok;
}

bool SequenceAllowed(const std::string& last, const std::string& next) { return Allowed(last, next); }

// supportedAppProtocol: the first namespace of config.accept that the EV offers with major version 2.
bool AnswerHandshake(const ScriptedSeccConfig& config, ScriptedSecc::Conn& c, std::vector<uint8_t>* out) {
    auto doc = std::make_unique<appHandEXIDocument>();
    init_appHandEXIDocument(doc.get());
    exi_bitstream_t s;
    exi_bitstream_init(&s, c.request.data(), c.request.size(), 0);
    if (decode_appHandExiDocument(&s, doc.get()) != 0 || !doc->supportedAppProtocolReq_isUsed) return false;
    // A copy, because the same document is cleared next and reused for the response.
    const auto list = doc->supportedAppProtocolReq.AppProtocol;
    init_appHandEXIDocument(doc.get());
    doc->supportedAppProtocolRes_isUsed = 1;
    auto& res = doc->supportedAppProtocolRes;
    res.ResponseCode = appHandresponseCodeType_Failed_NoNegotiation;
    // The station's order decides, not the EV's: if the EV lists DIN with SchemaID 1 and ISO with
    // SchemaID 2, the default accept list picks ISO and answers 2.
    for (const std::string& ns : config.accept) {
        for (uint16_t i = 0; i < list.arrayLen && res.SchemaID_isUsed == 0; ++i) {
            const auto& e = list.array[i];
            if (std::string(e.ProtocolNamespace.characters, e.ProtocolNamespace.charactersLen) != ns || e.VersionNumberMajor != 2) {
                continue;
            }
            res.ResponseCode = appHandresponseCodeType_OK_SuccessfulNegotiation;
            res.SchemaID_isUsed = 1;
            res.SchemaID = e.SchemaID;
            c.protocol = ns.find("iso") != std::string::npos ? 1 : 2;
        }
        if (res.SchemaID_isUsed) break;
    }
    // The refusal is still sent; ServeOne ends the connection after it.
    if (!res.SchemaID_isUsed) c.closeAfter = true;
    out->assign(256, 0);
    exi_bitstream_init(&s, out->data(), out->size(), 0);
    if (encode_appHandExiDocument(&s, doc.get()) != 0) return false;
    out->resize(s.pos);
    return true;
}
