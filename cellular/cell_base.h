// Rostell, the LTE modem dialer. Open this header first.
//
//   cell_base.h     CellBase: the AT transport, the reply parser, the dial round and the
//                   supervision loop (this header)
//   cell_makers.h   one class per modem maker (interface name, AT dialect, dial command)
//   cell_run.h      starting outside programs by argument vector (no shell)
//   cell_status.h   the status file ndis_status, one writer for the process
//   rostell_main.h  RostellMain: start-up, settings and the reset ladder
//
// One thread drives one modem through its AT port:
//     unsigned maker = cellular::CellBase::CheckDevType(fd);
//     cellular::CellBase* cell = cellular::CreateCell(maker, fd);
//     cell->Initialize(); cell->CheckSimCard(); cell->Connect(); cell->Task();
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mono_clock.h"
#include "outside_command.h"

namespace cellular {

// Modem makers as CheckDevType reports them.
enum CellMaker : unsigned {
    kMakerUnknown = 0,
    kMakerLongSung = 1,
    kMakerChuangYi = 2,
    kMakerNodeCom = 3,
    kMakerHuaWei = 4,
    kMakerZTE = 5,
    kMakerQuectel = 6,
    kMakerSimCom = 7,
};

// Kinds of replies and unsolicited codes: the index of the entry of the reply table that matched.
enum AtKind : int {
    kAtUnknown = 0,
    kAtCsq = 1,
    kAtPsrat = 2,
    kAtSimTest = 3,
    kAtIccid = 4,
    kAtCgreg = 5,
    kAtCereg = 6,
    kAtCops = 7,
    kAtClcc = 8,
    kAtPktStatus = 9,
    kAtDsci = 10,
    kAtNwTypeInd = 11,
    kAtDataStatus = 14,
    kAtDataConnect = 15,
    kAtDataDisconn = 16,
    kAtRrcState = 19,
    kAtSysInfo = 20,
    kAtNdisStatQry = 23,
    kAtHcsq = 24,
    kAtZGetIccid = 27,
    kAtZpas = 28,
    kAtZecmCall = 29,
    kAtQnwInfo = 32,
    kAtQcrmCallQuectel = 33,
    kAtQnetDevStatus = 34,
    kAtQccid = 35,
    kAtQcrmCallSimCom = 38,
    kAtCpsi = 39,
    kAtSimComIccid = 40,
    kAtTableSize = 42,
};

// The reply table: 42 texts of at most 63 characters. "ReSeRvEd" entries keep the numbering of
// each maker's block; no modem sends them.
extern const char arr_match_response[kAtTableSize][64];

// A parsed reply; every field the kind does not fill stays zero or empty.
struct AtResponse_t {
    int type;
    int num1, num2, num3, num4, num5, num6;
    char text[64];  // ICCID, system mode
    char oper[64];  // operator name of +COPS, with its double quotes
};

// Every wait of the dialer, in milliseconds. The defaults are the ones the station runs with; tests
// shrink them so that a whole dial round or reset ladder passes in seconds.
struct CellTimes {
    int replyMs = 1000;          // window in which an AT reply is collected
    int drainMs = 1;             // read time-out while draining unsolicited codes
    int detectRetryMs = 3000;    // pause after an unanswered "AT" during detection
    int detectRestMs = 100;      // read time-out while throwing away the first AT+CGMI reply
    int cfunPauseMs = 5000;      // radio off during Initialize
    int simRetryMs = 3000;       // pause after an unanswered AT+CIMI or a SIM not READY
    int dialPauseMs = 1000;      // pause after AT+CFUN=1 and before AT+CFUN=0
    int ecmPauseMs = 10000;      // NodeCom: after the ECM dial, before DHCP
    int driverReloadMs = 3000;   // Quectel: between rmmod and insmod
    int taskReadMs = 1000;       // supervision: wait for unsolicited codes per pass
    int checkPeriodMs = 10000;   // supervision: signal and SIM check period
    int dhcpPeriodMs = 300000;   // supervision: DHCP renewal period while online
    int resetPauseMs = 30000;    // reset ladder: before closing the port
    int reopenPauseMs = 5000;    // reset ladder: after the reset script, before reopening
    int reopenLimitMs = 60000;   // reset ladder: how long the port may stay away after a reset
    int reopenRetryMs = 1000;    // reset ladder: between two attempts to reopen the port
    int commandLimitMs = kCommandDeadlineMs;  // each outside program: reset script, DHCP client, driver tools
};

// Process-wide times and clock (the dialer has one thread and one modem).
void SetCellTimes(const CellTimes& times);
const CellTimes& Times();
void SetCellClock(const station::Clock* clock);  // null: the monotonic clock
const station::Clock& CellClock();
void CellSleepMs(int ms);

// Text limits of the stored settings and modem data (characters, without the NUL).
constexpr size_t kCellTextMax = 63;
constexpr size_t kIccidMax = 29;
constexpr size_t kScriptMax = 255;

class CellBase {
public:
    explicit CellBase(int fd);
    virtual ~CellBase();
    CellBase(const CellBase&) = delete;
    CellBase& operator=(const CellBase&) = delete;

