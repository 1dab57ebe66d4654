/*
 * Plays two modems from one thread: Run polls a raw packet socket per side and gives each received
 * frame to Handle, which answers it as that side's modem, passes it to the other side or drops it.
 * Start opens both sockets before the thread exists, and Stop joins the thread before closing
 * them, so the descriptors never change under Run. The mutex covers both modems' keys and the list
 * of loaded keys, because other threads read these through Keys and Linked while the simulator
 * runs; the counters are atomics.
 */
#include "plc_modem_sim.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace plcsim {

const uint8_t PlcModemSim::kStationModemMac[6] = {0x98, 0x48, 0x27, 0x5A, 0x3C, 0xE4};
const uint8_t PlcModemSim::kEvModemMac[6] = {0x50, 0x91, 0xE3, 0xF3, 0x8E, 0xCE};

namespace {

// Kept in host order: OpenSide converts it with htons, while Reply writes it by hand, high byte
// first.
constexpr uint16_t kEthertype = 0x88E1;
const uint8_t kLocalMac[6] = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x01};
const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// NMK of the password "HomePlugAV", the key a modem holds out of the factory.
const uint8_t kDefaultNmk[16] = {0x50, 0xD3, 0xE4, 0x93, 0x3F, 0x85, 0x5B, 0x70,
                                 0x40, 0x78, 0x4D, 0xF8, 0x15, 0xAA, 0x8D, 0xB7};

// Returns -1 on failure and leaves no descriptor open. Binding to the interface index keeps the
// two sides apart; unbound, a packet socket would take this protocol's frames from all interfaces.
int OpenSide(const std::string& ifname, int* ifindex) {
    *ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
    if (*ifindex == 0) return -1;
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kEthertype));
    if (fd < 0) return -1;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(kEthertype);
    sll.sll_ifindex = *ifindex;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Builds a zero-filled 60-byte frame, the Ethernet minimum without checksum, so a caller sets only
// non-zero fields. The type goes low byte first: 0x6009 becomes 09 60.
std::vector<uint8_t> Reply(const uint8_t* dst, const uint8_t* src, uint8_t mmv, uint16_t mmtype) {
    std::vector<uint8_t> f(60, 0);
    std::memcpy(f.data(), dst, 6);
    std::memcpy(f.data() + 6, src, 6);
    f[12] = kEthertype >> 8;
    f[13] = kEthertype & 0xFF;
    f[14] = mmv;
    f[15] = static_cast<uint8_t>(mmtype & 0xFF);
    f[16] = static_cast<uint8_t>(mmtype >> 8);
    if (mmv == 0) {  // Qualcomm Atheros OUI
        f[17] = 0x00;
        f[18] = 0xB0;
        f[19] = 0x52;
    }
    return f;
}

}  // namespace

PlcModemSim::PlcModemSim(const ModemSimConfig& config) : m_config(config) {
    m_station.modemMac = kStationModemMac;
    m_ev.modemMac = kEvModemMac;
    m_station.nmk.assign(kDefaultNmk, kDefaultNmk + 16);
    m_ev.nmk.assign(kDefaultNmk, kDefaultNmk + 16);
}

PlcModemSim::~PlcModemSim() { Stop(); }

bool PlcModemSim::Start() {
    m_station.fd = OpenSide(m_config.stationIf, &m_station.ifindex);
    m_ev.fd = OpenSide(m_config.evIf, &m_ev.ifindex);
    // One side may have opened when the other failed; Stop closes whichever did.
    if (m_station.fd < 0 || m_ev.fd < 0) {
        Stop();
        return false;
    }
    m_thread = std::thread(&PlcModemSim::Run, this);
    return true;
}

// May run repeatedly, as the destructor calls it again: a joined thread and a descriptor of -1 are
// skipped. m_stop stays true afterwards, so an object serves for one run.
void PlcModemSim::Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    for (Side* s : {&m_station, &m_ev}) {
        if (s->fd >= 0) close(s->fd);
        s->fd = -1;
    }
}

// Returns a copy taken under the lock. Entries are only appended, so a caller can remember how
// many it has handled.
std::vector<LoadedKey> PlcModemSim::Keys() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keys;
}

bool PlcModemSim::Linked() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return LinkedLocked();
}

// The caller holds m_mutex. Equal keys are not enough: two fresh modems both hold the factory key
// and still count as unlinked.
bool PlcModemSim::LinkedLocked() const {
    return m_config.forward && m_station.nmk == m_ev.nmk &&
           std::memcmp(m_station.nmk.data(), kDefaultNmk, 16) != 0;
}

