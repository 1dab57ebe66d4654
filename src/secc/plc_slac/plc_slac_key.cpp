// PLCSlac: the logical network's key (new key, renewal, the key kept for a paused session) and
// the supervision of the own modem's link (vendor link-status query, the link script).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "EVSE/driver.h"
#include "slac_log.h"
#include "plc_slac/slac_thread.h"
#include "station_path.h"

extern char** environ;

namespace {

constexpr int64_t kLinkQueryMs = 10;
constexpr int64_t kLinkScriptMs = 1000;
constexpr const char* kLinkScript = "/ubi/local/apps/secc/plc_check.sh";
constexpr const char* kPlcTool = "/ubi/local/bin/open-plc/plctool";
constexpr const char* kErrorLed = "/sys/devices/platform/leds/leds/led-err/brightness";
// A wait for the modem is reported again after this long; with the second between two attempts
// and the attempt itself, a line comes at least every 10 s.
constexpr int64_t kWaitReportMs = 8000;

using plc::detail::Hex;

// Sleeps about one second in steps, so a stop of the thread is seen soon.
void PauseOneSecond(const std::atomic<bool>* running) {
    for (int i = 0; i < 20; ++i) {
        if (running != nullptr && !running->load()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

void PLCSlac::CurrentKey(uint8_t nid[kHPAVKeyNIDLen], uint8_t nmk[kHPAVKeyNMKLen]) {
    std::lock_guard<std::mutex> lock(m_muteKey);
    std::memcpy(nid, m_nid, kHPAVKeyNIDLen);
    std::memcpy(nmk, m_nmk, kHPAVKeyNMKLen);
}

int PLCSlac::LoadKey(const uint8_t nid[kHPAVKeyNIDLen], const uint8_t nmk[kHPAVKeyNMKLen]) {
    // The exchange reads the modem's confirmation. Outside the controller's thread it runs on a
    // channel of its own, so the controller's read loop cannot take the confirmation away.
    const bool ownThread = !m_bStarted || OnOwnThread();
    Channel ch = m_channel;
    if (!ownThread) {
        ch.fd = -1;
        if (openchannel(&ch) != 0) {
            PLC_LOG(DBG_ERR, "C %d:PLC channel for the key: %s\n", Gun(), std::strerror(errno));
            return kSetKeySendFailed;
        }
    }
    SlacSession record;
    SlacSessionInit(&record, ch.host, nid, nmk);
    uint8_t buffer[kEtherMaxFrame];
    uint8_t modem[kEtherAddrLen] = {};
    const int rc = evse_cm_set_key(&record, &ch, buffer, modem);
    std::memset(&record, 0, sizeof record);
    if (!ownThread) {
        closechannel(&ch);
    } else if (rc == kSetKeyOk) {
        std::memcpy(m_modemMac, modem, kEtherAddrLen);
        m_bModemKnown = true;
    }
    return rc;
}

int PLCSlac::GenerateNewNetwork() {
    const std::atomic<bool>* running = m_bStarted ? &m_run_flag : nullptr;
    uint8_t nid[kHPAVKeyNIDLen];
    uint8_t nmk[kHPAVKeyNMKLen];
    while (!NewNetworkKey(nmk, nid)) {
        PLC_LOG(DBG_ERR, "C %d:No random bytes for a network key.\n", Gun());
        PauseOneSecond(running);
        if (running != nullptr && !running->load()) return -1;
    }
    PLC_LOG(DBG_INFO, "C %d:New NID:%s\n", Gun(), Hex(nid, kHPAVKeyNIDLen).c_str());
    PLC_LOG(DBG_INFO, "C %d:New NMK made.\n", Gun());
    {
        std::lock_guard<std::mutex> lock(m_muteKey);
        std::memcpy(m_nid, nid, kHPAVKeyNIDLen);
        std::memcpy(m_nmk, nmk, kHPAVKeyNMKLen);
    }
    {
        std::lock_guard<std::mutex> lock(m_muteState);
        std::memcpy(m_session.NID, nid, kHPAVKeyNIDLen);
        std::memcpy(m_session.NMK, nmk, kHPAVKeyNMKLen);
    }
    // A station without its modem (no interface, or a modem that does not answer) waits here;
    // it says so every few seconds, naming the interface, so that it is seen.
    const int64_t waitStart = station::MonoClock::MonoNowMs();
    int64_t said = 0;
    for (int attempt = 1;; ++attempt) {
        std::string missing;
        if (m_channel.fd < 0) {
            // The interface was not there yet: the modem cannot be reached without it.
            Channel ch = channel;
            if (!SetChannelInterface(&ch, m_szIfName.c_str())) {
                missing = "not a usable interface name";
            } else if (openchannel(&ch) != 0) {
                missing = std::strerror(errno);
            } else {
                ch.timeout = m_channel.timeout;
                std::lock_guard<std::mutex> lock(m_muteState);
                m_channel = ch;
                std::memcpy(m_session.EVSE_MAC, ch.host, kEtherAddrLen);
            }
        }
        if (m_channel.fd >= 0 && LoadKey(nid, nmk) == kSetKeyOk) break;
        const int64_t now = station::MonoClock::MonoNowMs();
        if (attempt == 1 || now - said >= kWaitReportMs) {
            said = now;
            const int seconds = static_cast<int>((now - waitStart) / 1000);
            if (!missing.empty()) {
                PLC_LOG(DBG_ERR,
                        "C %d:PLC interface \"%s\": %s; waiting for it (%d s), retrying every "
                        "second\n",
                        Gun(), m_szIfName.c_str(), missing.c_str(), seconds);
            } else {
                PLC_LOG(DBG_ERR,
                        "C %d:No PLC modem answers on \"%s\": the network key is not loaded "
                        "(%d s), retrying every second\n",
                        Gun(), m_szIfName.c_str(), seconds);
            }
        }
        PauseOneSecond(running);
        if (running != nullptr && !running->load()) {
            std::memset(nmk, 0, sizeof nmk);
            return -1;
        }
    }
    std::memset(nmk, 0, sizeof nmk);
    PLC_LOG(DBG_INFO, "C %d:PLC Set Key Ok.\n", Gun());
    return 0;
}

void PLCSlac::RenewKey(std::unique_lock<std::mutex>& lock) {
    // A modem that reboots or does not answer keeps this thread here; plug events (Launch) must
    // not wait behind it, so the state lock is released.
    lock.unlock();
    RunCommand(kPlcTool, "-T", false);
    const int rc = GenerateNewNetwork();
    lock.lock();
    if (rc == 0) {
        m_bRenewKey = false;
        m_bPlcLinked = false;
    }
}

int PLCSlac::RunCommand(const char* path, const char* arg, bool quiet) {
    const std::string program = StationPath(path);
    // The interface name goes to the tool in its PLC variable, never through a shell.
    const std::string plc = "PLC=" + m_szIfName;
    std::vector<char*> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "PLC=", 4) != 0) env.push_back(*e);
    }
    env.push_back(const_cast<char*>(plc.c_str()));
    env.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    if (arg != nullptr) argv.push_back(const_cast<char*>(arg));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        // plctool -I prints the modem's keys: they must not reach the log.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        PLC_LOG(DBG_ERR, "C %d:cannot run %s: %s\n", Gun(), program.c_str(), std::strerror(err));
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFSIGNALED(status)) {
        PLC_LOG(DBG_DEBUG, "Unnormal termination, ret = %d, exit status = %d\n", status,
                WEXITSTATUS(status));
        return 256 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

void PLCSlac::LinkStatusCheck() {
    const int step = m_emSlacStep.load();
    const int64_t now = m_pClock->NowMs();
    if (step == kSlacWaitLink) {
        if (now - m_tvLink > kLinkQueryMs) {
            VS_PL_LINK_STATUS_REQ();
            m_tvLink = now;
        }
        return;
    }
    if (step != kSlacWakeUpLink && !(m_bPlcLinked && step > kSlacWaitLink)) return;
    if (now - m_tvLink <= kLinkScriptMs) return;
    const int rc = RunCommand(kLinkScript, nullptr, false);
    if (rc == 1) {
        m_bPlcLinked = true;
        m_bScriptLinked = true;
    } else if (rc == 0 && m_bScriptLinked) {
        m_bPlcLinked = false;
        m_bScriptLinked = false;
        PLC_LOG(DBG_DEBUG, "PLC OFFLINE\n");
    }
    m_tvLink = m_pClock->NowMs();
}

int PLCSlac::VS_PL_LINK_STATUS_REQ() { return plc::VS_PL_LINK_STATUS_REQ(Io(), m_frame); }

int PLCSlac::Check_PL_LINK_STATUS_CNF(const uint8_t* frame, size_t length) {
    const bool before = m_bPlcLinked.load();
    bool linked = before;
    // Only a confirmation that the own modem addressed to this station counts.
    if (plc::ReadPlLinkStatusCnf(Io(), frame, length, &linked,
                                 m_bModemKnown ? m_modemMac : nullptr) != 0) {
        return -1;
    }
    if (linked) {
        plc_led_ctrl(true);
        if (FILE* led = std::fopen(StationPath(kErrorLed).c_str(), "w")) {
            std::fputs("255\n", led);
            std::fclose(led);
        }
    } else {
        plc_led_ctrl(false);
    }
    m_bPlcLinked = linked;
    if (linked != before) {
        PLC_LOG(DBG_CRIT,
                linked ? "C %d:New client established: %s m_nSlacRetry = %d , slac_status = %d\n"
                       : "C %d:Connect lost: %s m_nSlacRetry = %d , slac_status = %d\n",
                Gun(), Hex(m_session.PEV_MAC, kEtherAddrLen).c_str(), m_nSlacRetry.load(),
                m_emSlacStep.load());
    }
    return 0;
}

int PLCSlac::CheckAMPReq(const uint8_t* frame, size_t length) {
    return plc::CheckAMPReq(Io(), frame, length);
}

int PLCSlac::CMAMPCnf() { return plc::CMAMPCnf(Io(), m_frame); }
