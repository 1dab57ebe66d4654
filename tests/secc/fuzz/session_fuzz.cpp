// Fuzz target of a whole V2G session in process: the station's session object with its states,
// the simulated controller as the gun, and a vehicle whose every request comes from the input.
//
// The input is a list of steps, each
//   control (1 byte) | length (2 bytes, big endian) | EXI body (length bytes)
// and each body goes to the session in one V2GTP packet (the framing itself has targets of its
// own). Control: bits 0-5 move the session's clock on by that many 100 ms after the answer (so
// sequence and performance limits can run out), bit 6 makes the station's session ID the one that
// this request names (the vehicle took it from SessionSetupRes), bit 7 opens the vehicle's S2
// switch out of turn (State B where the vehicle would be in State C). Otherwise the pilot moves as
// a vehicle moves it: State C from CableCheck to the end of the charging loop, State B around it.
//
// Sleeps of the code under test do not wait: they move the session's clock on instead.
#include "../../common/test_paths.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "EVSE/EVSE.h"
#include "JxUtils.h"
#include "config/config.h"
#include "debug_log.h"
#include "EVSE/dummy/dummyEVSE.h"
#include "e2e_piloted_gun.h"
#include "exi_codec.hpp"
#include "ipv6/ipv6.h"
#include "mono_clock.h"
#include "secc_main.h"
#include "session/session.h"
#include "station_states.h"

namespace {

// The session's clock: the monotonic clock plus what the input and the sleeps added.
class FuzzClock final : public station::Clock {
public:
    int64_t NowMs() const override { return station::MonoClock::MonoNowMs() + m_offset.load(); }
    void Advance(int64_t ms) { m_offset.fetch_add(ms); }

private:
    std::atomic<int64_t> m_offset{0};
};

FuzzClock g_clock;

// The gun: the simulated controller with the vehicle's pilot, whose S2 the input may also open
// out of turn.
class FuzzGun : public e2e::PilotedGun {
public:
    CP_STATUS_T CPStatus() override { return s2Open ? kCPVol_9V : PilotedGun::CPStatus(); }
    bool s2Open = false;
};

// The connection of the session: the bytes of the current step are its input; what the station
// answers is counted and dropped. The socket is a real loopback connection so that the peer's
// address (::1) reads as it does for a vehicle.
class FuzzClient : public TCP_Client {
public:
    explicit FuzzClient(int fd) : TCP_Client(fd) {}
    int TskProc() override { return 0; }
    int Send(const unsigned char* data, int length) override {
        if (data == nullptr || length < 0) std::abort();
        ++answers;
        return length;
    }
    int Read(unsigned char* buffer, int length) override {
        const size_t n = pending.size() - at < static_cast<size_t>(length) ? pending.size() - at
                                                                            : static_cast<size_t>(length);
        std::memcpy(buffer, pending.data() + at, n);
        at += n;
        return static_cast<int>(n);
    }
    bool Drained() const { return at >= pending.size(); }
    void Feed(std::vector<uint8_t> bytes) {
        pending = std::move(bytes);
        at = 0;
    }

    std::vector<uint8_t> pending;
    size_t at = 0;
    int answers = 0;
};

struct Station {
    SeccConfigs* config = nullptr;
    int connection = -1;  // the station's end of a loopback connection from ::1
    int keepPeer = -1;
};

int LoopbackConnection(int* peer) {
    const int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("loopback listener");
        std::abort();
    }
    *peer = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*peer < 0 || connect(*peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("loopback connect");
        std::abort();
    }
    const int fd = accept(listener, nullptr, nullptr);
    close(listener);
    if (fd < 0) std::abort();
    return fd;
}

Station& TheStation() {
    static Station station = [] {
        Station s;
        // Quiet: the station logs to standard output, the fuzzer reports on standard error
        // (SECC_FUZZ_LOG=1 keeps the log, to follow one input).
        if (std::getenv("SECC_FUZZ_LOG") == nullptr && std::freopen("/dev/null", "w", stdout) == nullptr) {
            std::abort();
        }
        // The station's files (PWM duty, GPIO) below a root of our own.
        char root[] = "/tmp/secc_fuzz_root_XXXXXX";
        if (mkdtemp(root) == nullptr) std::abort();
        const std::string dirs = std::string("mkdir -p ") + root + "/sys/class/pwm/pwmchip0/pwm0 " + root +
                                 "/sys/class/gpio/gpio0";
        if (std::system(dirs.c_str()) != 0) std::abort();
        setenv("STATION_ROOT", root, 1);
        const char* source = std::getenv("STATION_SOURCE_DIR");
        const std::string ini = std::string(source != nullptr ? source : STATION_TEST_SOURCE_DIR) +
                                "/config/secc.ini";
        s.config = new SeccConfigs(ini.c_str());
        if (!s.config->LoadConfig()) {
            std::fprintf(stderr, "cannot load %s\n", ini.c_str());
            std::abort();
        }
        s.connection = LoopbackConnection(&s.keepPeer);
        return s;
    }();
    return station;
}