    virtual const char* GetEthDevName() = 0;
    virtual const char* GetCardIMSI();
    virtual const char* ICCID();
    virtual int SetCardIMSI(const char* imsi);
    virtual int Initialize();
    virtual int Connect();
    virtual int DisConnect();
    virtual int CheckConnection() = 0;
    virtual int CheckSimCard();
    virtual int CheckServiceStatus();
    virtual bool IsOnline();
    virtual int Task();
    virtual int DbgTask();
    virtual int RunDhcpClient();
    virtual int ReadCSQ();
    virtual int CheckICCID();
    virtual int DoConnect();
    virtual AtResponse_t ParseAtResult(char* reply);
    virtual const char* ParseNoHintAtResult(char* reply);
    virtual int DealHint(AtResponse_t response);

    // Identifies the modem on a configured port: one of CellMaker.
    static unsigned CheckDevType(int fd);

    // Sends one command and returns the reply (the process-wide reply buffer, empty when the modem
    // said nothing). The command is logged as given.
    char* AtRequest(const char* command);
    // The same for a command that carries a secret: `logged` is the command with the secret values
    // masked, and the reply is logged with every echo of the command masked the same way.
    char* AtRequest(const char* command, const char* logged);

    void SetAPN(const char* apn);
    void SetUsername(const char* user);
    void SetPassword(const char* password);
    void SetAuthType(int type);
    void SetCardPin(const char* pin);
    void SetDhcpcScript(const char* script);
    void Set_network_check_s_r_p_times(int step);
    void SetAutoConnect(bool on) { m_autoConnect = on; }
    void SetPort(int fd) { m_port = fd; }

    int Port() const { return m_port; }
    int ResetStep() const { return m_resetStep; }
    int OnlineSecond();
    void UpdateStatus();
    // The data connection is down (a reset starts): the online flag is cleared and, when it was
    // set, the status file rewritten.
    void GoOffline();

    // Read access for the status file and for tests.
    int CarrierCode() const { return m_carrierCode; }
    const char* CarrierName() const { return m_carrierName; }
    const char* NetworkType() const { return m_networkType; }
    const char* Imei() const { return m_imei; }
    int Csq() const { return m_csq; }
    int CeregState() const { return m_ceregState; }
    int CgregState() const { return m_cgregState; }
    int ConnectAttempts() const { return m_connectAttempts; }
    int ServiceFailures() const { return m_serviceFailures; }

protected:
    // The first dial steps that every maker shares: AT+CFUN=1, the pause, the carrier lookup when
    // it is not yet known. Returns the APN to use: the configured one, else the carrier's default,
    // else empty.
    std::string PrepareDial();
    // The context definition with `apn`.
    void DefineContext(const std::string& apn);
    // Network service from the EPS registration (AT+CEREG?), else the GPRS one (AT+CGREG?): home
    // (1) or roaming (5); `cereg4` also takes an EPS state of 4.
    int CheckRegistration(bool cereg4);
    // Stores the operator of a +COPS reply and derives the carrier code from it.
    void TakeCarrier(const AtResponse_t& response);
    // The maker's command that reads the SIM card number; a reply with "ERROR" means no SIM.
    virtual const char* IccidCommand() { return "AT^ICCID?"; }
    // Runs an outside program below the path root and waits for it.
    void RunNow(const std::string& program, const std::vector<std::string>& args);

