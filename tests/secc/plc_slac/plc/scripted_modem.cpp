/*
 * Plays a modem at the far end of a link, answering key and link-status requests in the way its
 * options script. A worker thread started by the constructor does all receiving and sending, while
 * the test reads the recorded keys from its own thread under m_mutex. In flood mode the thread
 * records keys but confirms nothing; otherwise each received frame goes through Answer.
 */
#include "scripted_modem.h"

#include <chrono>
#include <cstring>

namespace plctest {

const uint8_t ScriptedModem::kModemMac[6] = {0x98, 0x48, 0x27, 0x5A, 0x3C, 0xE4};

namespace {

const uint8_t kLocalMac[6] = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x01};

// The type is stored low byte first, so 0x6009 becomes 09 60. With MMV 0 the bytes 00 B0 52 follow
// at 17 to 19 and the body starts at 20; otherwise 17 and 18 stay zero and it starts at 19.
std::vector<uint8_t> Frame(const uint8_t* dst, const uint8_t* src, uint8_t mmv, uint16_t mmtype) {
    std::vector<uint8_t> f(60, 0);
    std::memcpy(f.data(), dst, 6);
    std::memcpy(f.data() + 6, src, 6);
    f[12] = 0x88;
    f[13] = 0xE1;
    f[14] = mmv;
    f[15] = static_cast<uint8_t>(mmtype & 0xFF);
    f[16] = static_cast<uint8_t>(mmtype >> 8);
    if (mmv == 0) {
        f[17] = 0x00;
        f[18] = 0xB0;
        f[19] = 0x52;
    }
    return f;
}

}  // namespace

ScriptedModem::ScriptedModem(const char* ifname, const ScriptedModemOptions& options)
    : m_peer(ifname), m_options(options) {
    // Without a socket no thread is started, which is why the destructor asks joinable().
    if (m_peer.ok()) m_thread = std::thread(&ScriptedModem::Run, this);
}

ScriptedModem::~ScriptedModem() {
    m_stop = true;
    // The thread uses this object's members, so it must have ended before they are destroyed.
    if (m_thread.joinable()) m_thread.join();
}

std::vector<ReceivedKey> ScriptedModem::Keys() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keys;
}

void ScriptedModem::Run() {
    const uint8_t stranger[6] = {0x02, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    while (!m_stop) {
        if (m_options.floodWithoutAnswer) {
            // An unrelated frame (a vehicle's sound) every 2 ms, to the broadcast address.
            const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            m_peer.Send(Frame(bcast, stranger, 1, 0x6076));
            std::vector<uint8_t> req = m_peer.Receive(2);
            if (req.size() >= 41 && req[15] == 0x08 && req[16] == 0x60) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_keys.push_back({std::vector<uint8_t>(req.begin() + 33, req.begin() + 40),
                                  std::vector<uint8_t>(req.begin() + 41, req.begin() + 57),
                                  std::vector<uint8_t>(req.begin(), req.begin() + 6),
                                  req.size()});
            }
            // Answer is never reached in this mode, so the requester sees traffic but no
            // confirmation.
            continue;
        }
        std::vector<uint8_t> req = m_peer.Receive(20);
        if (!req.empty()) Answer(req);
    }
}

void ScriptedModem::Answer(const std::vector<uint8_t>& req) {
    if (req.size() < 20 || req[12] != 0x88 || req[13] != 0xE1) return;
    if (std::memcmp(req.data(), kLocalMac, 6) != 0) return;  // only management frames
    const uint8_t* requester = req.data() + 6;
    const uint16_t mmtype = static_cast<uint16_t>(req[15] | req[16] << 8);

    // The 57 bytes reach to the end of the key: the seven-byte NID lies at 33 to 39 and the
    // sixteen-byte NMK at 41 to 56.
    if (req[14] == 1 && mmtype == 0x6008 && req.size() >= 57) {
        {
            // The inner block releases the lock before any frame is sent. The key is recorded
            // first, so a requester that has its confirmation will find the key in Keys().
            std::lock_guard<std::mutex> lock(m_mutex);
            m_keys.push_back({std::vector<uint8_t>(req.begin() + 33, req.begin() + 40),
                              std::vector<uint8_t>(req.begin() + 41, req.begin() + 57),
                              std::vector<uint8_t>(req.begin(), req.begin() + 6), req.size()});
        }
        if (!m_options.answerSetKey) return;
        const uint8_t other[6] = {0x02, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD};
        for (int i = 0; i < m_options.framesBeforeAnswer; ++i) {
            // Noise addressed to the requester: a confirmation of another type and one with a
            // wrong nonce from a stranger.
            std::vector<uint8_t> noise = Frame(requester, kModemMac, 1, 0x6065);
            m_peer.Send(noise);
            std::vector<uint8_t> fake = Frame(requester, other, 1, 0x6009);
            // A non-zero result with a zero nonce: a requester that took this frame for its answer
            // would report the wrong outcome.
            fake[19] = 1;
            m_peer.Send(fake);
        }
        if (!m_options.recordedAnswer.empty()) {
            std::vector<uint8_t> cnf = m_options.recordedAnswer;
            // A recording carries the addresses and nonce of its own time, so both are replaced to
            // fit this request. It must be at least 28 bytes long.
            std::memcpy(cnf.data(), requester, 6);
            std::memcpy(cnf.data() + 24, req.data() + 20, 4);
            m_peer.Send(cnf);
            return;
        }
        std::vector<uint8_t> cnf =
            Frame(m_options.toRequester ? requester : other, kModemMac, 1, 0x6009);
        cnf[19] = m_options.setKeyResult;
        cnf[20] = 0x12;  // the modem's own nonce
        cnf[21] = 0x34;
        cnf[22] = 0x56;
        cnf[23] = 0x78;
        if (m_options.echoNonce) {
            // The requester's nonce moves from offset 20 in the request to 24 in the answer,
            // behind the modem's own.
            std::memcpy(cnf.data() + 24, req.data() + 20, 4);
        } else {
            std::memset(cnf.data() + 24, 0xAA, 4);
        }
        cnf[28] = 0x04;  // PID
        cnf[32] = 0xFF;
        m_peer.Send(cnf);
        return;
    }
    if (req[14] == 0 && mmtype == 0xA0B8) {
        // Counted before the answer leaves, so a requester that has its answer is already
        // included.
        ++m_linkQueries;
        std::vector<uint8_t> cnf = Frame(requester, kModemMac, 0, 0xA0B9);
        cnf[20] = m_options.linkMStatus;
        cnf[21] = m_options.linkStatus;
        m_peer.Send(cnf);
    }
}

}  // namespace plctest
