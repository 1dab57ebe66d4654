// The modem maker classes.
#include "cell_makers.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "debug_log.h"
#include "station_path.h"

namespace cellular {

using at_field::Field;
using at_field::Number;

namespace {

// The text after entry `kind` of the reply table in `reply`, or null when it is not there.
const char* After(const char* reply, int kind) {
    // The result points into the reply itself, so it must be used before the next AtRequest
    // overwrites the shared buffer.
    const char* found = std::strstr(reply, arr_match_response[kind]);
    return found != nullptr ? found + std::strlen(arr_match_response[kind]) : nullptr;
}

// Looks for the maker's own entries in the given order; the first found decides.
const char* FindOwn(const char* reply, std::initializer_list<int> kinds, int* kind) {
    // The order of the list decides, not the position in the reply: when a reply holds two of the
    // codes, the one listed first wins. With no match the text is null, so callers test the kind
    // before they read any field.
    for (int k : kinds) {
        if (const char* after = After(reply, k)) {
            *kind = k;
            DBG_OUT(DBG_NOTICE, "%d %s\n", k, after);
            return after;
        }
    }
    *kind = kAtUnknown;
    return nullptr;
}

// Gives 2 as ,"2" with its leading comma, ready to be appended with DialCommand::Raw.
std::string Quote(int value) { return ",\"" + std::to_string(value) + "\""; }

// +DATASTATUS:, ^DATACONNECT and ^DATADISCONN of LongSung and NodeCom modems.
AtResponse_t ParseDataStatus(AtResponse_t base, const char* reply) {
    // The common parser has run first and its match stands; the maker's own codes are tried only
    // on a reply it did not recognise. The other maker parsers in this file keep the same order.
    if (base.type != kAtUnknown || reply == nullptr) return base;
    int kind = 0;
    const char* after = FindOwn(reply, {kAtDataStatus, kAtDataConnect, kAtDataDisconn}, &kind);
    AtResponse_t res = base;
    res.type = kind;
    if (kind == kAtDataStatus) {
        res.num1 = Number(after, 0);
        DBG_OUT(DBG_NOTICE, "Connect Status:%d\n", res.num1);
    }
    return res;
}

}  // namespace

// AT+CGREG? is sent only when the EPS state does not settle the question, so m_cgregState can be
// older than m_ceregState. With an EPS state of 4, cereg4 decides: true returns 1 at once, false
// goes on to the GPRS question.
int CellBase::CheckRegistration(bool cereg4) {
    AtResponse_t res = ParseAtResult(AtRequest("AT+CEREG?"));
    if (res.type == kAtCereg) {
        m_ceregState = res.num2;
        if (m_ceregState == 1 || m_ceregState == 5 || (cereg4 && m_ceregState == 4)) return 1;
    }
    res = ParseAtResult(AtRequest("AT+CGREG?"));
    if (res.type == kAtCgreg) {
        m_cgregState = res.num2;
        if (m_cgregState == 1 || m_cgregState == 5) return 1;
    }
    return 0;
}

// The caller owns the new object and may delete it through the base pointer, since the base
// destructor is virtual. An unknown maker number gives null, which has to be checked before use.
CellBase* CreateCell(unsigned maker, int fd) {
    switch (maker) {
    case kMakerLongSung: return new CellLongSung(fd);
    case kMakerChuangYi: return new CellChuangYi(fd);
    case kMakerNodeCom: return new CellNodeCom(fd);
    case kMakerHuaWei: return new CellHuaWei909s(fd);
    case kMakerZTE: return new CellZTE3630(fd);
    case kMakerQuectel: return new CellQuectel(fd);
    case kMakerSimCom: return new CellSimCom(fd);
    default: return nullptr;
    }
}

// ---- LongSung -----------------------------------------------------------------------------------

static void SendIndications(CellBase* cell) {
    for (const char* command : {"AT+SIGNALIND=1", "AT+NWTYPEIND=1", "AT+URCIND=1", "AT+PSDIALIND=1",
                                "AT+DATASTATUSEN=1"}) {
        cell->AtRequest(command);
    }
}

int CellLongSung::Initialize() {
    CellBase::Initialize();
    // Sent after the base set-up, because its AT&F would put such settings back to their defaults.
    SendIndications(this);
    return 1;
}

int CellLongSung::CheckConnection() {
    const AtResponse_t res = ParseAtResult(AtRequest("AT+DATASTATUS"));
    return res.type == kAtDataStatus && res.num1 == 1 ? 1 : 0;
}

AtResponse_t CellLongSung::ParseAtResult(char* reply) {
    return ParseDataStatus(CellBase::ParseAtResult(reply), reply);
}

// A data status hint changes the online flag at once, without waiting for the count of failed
// checks in Task. If it clears the flag, the same pass of Task can already dial again.
int CellLongSung::DealHint(AtResponse_t response) {
    if (response.type == kAtNwTypeInd) return CellBase::DealHint(response);
    if (response.type == kAtDataStatus) SetOnline(response.num1 != 0);
    return 0;
}

// ---- ChuangYi (Innofidei) -----------------------------------------------------------------------

int CellChuangYi::SetCardIMSI(const char* imsi) {
    const size_t length = imsi != nullptr ? std::strlen(imsi) : 0;
    // The lower limit also keeps the substr calls below within the text, as substr(5) throws on
    // fewer than five characters. A null pointer counts as length 0 and is refused, and nothing is
    // sent or stored.
    if (length < 10 || length > 32) return 0;
    const std::string text = imsi;
    // The number is split into three digits, two digits and the rest: 001010123456789 is sent as
    // 001,01,0123456789.
    const std::string command =
        "AT+SCFG=usim," + text.substr(0, 3) + "," + text.substr(3, 2) + "," + text.substr(5);
    AtRequest(command.c_str());
    AtRequest("AT+SCFG=SAVE");
    return CellBase::SetCardIMSI(imsi);
}

int CellChuangYi::Initialize() { return CellBase::Initialize(); }

int CellChuangYi::CheckConnection() {
    const AtResponse_t res = ParseAtResult(AtRequest("AT+RRCSTATE"));
    return res.type == kAtRrcState && res.num1 == 1 ? 1 : 0;
}

// Connect asks this before it dials. Anything but a first field of 2, including a reply that does
// not parse, counts as no service and adds to the failures that lead to a restart.
int CellChuangYi::CheckServiceStatus() {
    const AtResponse_t res = ParseAtResult(AtRequest("AT+SYSINFO"));
    return res.type == kAtSysInfo && res.num1 == 2 ? 1 : 0;
}

int CellChuangYi::DoConnect() {
    AtRequest("AT+CFUN=1");
    CellSleepMs(Times().dialPauseMs);
    // With a context number alone, AT+CGDCONT deletes that definition. Context 1 is then defined
    // again as IP without an APN and activated, so the configured APN and the carrier table play
    // no part in this dial.
    AtRequest("AT+CGDCONT=1");
    AtRequest("AT+CGDCONT=1,\"IP\"");
    AtRequest("AT+CGACT=1,1");
    return 1;
}

AtResponse_t CellChuangYi::ParseAtResult(char* reply) {
    AtResponse_t res = CellBase::ParseAtResult(reply);
    if (res.type != kAtUnknown || reply == nullptr) return res;
    int kind = 0;
    const char* after = FindOwn(reply, {kAtRrcState, kAtSysInfo}, &kind);
    res.type = kind;
    if (kind == kAtRrcState) {
        res.num1 = Number(after, 0);
        res.num2 = Number(after, 1);
        DBG_OUT(DBG_NOTICE, "Connect Status: stat=%d AcT=%d\n", res.num1, res.num2);
    } else if (kind == kAtSysInfo) {
        res.num1 = Number(after, 0);
        res.num2 = Number(after, 1);
        res.num3 = Number(after, 2);
        res.num4 = Number(after, 3);
        res.num5 = Number(after, 4);
        // A list of 2,3,0,17,1,0,4 gives num1 to num5 the values 2, 3, 0, 17 and 1, and num6 the 4
        // that follows the skipped field.
        res.num6 = Number(after, 6);  // field 5 (lock state) is not used
        DBG_OUT(DBG_NOTICE,
                "SYSINFO: srv_status=%d,srv_domain=%d,roam_status=%d,\n            \tsys_mode=%d,"
                "sim_state=%d,sys_submode=%d\n",
                res.num1, res.num2, res.num3, res.num4, res.num5, res.num6);
    }
    return res;
}

int CellChuangYi::DealHint(AtResponse_t response) {
    if (response.type == kAtNwTypeInd) return CellBase::DealHint(response);
    if (response.type == kAtDataStatus) SetOnline(response.num1 != 0);
    return 0;
}

// ---- NodeCom ------------------------------------------------------------------------------------

int CellNodeCom::Initialize() {
    CellBase::Initialize();
    SendIndications(this);
    return 1;
}

int CellNodeCom::CheckConnection() {
    const AtResponse_t res = ParseAtResult(AtRequest("AT+PKTSTATUS"));
    return res.type == kAtPktStatus && res.num1 == 1 ? 1 : 0;
}

// Passing false means that an EPS state of 4 is not enough here; the GPRS state then decides.
int CellNodeCom::CheckServiceStatus() { return CheckRegistration(false); }

// The base steps define the context first, when there is an APN, and then the ECM dial goes out.
// The pause, 10 s by default, gives the link time to come up before DHCP. The dial reply is not
// looked at; Connect finds the outcome through CheckConnection.
int CellNodeCom::DoConnect() {
    CellBase::DoConnect();
    AtRequest("at+ecmdup=1,1,1,0,0");
    CellSleepMs(Times().ecmPauseMs);
    RunDhcpClient();
    return 1;
}

AtResponse_t CellNodeCom::ParseAtResult(char* reply) {
    return ParseDataStatus(CellBase::ParseAtResult(reply), reply);
}

int CellNodeCom::DealHint(AtResponse_t response) {
    if (response.type == kAtNwTypeInd) return CellBase::DealHint(response);
    if (response.type == kAtDataStatus) SetOnline(response.num1 != 0);
    return 0;
}

// ---- Huawei ME909s ------------------------------------------------------------------------------

int CellHuaWei909s::Initialize() {
    CellBase::Initialize();
    AtRequest("AT^LEDCTRL=1");
    return 1;
}

// Ends the data call first and gives the modem a pause before the radio goes off. The ZTE, Quectel
// and SIMCom classes use the same order with their own commands.
int CellHuaWei909s::DisConnect() {
    AtRequest("AT^NDISDUP=1,0");
    CellSleepMs(Times().dialPauseMs);
    AtRequest("AT+CFUN=0");
    return 1;
}

int CellHuaWei909s::CheckConnection() {
    const AtResponse_t res = ParseAtResult(AtRequest("at^ NDISSTATQRY?"));
    return res.type == kAtNdisStatQry && res.num1 == 1 ? 1 : 0;
}

int CellHuaWei909s::CheckServiceStatus() { return CheckRegistration(false); }

int CellHuaWei909s::DoConnect() {
    const std::string apn = PrepareDial();
    // Reached when no APN is configured and the carrier is unknown: the modem is dialled without
    // parameters and no context is defined.
    if (apn.empty()) {
        AtRequest("AT^NDISDUP=1,1");
        return 1;
    }
    DefineContext(apn);
    DialCommand dial("AT^NDISDUP=1,1");
    // Each parameter only when it and every one before it is set.
    if (m_apn[0] != '\0') {
        dial.Quoted(m_apn);
        if (m_username[0] != '\0') {
            dial.Quoted(m_username);
            if (m_password[0] != '\0') {
                dial.Quoted(m_password, true);
                if (m_cardPin[0] != '\0') {
                    dial.Quoted(m_cardPin, true);
                    if (m_authType != 0) dial.Raw(Quote(m_authType));
                }
            }
        }
    }
    // The masked form is passed along because the command may hold the password and the PIN, which
    // must not reach the log.
    AtRequest(dial.Sent(), dial.Logged());
    return 1;
}

AtResponse_t CellHuaWei909s::ParseAtResult(char* reply) {
    AtResponse_t res = CellBase::ParseAtResult(reply);
    if (res.type != kAtUnknown || reply == nullptr) return res;
    int kind = 0;
    const char* after = FindOwn(reply, {kAtNdisStatQry, kAtHcsq}, &kind);
    res.type = kind;
    if (kind == kAtNdisStatQry) {
        res.num1 = Number(after, 0);
        DBG_OUT(DBG_NOTICE, "Connect Status:%d\n", res.num1);
    } else if (kind == kAtHcsq) {
        // The parser just hands the name over in text; DealHint stores it as the network type. The
        // ZTE, Quectel and SIMCom parsers store theirs directly.
        CopyText(res.text, sizeof(res.text), Field(after, 0).c_str());
    }
    return res;
}

int CellHuaWei909s::DealHint(AtResponse_t response) {
    if (response.type == kAtNwTypeInd) return CellBase::DealHint(response);
    if (response.type == kAtHcsq) {
        SetNetworkType(response.text);
        DBG_OUT(DBG_NOTICE, "Network type:%s\n", m_networkType);
    }
    return 0;
}

// ---- ZTE (GOSUNCN) ME3630 -----------------------------------------------------------------------

int CellZTE3630::Initialize() {
    CellBase::Initialize();
    AtRequest("AT+ZSWITCH=l");
    AtRequest("AT+ZADSET=e");
    return 1;
}

int CellZTE3630::DisConnect() {
    AtRequest("AT+ZECMCALL=0");
    CellSleepMs(Times().dialPauseMs);
    AtRequest("AT+CFUN=0");
    return 1;
}

// Both requests go through the parser, the first for its side effect alone. Whether the connection
// is up depends on the second reply.
int CellZTE3630::CheckConnection() {
    ParseAtResult(AtRequest("AT+ZPAS?"));  // updates the network type only
    const AtResponse_t res = ParseAtResult(AtRequest("AT+ZECMCALL?"));
    return res.type == kAtZecmCall && res.num1 == 1 ? 1 : 0;
}

// The card number is requested even when the base check failed, but the base result is what the
// caller gets, so -1 and -2 keep their meaning.
int CellZTE3630::CheckSimCard() {
    const int base = CellBase::CheckSimCard();
    if (base < 0) DBG_OUT(DBG_ALERT, "CheckSimCard ERROR = %d!!!\n", base);
    const AtResponse_t res = ParseAtResult(AtRequest("AT+ZGETICCID"));
    DBG_OUT(DBG_ALERT, "CheckZTESimCard res.type = %d!!!\n", res.type);
    if (res.type == kAtZGetIccid) SetIccid(res.text);
    return base;
}

// Unlike the other makers that use CheckRegistration, this one also accepts an EPS state of 4 as
// service.
int CellZTE3630::CheckServiceStatus() { return CheckRegistration(true); }

int CellZTE3630::DoConnect() {
    const std::string apn = PrepareDial();
    if (apn.empty()) {
        AtRequest("AT+ZECMCALL=1");
        return 1;
    }
    DefineContext(apn);
    DialCommand dial("AT+ZECMCALL=1");
    if (m_apn[0] != '\0') {
        dial.Quoted(m_apn);
        // This fixed field stands between APN and user name. With APN net, user u, password p and
        // type 2 the modem gets AT+ZECMCALL=1,"net",1,"u","p","2", while the log shows asterisks
        // for p.
        dial.Raw(",1");
        if (m_username[0] != '\0') {
            dial.Quoted(m_username);
            if (m_password[0] != '\0') {
                dial.Quoted(m_password, true);
                if (m_authType != 0) dial.Raw(Quote(m_authType));
            }
        }
    }
    AtRequest(dial.Sent(), dial.Logged());
    return 1;
}

AtResponse_t CellZTE3630::ParseAtResult(char* reply) {
    AtResponse_t res = CellBase::ParseAtResult(reply);
    if (res.type != kAtUnknown || reply == nullptr) return res;
    int kind = 0;
    const char* after = FindOwn(reply, {kAtZpas, kAtZecmCall}, &kind);
    res.type = kind;
    if (kind == kAtZpas) {
        SetNetworkType(Field(after, 0).c_str());
        DBG_OUT(DBG_NOTICE, "Network type:%s\n", m_networkType);
    } else if (kind == kAtZecmCall) {
        // No number is read here: a dot anywhere in the reply, as in an IPv4 address, counts as
        // connected, and a reply without one as not connected.
        res.num1 = std::strchr(reply, '.') != nullptr ? 1 : 0;
    }
    return res;
}

int CellZTE3630::DealHint(AtResponse_t response) {
    if (response.type == kAtNwTypeInd) return CellBase::DealHint(response);
    return 0;  // +ZPAS: the parser has stored the network type already
}

// ---- Quectel ------------------------------------------------------------------------------------

int CellQuectel::Initialize() {
    CellBase::Initialize();
    AtRequest("AT+qcfg=\"usbnet\",0");
    return 1;
}

int CellQuectel::DisConnect() {
    AtRequest("AT$QCRMCALL=0,1");
    CellSleepMs(Times().dialPauseMs);
    AtRequest("AT+CFUN=0");
    return 1;
}

int CellQuectel::CheckConnection() {
    const AtResponse_t res = ParseAtResult(AtRequest("AT+QNETDEVSTATUS?"));
    // The second field decides, and both 1 and 2 count as connected. The first field is parsed and
    // logged but not tested.
    return res.type == kAtQnetDevStatus && (res.num2 == 1 || res.num2 == 2) ? 1 : 0;
}

// A failed SIM check returns before the driver is touched. Connect calls this method after each
// restart of the modem, so the driver is reloaded then too.
int CellQuectel::CheckSimCard() {
    const int base = CellBase::CheckSimCard();
    if (base < 0) return base;
    const AtResponse_t res = ParseAtResult(AtRequest("AT+QCCID"));
    if (res.type == kAtQccid) SetIccid(res.text);
    // The network driver is loaded afresh once the SIM is known.
    RunNow("/sbin/rmmod", {"qmi_wwan_q.ko"});
    // The pause separates unloading from loading. RunNow reports no result, so insmod runs even if
    // rmmod failed.
    CellSleepMs(Times().driverReloadMs);
    RunNow("/sbin/insmod", {StationPath("/ubi/local/modules/qmi_wwan_q.ko")});
    return base;
}

int CellQuectel::CheckServiceStatus() { return CheckRegistration(false); }

int CellQuectel::ReadCSQ() {
    // The result is dropped on purpose: the parser stores the network type as it reads the reply.
    // Task calls ReadCSQ on its periodic check, which keeps the type current.
    ParseAtResult(AtRequest("AT+QNWINFO"));
    return CellBase::ReadCSQ();
}

// The order is context, access settings, activation, then the call itself. It returns 1 whatever
// the modem answers, and the polling in Connect decides whether the dial worked.
int CellQuectel::DoConnect() {
    const std::string apn = PrepareDial();
    if (apn.empty()) {
        AtRequest("AT+QICSGP=1,1");
    } else {
        DefineContext(apn);
        DialCommand dial("AT+QICSGP=1,1");
        // With only a carrier default, the APN goes into the context definition above and
        // AT+QICSGP=1,1 is sent without further fields. A user name or password counts only when
        // an APN is configured too.
        if (m_apn[0] != '\0') {
            dial.Quoted(m_apn);
            if (m_username[0] != '\0') {
                dial.Quoted(m_username);
                if (m_password[0] != '\0') {
                    dial.Quoted(m_password, true);
                    if (m_authType != 0) dial.Raw(Quote(m_authType));
                }
            }
        }
        AtRequest(dial.Sent(), dial.Logged());
    }
    AtRequest("AT+QIACT=1,1,1");
    ParseAtResult(AtRequest("AT$QCRMCALL=1,1"));
    return 1;
}

AtResponse_t CellQuectel::ParseAtResult(char* reply) {
    AtResponse_t res = CellBase::ParseAtResult(reply);
    if (res.type != kAtUnknown || reply == nullptr) return res;
    int kind = 0;
    const char* after =
        FindOwn(reply, {kAtQnwInfo, kAtQcrmCallQuectel, kAtQnetDevStatus, kAtQccid}, &kind);
    res.type = kind;
    switch (kind) {
    case kAtQnwInfo:
        SetNetworkType(Field(after, 0).c_str());
        DBG_OUT(DBG_NOTICE, "Network type:%s\n", m_networkType);
        break;
    case kAtQcrmCallQuectel:
        res.num1 = Number(after, 0);
        break;
    case kAtQnetDevStatus:
        res.num1 = Number(after, 0);
        res.num2 = Number(after, 1);
        res.num3 = Number(after, 2);
        res.num4 = Number(after, 3);
        DBG_OUT(DBG_NOTICE, "QNETDEVSTATUS: on_off=%d,state=%d,roam_status=%d,inst=%d\n", res.num1,
                res.num2, res.num3, res.num4);
        break;
    case kAtQccid:
        CopyText(res.text, sizeof(res.text), Field(after, 0).c_str());
        DBG_OUT(DBG_NOTICE, "ICCD:%s\n", res.text);
        break;
    default:
        break;
    }
    return res;
}

// ---- SIMCom -------------------------------------------------------------------------------------

int CellSimCom::Initialize() {
    CellBase::Initialize();
    // The interface is brought up here so that the DHCP client started later by Connect can send
    // on it. RunNow waits for ifconfig to end or for the time limit.
    RunNow("/sbin/ifconfig", {"wwan0", "up"});
    return 1;
}

int CellSimCom::DisConnect() {
    AtRequest("AT$QCRMCALL=0,1");
    CellSleepMs(Times().dialPauseMs);
    AtRequest("AT+CFUN=0");
    return 1;
}

int CellSimCom::CheckConnection() {
    const AtResponse_t res = ParseAtResult(AtRequest("AT$QCRMCALL?"));
    return res.type == kAtQcrmCallSimCom && res.num1 == 1 ? 1 : 0;
}

int CellSimCom::CheckSimCard() {
    const int base = CellBase::CheckSimCard();
    if (base < 0) return base;
    const AtResponse_t res = ParseAtResult(AtRequest("AT+CICCID"));
    if (res.type == kAtSimComIccid) SetIccid(res.text);
    return base;
}

int CellSimCom::CheckServiceStatus() { return CheckRegistration(false); }

// AT+CPSI? comes first so that the parser refreshes the network type. Neither extra reply affects
// the result, which depends on AT+CSQ alone.
int CellSimCom::ReadCSQ() {
    ParseAtResult(AtRequest("AT+CPSI?"));
    AtRequest("AT+CGACT?");
    return CellBase::ReadCSQ();
}

int CellSimCom::DoConnect() {
    const std::string apn = PrepareDial();
    // An empty APN skips the context definition but not the dial, which still goes out with empty
    // quoted fields.
    if (!apn.empty()) DefineContext(apn);
    DialCommand dial("AT$QCRMCALL=1,1,1,,,,");
    // The modem takes the quoted fields by position: all three always, the first without a comma.
    dial.Raw("\"" + std::string(m_apn) + "\"");
    dial.Quoted(m_username);
    dial.Quoted(m_password, true);
    // With nothing configured the command ends in "","","", and with type 2 in "","","",2. The
    // type is sent without quotes here, unlike in the other makers' commands, so Quote is not
    // used.
    dial.Raw(m_authType != 0 ? "," + std::to_string(m_authType) : std::string(","));
    const AtResponse_t res = ParseAtResult(AtRequest(dial.Sent(), dial.Logged()));
    // Here the dial reply itself counts: without a confirmed call this returns 0, and Connect
    // gives up the round before starting DHCP.
    return res.type == kAtQcrmCallSimCom && res.num1 == 1 ? 1 : 0;
}

AtResponse_t CellSimCom::ParseAtResult(char* reply) {
    AtResponse_t res = CellBase::ParseAtResult(reply);
    if (res.type != kAtUnknown || reply == nullptr) return res;
    int kind = 0;
    const char* after = FindOwn(reply, {kAtQcrmCallSimCom, kAtCpsi, kAtSimComIccid}, &kind);
    res.type = kind;
    if (kind == kAtQcrmCallSimCom) {
        res.num1 = Number(after, 0);
        DBG_OUT(DBG_NOTICE, "Online check :%d\n", res.num1);
    } else if (kind == kAtCpsi) {
        SetNetworkType(Field(after, 0).c_str());
        DBG_OUT(DBG_NOTICE, "Network type:%s\n", m_networkType);
        // The comparison ignores case. For fields LTE,Online the network type becomes LTE and num1
        // becomes 1; a missing second field gives 0.
        res.num1 = strcasecmp(Field(after, 1).c_str(), "Online") == 0 ? 1 : 0;
    } else if (kind == kAtSimComIccid) {
        CopyText(res.text, sizeof(res.text), Field(after, 0).c_str());
        DBG_OUT(DBG_NOTICE, "ICCID :%s\n", res.text);
    }
    return res;
}

}  // namespace cellular