    // Modem text as it may be logged: the password and the SIM PIN, wherever they appear quoted as
    // the dial commands quote them (an echo, also one that arrives late), become asterisks.
    std::string MaskSecrets(const std::string& text) const;

    static void CopyText(char* dst, size_t size, const char* src);
    void SetNetworkType(const char* type) { CopyText(m_networkType, sizeof(m_networkType), type); }
    void SetIccid(const char* iccid) { CopyText(m_iccid, sizeof(m_iccid), iccid); }
    void SetOnline(bool online);

    int m_port;
    char m_iccid[kIccidMax + 1] = {};
    char m_networkType[kCellTextMax + 1] = {};
    int m_carrierCode = 0;
    bool m_online = false;
    int m_cgregState = 0;
    int m_ceregState = 0;
    int64_t m_onlineSinceMs = 0;
    int m_connectAttempts = 0;
    int m_serviceFailures = 0;
    int m_resetStep = 0;
    bool m_autoConnect = false;
    int m_simType = 0;
    char m_imsi[kCellTextMax + 1] = {};
    char m_carrierName[kCellTextMax + 1] = {};
    char m_apn[kCellTextMax + 1] = {};
    char m_username[kCellTextMax + 1] = {};
    char m_password[kCellTextMax + 1] = {};
    char m_cardPin[kCellTextMax + 1] = {};
    char m_imei[kCellTextMax + 1] = {};
    char m_meid[kCellTextMax + 1] = {};
    int m_authType = 0;
    int m_csq = 0;
    char m_dhcpScript[kScriptMax + 1] = {};

    // Supervision state of Task.
    int m_offlineCount = 0;
    bool m_checked = false;
    int64_t m_lastCheckMs = 0;
    int64_t m_lastDhcpMs = 0;
    char m_loggedIccid[kIccidMax + 1] = {};
    bool m_iccidLogged = false;
};

// A quoted-parameter AT command built twice: as sent, and as logged with its secrets masked.
class DialCommand {
public:
    explicit DialCommand(const char* head) : m_sent(head), m_logged(head) {}
    // Appends ,"value" (the logged form shows asterisks for a secret).
    void Quoted(const char* value, bool secret = false);
    // Appends text unchanged to both forms.
    void Raw(const std::string& text);
    const char* Sent() const { return m_sent.c_str(); }
    const char* Logged() const { return m_logged.c_str(); }

private:
    std::string m_sent;
    std::string m_logged;
};

constexpr const char* kMaskedSecret = "******";

// Helpers of the reply parser, shared with the maker parsers.
namespace at_field {
// Field `index` (0-based) of the text after a matched prefix: fields are separated by commas and
// end at a carriage return or line feed (unless commaOnly), or at the end of the text.
std::string Field(const char* after, int index, bool commaOnly = false);
// The field as a decimal number: leading blanks skipped, 0 when it is no number or missing.
int Number(const char* after, int index, bool commaOnly = false);
// The IMSI of a reply to AT+CIMI: its first line that holds only digits, 6 to 15 of them, or
// those digits after "+CIMI:" and blanks (lines end at a carriage return or line feed); empty when
// there is none.
std::string Imsi(const char* reply);
}  // namespace at_field

}  // namespace cellular