// The SessionID in the header of a request of the negotiated protocol; false when none.
bool RequestSessionId(EM_PROTOCOL_TYPE protocol, const uint8_t* exi, size_t n, uint8_t id[8]) {
    std::vector<uint8_t> copy(exi, exi + n);
    exi_bitstream_t s;
    exi_bitstream_init(&s, copy.data(), copy.size(), 0);
    if (protocol == kProtocol70121) {
        auto doc = std::make_unique<dinEXIDocument>();
        init_dinEXIDocument(doc.get());
        if (decode_dinExiDocument(&s, doc.get()) != 0 || !doc->V2G_Message_isUsed) return false;
        const auto& sid = doc->V2G_Message.Header.SessionID;
        if (sid.bytesLen != 8) return false;
        std::memcpy(id, sid.bytes, 8);
        return true;
    }
    if (protocol == kProtocol15118) {
        auto doc = std::make_unique<iso1EXIDocument>();
        init_iso1EXIDocument(doc.get());
        if (decode_iso1ExiDocument(&s, doc.get()) != 0 || !doc->V2G_Message_isUsed) return false;
        const auto& sid = doc->V2G_Message.Header.SessionID;
        if (sid.bytesLen != 8) return false;
        std::memcpy(id, sid.bytes, 8);
        return true;
    }
    return false;
}

std::vector<uint8_t> V2gtpPacket(const uint8_t* body, size_t n) {
    std::vector<uint8_t> p = {0x01, 0xFE, 0x80, 0x01, static_cast<uint8_t>(n >> 24),
                              static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                              static_cast<uint8_t>(n)};
    p.insert(p.end(), body, body + n);
    return p;
}

}  // namespace

// Sleeps of the code under test (the ending pauses, the states' holds) pass at once on the
// session's clock.
extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining) {
    if (request != nullptr) g_clock.Advance(request->tv_sec * 1000 + request->tv_nsec / 1000000);
    if (remaining != nullptr) *remaining = timespec{};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Station& station = TheStation();
    // A fresh gun for every input, so that an input does the same whatever ran before it; the
    // vehicle at ::1 is the one its SLAC matched.
    std::unique_ptr<FuzzGun> gun(new FuzzGun);
    gun->SetConfigs(*station.config);
    gun->SetEVSE_ID(station.config->m_EVSE_ID.c_str());
    {
        std::lock_guard<std::mutex> lock(m_muteEVSE);
        s_pGunImp = gun.get();
    }
    unsigned char ip[16] = {};
    inet_pton(AF_INET6, "::1", ip);
    unsigned char mac[6];
    ExtractMacFromIPv6(ip, mac);
    gun->EventSLAC(kSLACStateMatched, 10, mac);

    const int fd = dup(station.connection);
    if (fd < 0) std::abort();
    auto* client = new FuzzClient(fd);
    auto* session = new SeccSession(client);  // owns the client
    session->SetClock(g_clock);
    session->SetConfigs(*station.config);
    session->SetStateFactory(&StationStates());  // the station's states, as after start-up
    session->BindEVSEEntity(gun.get());
    if (!session->Initialize() || gun->RegisterSession(session) == nullptr) std::abort();

    size_t at = 0;
    bool ended = false;
    while (!ended && at + 3 <= size) {
        const uint8_t control = data[at];
        size_t n = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (n > size - at) n = size - at;
        const uint8_t* body = data + at;
        at += n;

        uint8_t id[8];
        if ((control & 0x40) != 0 && RequestSessionId(session->m_emPotocol, body, n, id)) {
            std::memcpy(session->m_sessionID, id, sizeof id);
        }
        gun->s2Open = (control & 0x80) != 0;
        client->Feed(V2gtpPacket(body, n));
        // A packet is answered in the turn that reads its last byte; the turns in between find
        // only part of it.
        for (int turn = 0; turn < 64 && !ended; ++turn) {
            const bool last = client->Drained();
            if (session->TskProc() < 0 || session->m_emSessionStatus.load() != EM_SESSION_ACTIVE) ended = true;
            if (last) break;
        }
        if (!ended && (control & 0x3F) != 0) {
            g_clock.Advance(static_cast<int64_t>(control & 0x3F) * 100);
            if (session->TskProc() < 0 || session->m_emSessionStatus.load() != EM_SESSION_ACTIVE) ended = true;
        }
    }
    // The vehicle goes away: whatever the session still holds is let go as a lost connection.
    if (gun->RegisteredSession() == session) {
        gun->StopChargProcess(ERR_V2G_CONNECTION_LOST);
        gun->UnRegisterSession(session);
    }
    session->UnbindEVSEEntity();
    delete session;
    {
        std::lock_guard<std::mutex> lock(m_muteEVSE);
        s_pGunImp = nullptr;
    }
    return 0;
}
