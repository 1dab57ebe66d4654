// CellBase: set-up, SIM check, the dial round, the supervision loop and the status file.
#include "cell_base.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "cell_run.h"
#include "cell_status.h"
#include "debug_log.h"
#include "muart.h"
#include "station_path.h"

namespace cellular {

namespace {

constexpr const char* kDhcpClient = "/sbin/udhcpc";

// Operators as +COPS names them (with their quotes), and the APN each gets when none is set.
struct Carrier {
    const char* name;
    int code;
    const char* apn;
};
constexpr Carrier kCarriers[] = {
    {"\"CHINA MOBILE\"", 1, "CMNET"},
    {"\"CHN-UNICOM\"", 2, "3GNET"},
    {"\"CHN-TELECOM\"", 3, "CTNET"},
};

}  // namespace

// The descriptor is borrowed: the defaulted destructor leaves it open, so closing it is the
// caller's job. SetPort can put a new descriptor into the same object, and the stored settings and
// SIM data stay.
CellBase::CellBase(int fd) : m_port(fd) {}
CellBase::~CellBase() = default;

const char* CellBase::GetCardIMSI() { return m_imsi; }
const char* CellBase::ICCID() { return m_iccid; }

int CellBase::SetCardIMSI(const char* imsi) {
    CopyText(m_imsi, sizeof(m_imsi), imsi);
    return 1;
}

bool CellBase::IsOnline() { return m_online; }

void CellBase::SetOnline(bool online) {
    // A repeated true must not move the start time, or OnlineSecond would start again from zero
    // whenever a hint confirms a connection that is already up.
    if (online && !m_online) m_onlineSinceMs = CellClock().NowMs();
    m_online = online;
}

void CellBase::SetAPN(const char* apn) {
    CopyText(m_apn, sizeof(m_apn), apn);
    DBG_OUT(DBG_INFO, "APN = %s\n", m_apn);
}

void CellBase::SetUsername(const char* user) {
    CopyText(m_username, sizeof(m_username), user);
    DBG_OUT(DBG_INFO, "username = %s\n", m_username);
}

void CellBase::SetPassword(const char* password) {
    CopyText(m_password, sizeof(m_password), password);
    DBG_OUT(DBG_INFO, "password set\n");
}

void CellBase::SetAuthType(int type) {
    m_authType = type;
    DBG_OUT(DBG_INFO, "auth type = %d\n", m_authType);
}

void CellBase::SetCardPin(const char* pin) {
    CopyText(m_cardPin, sizeof(m_cardPin), pin);
    DBG_OUT(DBG_INFO, "card pin set\n");
}

void CellBase::SetDhcpcScript(const char* script) {
    CopyText(m_dhcpScript, sizeof(m_dhcpScript), script);
    DBG_OUT(DBG_INFO, "udhcpc script = %s\n", m_dhcpScript);
}

void CellBase::Set_network_check_s_r_p_times(int step) {
    m_resetStep = step;
    DBG_OUT(DBG_INFO, "network_check_s_r_p_times = %d\n", m_resetStep);
}

// Whole seconds, rounded down: 2999 ms gives 2.
int CellBase::OnlineSecond() {
    if (!m_online) return 0;
    return static_cast<int>((CellClock().NowMs() - m_onlineSinceMs) / 1000);
}

// Only the program path goes through StationPath; a path among the arguments must be converted by
// the caller, as CellQuectel::CheckSimCard does for its module file.
void CellBase::RunNow(const std::string& program, const std::vector<std::string>& args) {
    RunAndWait(StationPath(program), args, Times().commandLimitMs);
}

void CellBase::GoOffline() {
    if (!m_online) return;
    SetOnline(false);
    UpdateStatus();
}

int CellBase::Initialize() {
    // The modem is reset and its radio switched off: no connection outlives this.
    GoOffline();
    // ATZ and AT&F load stored and factory settings, which can turn the echo back on, so ATE0 has
    // to follow them. Maker classes send their own settings after this method for the same reason.
    AtRequest("ATZ");
    AtRequest("AT&F");
    AtRequest("ATE0");
    AtRequest("AT+CFUN=0");
    CellSleepMs(Times().cfunPauseMs);
    AtRequest("AT+CFUN=1");
    AtRequest("AT+MODODR=2");
    // Replies share one buffer, so the IMEI is copied out before AT+MEID overwrites it. A null
    // result leaves the earlier IMEI in place.
    if (const char* imei = ParseNoHintAtResult(AtRequest("AT+CGSN"))) {
        CopyText(m_imei, sizeof(m_imei), imei);
    }
    if (const char* meid = ParseNoHintAtResult(AtRequest("AT+MEID"))) {
        CopyText(m_meid, sizeof(m_meid), meid);
    }
    UpdateStatus();
    return 1;
}

void CellBase::TakeCarrier(const AtResponse_t& response) {
    CopyText(m_carrierName, sizeof(m_carrierName), response.oper);
    // Starting at 0 keeps an operator missing from the table from inheriting the previous code.
    // The comparison includes the double quotes: a quoted CHN-UNICOM gives 2, which PrepareDial
    // turns into 3GNET, while the bare name would give 0.
    m_carrierCode = 0;
    for (const Carrier& carrier : kCarriers) {
        if (std::strcmp(m_carrierName, carrier.name) == 0) m_carrierCode = carrier.code;
    }
}

// Two gates come first: up to nine AT+CIMI requests wait for OK (-1 if none comes), then up to
// nine AT+CPIN? requests wait for READY (-2). With the default pause of 3000 ms, nine misses cost
// 27 s of sleep per gate. SIM type, card number and operator are optional: a reply that does not
// parse keeps the old value and the result is still 0.
int CellBase::CheckSimCard() {
    AtRequest("AT+CFUN=1");
    bool answered = false;
    for (int i = 0; i < 9 && !answered; ++i) {
        char* reply = AtRequest("AT+CIMI");
        if (std::strstr(reply, "OK") != nullptr) {
            // OK ends the loop even when no IMSI can be picked out; m_imsi then keeps its earlier
            // value.
            answered = true;
            // The IMSI line, past unsolicited codes and noise that may come before it.
            const std::string imsi = at_field::Imsi(reply);
            if (!imsi.empty()) {
                CopyText(m_imsi, sizeof(m_imsi), imsi.c_str());
            } else {
                DBG_OUT(DBG_WARNIG, "AT+CIMI: no IMSI in the reply\n");
            }
        } else {
            CellSleepMs(Times().simRetryMs);
        }
    }
    if (!answered) return -1;
    bool ready = false;
    for (int i = 0; i < 9 && !ready; ++i) {
        if (std::strstr(AtRequest("AT+CPIN?"), "READY") != nullptr) {
            ready = true;
        } else {
            CellSleepMs(Times().simRetryMs);
        }
    }
    if (!ready) return -2;
    AtResponse_t res = ParseAtResult(AtRequest("AT+SIMTEST?"));
    if (res.type == kAtSimTest) m_simType = res.num1;
    res = ParseAtResult(AtRequest("AT^ICCID?"));
    if (res.type == kAtIccid) SetIccid(res.text);
    res = ParseAtResult(AtRequest("AT+COPS?"));
    if (res.type == kAtCops) TakeCarrier(res);
    return 0;
}

int CellBase::CheckServiceStatus() { return 1; }

int CellBase::DisConnect() {
    AtRequest("AT+CFUN=0");
    return 1;
}

std::string CellBase::PrepareDial() {
    AtRequest("AT+CFUN=1");
    CellSleepMs(Times().dialPauseMs);
    if (m_carrierCode == 0) {
        const AtResponse_t res = ParseAtResult(AtRequest("AT+COPS?"));
        if (res.type == kAtCops) TakeCarrier(res);
        DBG_OUT(DBG_DEBUG, "Carrier:%s,%d\n", m_carrierName, m_carrierCode);
    }
    if (m_apn[0] != '\0') return m_apn;
    for (const Carrier& carrier : kCarriers) {
        // No table entry has code 0, so an unknown carrier falls through to the empty string,
        // which the callers handle in their own ways.
        if (carrier.code == m_carrierCode) return carrier.apn;
    }
    return std::string();
}

void CellBase::DefineContext(const std::string& apn) {
    // The fixed text takes 20 characters and a configured APN at most 63, so 83 characters and the
    // NUL fit.
    char command[128];
    std::snprintf(command, sizeof(command), "AT+CGDCONT=1,\"IP\",\"%s\"", apn.c_str());
    AtRequest(command);
}

int CellBase::DoConnect() {
    const std::string apn = PrepareDial();
    if (apn.empty()) return 1;
    DefineContext(apn);
    return 1;
}

// A round takes one of three ways: without service it counts a failure, when a restart is due it
// initialises the modem again, and otherwise it dials, starts DHCP and polls CheckConnection up to
// 30 times. The steps are virtual, so the maker's versions run. Nonzero means the connection is
// up; after 0, Task tries again on a later pass while auto-connect is on.
int CellBase::Connect() {
    if (CheckServiceStatus() == 0) {
        DBG_OUT(DBG_NOTICE, "Check service status.  %d/50 times.\n", m_serviceFailures);
        ++m_serviceFailures;
        // Tested after the increment, so the 31st failure in a row triggers the restart. A round
        // that finds service sets the count back to 0.
        if (m_serviceFailures > 30) {
            DBG_OUT(DBG_NOTICE, "soft reset.\n");
            Initialize();
            CheckSimCard();
            m_serviceFailures = 0;
        }
        return 0;
    }
    m_serviceFailures = 0;
    ++m_connectAttempts;
    // True for attempts 9, 19, 29 and so on. The counter runs on because UpdateStatus also reports
    // it as the retry count.
    if (m_connectAttempts % 10 == 9) {
        // Every tenth round starts the modem afresh instead of dialling once more.
        Initialize();
        CheckSimCard();
        return 0;
    }
    DBG_OUT(DBG_NOTICE, "Retry connect.  %d times.\n", m_connectAttempts);
    if (DoConnect() == 0) return 0;
    RunDhcpClient();
    for (int i = 0; i < 30; ++i) {
        const int up = CheckConnection();
        if (up != 0) {
            SetOnline(true);
            return up;
        }
    }
    return 0;
}

int CellBase::RunDhcpClient() {
    std::vector<std::string> args = {"-i", GetEthDevName()};
    // Without a script the client's own default script is used.
    if (m_dhcpScript[0] != '\0') {
        args.push_back("-s");
        args.push_back(m_dhcpScript);
    }
    // With -q udhcpc exits once it has a lease, and with -n it exits when it gets none. No client
    // stays behind to renew the lease, which is why Task starts one again periodically while
    // online.
    for (const char* arg : {"-q", "-n", "-t", "10"}) args.push_back(arg);
    return RunDetached(StationPath(kDhcpClient), args, Times().commandLimitMs) == 0 ? 1 : 0;
}

int CellBase::ReadCSQ() {
    const AtResponse_t res = ParseAtResult(AtRequest("AT+CSQ"));
    if (res.type != kAtCsq) return 0;
    m_csq = res.num1;
    return 1;
}

int CellBase::CheckICCID() {
    // Each maker answers its own SIM number command; one it does not know would be answered with
    // ERROR and taken for a missing SIM.
    const char* reply = AtRequest(IccidCommand());
    DBG_OUT(DBG_INFO, "response.common_str = %s \n", reply);
    if (std::strstr(reply, "ERROR") == nullptr) return 1;
    // For "\r\nERROR\r\n" the text after the first line feed is cut to "ERROR". It replaces the
    // stored card number, and Task writes it to the status file before returning.
    const char* lf = std::strchr(reply, '\n');
    std::string rest = lf != nullptr ? std::string(lf + 1) : std::string();
    rest = rest.substr(0, rest.find_first_of("\r\n"));  // one line: the status file is line-based
    SetIccid(rest.c_str());
    return 0;
}

int CellBase::DealHint(AtResponse_t response) {
    if (response.type != kAtNwTypeInd) return 0;
    char* reply = AtRequest("AT+PSRAT");
    const AtResponse_t res = ParseAtResult(reply);
    if (res.type == kAtPsrat) {
        // The parser keeps only whether it is TDD LTE; the name itself is the reply's first field.
        const char* after = std::strstr(reply, "+PSRAT:") + std::strlen("+PSRAT:");
        std::string name = at_field::Field(after, 0);
        // " TDD LTE" becomes "TDD LTE". A field of blanks alone becomes empty, because erasing up
        // to npos removes everything.
        name.erase(0, name.find_first_not_of(' '));
        SetNetworkType(name.c_str());
        DBG_OUT(DBG_NOTICE, "Network type %s\n", m_networkType);
    }
    return 1;
}

// Runs until the signal or SIM check fails, then returns -1. A pass takes in unsolicited text,
// does the periodic check if due, watches the connection or dials, and last renews DHCP. Counters
// and times are members, so a later call carries on with them.
int CellBase::Task() {
    const CellTimes& times = Times();
    for (;;) {
        char hint[257];
        // Reading at most 256 bytes leaves room for the NUL in the 257-byte buffer.
        const int n = muart_read_with_timeout(m_port, hint, 256, times.taskReadMs);
        if (n > 0) {
            hint[n] = '\0';
            const std::string shown = MaskSecrets(hint);
            DBG_OUT(DBG_DEBUG, "Auto  hint:%s\n", shown.c_str());
            const AtResponse_t res = ParseAtResult(hint);
            if (res.type != kAtUnknown) {
                DealHint(res);
            } else {
                DBG_OUT(DBG_NOTICE, "UNKOWN Hint:%s\n", shown.c_str());
            }
        }
        // Logged when it changes, not on every pass.
        if (!m_iccidLogged || std::strcmp(m_loggedIccid, m_iccid) != 0) {
            DBG_OUT(DBG_ALERT, "Read ICCID=%s\n", m_iccid);
            CopyText(m_loggedIccid, sizeof(m_loggedIccid), m_iccid);
            m_iccidLogged = true;
        }
        const int64_t now = CellClock().NowMs();
        // The check time moves only after a passed check, so a call that follows a failure checks
        // again on its first pass.
        if (!m_checked || now - m_lastCheckMs > times.checkPeriodMs) {
            if (ReadCSQ() == 0 || CheckICCID() == 0) {
                DBG_OUT(DBG_ALERT, "No response! Reset device...\n");
                UpdateStatus();
                return -1;
            }
            Set_network_check_s_r_p_times(0);
            UpdateStatus();
            m_checked = true;
            m_lastCheckMs = CellClock().NowMs();
        }
        if (m_online) {
            if (CheckConnection() == 0) {
                ++m_offlineCount;
                DBG_OUT(DBG_ALERT, "Check connection. offline %d/10 times\n", m_offlineCount);
                if (m_offlineCount > 10) {
                    m_online = false;
                    m_offlineCount = 0;
                    UpdateStatus();
                }
            }
        } else if (m_autoConnect) {
            Connect();
        }
        // A time of 0 means that no DHCP run has been started from here yet, so the first online
        // pass starts one without waiting for the period.
        if (m_online && (m_lastDhcpMs == 0 || CellClock().NowMs() - m_lastDhcpMs > times.dhcpPeriodMs)) {
            RunDhcpClient();
            m_lastDhcpMs = CellClock().NowMs();
        }
    }
}

int CellBase::DbgTask() {
    std::printf("\n=================================DBG MODE=================================\n");
    std::fflush(stdout);
    char line[256];
    // The terminal ends with its input.
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
        line[std::strcspn(line, "\r\n")] = '\0';
        muart_write(m_port, line, static_cast<int>(std::strlen(line)));
        muart_write(m_port, "\r\n", 2);
        char buf[257];
        // Reads until one time-out passes without data, so a reply that arrives in pieces is
        // printed before the next input line is taken.
        for (;;) {
            const int n = muart_read_with_timeout(m_port, buf, 256, Times().replyMs);
            if (n <= 0) break;
            buf[n] = '\0';
            std::fputs(buf, stdout);
        }
        std::fflush(stdout);
    }
    return 0;
}

void CellBase::UpdateStatus() {
    CellStatus status;
    status.imsi = m_imsi;
    status.iccid = m_iccid;
    status.autoConnect = m_autoConnect;
    status.online = IsOnline();
    status.carrier = m_carrierName;
    // This is the configured APN; it stays empty when the dial uses the carrier's default.
    status.apn = m_apn;
    status.csq = m_csq;
    status.cgreg = m_cgregState;
    status.cereg = m_ceregState;
    status.upSeconds = OnlineSecond();
    status.retryTimes = m_connectAttempts;
    status.network = m_networkType;
    WriteCellStatus(status);
}

}  // namespace cellular