void PlcModemSim::Run() {
    std::vector<uint8_t> buf(2048);
    while (!m_stop) {
        pollfd pfd[2] = {{m_station.fd, POLLIN, 0}, {m_ev.fd, POLLIN, 0}};
        // The 20 ms timeout bounds how long an idle thread takes to notice m_stop.
        if (poll(pfd, 2, 20) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if ((pfd[i].revents & POLLIN) == 0) continue;
            sockaddr_ll from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n = recvfrom(pfd[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &fromLen);
            // The minimum of 19 bytes lets Handle read the header up to byte 16 without further
            // checks.
            if (n < 19 || from.sll_pkttype == PACKET_OUTGOING) continue;  // not our own sends
            std::vector<uint8_t> frame(buf.begin(), buf.begin() + n);
            if (i == 0) {
                Handle(m_station, m_ev, true, frame);
            } else {
                Handle(m_ev, m_station, false, frame);
            }
        }
    }
}

void PlcModemSim::Send(const Side& side, const std::vector<uint8_t>& frame) {
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(kEthertype);
    to.sll_ifindex = side.ifindex;
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, frame.data(), 6);
    sendto(side.fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void PlcModemSim::Handle(Side& from, Side& to, bool fromStation, std::vector<uint8_t>& frame) {
    const uint8_t* host = frame.data() + 6;
    const uint8_t mmv = frame[14];
    // Low byte first: 08 60 gives 0x08 | 0x6000 = 0x6008.
    const uint16_t mmtype = static_cast<uint16_t>(frame[15] | frame[16] << 8);

    if (std::memcmp(frame.data(), kLocalMac, 6) == 0) {
        // The key occupies bytes 41 to 56, hence the minimum of 57; the network identifier is
        // bytes 33 to 39.
        if (mmv == 1 && mmtype == 0x6008 && frame.size() >= 57) {  // CM_SET_KEY.REQ
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                from.nmk.assign(frame.begin() + 41, frame.begin() + 57);
                m_keys.push_back({fromStation, std::vector<uint8_t>(frame.begin() + 33, frame.begin() + 40),
                                  from.nmk});
            }
            std::vector<uint8_t> cnf = Reply(host, from.modemMac, 1, 0x6009);
            cnf[19] = m_config.setKeyResult;
            std::memcpy(&cnf[20], "\x5A\x5A\x5A\x5A", 4);        // the modem's nonce
            std::memcpy(&cnf[24], frame.data() + 20, 4);         // the request's nonce
            cnf[28] = 0x04;
            Send(from, cnf);
        } else if (mmv == 0 && mmtype == 0xA0B8) {  // VS_PL_LNK_STATUS.REQ
            std::vector<uint8_t> cnf = Reply(host, from.modemMac, 0, 0xA0B9);
            cnf[20] = 0;
            // Linked takes m_mutex itself, so it must not be called with the lock held: std::mutex
            // is not recursive.
            cnf[21] = Linked() ? 1 : 0;
            Send(from, cnf);
        } else if (mmv == 0 && mmtype == 0xA07C) {  // VS_FAC_DEFAULTS.REQ
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                from.nmk.assign(kDefaultNmk, kDefaultNmk + 16);
            }
            ++m_factoryResets;
            std::vector<uint8_t> cnf = Reply(host, from.modemMac, 0, 0xA07D);
            Send(from, cnf);
        }
        return;  // management frames never cross the cable
    }
    if (mmv != 1 || !m_config.forward) return;
    // The frame keeps its source address, so the far host sees the sending host and not a modem.
    Send(to, frame);
    ++m_forwarded;
    if (!fromStation && mmtype == 0x6076 && frame.size() >= 12) {  // CM_MNBC_SOUND.IND
        // The station modem measured the sound: its profile goes to the station host.
        std::vector<uint8_t> profile = Reply(kBroadcast, to.modemMac, 1, 0x6086);
        // Byte 27 starts the 58 one-byte groups, giving 85 bytes; resizing must come before the
        // writes past byte 59.
        profile.resize(27 + 58, 0);
        std::memcpy(&profile[19], host, 6);  // the sounding vehicle
        profile[25] = 58;
        for (size_t g = 0; g < 58; ++g) profile[27 + g] = m_config.attenuationDb;
        Send(to, profile);
        ++m_profiles;
    }
}

}  // namespace plcsim
